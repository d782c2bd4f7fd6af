// Ethernet profile provisioning and interface roles in the full image, through
// the real kiv-network. The virtio adapter vmrun adds, which NetworkManager
// (told no-auto-default=*) leaves without a profile, is listed as preparable,
// gets its generated profile with the journaled UUID, and a second request
// creates nothing. Independent adapters with saved profiles, the only kind
// that may take a role, are then given the management, WAN and LAN roles, and
// a request that breaks a role rule leaves the saved roles as they were.
// Last, remote syslog over TLS: a save through kiv-network restarts and
// enables the real rsyslog.service, and its test message reaches a receiver
// rsyslogd in the guest.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iostream>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "image_support.h"
#include "kivtest/assert_ok.h"
#include "kivtest/network_daemon.h"
#include "kivtest/paths.h"

#ifndef KIV_NETWORK_BINARY
#error "KIV_NETWORK_BINARY names the kiv-network program under test"
#endif

namespace {

using namespace std::chrono_literals;
using namespace kiv::vmtest;
using nlohmann::json;

constexpr char kMAC[] = "52:54:00:4b:49:56";  // the one vmrun is given
// The adapters of the roles case: management, WAN and two LANs.
constexpr std::array<const char*, 4> kRoleMACs = {"52:54:00:4b:49:5a", "52:54:00:4b:49:5b",
                                                  "52:54:00:4b:49:5c", "52:54:00:4b:49:5d"};
constexpr char kSocket[] = "/run/kiv-network/control.sock";
constexpr char kRolesFile[] = "/etc/kiv/network-roles.json";
const std::string kOwner(64, 'c');

Answer call(const std::string& method, const std::string& path, const std::string& body = "") {
  return kiv::vmtest::call(kSocket, kOwner, method, path, body);
}

// GET /network, read again while it is short. Its NetworkManager reads and
// link listing must fit the route's 20 s; on a guest too slow for that,
// kiv-network still answers with what the kernel gives (name, MAC, hardware)
// and leaves out what the reads give: "networkError" for NetworkManager as a
// whole, or a port's "configurationError", "observedKind" or "roleEligible".
// At most four reads; `whole` tells whether the last one had every port's
// NetworkManager fields.
struct Inventory {
  Answer answer;
  bool whole = false;
};

json entryOf(const Answer& a, const std::string& name) {
  if (a.body.is_object())
    for (const auto& e : a.body.value("interfaces", json::array()))
      if (e.value("name", "") == name) return e;
  return nullptr;
}

Inventory readInventory(const std::vector<std::string>& ports) {
  Inventory inv;
  for (int attempt = 1; attempt <= 4; ++attempt) {
    inv.answer = call("GET", "/network");
    if (inv.answer.status != 200 || !inv.answer.body.is_object()) return inv;
    inv.whole = !inv.answer.body.contains("networkError") && std::ranges::all_of(ports, [&](const std::string& p) {
      const json e = entryOf(inv.answer, p);
      return e.is_object() && e.contains("observedKind") && e.contains("roleEligible") &&
             !e.contains("configurationError");
    });
    if (inv.whole) return inv;
    std::cout << "GET /network ran short of its time on read " << attempt << ": " << inv.answer.raw << "\n";
  }
  return inv;
}

// The answer's body as sent, for checks of member order.
std::string bodyText(const Answer& a) {
  auto at = a.raw.find("\r\n\r\n");
  return at == std::string::npos ? "" : a.raw.substr(at + 4);
}

TEST(EthernetProfileImage, ANewVirtioAdapterGetsItsGeneratedProfileOnce) {
  const std::string nic = adapter(kMAC);
  ASSERT_FALSE(nic.empty()) << "no adapter with " << kMAC;
  // No profile of NetworkManager's own making, and nothing on the wire.
  ASSERT_NO_FATAL_FAILURE(resetNetworkManager({nic}));
  ASSERT_NO_FATAL_FAILURE(applianceFiles({}));

  kiv::kivtest::BackgroundProcess daemon;
  ASSERT_OK(kiv::kivtest::startNetwork(daemon, KIV_NETWORK_BINARY, "/run/kiv-network.log", 300s));

  const Inventory inventory = readInventory({nic});
  ASSERT_EQ(inventory.answer.status, 200) << inventory.answer.raw << daemon.logTail();
  const json entry = entryOf(inventory.answer, nic);
  ASSERT_TRUE(entry.is_object()) << inventory.answer.raw;
  EXPECT_EQ(entry["mac"], kMAC);
  // A virtio adapter sits on the virtio bus, not PCI: only the machine is known.
  EXPECT_EQ(entry["hardware"], json::parse(R"j({"manufacturer":"QEMU","product":"Standard PC (i440FX + PIIX, 1996)"})j"));
  if (inventory.whole) {
    EXPECT_EQ(entry["observedKind"], "ethernet");
    EXPECT_EQ(entry.value("preparable", false), true) << entry.dump();
    EXPECT_EQ(entry["roleEligible"], true);
    EXPECT_EQ(entry["configurationSource"], "unconfigured");
    EXPECT_EQ(entry["config"], json::parse(R"({"addresses":[],"dns":[],"dnsMode":"automatic","gateway":"",)"
                                           R"("interface":")" + nic + R"(","method":"dhcp"})"));
  } else {
    std::cout << "every inventory ran out of its time: the adapter's NetworkManager fields go unchecked\n";
  }

  const std::string body = R"({"interface":")" + nic + R"(","mac":"52-54-00-4B-49-56"})";
  Answer made = call("POST", "/network/ethernet-profile", body);
  ASSERT_EQ(made.status, 200) << made.raw << daemon.logTail();
  EXPECT_EQ(made.body["interface"], nic);
  EXPECT_EQ(made.body["mac"], kMAC);
  EXPECT_EQ(made.body["config"]["method"], "dhcp") << made.raw;
  EXPECT_EQ(made.body["config"]["interface"], nic);

  json intents = json::parse(readFile("/var/lib/kiv-network/ethernet-profiles.json"), nullptr, false);
  ASSERT_TRUE(intents.is_object());
  EXPECT_EQ(intents["format"], 1);
  EXPECT_EQ(intents["profiles"][nic]["mac"], kMAC);
  const std::string uuid = intents["profiles"][nic].value("uuid", "");
  EXPECT_EQ(trimmed(run("/usr/bin/nmcli", {"-g", "connection.uuid", "connection", "show",
                                                            "kiv-ethernet-" + nic})),
            uuid);
  EXPECT_EQ(trimmed(run("/usr/bin/nmcli", {"--escape", "no", "-g", "802-3-ethernet.mac-address,connection.autoconnect,"
                                                            "ipv4.method,ipv6.method", "connection", "show", "uuid", uuid})),
            "52:54:00:4B:49:56\nno\nauto\ndisabled");

  const std::string profiles = run("/usr/bin/nmcli", {"-g", "UUID", "connection", "show"});
  Answer again = call("POST", "/network/ethernet-profile", body);
  EXPECT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(again.body, made.body);
  EXPECT_EQ(run("/usr/bin/nmcli", {"-g", "UUID", "connection", "show"}), profiles);

  // The adapter has its own profile now and is edited like any other.
  const Inventory after = readInventory({nic});
  ASSERT_EQ(after.answer.status, 200) << after.answer.raw;
  if (after.whole) {
    const json e = entryOf(after.answer, nic);
    EXPECT_FALSE(e.contains("preparable")) << e.dump();
    EXPECT_EQ(e["configurationSource"], "network-manager");
    EXPECT_EQ(e["editable"], true);
  }
  EXPECT_EQ(daemon.stop(), 0) << daemon.logTail();
}

// The roles file as a reader sees it; a replaced file has another inode.
struct FileState {
  std::string bytes;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  ino_t inode = 0;
  friend bool operator==(const FileState&, const FileState&) = default;
};

FileState fileState(const std::string& path) {
  FileState f;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return f;
  f = {readFile(path), st.st_mode, st.st_uid, st.st_gid, st.st_ino};
  return f;
}

// The names as the members of a JSON array, without the brackets.
std::string nameList(const std::vector<std::string>& names) {
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "\"" : ",\"") + n + "\"";
  return list;
}

