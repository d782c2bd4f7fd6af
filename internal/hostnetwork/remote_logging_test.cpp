/*
 * Drives remote logging through the Server's request handler and checks the answers, the stored
 * record, the files under /etc/rsyslog.d and the commands run. The fixture gives the Server a
 * temporary state directory, a fixed clock and a Run hook that sends a few programs to the host
 * and the others to a scripted runner. A test queues the commands it expects before it makes the
 * call, then reads the result back from disk. Calls within a test build on each other, because a
 * save must name the revision the record is at. The drop-ins and the lock files use their real
 * paths, so the tests need a sandbox of their own.
 */
#include "hostnetwork/remote_logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "hostnetwork/command.h"
#include "hostnetwork/remote_logging_testing.h"
#include "hostnetwork/server.h"
#include "hostnetwork/server_testing.h"
#include "kivtest/fake_runner.h"
#include "kivtest/tempdir.h"
#include "platform/files.h"

namespace kiv::hostnetwork {
namespace {

using kivtest::FakeRunner;
using testhttp::FakeRequest;
using testhttp::FakeResponse;
using testhttp::serve;
namespace json = platform::json;
using namespace std::chrono_literals;

constexpr char kSystemctl[] = "/usr/bin/systemctl";
constexpr char kRsyslogd[] = "/usr/sbin/rsyslogd";
constexpr char kIP[] = "/usr/sbin/ip";
constexpr char kDropIn[] = "/etc/rsyslog.d/60-kiv-remote.conf";
// Opens with the marker that makes a drop-in count as KIV's own. The line "# earlier" tells this
// text from a newly rendered one when a restore is checked.
constexpr char kOwnedText[] = "# Managed by KIV: remote forwarding only. Local logging is unchanged.\n# earlier\n";
const std::vector<std::string> kLinks = {"-N", "-d", "-j", "link", "show"};
// Two of the four links are VRFs, and they come in the order red, blue. The expected answer
// ["vrf-blue","vrf-red"] therefore shows both filtering and reordering. The entry for lo has no
// linkinfo at all, and br-lan has one of another kind.
const std::string kListing =
    R"([{"ifindex":1,"ifname":"lo"},)"
    R"({"ifindex":7,"ifname":"vrf-red","linkinfo":{"info_kind":"vrf","info_data":{"table":1002}}},)"
    R"({"ifindex":5,"ifname":"vrf-blue","linkinfo":{"info_kind":"vrf","info_data":{"table":1001}}},)"
    R"({"ifindex":6,"ifname":"br-lan","linkinfo":{"info_kind":"bridge"}}])";

std::string errorOf(const std::string& message) { return json::encode(json::Value{{"error", message}}) + "\n"; }

// Gives nothing when either the open or the read fails, so a false result stands for an absent
// file in the tests.
std::optional<std::string> readFile(const std::string& path) {
  auto fd = platform::openNoFollow(path, O_RDONLY);
  if (!fd) return std::nullopt;
  auto bytes = platform::readBounded(fd->get(), 1 << 20);
  if (!bytes) return std::nullopt;
  return *bytes;
}

// Looks at the path itself and not at what a link points to. A failure gives 0, which matches none
// of the modes the tests expect.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Selects by name alone, with the same check the server's code offers. The result is sorted
// because directory_iterator promises no order.
std::vector<std::string> materialDirs() {
  std::vector<std::string> dirs;
  for (const auto& e : std::filesystem::directory_iterator("/etc/rsyslog.d"))
    if (remoteLogMaterialName(e.path().filename().string())) dirs.push_back(e.path().string());
  std::sort(dirs.begin(), dirs.end());
  return dirs;
}

// kiv-network's remote logging against the sandbox's own /etc/rsyslog.d and
// its stock rsyslog.conf: `rsyslogd -N1` (and `logger` where a test says so)
// run for real, every other program through the fake runner.
class RemoteLogging : public ::testing::Test {
 protected:
  void SetUp() override {
    pki = testsyslog::makePKI(tree);
    server.StateDir = tree.mkdir("state");
    // The clock stands one minute past the moment the certificates were made and does not move
    // during a test. The hook reads the member at each call, so a test could still set it.
    now = std::chrono::system_clock::now() + 1min;
    server.Now = [this] { return now; };
    // The set is consulted at every command, so a test that clears `real` in its body sends
    // rsyslogd to the scripted runner from then on.
    server.Run = [this](const platform::Context& ctx, const std::string& program,
                        const std::vector<std::string>& args) {
      if (real.contains(program)) return Command(ctx, program, args);
      return runner(ctx, program, args);
    };
  }

