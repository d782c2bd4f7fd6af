// Remote logging through the real kiv-network program and real rsyslog: the
// saved drop-in is checked by the production `rsyslogd -N1` against the
// sandbox's stock rsyslog.conf, a sender rsyslogd reads it, and receiver
// rsyslogds on loopback take the test message over TLS, UDP and TCP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hostnetwork/remote_logging_testing.h"
#include "kivtest/assert_ok.h"
#include "kivtest/network_daemon.h"
#include "kivtest/paths.h"
#include "kivtest/tempdir.h"

#ifndef KIV_NETWORK_BINARY
#error "KIV_NETWORK_BINARY names the kiv-network program under test"
#endif

namespace kiv::hostnetwork {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kDropIn[] = "/etc/rsyslog.d/60-kiv-remote.conf";
// Tag and text as the receivers write them. The tests put imtcp or imudp in front, so a match also
// shows which input module took the message.
constexpr char kDelivered[] = "kiv-remote-test  KIV remote syslog delivery test";
const std::string kOwner = std::string(32, '0') + std::string(32, 'c');

kivtest::ParsedAnswer<json> call(const std::string& method, const std::string& path, const std::string& body = "") {
  return kivtest::networkCallJSON<json>(method, path, body, kOwner);
}

// A null material leaves the key out of the body. The later saves in these tests use that to
// change the settings and send no certificate again.
std::string save(int revision, const json& config, const json& material = nullptr) {
  json v{{"revision", revision}, {"config", config}};
  if (!material.is_null()) v["material"] = material;
  return v.dump();
}

json target(const std::string& transport, int port) {
  return {{"enabled", true}, {"host", "127.0.0.1"}, {"port", port}, {"transport", transport},
          {"severity", 6},   {"serverName", transport == "tls" ? "syslog.test" : ""}};
}

class RemoteLoggingPeers : public ::testing::Test {
 protected:
  // Both tests may run in one sandbox, so a state directory that is already there is accepted. Any
  // other mkdir failure stops the test.
  void SetUp() override {
    pki = testsyslog::makePKI(tree);
    ASSERT_OK(kivtest::prepareNetworkHost());
    ASSERT_TRUE(::mkdir("/var/lib/kiv-network", 0700) == 0 || errno == EEXIST);
  }
  void start() { ASSERT_OK(kivtest::startNetwork(daemon, KIV_NETWORK_BINARY, tree.path("kiv-network.log"))); }
  // Returns once the receiver takes TCP connections, or fails after 30 seconds and shows the
  // receiver's own output. It is void because gtest's ASSERT macros need a function without a
  // return value.
  void startReceiver(kivtest::BackgroundProcess& p, const std::string& name, bool tls, int port) {
    const std::string conf = testsyslog::receiverConfig(tree, pki, name, tls, port);
    ASSERT_OK(p.start({"/usr/sbin/rsyslogd", "-n", "-f", conf, "-i", tree.path(name + ".pid")},
                      tree.path(name + ".out")));
    // A sender that finds no listener yet may give its message up before the
    // receiver is there: rsyslogd takes a while to start under load.
    auto listening = kivtest::waitFor([port] { return acceptsConnections(port); }, 30s, name + " listening");
    ASSERT_TRUE(listening.has_value()) << testsyslog::SyslogHost::slurp(tree.path(name + ".out"));
  }
  // A single TCP connect to loopback serves as the readiness probe. It also stands in for the
  // receiver that takes UDP, since that one listens for TCP on the same port 10514 and a UDP
  // socket gives no such answer.
  static bool acceptsConnections(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }
  // Whether `line` reached the receiver's file within a while.
  bool received(const std::string& name, const std::string& line) {
    // The file is read afresh on each poll, because the message passes through two rsyslogd
    // processes and arrives some time after the request has been answered.
    auto found = kivtest::waitFor(
        [&] { return testsyslog::SyslogHost::slurp(tree.path(name + ".log")).find(line) != std::string::npos; }, 30s,
        line);
    return found.has_value();
  }

