// The kiv-sslvpn program itself, run as root in the sandbox on prepared TUN
// devices, with its runtime file and credentials written the way kiv-network
// writes them: the start-up refusals, then two profiles behind one listener
// (local accounts and FreeRADIUS) carrying openconnect tunnels from a client
// namespace, the discovery document with a real charon, and the stop.
//
//   client ns  cl0 10.99.0.2 ── gw0 10.99.0.1 (kiv-sslvpn) gw1 10.98.0.1 ── bh0 10.98.0.2  behind ns
//     kivtls0 10.200.0.1/32, pool 10.200.0.10-20 (Staff, local accounts)
//     kivtls1 10.201.0.1/32, pool 10.201.0.10-20 (Partners, RADIUS)
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "kivtest/freeradius.h"
#include "kivtest/network_manager.h"
#include "kivtest/openconnect.h"
#include "kivtest/paths.h"
#include "platform/files.h"
#include "sslgateway/gateway_testing.h"
#include "sslvpnruntime/runtime.h"
#include "vpnusers/store.h"

namespace kiv::sslgateway {
namespace {

using namespace std::chrono_literals;
using kivtest::kIP;
using kivtest::must;
namespace json = platform::json;
namespace fs = std::filesystem;
using sslvpnruntime::encodeRuntime;
using sslvpnruntime::TLSRuntime;
using sslvpnruntime::TLSRuntimeProfile;

// The path comes from the build as a macro, so the tests run the program of the same build.
const std::string kBinary = KIV_SSLVPN_BINARY;
const std::string kRuntimeDir = "/var/lib/kiv-network";
const std::string kRuntime = kRuntimeDir + "/tls-runtime.json";
const std::string kVPN = "/etc/kiv/vpn";
const std::string kStore = "/var/lib/kiv-vpn/console-users.json";
const std::string kPassword = "a long enough password";
const std::string kRadiusSecret = "a shared secret of the tests";
const std::string kURL = "https://10.99.0.1/";
// Must equal the sentence in main.cpp letter for letter, because whole log lines are compared.
const std::string kStopped = "VPN runtime stopped; inspect operator configuration and packet device";
const std::string kConfigError = "invalid or inaccessible private VPN runtime configuration";

// The old file is removed first, so a symbolic link or a mode left by an earlier case does not
// carry over. The temporary stream closes at the end of its statement, so the content is written
// before the mode is set.
void writeFile(const std::string& path, std::string_view content, mode_t mode = 0600) {
  fs::remove(path);
  std::ofstream(path) << content;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void mkdirs(const std::string& path, mode_t mode) {
  fs::create_directories(path);
  // create_directories is subject to the umask and leaves an existing directory as it is, so the
  // mode is set explicitly. It applies to the last component only.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

Config gateway(const std::string& name, const std::string& pool) {
  return testing::peersConfig(name, pool + ".10", pool + ".20");
}

// Staff on kivtls0 with local accounts, Partners on kivtls1 with RADIUS.
TLSRuntime twoProfiles() {
  // The members of the runtime itself describe the first profile, Staff, and Profiles holds the
  // further ones. One entry there makes two gateways, which puts the program in its group mode
  // with one listener for both.
  TLSRuntime r;
  r.IdentityStore = "local";
  r.AuthBackend = "local";
  r.Listen = "10.99.0.1:443";
  r.Certificate = kVPN + "/server.pem";
  r.PrivateKey = kVPN + "/server.key";
  r.UserStore = kStore;
  r.TunInterface = "kivtls0";
  r.Gateway = gateway("Staff", "10.200.0");
  TLSRuntimeProfile p;
  p.AuthBackend = "radius";
  // Both servers are on the loopback address of this namespace, where the fixture's FreeRADIUS
  // listens; ProgramPeers therefore has to bring "lo" up.
  p.Radius = radiusauth::Config{.AuthAddress = "127.0.0.1:18120",
                                .AcctAddress = "127.0.0.1:18130",
                                .SourceAddress = "127.0.0.1",
                                .SecretFile = kVPN + "/radius-secret",
                                .TimeoutSeconds = 3};
  p.TunInterface = "kivtls1";
  p.Gateway = gateway("Partners", "10.201.0");
  r.Profiles.push_back(p);
  return r;
}

// Lines of the program's log without their "YYYY/MM/DD HH:MM:SS " stamps.
std::vector<std::string> logLines(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // The length is tested first, so the fixed positions can be read. Only the separators are
    // checked, not the digits, and the stamp with its final space is 20 characters long.
    bool stamped = line.size() >= 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' && line[13] == ':' &&
                   line[16] == ':' && line[19] == ' ';
    // A line without a stamp is kept whole, so unexpected output still makes a comparison fail.
    out.push_back(stamped ? line.substr(20) : line);
  }
  return out;
}

// "SSL VPN tunnel closed: reason=server_shutdown frame_type=" and a frame type.
bool shutdownLine(const std::string& line) {
  const std::string head = "SSL VPN tunnel closed: reason=server_shutdown frame_type=";
  if (!line.starts_with(head)) return false;
  std::string type = line.substr(head.size());
  // One leading minus is allowed. "-1" and "8" pass, while "-" alone leaves nothing and fails, as
  // does "8x".
  if (type.starts_with('-')) type.erase(0, 1);
  return !type.empty() && type.find_first_not_of("0123456789") == std::string::npos;
}

// What every test here shares: /sys of this namespace, the credentials, the local
// store, the two TUN devices and the runtime file.
class ProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // /sys must show this namespace's interfaces for the TUN checks; once per
    // process, whichever suite comes first.
    static bool mounted = false;
    if (mounted) return;
    // A sysfs mount shows the network namespace of the process that mounts it. If it fails the
    // flag stays false, and the next suite tries again.
    ASSERT_EQ(::mount("sysfs", "/sys", "sysfs", 0, nullptr), 0) << std::strerror(errno);
    mounted = true;
  }