  // Runs the handler inside the test process, with 64 letters a as the owner; no daemon or socket
  // takes part.
  FakeResponse call(const std::string& method, const std::string& path, const std::string& body = "") {
    return serve(server, FakeRequest(method, path, std::string(64, 'a'), body));
  }
  json::Value body(const FakeResponse& res) { return json::Value::parse(res.body); }

  // A save body at `revision` with the settings and, unless null, material.
  static std::string save(std::int64_t revision, const json::Value& config,
                          const std::optional<json::Value>& material = std::nullopt) {
    json::Value v{{"revision", revision}, {"config", config}};
    // Without material the key is absent, which a save takes as keeping what was uploaded before.
    if (material) v["material"] = *material;
    return json::encode(v);
  }
  // Leaves out vrf and serverName, so a save with these settings also shows that absent members
  // fall back to their defaults.
  static json::Value tls(const std::string& host = "syslog.test") {
    return {{"enabled", true}, {"host", host}, {"port", 6514}, {"transport", "tls"}, {"severity", 6}};
  }
  json::Value caOnly() const { return {{"ca", pki.ca.cert}}; }
  json::Value withClient(const testsyslog::Pair& p) const {
    return {{"ca", pki.ca.cert}, {"certificate", p.cert}, {"privateKey", p.key}};
  }

  // The commands of a save that goes through, then of its status answer.
  void expectCommit(bool enable = true) {
    // No rsyslogd check is queued here because that program runs for real by default. No
    // restorecon is queued either: it is expected where EnableManagement is on, and such tests
    // list their commands themselves.
    runner.expect(kSystemctl, {"restart", "rsyslog.service"});
    if (enable) runner.expect(kSystemctl, {"enable", "rsyslog.service"});
    expectStatus();
  }
  // A successful save answers with the same status as a GET, so both need these two commands.
  void expectStatus() {
    runner.expect(kSystemctl, {"is-active", "rsyslog.service"}).returns("active\n");
    runner.expect(kIP, kLinks).returns(kListing);
  }

  // A record that cannot be loaded marks the test as failed but returns the defaults, so the
  // checks that follow still run.
  remoteLogRecord record() {
    auto r = server.remoteLogLoad();
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : remoteLogRecord{};
  }

  kivtest::TempTree tree;
  testsyslog::PKI pki;
  platform::SystemTime now;
  FakeRunner runner;
  // A test that wants to script the result of the syntax check empties this set first.
  std::set<std::string> real = {kRsyslogd};
  // Declared last and so destroyed first, while the runner and the clock that its hooks refer to
  // still exist.
  Server server;
};

// ---- The record ----

TEST(RemoteLogRecord, DecodesOntoTheDefaultsAndChecksWhatItHolds) {
  struct Case {
    const char* bytes;
    const char* error;  // null: accepted
  };
  // The errors are matched as parts of the message. Enabling alone fails because the default host
  // is empty, while {} passes because forwarding is off. The refused material references are one
  // with upper-case digits, one with 31 digits instead of 32, and a path that climbs out of the
  // directory.
  const Case cases[] = {
      {"{}", nullptr},
      {R"({"revision":3,"config":{"enabled":true,"host":"10.0.0.5","transport":"udp"}})", nullptr},
      {R"({"material":"0123456789abcdef0123456789abcdef","client":true,"pending":{"previous":"x","existed":true}})",
       nullptr},
      {R"({"config":{"transport":"TLS"}})", "Choose UDP, TCP or TLS syslog"},
      {R"({"config":{"enabled":true}})", "Enter a receiver IP address or hostname without a URL or port"},
      {R"({"material":"0123456789ABCDEF0123456789abcdef"})", "Invalid logging certificate reference"},
      {R"({"material":"0123456789abcdef0123456789abcde"})", "Invalid logging certificate reference"},
      {R"({"material":"../../../../etc/ssl/private/key"})", "Invalid logging certificate reference"},
      {R"({"revision":1,"secret":"x"})", "unknown field"},
      {R"({} {})", "unexpected trailing state"},
  };
  for (const auto& c : cases) {
    auto r = remoteLogDecode(c.bytes);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.bytes << ": " << r.error().message();
      // Encoding leaves out an absent pending change and an empty error, so equality after the
      // round trip shows that decoding fills them in again.
      auto again = remoteLogDecode(remoteLogEncode(*r));
      ASSERT_TRUE(again) << c.bytes;
      EXPECT_EQ(*again, *r) << c.bytes;
    } else {
      ASSERT_FALSE(r) << c.bytes;
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.bytes << ": " << r.error().message();
    }
  }
  // The defaults hold inside the nested object too: a config that names two members keeps port,
  // transport and severity.
  auto partial = remoteLogDecode(R"({"config":{"enabled":false,"host":"h.lan"}})");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->config.Port, 6514);
  EXPECT_EQ(partial->config.Transport, "tls");
  EXPECT_EQ(partial->config.Severity, 6);
  EXPECT_EQ(partial->config.Host, "h.lan");
}