  kivtest::TempTree tree;
  testsyslog::PKI pki;
  kivtest::BackgroundProcess daemon;
};

TEST_F(RemoteLoggingPeers, SavedForwardingDeliversTheTestMessageOverTLSUDPAndTCP) {
  testsyslog::SyslogHost host(tree);
  kivtest::BackgroundProcess tlsReceiver, plainReceiver;
  // The receivers listen before anything is saved, so the sender finds them on its first attempt.
  startReceiver(tlsReceiver, "received-tls", true, 16514);
  startReceiver(plainReceiver, "received-plain", false, 10514);
  start();

  // With nothing saved yet the answer shows the defaults: revision 0 and port 6514.
  auto status = call("GET", "/network/logging");
  ASSERT_EQ(status.status, 200) << status.raw;
  EXPECT_EQ(status.body["revision"], 0);
  EXPECT_EQ(status.body["config"]["port"], 6514);
  EXPECT_EQ(status.body["serviceActive"], true);

  auto saved = call("POST", "/network/logging", save(0, target("tls", 16514), {{"ca", pki.ca.cert}}));
  ASSERT_EQ(saved.status, 200) << saved.raw << daemon.logTail();
  EXPECT_EQ(saved.body["revision"], 1);
  EXPECT_EQ(saved.body["caConfigured"], true);
  struct stat st {};
  ASSERT_EQ(::stat(kDropIn, &st), 0);
  // The mask keeps the setuid, setgid and sticky bits as well, so 0600 has to match exactly.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The first is-active belongs to the GET above. The save adds the restart and the enable, and
  // its own answer asks for the service state once more.
  EXPECT_EQ(host.systemctlCalls(),
            "is-active rsyslog.service\nrestart rsyslog.service\nenable rsyslog.service\nis-active rsyslog.service\n");

  // The revision has to be the one the save returned; each later save raises it by one, hence 2
  // and 3 below.
  auto queued = call("POST", "/network/logging/test", R"({"revision":1})");
  ASSERT_EQ(queued.status, 200) << queued.raw;
  EXPECT_TRUE(received("received-tls", std::string("imtcp ") + kDelivered))
      << host.senderLog() << testsyslog::SyslogHost::slurp(tree.path("received-tls.out"));

  // Moving to UDP sends no material. The new drop-in points at the plain receiver's port, so a
  // line in that file cannot come from the earlier TLS settings.
  ASSERT_EQ(call("POST", "/network/logging", save(1, target("udp", 10514))).status, 200);
  ASSERT_EQ(call("POST", "/network/logging/test", R"({"revision":2})").status, 200);
  EXPECT_TRUE(received("received-plain", std::string("imudp ") + kDelivered)) << host.senderLog();

  ASSERT_EQ(call("POST", "/network/logging", save(2, target("tcp", 10514))).status, 200);
  ASSERT_EQ(call("POST", "/network/logging/test", R"({"revision":3})").status, 200);
  EXPECT_TRUE(received("received-plain", std::string("imtcp ") + kDelivered)) << host.senderLog();

  host.stopSender();
  EXPECT_EQ(tlsReceiver.stop(5s), 0);
  EXPECT_EQ(plainReceiver.stop(5s), 0);
  EXPECT_EQ(daemon.stop(), 0) << daemon.logTail();
}

// A broken drop-in of someone else's fails the save and its restore; once it
// is gone, the next start of kiv-network restores the earlier state.
TEST_F(RemoteLoggingPeers, StartUpRecoveryFinishesARestoreThatFailed) {
  testsyslog::SyslogHost host(tree);
  // The parenthesis of action( is never closed, which makes the whole configuration invalid.
  // Removing KIV's own drop-in does not cure that, so the check fails again during the restore.
  std::ofstream("/etc/rsyslog.d/50-x.conf") << "action(type=\"nothing\"\n";
  start();
  auto saved = call("POST", "/network/logging", save(0, target("tls", 16514), {{"ca", pki.ca.cert}}));
  EXPECT_EQ(saved.status, 422);
  EXPECT_EQ(saved.body["error"],
            "Rsyslog rejected the configuration; inspect the local rsyslog journal; previous logging configuration "
            "needs recovery");
  EXPECT_EQ(call("GET", "/network/logging").body["recoveryPending"], true);
  // The daemon stops while the change is still pending, so what the second start finds comes from
  // the record on disk and not from memory.
  EXPECT_EQ(daemon.stop(), 0) << daemon.logTail();

  ASSERT_EQ(::unlink("/etc/rsyslog.d/50-x.conf"), 0);
  start();
  auto status = call("GET", "/network/logging");
  EXPECT_EQ(status.body["recoveryPending"], false) << status.raw;
  // A failed save is not counted: the revision stays at 0 although a change was journalled and
  // undone.
  EXPECT_EQ(status.body["revision"], 0);
  EXPECT_EQ(status.body["error"], "The last logging change failed; the previous configuration was restored");
  // There was no drop-in before the save, so restoring the earlier state means that the file is
  // absent.
  EXPECT_NE(::access(kDropIn, F_OK), 0);
  EXPECT_EQ(daemon.stop(), 0) << daemon.logTail();
}

}  // namespace
}  // namespace kiv::hostnetwork