  void SetUp() override {
    // Comes before the first change to /etc and /var, so outside the sandbox the host's files are
    // left alone. A failed ASSERT here also keeps the test body from running.
    ASSERT_TRUE(kivtest::requireSandbox());
    mkdirs("/etc/kiv", 0755);
    mkdirs(kVPN, 0700);
    mkdirs(kRuntimeDir, 0700);
    mkdirs("/var/lib/kiv-vpn", 0700);
    // `true` asks for a server identity; the refusal case for a client certificate passes `false`.
    cert_ = testing::makeCert("vpn.example", true);
    writeFile(kVPN + "/server.pem", cert_.certPEM);
    writeFile(kVPN + "/server.key", cert_.keyPEM);
    writeFile(kVPN + "/radius-secret", kRadiusSecret);
    fs::remove(kStore);
    auto store = vpnusers::Create(kStore);
    ASSERT_TRUE(store) << store.error().message();
    // alice exists only in this local store and bob only in RADIUS, so a login shows which
    // authenticator a profile asked.
    ASSERT_TRUE((*store)->Upsert("alice", kPassword, {"tls-password"}));
    for (auto [dev, address, pool] : {std::tuple{"kivtls0", "10.200.0.1/32", "10.200.0.0/24"},
                                      std::tuple{"kivtls1", "10.201.0.1/32", "10.201.0.0/24"}}) {
      // "ip tuntap" makes a persistent device with no process attached. The program expects to
      // find such a device and does not create one itself.
      must({kIP, "tuntap", "add", "dev", dev, "mode", "tun"});
      must({kIP, "addr", "add", address, "dev", dev});
      must({kIP, "link", "set", dev, "up"});
      // Sends packets for the pool's clients into the device. The kernel refuses a route through a
      // device that is down, so this follows "link set up".
      must({kIP, "route", "add", pool, "dev", dev});
    }
    writeRuntime(twoProfiles());
  }

  void TearDown() override {
    // The results are ignored because a test may have deleted a device already, as the "missing
    // device" case and LosingTheDeviceStopsTheProgram do.
    for (const char* dev : {"kivtls0", "kivtls1"}) (void)kivtest::runFor({kIP, "link", "del", dev});
  }

  void writeRuntime(const TLSRuntime& r) { writeFile(kRuntime, encodeRuntime(r)); }

  // One run of the program to its end: exit status and output.
  static platform::ProcessResult runProgram(std::vector<std::string> args, std::vector<std::string> prefix = {}) {
    // With a prefix, that command is what gets started and the program becomes its argument. The
    // time limit of 30 seconds ends a program that starts serving where a refusal was expected.
    std::vector<std::string> argv = std::move(prefix);
    argv.push_back(kBinary);
    argv.insert(argv.end(), args.begin(), args.end());
    return platform::runProcess(platform::Context::background().withTimeout(30s), argv[0],
                                std::vector<std::string>(argv.begin() + 1, argv.end()));
  }

  // The devices by index and name, their IPv4 addresses and the routes. What
  // the kernel itself does when a device gets or loses its reader is left out:
  // flags, carrier, the IPv6 link-local address and the routes' "linkdown".
  static std::string hostState() {
    std::string state;
    std::istringstream links(kivtest::runFor({kIP, "-o", "link", "show"}).output);
    // Cutting at '<' keeps the index and the name, as in "5: kivtls0: ", and drops the flags and
    // all that follows. The index shows a device that was deleted and created again under the same
    // name.
    for (std::string line; std::getline(links, line);) state += line.substr(0, line.find('<')) + "\n";
    state += kivtest::runFor({kIP, "-o", "-4", "addr", "show"}).output;
    std::string routes = kivtest::runFor({kIP, "-4", "route", "show"}).output;
    // " linkdown" with its leading space is 9 characters. The search starts over after each
    // removal until none is left.
    for (auto at = routes.find(" linkdown"); at != std::string::npos; at = routes.find(" linkdown")) routes.erase(at, 9);
    return state + routes;
  }