// ---- The status answer ----

TEST_F(RemoteLogging, StatusWithoutARecordShowsTheDefaults) {
  // systemctl is-active exits with 3 for a stopped unit. The answer has to show that as
  // serviceActive false and not as an error.
  runner.expect(kSystemctl, {"is-active", "rsyslog.service"}).exits(3, "inactive\n");
  runner.expect(kIP, kLinks).returns(kListing);
  auto res = call("GET", "/network/logging");
  EXPECT_EQ(res.status, 200) << res.body;
  // Compared as text, which fixes the order of the members and the closing newline as well as the
  // values.
  EXPECT_EQ(res.body,
            R"({"config":{"enabled":false,"host":"","port":6514,"transport":"tls","vrf":"","severity":6,"serverName":""},)"
            R"("revision":0,"caConfigured":false,"clientCertificateConfigured":false,"serviceActive":false,)"
            R"("recoveryPending":false,"error":"","vrfs":["vrf-blue","vrf-red"]})"
            "\n");
  // A failed listing shows no VRF rather than failing the answer.
  runner.expect(kSystemctl, {"is-active", "rsyslog.service"}).returns("active\n");
  runner.expect(kIP, kLinks).fails("", "exit status 1");
  auto again = body(call("GET", "/network/logging"));
  EXPECT_EQ(again["vrfs"], json::Value::array());
  EXPECT_EQ(again["serviceActive"], true);
}

TEST_F(RemoteLogging, UnreadableRecordAnswers500WhateverTheMethod) {
  // Well-formed JSON with a transport that fails validation, so it is the check of the settings
  // that makes the record unreadable.
  tree.write("state/remote-logging.json", R"({"config":{"transport":"smtp"}})");
  // The record is loaded before the method is looked at: PUT would get 405 with a good record, but
  // here it gets 500 like the others.
  for (const char* method : {"GET", "POST", "PUT"}) {
    for (const char* path : {"/network/logging", "/network/logging/test"}) {
      auto res = call(method, path, "{}");
      EXPECT_EQ(res.status, 500) << method << path;
      EXPECT_EQ(res.body, errorOf("Unable to read remote logging settings"));
    }
  }
}

// ---- Saves ----

TEST_F(RemoteLogging, TLSSaveWritesTheMaterialAndADropInRsyslogAccepts) {
  // TLS without any uploaded CA is refused before a file is written or a command is run, which is
  // why nothing is queued for this call.
  auto refused = call("POST", "/network/logging", save(0, tls()));
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body, errorOf("Upload the receiver's trusted CA certificate before enabling secure syslog"));
  EXPECT_FALSE(readFile(kDropIn));
  EXPECT_TRUE(materialDirs().empty());

  expectCommit();
  // Still revision 0, since the refused save did not count.
  auto res = call("POST", "/network/logging", save(0, tls(), caOnly()));
  ASSERT_EQ(res.status, 200) << res.body;
  auto answer = body(res);
  EXPECT_EQ(answer["revision"], 1);
  EXPECT_EQ(answer["caConfigured"], true);
  EXPECT_EQ(answer["clientCertificateConfigured"], false);
  EXPECT_EQ(answer["error"], "");

  auto dirs = materialDirs();
  ASSERT_EQ(dirs.size(), 1u);
  // The directory is closed to other users and so is the file in it; the two modes are checked
  // separately.
  EXPECT_EQ(modeOf(dirs[0]), 0700u);
  EXPECT_EQ(readFile(dirs[0] + "/ca.pem"), pki.ca.cert);
  EXPECT_EQ(modeOf(dirs[0] + "/ca.pem"), 0600u);
  EXPECT_FALSE(readFile(dirs[0] + "/client-key.pem"));
  auto r = record();
  // The record holds just the 32 digits. The directory is the fixed prefix followed by them.
  EXPECT_EQ("/etc/rsyslog.d/kiv-remote-tls-" + r.material, dirs[0]);
  // Rendering the stored settings again must give the file byte for byte. The false says that no
  // client certificate goes with the CA.
  EXPECT_EQ(readFile(kDropIn), *remotelog::Render(r.config, dirs[0], false));
  EXPECT_EQ(modeOf(kDropIn), 0600u);
  EXPECT_FALSE(r.pending);
}