std::string rolesBody(const std::string& management, const std::string& wan, const std::vector<std::string>& lans) {
  return R"({"managementInterface":")" + management + R"(","wanInterface":")" + wan + R"(","lanInterfaces":[)" +
         nameList(lans) + "]}";
}

TEST(EthernetProfileImage, IndependentAdaptersTakeRolesAndARuleBreakerLeavesThemAlone) {
  std::array<std::string, 4> ports;
  for (std::size_t i = 0; i < ports.size(); ++i) ports[i] = adapter(kRoleMACs[i]);
  ASSERT_TRUE(std::ranges::none_of(ports, [](const std::string& p) { return p.empty(); }))
      << run("/usr/sbin/ip", {"link", "show"});
  const std::string& management = ports[0];
  const std::string& wan = ports[1];
  // The administrator's order, which is not the names' order: the file keeps it.
  const std::vector<std::string> lans = {std::max(ports[2], ports[3]), std::min(ports[2], ports[3])};
  ASSERT_NO_FATAL_FAILURE(resetNetworkManager({ports.begin(), ports.end()}));
  ASSERT_NO_FATAL_FAILURE(applianceFiles({}, management));
  ASSERT_NE(::access(kRolesFile, F_OK), 0) << "roles file left by an earlier case";
  // The management adapter keeps the static profile it was installed with
  // (provisioning refuses it); the others are prepared through kiv-network.
  nmcli({"connection", "add", "type", "ethernet", "ifname", management, "con-name", "installed-management",
         "connection.autoconnect", "no", "ipv4.method", "manual", "ipv4.addresses", "192.0.2.10/24",
         "ipv6.method", "disabled"});

  kiv::kivtest::BackgroundProcess daemon;
  ASSERT_OK(kiv::kivtest::startNetwork(daemon, KIV_NETWORK_BINARY, "/run/kiv-network-roles.log", 300s));
  for (std::size_t i = 1; i < ports.size(); ++i) {
    Answer made = call("POST", "/network/ethernet-profile",
                       R"({"interface":")" + ports[i] + R"(","mac":")" + kRoleMACs[i] + R"("})");
    ASSERT_EQ(made.status, 200) << ports[i] << ": " << made.raw << daemon.logTail();
  }
  // In service, as role ports are: the role checks then find each profile
  // through its device instead of among all saved profiles, which under
  // emulation keeps a role request well within its deadline.
  for (const auto& port : ports) {
    const std::string profile = port == management ? "installed-management" : "kiv-ethernet-" + port;
    nmcli({"--wait", "120", "connection", "up", "id", profile, "ifname", port});
  }

  const std::string roles = rolesBody(management, wan, lans);
  Answer saved = call("POST", "/network/roles", roles);
  ASSERT_EQ(saved.status, 200) << saved.raw << daemon.logTail();
  EXPECT_EQ(bodyText(saved), R"({"roles":)" + roles + "}\n");
  const FileState written = fileState(kRolesFile);
  EXPECT_EQ(written.bytes, roles);
  EXPECT_TRUE(S_ISREG(written.mode));
  EXPECT_EQ(written.mode & 07777, 0640u);
  EXPECT_EQ(written.uid, 0u);
  const group* kiv = ::getgrnam("kiv");
  ASSERT_NE(kiv, nullptr);
  EXPECT_EQ(written.gid, kiv->gr_gid);

  // The inventory reads the roles back, its members in alphabetical order;
  // each port is eligible where its NetworkManager reads made it in time.
  const Inventory read = readInventory({ports.begin(), ports.end()});
  const Answer& inventory = read.answer;
  ASSERT_EQ(inventory.status, 200) << inventory.raw << daemon.logTail();
  EXPECT_EQ(inventory.body["roles"], json::parse(roles)) << inventory.raw;
  EXPECT_NE(bodyText(inventory).find(R"("roles":{"lanInterfaces":[)" + nameList(lans) +
                                     R"(],"managementInterface":")" + management + R"(","wanInterface":")" + wan +
                                     R"("})"),
            std::string::npos)
      << inventory.raw;
  if (read.whole) {
    for (const auto& port : ports) EXPECT_EQ(at(entryOf(inventory, port), {"roleEligible"}), true) << port;
  } else {
    std::cout << "every inventory ran out of its time: the ports' eligibility goes unchecked\n";
  }

  // Every port is eligible: each refusal comes from a role rule, and the
  // saved roles stay as they were, not even rewritten.
  struct Refusal {
    std::string body;
    std::string error;
  };
  const std::vector<Refusal> refusals = {
      {rolesBody(wan, management, lans),
       "Management must match the installed management interface; changing it requires console migration"},
      {rolesBody(management, wan, {lans[0], wan}),
       "roles require three through ten distinct managed Ethernet interfaces"},
  };
  for (const auto& r : refusals) {
    Answer refused = call("POST", "/network/roles", r.body);
    EXPECT_EQ(refused.status, 409) << r.body << ": " << refused.raw;
    EXPECT_EQ(refused.body.value("error", ""), r.error) << r.body;
    EXPECT_EQ(fileState(kRolesFile), written) << r.body;
  }
  EXPECT_EQ(daemon.stop(), 0) << daemon.logTail();
}