  // Kept as a member because ProgramPeers gives the certificate to its client to trust.
  testing::TestCert cert_;
};

TEST_F(ProgramTest, CommandLine) {
  // An unknown option ends with status 2 and the usage text, a request for help prints the same
  // text with status 0, and a stray argument gives status 1 with one log line.
  auto unknown = runProgram({"-bogus"});
  EXPECT_EQ(unknown.exitStatus, 2);
  EXPECT_NE(unknown.output.find("-config string"), std::string::npos) << unknown.output;
  EXPECT_NE(unknown.output.find("root-private runtime configuration"), std::string::npos) << unknown.output;
  for (std::string help : {"-h", "-help", "--help"}) {
    auto r = runProgram({help});
    EXPECT_EQ(r.exitStatus, 0) << help;
    EXPECT_NE(r.output.find("/etc/kiv/vpn/tls.json"), std::string::npos) << r.output;
  }
  // Checked before anything else: the file named does not even exist.
  auto stray = runProgram({"-config", "/nonexistent", "stray"});
  EXPECT_EQ(stray.exitStatus, 1);
  EXPECT_EQ(logLines(stray.output), std::vector<std::string>{"unexpected VPN runtime arguments"});
}

// The file named does not exist, so root would get the configuration sentence. Getting the root
// sentence shows that the user is checked before the file is touched.
TEST_F(ProgramTest, NonRootGetsTheRootSentenceFirst) {
  auto r = runProgram({"-config", "/nonexistent"}, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                                    "--clear-groups"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(logLines(r.output), std::vector<std::string>{"VPN runtime requires a Linux root operator"});
}

TEST_F(ProgramTest, RefusedStartsChangeNothing) {
  const std::string link = kRuntimeDir + "-link";
  const struct {
    const char* what;
    std::function<void()> prepare;
    std::string path;
    std::string sentence;
  } cases[] = {
      {"runtime file mode 0640", [] { ASSERT_EQ(::chmod(kRuntime.c_str(), 0640), 0); }, kRuntime, kConfigError},
      {"symbolic link as parent", [&] { fs::create_directory_symlink(kRuntimeDir, link); },
       link + "/tls-runtime.json", kConfigError},
      {"16 extra profiles",
       [this] {
         auto r = twoProfiles();
         // Partners and the 14 added here make 15 further profiles, and P16 below makes 16. The
         // devices kivtls2 to kivtls15 do not exist, so the configuration sentence also shows that
         // the count is checked before a device is opened.
         for (int i = 2; i <= 15; ++i) {
           auto p = r.Profiles.front();
           p.TunInterface = "kivtls" + std::to_string(i);
           p.Gateway = gateway("P" + std::to_string(i), "10.202." + std::to_string(i));
           r.Profiles.push_back(p);
         }
         // The sixteenth shares the fifteenth's device and pool, as it may.
         auto last = r.Profiles.back();
         // A name of its own, so the number of profiles stays the only thing wrong.
         last.Gateway.ProfileName = "P16";
         r.Profiles.push_back(last);
         writeRuntime(r);
       },
       kRuntime, kConfigError},
      {"device kivtls01",
       [this] {
         auto r = twoProfiles();
         // If the name were not checked while decoding, the sentence would be the one about an
         // unavailable TUN device.
         r.Profiles.front().TunInterface = "kivtls01";
         writeRuntime(r);
       },
       kRuntime, kConfigError},
      {"readable key", [] { ASSERT_EQ(::chmod((kVPN + "/server.key").c_str(), 0644), 0); }, kRuntime, kConfigError},
      {"short RADIUS secret", [] { writeFile(kVPN + "/radius-secret", "short"); }, kRuntime, kConfigError},
      {"missing store", [] { fs::remove(kStore); }, kRuntime, "VPN account store unavailable"},
      {"client certificate as server identity",
       [] {
         auto c = testing::makeCert("vpn.example", false);
         writeFile(kVPN + "/server.pem", c.certPEM);
         writeFile(kVPN + "/server.key", c.keyPEM);
       },
       kRuntime, "invalid or expired VPN TLS identity or client trust"},
      {"missing device", [] { must({kIP, "link", "del", "kivtls1"}); }, kRuntime,
       "operator-prepared persistent TUN unavailable"},
      {"primary policy",
       [this] {
         auto r = twoProfiles();
         // A fault in the first profile, found when the primary gateway is created and before the
         // second device is opened.
         r.Gateway.MaxSessions = 0;
         writeRuntime(r);
       },
       kRuntime, "invalid VPN gateway policy"},
      {"extra profile policy",
       [this] {
         auto r = twoProfiles();
         // The primary profile is sound here, so the refusal comes with its gateway created and
         // both devices open. This also covers the release of what start-up already holds.
         r.Profiles.front().Gateway.SessionSeconds = 10;
         writeRuntime(r);
       },
       kRuntime, "invalid SSL profile policy"},
      {"names alike",
       [this] {
         auto r = twoProfiles();
         // Differs from "Staff" in case only. Both gateways are created before NewProfiles
         // compares the names, so this is the latest refusal before the listener.
         r.Profiles.front().Gateway.ProfileName = "staff";
         writeRuntime(r);
       },
       kRuntime, "unique SSL profile names required"},
      {"address not on the host", [] {}, kRuntime, "VPN listener unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a setup of its own, because the one before may have removed a device or the
    // store. In the first round this undoes the setup that gtest has just made.
    TearDown();
    SetUp();
    c.prepare();
    // Taken after prepare, so the damage a case does on purpose belongs to the expected state.
    const std::string before = hostState();
    auto r = runProgram({"-config", c.path});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(logLines(r.output), std::vector<std::string>{c.sentence}) << r.output;
    // Devices, addresses and files are as they were.
    EXPECT_EQ(hostState(), before);
    EXPECT_TRUE(fs::exists(kRuntimeDir + "/tls-runtime.json"));
    // The link has to go before another run of this test, since creating it over an existing one
    // fails. Removing a path that does not exist is no error.
    fs::remove(link);
    fs::remove(kStore + ".lock");
  }
}

// The program on a network: clients, a RADIUS server, charon for discovery.
class ProgramPeers : public ProgramTest {
 protected:
  void SetUp() override {
    // gtest calls TearDown even after a skip or a failure in SetUp. TearDown must therefore work
    // when the client, the program and the network were never created.
    if (auto tool = kivtest::missingTunnelTool(); !tool.empty()) GTEST_SKIP() << tool << " is not installed";
    ASSERT_TRUE(kivtest::FreeRADIUS::installed());
    ProgramTest::SetUp();
    kivtest::addTunnelNetwork();
    must({kIP, "link", "set", "lo", "up"});  // FreeRADIUS listens on 127.0.0.1
    auto started = radius_.start({.secret = kRadiusSecret,
                                  .users = "bob Cleartext-Password := \"bob's long password\"\n"});
    ASSERT_TRUE(started) << started.error().message() << radius_.log();
    client_ = std::make_unique<kivtest::VPNClient>("client", kURL, cert_.certPEM, tree_);
  }

  // From the outside in: the clients first, then the program, then the network and the devices
  // under them. A program that a test has already stopped, or that ended by itself, is left alone.
  void TearDown() override {
    if (client_) client_->stopAll();
    if (program_.running()) program_.stop();
    radius_.stop();
    kivtest::removeTunnelNetwork();
    ProgramTest::TearDown();
  }

  // Starts the program and waits until its listener answers.
  void start() {
    ASSERT_TRUE(program_.start({kBinary, "-config", kRuntime}, tree_.path("kiv-sslvpn.log")));
    // A 404 for "/" is the gateway's own answer and shows that TLS and HTTP work. The wait also
    // ends when the program exits, so a refused start does not use up the 20 seconds.
    auto up = kivtest::waitFor([this] { return !program_.running() || client_->curl({kURL}).second == 404; }, 20s,
                               "kiv-sslvpn listening");
    // `up` is also true when the program has ended, hence the second condition.
    ASSERT_TRUE(up && program_.running()) << program_.log();
  }

  std::vector<std::string> radiusStatus() {
    std::vector<std::string> out;
    // FreeRADIUS writes the user name in quotes, so an entry reads: Start "bob".
    for (auto& r : radius_.detail()) out.push_back(r["Acct-Status-Type"] + " " + r["User-Name"]);
    return out;
  }

  kivtest::TempTree tree_;
  kivtest::FreeRADIUS radius_;
  kivtest::BackgroundProcess program_;
  std::unique_ptr<kivtest::VPNClient> client_;
};

TEST_F(ProgramPeers, TwoProfilesCarryTunnelsAndStopCleanly) {
  start();
  // Each profile by its group-select; a name in other case reaches none.
  const std::string staff = client_->login("alice", kPassword, "Staff");
  const std::string partners = client_->login("bob", "bob's long password", "Partners");
  // A successful login yields a session token of 64 characters; a refused one yields an empty
  // string.
  ASSERT_EQ(staff.size(), 64u) << program_.log();
  ASSERT_EQ(partners.size(), 64u);
  // Her password is right, but Partners asks RADIUS, which does not know her.
  EXPECT_TRUE(client_->login("alice", kPassword, "Partners").empty());
  // Sent as a raw request so that the exact group name reaches the server. "staff" does not match
  // "Staff", and the answer is 401.
  auto [init, status] = client_->post("<config-auth type=\"init\"><group-select>staff</group-select></config-auth>");
  EXPECT_EQ(status, 401);

  auto& a = client_->openconnect(staff, "oc0");
  auto& b = client_->openconnect(partners, "oc1");
  ASSERT_TRUE(client_->up("oc0", "10.200.0.")) << a.stop().output << program_.log();
  ASSERT_TRUE(client_->up("oc1", "10.201.0.")) << b.stop().output << program_.log();
  EXPECT_TRUE(client_->ping("10.98.0.2", "oc0"));
  EXPECT_TRUE(client_->ping("10.98.0.2", "oc1"));
  // The client's route to the network behind decides which tunnel iperf uses: oc1 here, and oc0
  // after the next change. The bound of 1e6 bit/s shows that data flows and says nothing about
  // speed.
  must({kIP, "-n", "client", "route", "replace", "10.98.0.0/24", "dev", "oc1"});
  EXPECT_GT(client_->iperf("behind", "10.98.0.2", 1, false).bps, 1e6);
  must({kIP, "-n", "client", "route", "replace", "10.98.0.0/24", "dev", "oc0"});
  EXPECT_GT(client_->iperf("behind", "10.98.0.2", 1, true).bps, 1e6);
  // Waits for the Start record before the program is stopped, so the final list can be compared in
  // full and in order.
  ASSERT_TRUE(kivtest::waitFor([&] { return !radiusStatus().empty(); }, 10s, "accounting start"));

  // The stop writes one line per tunnel and nothing else.
  const std::size_t before = program_.log().size();
  // Status 0, because the end of the stop context counts as a normal end even though both of the
  // program's tasks finish.
  EXPECT_EQ(program_.stop(), 0);
  auto lines = logLines(program_.log().substr(before));
  ASSERT_EQ(lines.size(), 2u) << program_.log();
  for (const auto& l : lines) EXPECT_TRUE(shutdownLine(l)) << l;
  // The record may reach the detail file a moment after the program has ended. Both records are
  // bob's, since alice's profile uses no RADIUS accounting.
  ASSERT_TRUE(kivtest::waitFor([&] { return radiusStatus().size() >= 2; }, 10s, "accounting stop"));
  EXPECT_EQ(radiusStatus(), (std::vector<std::string>{"Start \"bob\"", "Stop \"bob\""}));
}

TEST_F(ProgramPeers, DiscoveryListsProfilesOfThisAddress) {
  // charon of one IKEv2 group, its control socket where the profile script puts it.
  const std::string group = "0123456789ab";
  const std::string socketDir = "/run/kiv-vpn-profiles/" + group;
  mkdirs(socketDir, 0700);
  const std::string conf = tree_.write("strongswan.conf", "charon {\n  load = random nonce openssl socket-default "
                                                          "kernel-netlink vici\n  install_routes = no\n  plugins {\n"
                                                          "    vici {\n      socket = unix://" +
                                                              socketDir + "/charon.vici\n    }\n  }\n}\n");
  // charon finds its configuration through the environment it inherits. The variable is removed
  // right after the start, so later child processes do not see it.
  ASSERT_EQ(::setenv("STRONGSWAN_CONF", conf.c_str(), 1), 0);
  kivtest::BackgroundProcess charon;
  ASSERT_TRUE(charon.start({"/usr/lib/ipsec/charon"}, tree_.path("charon.log")));
  ::unsetenv("STRONGSWAN_CONF");
  ASSERT_TRUE(kivtest::waitFor([&] { return fs::exists(socketDir + "/charon.vici"); }, 15s, "charon")) << charon.log();

  auto profile = [](const std::string& id, const std::string& name) {
    return nlohmann::json{{"id", id},
                          {"name", name},
                          {"enabled", true},
                          {"kind", "remote-access"},
                          {"outside_address", "10.99.0.1"},
                          {"inside_interface", "gw1"},
                          {"auth_method", "eap-local"},
                          {"local_id", "vpn.example"},
                          {"remote_id", "%any"},
                          {"ppk", {{"mode", ""}}}};
  };
  // The second group is well formed, but nothing listens on its socket. p2 is therefore left out
  // for that reason alone, while p1 is listed.
  nlohmann::json plan = {
      {"plan",
       {{"profiles", {profile("p1", "Road warriors"), profile("p2", "Stopped group")}},
        {"groups",
         {{{"id", group}, {"socket", socketDir + "/charon.vici"}, {"profiles", {"p1"}}},
          {{"id", "abcdefabcdef"}, {"socket", "/run/kiv-vpn-profiles/abcdefabcdef/charon.vici"}, {"profiles", {"p2"}}}}}}}};
  const std::string plans = kRuntimeDir + "/vpn-profiles";
  mkdirs(plans, 0700);
  writeFile(plans + "/committed.json", plan.dump());
  start();

  // Fetches the document anew each time and lists "id probe_target" for each profile, with "-"
  // where no target is given. A body that is not JSON gives an empty list instead of an exception.
  auto ids = [this] {
    auto [body, status] = client_->curl({kURL + ".well-known/kiv-vpn"});
    EXPECT_EQ(status, 200) << body;
    std::vector<std::string> out;
    auto doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded()) return out;
    for (auto& p : doc["profiles"])
      out.push_back(p["id"].get<std::string>() + " " + p.value("probe_target", std::string("-")));
    return out;
  };
  // The SSL entries come first, in the order of the runtime file, and the IKE entries follow.
  // Their ids are written out, so a change in how they are formed fails here.
  EXPECT_EQ(ids(), (std::vector<std::string>{"ssl-b32c39d4007cdd7fc1b25de07e23d546 10.200.0.1",
                                             "ssl-fd87dc994c035d788d23b0b964363202 10.201.0.1",
                                             "ike-p1 10.98.0.1"}));
  // One newline more than the committed plan counts as a change under way. The IKE entry goes and
  // the two SSL entries stay; once the file is removed the entry returns without a restart, since
  // the plan is read for each request.
  writeFile(plans + "/pending.json", plan.dump() + "\n");
  EXPECT_EQ(ids().size(), 2u);
  fs::remove(plans + "/pending.json");
  EXPECT_EQ(ids().size(), 3u);

  // "-D /dev/stdout" puts the response headers into the captured output, where the Allow header
  // can be searched for.
  auto [body, status] = client_->curl({"-X", "POST", "-D", "/dev/stdout", kURL + ".well-known/kiv-vpn"});
  EXPECT_EQ(status, 405);
  EXPECT_NE(body.find("Allow: GET, HEAD"), std::string::npos) << body;
  // charon is local to this test, and the fixture's TearDown does not know about it.
  charon.stop();
}

TEST_F(ProgramPeers, LosingTheDeviceStopsTheProgram) {
  start();
  // Without its device the gateway's task ends while nobody has asked for a stop. That report
  // makes run() return the "runtime stopped" sentence, and Main turns it into status 1.
  must({kIP, "link", "del", "kivtls0"});
  ASSERT_TRUE(kivtest::waitFor([this] { return !program_.running(); }, 15s, "kiv-sslvpn end"));
  EXPECT_EQ(program_.exitStatus(), 1);
  // No client is connected, so no line about a closed tunnel comes before the sentence.
  EXPECT_EQ(logLines(program_.log()), std::vector<std::string>{kStopped});
}

// Context switches of every thread of a process, voluntary or not: the wake-ups.
long long contextSwitches(pid_t pid) {
  long long total = 0;
  std::error_code ec;
  // With the error code, a process that is already gone gives an empty range and a total of 0
  // instead of an exception. Threads that have ended are no longer listed, so their switches drop
  // out of the sum.
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "status");
    for (std::string line; std::getline(in, line);) {
      // Matches both the voluntary_ctxt_switches and the nonvoluntary_ctxt_switches line of each
      // thread and adds the number after the colon.
      if (line.find("ctxt_switches:") != std::string::npos) total += std::stoll(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

// CPU ticks of each thread of a process, by thread id.
std::map<std::string, long long> threadTicks(pid_t pid) {
  std::map<std::string, long long> out;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A thread may end between the listing and the read, which leaves nothing to parse.
    if (stat.rfind(')') == std::string::npos) continue;
    // The thread name stands in parentheses and may itself contain spaces or parentheses, so
    // counting starts after the last ')'. Skipping ") " lands on field 3, the state.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long long ticks = 0;
    // Fields 14 and 15 are the user and system time in clock ticks: 120 and 30 give 150. The
    // fields before them are read but not converted, as the state is a letter.
    for (int i = 3; i <= 15 && rest >> field; ++i)
      if (i >= 14) ticks += std::stoll(field);
    out[t.path().filename()] = ticks;
  }
  return out;
}

// The processes named `comm` inside the network namespace `ns` of this sandbox
// (other namespaces of that name may exist beside it).
std::vector<pid_t> processesIn(const std::string& ns, const std::string& comm) {
  struct stat nsInfo {};
  if (::stat(("/run/netns/" + ns).c_str(), &nsInfo) != 0) return {};
  // The inode of the file in /run/netns is the number the kernel shows in a process's ns/net link,
  // such as "net:[4026532001]". Comparing it identifies the namespace itself and not merely its
  // name.
  const std::string link = "net:[" + std::to_string(nsInfo.st_ino) + "]";
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& p : fs::directory_iterator("/proc", ec)) {
    const std::string name = p.path().filename();
    // Entries of /proc that are not all digits are not processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string c;
    std::getline(std::ifstream(p.path() / "comm"), c);
    // The name is compared first, so links are read for matching processes only. If a link cannot
    // be read the path is empty and does not match. The kernel cuts names to 15 characters, and a
    // longer `comm` would find nothing.
    if (c != comm || fs::read_symlink(p.path() / "ns" / "net", ec) != link) continue;
    out.push_back(std::stoi(name));
  }
  return out;
}

// CPU use over one measurement, in per cent of one core: the gateway's busiest
// thread, the gateway as a whole and the busiest openconnect.
class CPUWatch {
 public:
  // The measurement begins here, so an object is created right before the load starts. start_ has
  // its initial value before this body runs, so the time taken by these first samples is part of
  // the interval.
  CPUWatch(pid_t gateway, std::vector<pid_t> clients) : gateway_(gateway), clients_(std::move(clients)) {
    before_ = threadTicks(gateway_);
    switches_ = contextSwitches(gateway_);
    for (auto c : clients_) clientBefore_.push_back(threadTicks(c));
  }
  // The gateway's context switches since the start per packet of `bytes`
  // carried (1296 bytes each).
  double switchesPerPacket(double bytes) const {
    // For 12,960,000 bytes that is 10,000 packets, so 5,000 switches give 0.5. Without any traffic
    // the result is 0 instead of a division by zero.
    return bytes > 0 ? static_cast<double>(contextSwitches(gateway_) - switches_) / (bytes / 1296.0) : 0.0;
  }
  std::string report() const {
    // The interval ends at this call, so it belongs right after the load; idle time before it
    // would lower every figure.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    // Per cent of one core that a single tick stands for. With 100 ticks a second over 10 seconds
    // it is 0.1, so 850 ticks are 85 %. The sum over several threads can exceed 100 %.
    const double tick = 100.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
    auto used = [](const std::map<std::string, long long>& before, const std::map<std::string, long long>& after,
                   long long* busiest) {
      long long total = 0;
      for (const auto& [tid, t] : after) {
        auto it = before.find(tid);
        // A thread that started during the measurement has no earlier value and counts from 0. One
        // that ended is not in `after` and is not counted.
        long long d = t - (it != before.end() ? it->second : 0);
        total += d;
        if (busiest != nullptr) *busiest = std::max(*busiest, d);
      }
      return total;
    };
    long long busiest = 0;
    const long long all = used(before_, threadTicks(gateway_), &busiest);
    long long client = 0;
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      // clientBefore_ was filled in the order of clients_, so the same index belongs to the same
      // process. Of the clients only the busiest is reported, with all its threads added up.
      client = std::max(client, used(clientBefore_[i], threadTicks(clients_[i]), nullptr));
    }
    char line[160];
    std::snprintf(line, sizeof line, "gateway busiest thread %3.0f %% (all %3.0f %%), openconnect %3.0f %%",
                  static_cast<double>(busiest) * tick, static_cast<double>(all) * tick,
                  static_cast<double>(client) * tick);
    return line;
  }

 private:
  pid_t gateway_;
  std::vector<pid_t> clients_;
  std::map<std::string, long long> before_;
  long long switches_ = 0;
  std::vector<std::map<std::string, long long>> clientBefore_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Several iperf3 flows at once from the client namespace to the namespace
// behind, each from its own source address (which picks its path by the
// client's rules) to its own server port: the sum received, the senders'
// retransmits and their share of the segments sent.
struct Flows {
  double bps = 0;
  long retransmits = 0;
  // An estimate from bytes and segment size, since iperf3 reports no number of segments; used as
  // the base for the retransmit percentage.
  double segments = 0;
};
Flows iperfFlows(const std::vector<std::string>& sources, int seconds, bool reverse, const std::string& cc) {
  std::vector<std::unique_ptr<kivtest::Background>> servers;
  // Stops the servers on every way out, including the early return below. It holds a reference, so
  // it sees servers added later, and it is declared after the vector and thus destroyed before it.
  // Leftover servers would block the ports of the next call.
  struct StopAll {
    std::vector<std::unique_ptr<kivtest::Background>>& s;
    ~StopAll() {
      for (auto& b : s) (void)b->stop();
    }
  } stopAll{servers};
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // "-1" makes a server end after one client, so each flow has its own: four sources use the
    // ports 5201 to 5204.
    servers.push_back(kivtest::Background::start(kivtest::inNetns(
        "behind", {"/usr/bin/iperf3", "-s", "-1", "-B", "10.98.0.2", "-p", std::to_string(5201 + i)})));
  }
  // Every server listens before any flow starts (a loaded machine may take long).
  const bool listening = kivtest::waitFor(
      [&] {
        auto out = kivtest::runFor(kivtest::inNetns("behind", {"/usr/bin/ss", "-Hltn"})).output;
        for (std::size_t i = 0; i < sources.size(); ++i) {
          // The space after the port keeps 5201 from matching a longer number such as 52010.
          if (out.find("10.98.0.2:" + std::to_string(5201 + i) + " ") == std::string::npos) return false;
        }
        return true;
      },
      10s, "iperf3 servers")
                              .has_value();
  if (!listening) {
    ADD_FAILURE() << "iperf3 servers not listening";
    // All figures are zero here, and the code that prints the ratios tests for zero before it
    // divides.
    return {};
  }
  std::vector<std::future<platform::ProcessResult>> clients;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    std::vector<std::string> argv = {"/usr/bin/iperf3", "-c", "10.98.0.2", "-p", std::to_string(5201 + i),
                                     "-B", sources[i], "-t", std::to_string(seconds), "-J", "-C", cc};
    // With "-R" the server sends, so the data runs from the network behind to the client.
    if (reverse) argv.push_back("-R");
    // The arguments are copied into the task because argv ends with this round of the loop.
    // launch::async starts each client at once on its own thread, which is what makes the flows
    // overlap.
    clients.push_back(std::async(std::launch::async, [argv, seconds] {
      return kivtest::runFor(kivtest::inNetns("client", argv), std::chrono::seconds(seconds + 30));
    }));
  }
  Flows f;
  for (auto& c : clients) {
    // Reached after all clients have been started, so waiting for one does not hold back the
    // others.
    auto r = c.get();
    auto j = nlohmann::json::parse(r.output, nullptr, false);
    const nlohmann::json* received = nullptr;
    const nlohmann::json* sent = nullptr;
    if (!j.is_discarded() && j.contains("end")) {
      const auto& end = j["end"];
      if (end.contains("sum_received") && end.contains("sum_sent")) {
        received = &end["sum_received"];
        sent = &end["sum_sent"];
      }
    }
    if (sent == nullptr) {
      // One failed flow fails the test, but the others are still added up, so the sums then cover
      // fewer flows than were asked for.
      ADD_FAILURE() << r.output;
      continue;
    }
    // Uses the segment size iperf3 reports, or 1448 bytes if there is none: 14,480,000 bytes sent
    // are then 10,000 segments.
    const double mss = j.contains("start") ? j["start"].value("tcp_mss_default", 1448.0) : 1448.0;
    // The rate is what arrived at the receiver, while retransmits and bytes come from the sender,
    // the side that knows them.
    f.bps += received->value("bits_per_second", 0.0);
    f.retransmits += sent->value("retransmits", 0L);
    f.segments += sent->value("bytes", 0.0) / mss;
  }
  return f;
}