TEST_F(RemoteLogging, UploadsKeepEarlierDirectoriesButOnlyTheKeyInForce) {
  expectCommit();
  ASSERT_EQ(call("POST", "/network/logging", save(0, tls(), withClient(pki.client))).status, 200);
  auto first = materialDirs();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(readFile(first[0] + "/client-key.pem"), pki.client.key);
  EXPECT_EQ(modeOf(first[0] + "/client-key.pem"), 0600u);

  // The second upload gets a directory of its own beside the first; the checks below show what
  // stays in the old one.
  expectCommit();
  auto res = call("POST", "/network/logging", save(1, tls(), withClient(pki.otherClient)));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(body(res)["clientCertificateConfigured"], true);
  auto both = materialDirs();
  ASSERT_EQ(both.size(), 2u);
  // The list is sorted by name, and the newer directory may come first. The one that was not there
  // before is the second upload.
  const std::string second = both[0] == first[0] ? both[1] : both[0];
  EXPECT_EQ(readFile(first[0] + "/ca.pem"), pki.ca.cert);
  EXPECT_EQ(readFile(first[0] + "/client.pem"), pki.client.cert);
  // Only the private key of the superseded upload goes. Its CA and client certificate stay, as the
  // two lines above check.
  EXPECT_FALSE(readFile(first[0] + "/client-key.pem"));
  EXPECT_EQ(readFile(second + "/client-key.pem"), pki.otherClient.key);
  EXPECT_EQ(readFile(kDropIn), *remotelog::Render(record().config, second, true));

  // The secret lives in its file alone: neither the record nor an answer holds it.
  EXPECT_EQ(readFile(tree.path("state/remote-logging.json"))->find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(res.body.find("PRIVATE KEY"), std::string::npos);

  // Keeping the material in force removes nothing.
  expectCommit();
  // Just the host changes and no material is sent. The key in use must survive, or the drop-in
  // would name a file that is gone.
  ASSERT_EQ(call("POST", "/network/logging", save(2, tls("127.0.0.1"))).status, 200);
  EXPECT_EQ(readFile(second + "/client-key.pem"), pki.otherClient.key);
}

// A key under a name that only looks like an upload of ours is left alone when
// the name is a link.
TEST_F(RemoteLogging, SupersededKeyRemovalNeverFollowsALink) {
  const std::string elsewhere = tree.mkdir("elsewhere");
  tree.write("elsewhere/client-key.pem", "keep");
  // 32 letters e are valid hex digits, so the name passes as a material directory and only its
  // being a link sets it apart.
  const std::string link = "/etc/rsyslog.d/kiv-remote-tls-" + std::string(32, 'e');
  ASSERT_EQ(::symlink(elsewhere.c_str(), link.c_str()), 0);
  expectCommit();
  // This save brings a new key and so triggers the removal of older ones. Going through the link
  // would delete the file in the other directory.
  ASSERT_EQ(call("POST", "/network/logging", save(0, tls(), withClient(pki.client))).status, 200);
  EXPECT_EQ(tree.read("elsewhere/client-key.pem"), "keep");
}

TEST_F(RemoteLogging, ForwardingOffRemovesTheDropInButKeepsRsyslogEnabled) {
  expectCommit();
  ASSERT_EQ(call("POST", "/network/logging", save(0, tls(), caOnly())).status, 200);
  // Turning forwarding off still restarts rsyslog so that it drops the old action, but no enable
  // is expected.
  expectCommit(false);
  auto off = tls();
  off["enabled"] = false;
  auto res = call("POST", "/network/logging", save(1, off));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(body(res)["revision"], 2);
  // The uploaded CA outlives the switch-off, so forwarding can be turned on again without another
  // upload.
  EXPECT_EQ(body(res)["caConfigured"], true);
  EXPECT_FALSE(readFile(kDropIn));
  // Off again with no drop-in at all is fine too.
  expectCommit(false);
  EXPECT_EQ(call("POST", "/network/logging", save(2, off)).status, 200);
}

TEST_F(RemoteLogging, RefusalsChangeNothing) {
  // Holds nothing but a revision. Any rewrite would add the other members, so the comparison at
  // the end catches even a save of equal settings.
  tree.write("state/remote-logging.json", R"({"revision":4})");
  const std::string valid = save(4, {{"enabled", true}, {"host", "10.0.0.5"}, {"port", 514}, {"transport", "udp"},
                                     {"severity", 6}});
  // The body is longer than its 196,609-character host. The answer is 400 and not the 422 of a bad
  // host, so the size is judged before the settings are.
  const std::string big = save(4, {{"enabled", false}, {"host", std::string(196609, 'a')}});
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string message;
  };
  // 409 stands for a stale revision, 400 for a body that cannot be taken as a save, and 422 for
  // one that reads well but cannot be applied. The invalid material is a client certificate
  // offered as a CA. The VRF case names br-lan, which does exist in the listing but as a bridge.
  const Case cases[] = {
      {"stale revision", save(3, tls(), caOnly()), 409, "Logging settings changed; reload before saving"},
      {"196,609 bytes", std::string(196609, ' '), 400, "Invalid logging settings"},
      {"a long body", big, 400, "Invalid logging settings"},
      {"undeclared member", R"({"revision":4,"config":{},"extra":1})", 400, "Invalid logging settings"},
      {"undeclared setting", R"({"revision":4,"config":{"facility":"local0"}})", 400, "Invalid logging settings"},
      {"second JSON value", valid + " {}", 400, "Invalid logging settings"},
      {"not an object", "[]", 400, "Invalid logging settings"},
      {"null", "null", 400, "Invalid logging settings"},
      {"empty", "", 400, "Invalid logging settings"},
      {"invalid setting", save(4, {{"enabled", true}, {"host", "a:514"}, {"port", 514}, {"transport", "udp"}}), 422,
       "Enter a receiver IP address or hostname without a URL or port"},
      {"invalid material", save(4, tls(), json::Value{{"ca", pki.client.cert}}), 422,
       "Upload currently valid CA certificates"},
      {"missing VRF", save(4, {{"enabled", true}, {"host", "10.0.0.5"}, {"port", 514}, {"transport", "udp"},
                               {"severity", 6}, {"vrf", "br-lan"}}),
       422, "The selected VRF no longer exists"},
  };
  // One listing is queued for the whole table, because the other cases are refused before the
  // links are asked for.
  runner.expect(kIP, kLinks).returns(kListing);  // the VRF case
  for (const auto& c : cases) {
    auto res = call("POST", "/network/logging", c.body);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    EXPECT_EQ(res.body, errorOf(c.message)) << c.name;
  }
  EXPECT_EQ(tree.read("state/remote-logging.json"), R"({"revision":4})");
  EXPECT_FALSE(readFile(kDropIn));
  EXPECT_TRUE(materialDirs().empty());
}