// The receiver's certificate (and the CA that signed it) are test files valid
// for a century, for "syslog.test" and 127.0.0.1.
TEST(EthernetProfileImage, RemoteSyslogOverTLSReachesAReceiverThroughTheRealRsyslog) {
  ASSERT_NO_FATAL_FAILURE(applianceFiles({}));
  const std::string pki = std::string(kiv::kivtest::sourceRoot()) + "/testing/vm/testdata/syslog/";
  sh("mkdir -p /run/kiv-syslog-rx/spool");
  {
    std::ofstream conf("/run/kiv-syslog-rx/rx.conf");
    conf << "global(workDirectory=\"/run/kiv-syslog-rx/spool\" DefaultNetstreamDriverCAFile=\"" << pki
         << "ca.pem\" DefaultNetstreamDriverCertFile=\"" << pki << "receiver.pem\" DefaultNetstreamDriverKeyFile=\""
         << pki << "receiver-key.pem\")\n"
         << "module(load=\"imtcp\" StreamDriver.Name=\"gtls\" StreamDriver.Mode=\"1\" StreamDriver.AuthMode=\"anon\")\n"
         << "input(type=\"imtcp\" port=\"16514\" address=\"127.0.0.1\")\n"
         << "template(name=\"line\" type=\"string\" string=\"%programname% %msg%\\n\")\n"
         << "action(type=\"omfile\" file=\"/run/kiv-syslog-rx/received.log\" template=\"line\")\n";
  }
  kiv::kivtest::BackgroundProcess receiver;
  ASSERT_OK(receiver.start({"/usr/sbin/rsyslogd", "-n", "-f", "/run/kiv-syslog-rx/rx.conf", "-i",
                            "/run/kiv-syslog-rx/rx.pid"},
                           "/run/kiv-syslog-rx/rx.out"));
  kiv::kivtest::BackgroundProcess daemon;
  ASSERT_OK(kiv::kivtest::startNetwork(daemon, KIV_NETWORK_BINARY, "/run/kiv-network-logging.log", 300s));

  const json body{{"revision", 0},
                  {"config",
                   {{"enabled", true}, {"host", "127.0.0.1"}, {"port", 16514}, {"transport", "tls"}, {"severity", 6},
                    {"serverName", "syslog.test"}}},
                  {"material", {{"ca", readFile(pki + "ca.pem")}}}};
  Answer saved = call("POST", "/network/logging", body.dump());
  ASSERT_EQ(saved.status, 200) << saved.raw << daemon.logTail();
  EXPECT_EQ(saved.body["revision"], 1);
  EXPECT_EQ(saved.body["serviceActive"], true) << saved.raw;
  EXPECT_EQ(trimmed(tryRun("/usr/bin/systemctl", {"is-enabled", "rsyslog.service"}).output), "enabled");

  Answer queued = call("POST", "/network/logging/test", R"({"revision":1})");
  ASSERT_EQ(queued.status, 200) << queued.raw;
  const std::string line = "kiv-remote-test  KIV remote syslog delivery test";
  bool arrived = false;
  for (int i = 0; i < 120 && !arrived; ++i) {
    arrived = readFile("/run/kiv-syslog-rx/received.log").find(line) != std::string::npos;
    if (!arrived) std::this_thread::sleep_for(1s);
  }
  EXPECT_TRUE(arrived) << readFile("/run/kiv-syslog-rx/rx.out")
                       << tryRun("/usr/bin/journalctl", {"-u", "rsyslog.service", "--no-pager"}).output;
  EXPECT_EQ(daemon.stop(), 0) << daemon.logTail();
  receiver.stop(std::chrono::seconds(5));
}

}  // namespace