// Idle TLS connections held by the real program beside nginx serving TLS with
// the same certificate, in the same run: threads, memory per connection and a
// normal request (a fresh connection, handshake included) every 20 ms.
// bench/tls_idle.sh runs it from a release build.
TEST_F(ProgramPeers, DISABLED_IdleTLSConnections) {
  // The DISABLED_ prefix keeps the test out of normal runs, and without the variable it also skips
  // when disabled tests are asked for.
  const char* env = std::getenv("KIV_IDLE_TLS");
  if (env == nullptr) GTEST_SKIP() << "a measurement: bench/tls_idle.sh runs it";
  // Text that is not a number becomes 0 in atoi and is raised to 1.
  const int count = std::max(1, std::atoi(env));
  const char* secondsEnv = std::getenv("KIV_IDLE_SECONDS");
  const std::string seconds = secondsEnv != nullptr ? secondsEnv : "30";
  // The program, nginx and the client inherit it: above the connections held.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  // Leaves 1,000 descriptors beyond the connections for logs, libraries and sockets of other
  // kinds.
  ASSERT_GT(files.rlim_cur, static_cast<rlim_t>(count) + 1000);

  start();
  writeFile(tree_.path("sslvpn.pid"), std::to_string(program_.pid()) + "\n");
  // nginx: idle time limits as the gateway's (10 s to the first request, 30 s
  // between requests), as many workers as cores.
  const std::string conf = tree_.write(
      "nginx.conf", "worker_processes auto;\nworker_rlimit_nofile " + std::to_string(files.rlim_cur) +
                        ";\npid " + tree_.path("nginx.pid") + ";\nerror_log " + tree_.path("nginx-error.log") +
                        ";\ndaemon off;\nevents { worker_connections 30000; }\nhttp {\n  access_log off;\n"
                        "  client_header_timeout 10s;\n  keepalive_timeout 30s;\n  client_body_temp_path " +
                        tree_.path("") + ";\n  proxy_temp_path " + tree_.path("") + ";\n  fastcgi_temp_path " +
                        tree_.path("") + ";\n  uwsgi_temp_path " + tree_.path("") + ";\n  scgi_temp_path " +
                        tree_.path("") + ";\n  server {\n    listen 10.99.0.1:8443 ssl backlog=4096;\n"
                        "    ssl_certificate " + kVPN + "/server.pem;\n    ssl_certificate_key " + kVPN +
                        "/server.key;\n    location / { return 404; }\n  }\n}\n");
  kivtest::BackgroundProcess nginx;
  // "daemon off" in the configuration keeps nginx in the foreground, so the process started here
  // is the master. Stopping it works, and its pid leads to the workers.
  ASSERT_TRUE(nginx.start({"/usr/sbin/nginx", "-c", conf}, tree_.path("nginx.log")));
  ASSERT_TRUE(kivtest::waitFor([&] { return fs::exists(tree_.path("nginx.pid")); }, 10s, "nginx")) << nginx.log();
  ASSERT_TRUE(kivtest::waitFor([&] { return client_->curl({"https://10.99.0.1:8443/"}).second == 404; }, 10s,
                               "nginx listening"))
      << nginx.log();
  // The connections are held by the workers, which are children of the master. They are looked up
  // after the first answer over TLS, when they are sure to exist.
  std::string workers = kivtest::runFor({"/usr/bin/pgrep", "-P", std::to_string(nginx.pid())}).output;
  writeFile(tree_.path("nginx-workers.pid"), workers);

  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  std::printf("%d idle TLS connections held %s s, a request every 20 ms; %ld cores, load average %s\n", count,
              seconds.c_str(), ::sysconf(_SC_NPROCESSORS_ONLN), load.c_str());
  const char* scriptEnv = std::getenv("KIV_IDLE_HOLD");  // bench/idle_hold.py
  ASSERT_NE(scriptEnv, nullptr);
  const std::string script = scriptEnv;
  // The two servers are measured one after the other with the same arguments, so neither run takes
  // CPU time from the other. Both stay up throughout.
  for (auto [name, port, pids] : {std::tuple{"kiv-sslvpn", "443", "sslvpn.pid"},
                                  std::tuple{"nginx (its workers together)", "8443", "nginx-workers.pid"}}) {
    // The time limit is the holding time and 120 seconds more, for opening the connections and for
    // the evaluation.
    auto r = kivtest::runFor(kivtest::inNetns("client", {"/usr/bin/python3", script, "--tls", "10.99.0.1", port,
                                                          std::to_string(count), seconds, "10.99.0.1", "/",
                                                          tree_.path(pids)}),
                             std::chrono::seconds(std::atoi(seconds.c_str()) + 120));
    std::printf("%s:\n%s", name, r.output.c_str());
    EXPECT_FALSE(r.error) << r.output;
  }
  std::getline(std::ifstream("/proc/loadavg"), load);
  std::printf("kiv-sslvpn threads after: %s; load average %s\n",
              kivtest::runFor({"/usr/bin/awk", "/^Threads/{print $2}", "/proc/" + std::to_string(program_.pid()) +
                                                                        "/status"})
                  .output.c_str(),
              load.c_str());
  std::fflush(stdout);
  nginx.stop();
}