TEST_F(RemoteLogging, ADropInWithoutTheMarkerBlocksEverySave) {
  const std::string foreign = "# written by hand\n*.* @10.0.0.9\n";
  ASSERT_TRUE(platform::atomicReplace(kDropIn, foreign, {}));
  auto off = tls();
  off["enabled"] = false;
  // Both directions are tried: switching off would remove the foreign file, and switching on would
  // overwrite it.
  for (const auto& b : {save(0, off), save(0, tls(), caOnly())}) {
    auto res = call("POST", "/network/logging", b);
    EXPECT_EQ(res.status, 422) << res.body;
    EXPECT_EQ(res.body, errorOf("The KIV logging include is not owned by KIV; reconcile it before saving"));
  }
  EXPECT_EQ(readFile(kDropIn), foreign);
  EXPECT_EQ(record().revision, 0);
}

// Each step after the journal: the earlier drop-in comes back byte for byte,
// rsyslog restarts on it, and the record keeps its settings with the note.
TEST_F(RemoteLogging, AFailedStepRestoresThePreviousDropIn) {
  // rsyslogd is scripted here so that its check can fail in one case and pass in the next.
  real.clear();
  // With management on, the save labels the drop-in with restorecon and takes the maintenance
  // locks. The directory and the lock file made below are for those locks.
  server.EnableManagement = true;
  ASSERT_EQ(::mkdir("/run/kiv-maintenance", 0700), 0);
  ASSERT_TRUE(platform::atomicReplace("/run/kiv-lifecycle.lock", "", {}));
  ASSERT_TRUE(platform::atomicReplace(kDropIn, kOwnedText, {}));
  // UDP needs no certificates, so the drop-in is the one path to be labelled.
  const std::string udp = save(0, {{"enabled", true}, {"host", "10.0.0.5"}, {"port", 514}, {"transport", "udp"},
                                   {"severity", 6}});
  const std::vector<std::string> label = {kDropIn};
  struct Case {
    const char* failing;  // the step that fails
    std::string message;
  };
  const Case cases[] = {
      {"label", "Unable to label logging configuration"},
      {"check", "Rsyslog rejected the configuration; inspect the local rsyslog journal"},
      {"restart", "Unable to restart rsyslog"},
      {"enable", "Unable to enable logging at boot"},
  };
  // Each round leaves the host as it found it and the revision at 0, which is why the same body
  // can be sent every time.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    const std::string step = c.failing;
    auto& l = runner.expect("/usr/sbin/restorecon", label);
    if (step == "label") l.exits(1);
    // A command is queued only if the steps before it succeed. For "restart" the list is
    // restorecon, the check and a failing restart, followed by the check and the restart of the
    // restore.
    if (step != "label") {
      auto& n = runner.expect(kRsyslogd, {"-N1"});
      if (step == "check") n.exits(1);
    }
    if (step == "restart" || step == "enable") {
      auto& rs = runner.expect(kSystemctl, {"restart", "rsyslog.service"});
      if (step == "restart") rs.exits(1);
    }
    if (step == "enable") runner.expect(kSystemctl, {"enable", "rsyslog.service"}).exits(1);
    // The restore.
    runner.expect(kRsyslogd, {"-N1"});
    // Expected in all four rounds, even for "label" and "check", where the change stopped before
    // its own restart.
    runner.expect(kSystemctl, {"restart", "rsyslog.service"});
    auto res = call("POST", "/network/logging", udp);
    EXPECT_EQ(res.status, 422);
    EXPECT_EQ(res.body, errorOf(c.message + "; previous logging configuration restored"));
    // Verified inside the loop, so a command that was not run is reported in its own round and
    // cannot be used up by the next one.
    EXPECT_TRUE(runner.verify());
    EXPECT_EQ(readFile(kDropIn), kOwnedText);
    auto r = record();
    EXPECT_EQ(r.revision, 0);
    EXPECT_FALSE(r.config.Enabled);
    EXPECT_FALSE(r.pending);
    EXPECT_EQ(r.error, "The last logging change failed; the previous configuration was restored");
  }
  // The commit itself: the record cannot be replaced once the host is changed.
  runner.expect("/usr/sbin/restorecon", label);
  const std::string path = server.StateDir + "/remote-logging.json";
  runner.expect(kRsyslogd, {"-N1"});
  runner.expect(kSystemctl, {"restart", "rsyslog.service"});
  // While the last command runs, the record file is replaced by a directory. A file cannot be
  // renamed over a directory, so the commit that follows fails although the host is already
  // changed.
  runner.expect(kSystemctl, {"enable", "rsyslog.service"}).then([&] {
    ::unlink(path.c_str());
    ::mkdir(path.c_str(), 0700);
  });
  // The directory is removed during the check of the restore, early enough for the restore to
  // write its own record.
  runner.expect(kRsyslogd, {"-N1"}).then([&] { ::rmdir(path.c_str()); });
  runner.expect(kSystemctl, {"restart", "rsyslog.service"});
  auto res = call("POST", "/network/logging", udp);
  EXPECT_EQ(res.body, errorOf("Unable to commit logging configuration; previous logging configuration restored"));
  EXPECT_EQ(readFile(kDropIn), kOwnedText);
}

TEST_F(RemoteLogging, AFailedRestoreLeavesTheChangePendingUntilRecovery) {
  real.clear();
  // The first result is for the save's check and the second for the restore's. The restore then
  // passes its check but fails at the restart, so the change stays pending.
  runner.expect(kRsyslogd, {"-N1"}).exits(1);
  runner.expect(kRsyslogd, {"-N1"});
  runner.expect(kSystemctl, {"restart", "rsyslog.service"}).exits(1);
  auto res = call("POST", "/network/logging", save(0, tls(), caOnly()));
  EXPECT_EQ(res.body, errorOf("Rsyslog rejected the configuration; inspect the local rsyslog journal; previous "
                              "logging configuration needs recovery"));
  // The earlier state had no drop-in: the restore removed the new one.
  EXPECT_FALSE(readFile(kDropIn));
  auto r = record();
  ASSERT_TRUE(r.pending);
  // The record remembers that there was no earlier drop-in. Without the flag, an empty previous
  // text could also mean an empty file.
  EXPECT_FALSE(r.pending->existed);

  expectStatus();
  EXPECT_EQ(body(call("GET", "/network/logging"))["recoveryPending"], true);
  // No commands are queued for this save or for the test message after it: a pending change blocks
  // both before anything is run.
  auto blocked = call("POST", "/network/logging", save(0, tls(), caOnly()));
  EXPECT_EQ(blocked.status, 422);
  EXPECT_EQ(blocked.body, errorOf("Logging recovery is pending"));
  auto test = call("POST", "/network/logging/test", R"({"revision":0})");
  EXPECT_EQ(test.status, 409);

  // Recovery goes through the same check and restart as the restore that failed; this time both
  // succeed.
  runner.expect(kRsyslogd, {"-N1"});
  runner.expect(kSystemctl, {"restart", "rsyslog.service"});
  ASSERT_TRUE(server.remoteLogRecover(platform::Context::background()));
  EXPECT_FALSE(record().pending);
  EXPECT_EQ(record().error, "The last logging change failed; the previous configuration was restored");
  // Nothing left to do the second time.
  ASSERT_TRUE(server.remoteLogRecover(platform::Context::background()));
}