// Throughput through the real program beside plain forwarding over the same veth
// path, for each congestion control named: one tunnel and four tunnels of the
// local profile at once, both directions, then one tunnel of the RADIUS profile.
// bench/tunnel_throughput.sh runs it from a release build; KIV_TUNNEL_BINARY
// names another build of the program to measure (before and after a change).
TEST_F(ProgramPeers, DISABLED_Throughput) {
  const char* env = std::getenv("KIV_TUNNEL_SECONDS");
  if (env == nullptr) GTEST_SKIP() << "a measurement: bench/tunnel_throughput.sh runs it";
  const int seconds = std::max(1, std::atoi(env));
  const char* ccEnv = std::getenv("KIV_TUNNEL_CC");
  std::vector<std::string> ccs;
  // An empty variable counts as unset. The names are separated by blanks, and each gets a full
  // round of measurements.
  std::istringstream ccList(ccEnv != nullptr && *ccEnv != '\0' ? ccEnv : "cubic bbr");
  for (std::string cc; ccList >> cc;) ccs.push_back(cc);
  const char* binaryEnv = std::getenv("KIV_TUNNEL_BINARY");
  const std::string binary = binaryEnv != nullptr && *binaryEnv != '\0' ? binaryEnv : kBinary;
  // start() of the fixture always runs kBinary, so its steps are repeated here with the binary
  // chosen above.
  ASSERT_TRUE(program_.start({binary, "-config", kRuntime}, tree_.path("kiv-sslvpn.log")));
  ASSERT_TRUE(kivtest::waitFor([this] { return !program_.running() || client_->curl({kURL}).second == 404; }, 20s,
                               "kiv-sslvpn listening") &&
              program_.running())
      << program_.log();

  // Each source address has a table of its own: the plain path from the
  // client's veth address, each tunnel from the address it was given.
  auto route = [](const std::string& source, int table, std::vector<std::string> via) {
    // The rule sends packets with this source address to a table that holds only the route for the
    // network behind. Binding iperf3 to an address thus chooses its path, and several paths to one
    // destination can be used at once.
    must({kIP, "-n", "client", "rule", "add", "from", source, "table", std::to_string(table)});
    std::vector<std::string> argv = {kIP, "-n", "client", "route", "add", "10.98.0.0/24"};
    argv.insert(argv.end(), via.begin(), via.end());
    argv.insert(argv.end(), {"table", std::to_string(table)});
    must(argv);
  };
  auto addressOf = [](const std::string& iface) {
    auto out = kivtest::runFor({kIP, "-n", "client", "-4", "-o", "addr", "show", "dev", iface}).output;
    auto at = out.find("inet ");
    return at == std::string::npos ? std::string() : out.substr(at + 5, out.find('/', at) - at - 5);
  };
  route("10.99.0.2", 99, {"via", "10.99.0.1"});
  std::vector<std::string> tunnels;
  for (int i = 0; i < 5; ++i) {
    const std::string iface = "oc" + std::to_string(i);
    // The first four tunnels are separate logins of alice on Staff, and the fifth is bob's on
    // Partners. Their routes use the tables 100 to 104, beside table 99 for the plain path.
    auto& oc = i < 4 ? client_->openconnect(client_->login("alice", kPassword, "Staff"), iface)
                     : client_->openconnect(client_->login("bob", "bob's long password", "Partners"), iface);
    ASSERT_TRUE(client_->up(iface, i < 4 ? "10.200.0." : "10.201.0.")) << oc.stop().output << program_.log();
    tunnels.push_back(addressOf(iface));
    route(tunnels.back(), 100 + i, {"dev", iface});
  }
  // Collected once all five tunnels are up, so later measurements cover each of them, idle or not.
  const auto openconnects = processesIn("client", "openconnect");

  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  std::printf("kiv-sslvpn %s, iperf3 %d s per run, load average %s\n", binary.c_str(), seconds, load.c_str());
  auto measure = [&](const std::string& what, const std::string& cc, const std::vector<std::string>& sources,
                     bool reverse) {
    // The plain run has as many flows as the tunnel run and comes right before it, so the ratio
    // compares equal load under similar conditions.
    Flows plain = iperfFlows(std::vector<std::string>(sources.size(), "10.99.0.2"), seconds, reverse, cc);
    // Packets toward the clients that the gateway's device dropped because its
    // reader fell behind: where losses of that direction begin.
    auto deviceDrops = [] {
      std::ifstream dev("/proc/self/net/dev");
      for (std::string line; std::getline(dev, line);) {
        auto colon = line.find(':');
        if (colon == std::string::npos || line.substr(0, colon).find("kivtls0") == std::string::npos) continue;
        std::istringstream fields(line.substr(colon + 1));
        long n = 0;
        // The body is empty on purpose: each round overwrites n, so after twelve reads it holds
        // the twelfth field. Eight receive counters come first, then bytes, packets and errors
        // sent.
        for (int i = 0; i < 12 && fields >> n; ++i) {
        }
        return n;  // the twelfth: packets dropped on transmit
      }
      return 0L;
    };
    const long dropsBefore = deviceDrops();
    // Created after the plain run, so its forwarding load is not charged to the gateway.
    CPUWatch cpu(program_.pid(), openconnects);
    Flows tunnel = iperfFlows(sources, seconds, reverse, cc);
    // Read before anything else, because report() measures the time up to its own call.
    const std::string usage = cpu.report();
    const long drops = deviceDrops() - dropsBefore;
    // Bits per second to bytes carried: 800 Mbit/s over 10 seconds are 1,000,000,000 bytes. The
    // switches are counted up to this call.
    const double switches = cpu.switchesPerPacket(tunnel.bps / 8 * seconds);
    std::printf("%-5s %-26s %-16s plain %6.2f Gbit/s  tunnel %6.3f Gbit/s  ratio %.3f  retransmits %7ld (%5.2f %%)  %s, "
                "gateway context switches %.2f per packet, device drops %ld\n",
                cc.c_str(), what.c_str(), reverse ? "behind to client" : "client to behind", plain.bps / 1e9,
                tunnel.bps / 1e9, plain.bps > 0 ? tunnel.bps / plain.bps : 0.0, tunnel.retransmits,
                tunnel.segments > 0 ? 100.0 * static_cast<double>(tunnel.retransmits) / tunnel.segments : 0.0,
                usage.c_str(), switches, drops);
    // Shows each result as soon as it is there, also when the output goes to a pipe.
    std::fflush(stdout);
  };
  for (const auto& cc : ccs) {
    for (bool reverse : {false, true}) {
      measure("one tunnel", cc, {tunnels[0]}, reverse);
      // The range stops before the fifth tunnel, which belongs to the other profile and its own
      // device.
      measure("four tunnels together", cc, {tunnels.begin(), tunnels.begin() + 4}, reverse);
    }
  }
  // Run with the first congestion control only, as a comparison of the two profiles.
  for (bool reverse : {false, true}) measure("one RADIUS profile tunnel", ccs.front(), {tunnels[4]}, reverse);
  // The rates are printed and not judged; what is required is that the program is still running
  // after the load.
  EXPECT_TRUE(program_.running()) << program_.log();
}

}  // namespace
}  // namespace kiv::sslgateway