// The real rsyslogd judges the whole configuration: a broken drop-in of
// someone else's fails the save and its restore alike.
TEST_F(RemoteLogging, ABrokenForeignDropInLeavesRecoveryPendingUntilItIsGone) {
  ASSERT_TRUE(platform::atomicReplace("/etc/rsyslog.d/50-x.conf", "action(type=\"nothing\"\n", {}));
  // Nothing is queued, because the real check fails for the save and again for its restore, and
  // neither gets as far as a restart.
  auto res = call("POST", "/network/logging", save(0, tls(), caOnly()));
  EXPECT_EQ(res.status, 422);
  EXPECT_EQ(res.body, errorOf("Rsyslog rejected the configuration; inspect the local rsyslog journal; previous "
                              "logging configuration needs recovery"));
  expectStatus();
  EXPECT_EQ(body(call("GET", "/network/logging"))["recoveryPending"], true);

  ASSERT_EQ(::unlink("/etc/rsyslog.d/50-x.conf"), 0);
  // The check runs for real and passes now that the broken file is gone, so the restart is the one
  // command to script.
  runner.expect(kSystemctl, {"restart", "rsyslog.service"});
  ASSERT_TRUE(server.remoteLogRecover(platform::Context::background()));
  auto r = record();
  EXPECT_FALSE(r.pending);
  EXPECT_EQ(r.revision, 0);
  EXPECT_EQ(r.error, "The last logging change failed; the previous configuration was restored");
  EXPECT_FALSE(readFile(kDropIn));
}

// A change cut short after the new drop-in was written: start-up recovery puts
// the earlier text back. With the maintenance lock held elsewhere it reports
// the contention, on which start-up recovery retries.
TEST_F(RemoteLogging, RecoveryRestoresAChangeCutShortAndWaitsForTheLocks) {
  server.EnableManagement = true;
  ASSERT_EQ(::mkdir("/run/kiv-maintenance", 0700), 0);
  ASSERT_TRUE(platform::atomicReplace("/run/kiv-lifecycle.lock", "", {}));
  // Builds the record as it stands between the journal and the commit: the settings are still the
  // old ones, and the text to put back is kept in pending.
  remoteLogRecord cut;
  cut.pending = remoteLogRecovery{kOwnedText, true};
  ASSERT_TRUE(server.remoteLogSave(cut));
  // Differs from the saved text, so the comparison at the end proves that the file was written
  // again.
  ASSERT_TRUE(platform::atomicReplace(kDropIn, "# Managed by KIV: remote forwarding only. half-way\n", {}));

  auto held = platform::openNoFollow("/run/kiv-maintenance/lock", O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(held);
  ASSERT_TRUE(platform::tryLock(held->get()));
  // flock locks belong to the open file: another open of it in this process
  // contends like another process would.
  auto busy = server.remoteLogRecover(platform::Context::background());
  // The attempt ends with an error and leaves the pending change in place, so the later call can
  // still finish it.
  ASSERT_FALSE(busy);
  EXPECT_TRUE(maintenanceContention(busy.error())) << busy.error().message();
  // Closing the only descriptor of this open file releases its flock.
  held->close();

  // The earlier text consists of comments, which the real check accepts. No restorecon is queued:
  // the recovery does not label the file, even with management on.
  runner.expect(kSystemctl, {"restart", "rsyslog.service"});
  ASSERT_TRUE(server.remoteLogRecover(platform::Context::background()));
  EXPECT_EQ(readFile(kDropIn), kOwnedText);
  EXPECT_EQ(record().error, "The last logging change failed; the previous configuration was restored");
  EXPECT_FALSE(server.lock.valid());
}

TEST_F(RemoteLogging, PostsTakeTheMaintenanceLocksAndGiveThemBack) {
  server.EnableManagement = true;
  ASSERT_EQ(::mkdir("/run/kiv-maintenance", 0700), 0);
  ASSERT_TRUE(platform::atomicReplace("/run/kiv-lifecycle.lock", "", {}));
  // The file is empty; that it exists is enough to hold saves back with 409.
  ASSERT_TRUE(platform::atomicReplace("/run/kiv-maintenance/power-scheduled", "", {}));
  auto res = call("POST", "/network/logging", save(0, tls(), caOnly()));
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, errorOf("power action pending or state unavailable"));
  ASSERT_EQ(::unlink("/run/kiv-maintenance/power-scheduled"), 0);

  // Every program runs with both locks held; the material is labelled.
  std::vector<std::vector<std::string>> seen;
  // Replaces the fixture's hook altogether, so not even rsyslogd runs for real. Every program
  // succeeds, and those other than is-active print nothing. The empty output for the link listing
  // does not keep the save from answering 200.
  server.Run = [&](const platform::Context&, const std::string& program, const std::vector<std::string>& args) {
    EXPECT_TRUE(server.lock.valid() && server.lifecycleLock.valid()) << program;
    auto call = args;
    call.insert(call.begin(), program);
    seen.push_back(call);
    return platform::CommandResult{program == kSystemctl && args[0] == "is-active" ? "active\n" : "", {}};
  };
  res = call("POST", "/network/logging", save(0, tls(), caOnly()));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_FALSE(server.lock.valid());
  EXPECT_FALSE(server.lifecycleLock.valid());
  // The directory name is known only after the save, so it is taken from the record.
  const std::string dir = "/etc/rsyslog.d/kiv-remote-tls-" + record().material;
  // The certificates are labelled before the drop-in that refers to them, and the check comes
  // before the restart so that rsyslog is not restarted on a bad configuration. The last two
  // commands belong to the status answer and still run under both locks.
  const std::vector<std::vector<std::string>> want = {
      {"/usr/sbin/restorecon", "-RF", dir},
      {"/usr/sbin/restorecon", kDropIn},
      {kRsyslogd, "-N1"},
      {kSystemctl, "restart", "rsyslog.service"},
      {kSystemctl, "enable", "rsyslog.service"},
      {kSystemctl, "is-active", "rsyslog.service"},
      {kIP, "-N", "-d", "-j", "link", "show"},
  };
  EXPECT_EQ(seen, want);
}

TEST_F(RemoteLogging, TestMessageOnlyAfterAnEnabledSaveAtThatRevision) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::string body;
    int status;
    std::string answer;
  };
  const std::string notYet = errorOf("Save and enable logging before sending a test");
  // The revision matches the fresh record, so the refusal comes from forwarding being off.
  EXPECT_EQ(call("POST", "/network/logging/test", R"({"revision":0})").body, notYet);

  expectCommit();
  ASSERT_EQ(call("POST", "/network/logging", save(0, tls(), caOnly())).status, 200);
  // emerg is severity 0, the most urgent level in syslog, and lies well within the limit of 6 that
  // was saved.
  const std::vector<std::string> args = {"--priority", "user.emerg", "--tag", "kiv-remote-test",
                                         "KIV remote syslog delivery test"};
  // Used in the order queued: the success goes to the first case and the failure to the second.
  // The cases after them are refused before logger is run, so these two must stay at the top of
  // the table.
  runner.expect("/usr/bin/logger", args);
  runner.expect("/usr/bin/logger", args).exits(1);
  // The bodies are judged with other messages than those of a save: an extra member and a second
  // object each have their own text. A wrong method gets 405 on either path.
  const Case cases[] = {
      {"queued", "POST", "/network/logging/test", R"({"revision":1})", 200,
       R"({"message":"Test message queued. Confirm receipt on your syslog receiver; this does not confirm remote delivery."})"
       "\n"},
      {"logger fails", "POST", "/network/logging/test", R"({"revision":1})", 503,
       errorOf("Unable to queue the test message")},
      {"stale revision", "POST", "/network/logging/test", R"({"revision":0})", 409, notYet},
      {"undeclared member", "POST", "/network/logging/test", R"({"revision":1,"x":1})", 400,
       errorOf("invalid network request")},
      {"second object", "POST", "/network/logging/test", R"({"revision":1}{})", 400,
       errorOf("one JSON object required")},
      {"GET of the test", "GET", "/network/logging/test", "", 405, errorOf("Unsupported logging operation")},
      {"PUT", "PUT", "/network/logging", "{}", 405, errorOf("Unsupported logging operation")},
  };
  for (const auto& c : cases) {
    auto res = call(c.method, c.path, c.body);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.answer) << c.name;
  }
}

}  // namespace
}  // namespace kiv::hostnetwork
