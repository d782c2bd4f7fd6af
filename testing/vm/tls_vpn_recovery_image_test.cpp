// The SSL VPN's journal through kill -9 of kiv-network in the full image. The
// real kiv-network is killed at each journaled stage and started again, and
// its start-up recovery and reconciliation pass settle what they find: an
// activation killed while it starts the gateway, and one killed once applied,
// are undone; a confirmed SSL VPN whose gateway went down with a pool route
// is applied again, routing's own start-up check accepts it and a client
// tunnels through it; a stop killed half way is undone; a credential changed
// behind the journal's back fails the start-up re-apply, which stops the
// gateway and blocks the lifecycle until a later start-up re-apply succeeds;
// an edited runtime file makes the rollback fail at every pass until it is
// put back. A start or stop step in a test drop-in on the unit holds the
// gateway's start and stop open until kiv-network has been killed inside them
// and its restart has reached the gateway, and no longer.
// The cases run in order on one boot, each from where the one before left
// the host, and the last leaves it as the boot's first case made it.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hostnetwork/tls_plan.h"
#include "image_support.h"
#include "kivtest/assert_ok.h"
#include "kivtest/network_daemon.h"
#include "kivtest/paths.h"
#include "platform/json.h"
#include "routing_image_plans.h"
#include "tls_vpn_image.h"

#ifndef KIV_NETWORK_BINARY
#error "KIV_NETWORK_BINARY names the kiv-network program under test"
#endif

namespace {

using namespace std::chrono_literals;
using namespace kiv::vmtest;
using nlohmann::json;
namespace hn = kiv::hostnetwork;

constexpr char kJournal[] = "/var/lib/kiv-network/tls.json";
constexpr char kRuntime[] = "/var/lib/kiv-network/tls-runtime.json";
constexpr char kCertificate[] = "/etc/kiv/vpn/console-server.pem";
constexpr char kDropIns[] = "/etc/systemd/system/kiv-sslvpn.service.d/";
constexpr char kSlowStart[] = "test-slow-start.conf";
constexpr char kSlowStop[] = "test-slow-stop.conf";
constexpr char kHold[] = "/run/kiv-test-hold";
constexpr char kRelease[] = "/run/kiv-test-release";
constexpr char kStartupMark[] = "confirmed or pending TLS recovery needs console inspection";
constexpr char kBlocked[] = "TLS recovery required before activation or confirmation";

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }


json journal() { return json::parse(readFile(kJournal), nullptr, false); }

std::string activateBody(std::int64_t revision) {
  hn::TLSRequest request;
  request.revision = revision;
  request.configDigest = std::string(64, 'c');
  request.plan = profileRecord().plan;
  EXPECT_TRUE(request.Validate().has_value());
  return kiv::platform::json::encode(hn::toValue(request));
}

std::size_t occurrences(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// A test-only step of the unit, as the boot's library drop-in is.
void dropIn(const std::string& name, const std::string& line) {
  ASSERT_NO_FATAL_FAILURE(sh(std::string("printf '[Service]\\n%s\\n' '") + line + "' > " + kDropIns + name +
                             "\nsystemctl daemon-reload\n"));
}

void removeDropIn(const std::string& name) {
  ASSERT_NO_FATAL_FAILURE(sh(std::string("rm -f ") + kDropIns + name + "\nsystemctl daemon-reload\n"));
}

// A step of the unit that waits until release(): kiv-network is killed inside
// it however slowly the guest runs. It gives up by itself after 80 s, inside
// systemd's own limit for a stop step (90 s), as a test that fails first
// would leave it.
void holdStep(const std::string& name, const std::string& step) {
  ASSERT_NO_FATAL_FAILURE(sh(std::string("rm -f ") + kRelease));
  std::ofstream(kHold) << "i=0\nwhile [ ! -e " << kRelease
                       << " ] && [ \"$i\" -lt 160 ]; do sleep 0.5; i=$((i + 1)); done\n";
  ASSERT_NO_FATAL_FAILURE(dropIn(name, step + "=/bin/sh " + kHold));
}

void release() { std::ofstream{kRelease}; }

// Whether a `systemctl stop` of the unit is running: the crash ended the
// killed kiv-network's own, so this is the restarted one's.
bool stoppingUnit() {
  const std::string wanted = std::string("/usr/bin/systemctl") + '\0' + "stop" + '\0' + kTLSUnit + '\0';
  return !kiv::kivtest::processesWhere([&](const std::filesystem::path& dir) {
            return readFile(dir / "cmdline") == wanted;
          }).empty();
}

class TLSVPNRecoveryImage : public TLSVPNImageCase {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ensureManagementInterface());
    if (!daemon || !daemon->running()) {
      ASSERT_NO_FATAL_FAILURE(start());
    }
  }

  // The boot's later cases find kiv-network stopped and the unit as shipped.
  static void TearDownTestSuite() {
    release();
    if (daemon) {
      EXPECT_EQ(daemon->stop(), 0) << daemon->logTail();
    }
    daemon.reset();
    sh(std::string("rm -f ") + kDropIns + kSlowStart + " " + kDropIns + kSlowStop + " " + kHold + " " + kRelease +
       "\nsystemctl daemon-reload\n");
  }

  // start() while the unit's held step is still running. Its start-up
  // recovery's rollback begins by stopping the gateway, which ends a held
  // start and waits behind a held stop: the step is released once that stop
  // has been asked for, or once the restart is over.
  static void startReleasingTheHold() {
    std::atomic<bool> over{false};
    auto releaser = std::async(std::launch::async, [&] {
      bool asked = false;
      (void)kiv::kivtest::waitFor([&] { return over || (asked = stoppingUnit()); }, 600s,
                                  "the restart stopping the gateway", 250ms);
      release();
      std::cout << "held step released " << (asked ? "as the restart stopped the gateway" : "after the restart")
                << "\n";
    });
    start();
    over = true;
    releaser.get();
  }

  // kiv-network from scratch; its start-up recovery has ended once the
  // socket answers.
  static void start() {
    daemon = std::make_unique<kiv::kivtest::BackgroundProcess>();
    const std::string log = "/run/kiv-network-tls-recovery." + std::to_string(++starts) + ".log";
    ASSERT_OK(kiv::kivtest::startNetwork(*daemon, KIV_NETWORK_BINARY, log, 300s));
  }

  static void crash() {
    daemon->kill();
    ASSERT_FALSE(daemon->running());
  }

  static json status() { return kiv::vmtest::call(kTLSSocket, kTLSOwner, "GET", "/network/tls").body; }

  // Activates `revision` and expects the applied 202 answer; returns its id.
  std::string activate(std::int64_t revision) {
    Answer a = call("POST", "/network/tls/activate", activateBody(revision));
    EXPECT_EQ(a.status, 202) << a.raw << daemon->logTail() << tlsHostView();
    EXPECT_EQ(at(a.body, {"applied"}), true) << a.raw;
    return text(a.body, {"id"});
  }

  // The journal's transaction at the moment of the kill.
  static void expectKilledAt(const std::string& status, bool applied, bool stop) {
    const json j = journal();
    std::cout << "killed with the transaction " << at(j, {"transaction"}).dump().substr(0, 200) << "\n";
    EXPECT_EQ(at(j, {"transaction", "status"}), status) << j.dump();
    EXPECT_EQ(at(j, {"transaction", "applied"}), applied) << j.dump();
    EXPECT_EQ(at(j, {"transaction", "stop"}) == true, stop) << j.dump();
  }

  // An activation undone by the restart: nothing of it left anywhere.
  static void expectUndone(const std::string& id, const std::string& when) {
    const json s = status();
    EXPECT_EQ(at(s, {"activation", "id"}), id) << s.dump();
    EXPECT_EQ(at(s, {"activation", "status"}), "rolled_back") << s.dump() << daemon->logTail();
    EXPECT_TRUE(at(s, {"active"}).is_null()) << s.dump();
    EXPECT_EQ(at(s, {"tlsBusy"}), false) << s.dump();
    EXPECT_EQ(at(s, {"recoveryError"}), "") << s.dump();
    expectClean(when);
  }

  // The confirmed SSL VPN of `revision` running, and routing content with it.
  static void expectRunning(std::int64_t revision) {
    const json s = status();
    EXPECT_EQ(at(s, {"active", "revision"}), revision) << s.dump();
    EXPECT_EQ(at(s, {"tlsBusy"}), false) << s.dump();
    EXPECT_EQ(at(s, {"serviceActive"}), true) << s.dump() << tlsHostView();
    EXPECT_EQ(at(s, {"recoveryError"}), "") << s.dump() << daemon->logTail();
    EXPECT_TRUE(linkExists("kivtls0"));
    const json routing = routingStatus(kTLSSocket, kTLSOwner);
    EXPECT_EQ(at(routing, {"recoveryError"}), "") << routing.dump() << daemon->logTail();
    EXPECT_EQ(at(routing, {"routingBusy"}), false) << routing.dump();
  }

  static inline std::unique_ptr<kiv::kivtest::BackgroundProcess> daemon;
  static inline int starts = 0;
  static inline std::string confirmedID;
};

TEST_F(TLSVPNRecoveryImage, AnActivationKilledWhileStartingTheGatewayIsUndoneAtRestart) {
  ASSERT_TRUE(at(status(), {"active"}).is_null()) << status().dump();
  ASSERT_NO_FATAL_FAILURE(holdStep(kSlowStart, "ExecStartPre"));
  const std::string body = activateBody(30);
  auto answer = std::async(std::launch::async, [&] { return call("POST", "/network/tls/activate", body); });
  // The runtime file is the last thing written before the gateway is started;
  // the start then waits on the held step.
  auto starting = kiv::kivtest::waitFor([] { return exists(kRuntime); }, 300s, "the apply writing the runtime file");
  ASSERT_NO_FATAL_FAILURE(crash());
  const Answer cut = answer.get();
  ASSERT_TRUE(starting) << cut.raw << daemon->logTail();
  EXPECT_EQ(cut.status, 0) << cut.raw;
  ASSERT_NO_FATAL_FAILURE(expectKilledAt("pending", false, false));
  EXPECT_TRUE(linkExists("kivtls0"));
  const std::string id = text(journal(), {"transaction", "id"});
  ASSERT_NO_FATAL_FAILURE(removeDropIn(kSlowStart));

  startReleasingTheHold();
  ASSERT_FALSE(HasFatalFailure());
  expectUndone(id, "after the restart of a kill during apply");
  EXPECT_EQ(at(routingStatus(kTLSSocket, kTLSOwner), {"recoveryError"}), "");
}

TEST_F(TLSVPNRecoveryImage, AnAppliedActivationKilledBeforeConfirmationIsUndoneAtRestart) {
  const std::string id = activate(31);
  EXPECT_EQ(tlsUnitState(), "active");
  ASSERT_NO_FATAL_FAILURE(crash());
  ASSERT_NO_FATAL_FAILURE(expectKilledAt("pending", true, false));
  ASSERT_NO_FATAL_FAILURE(start());
  expectUndone(id, "after the restart of a kill when applied");
}

TEST_F(TLSVPNRecoveryImage, AConfirmedSSLVPNIsAppliedAgainAtRestartAndServesAClient) {
  confirmedID = activate(32);
  Answer confirmed = call("POST", "/network/tls/confirm", json{{"id", confirmedID}}.dump());
  ASSERT_EQ(confirmed.status, 200) << confirmed.raw << daemon->logTail();
  ASSERT_NO_FATAL_FAILURE(crash());
  ASSERT_NO_FATAL_FAILURE(expectKilledAt("confirmed", true, false));
  // As after a host restart: the gateway is down and a pool route is gone.
  ASSERT_NO_FATAL_FAILURE(sh(std::string("systemctl stop ") + kTLSUnit +
                             "\nip route delete 10.20.0.16/30 dev kivtls0 table 100\n"));
  ASSERT_NE(tlsUnitState(), "active");
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(tlsUnitState(), "active") << daemon->logTail() << tlsHostView();
  expectRunning(32);
  const std::string route = ip({"-4", "route", "show", "table", "100", "10.20.0.16/30"});
  EXPECT_NE(route.find("proto 201"), std::string::npos) << route;

  Answer console = call("GET", "/network/tls/setup");
  ASSERT_NO_FATAL_FAILURE(expectTunnelPings(text(console.body, {"certificatePEM"}), {"10.20.0.1"}));
}

TEST_F(TLSVPNRecoveryImage, AStopKilledHalfWayIsUndoneAtRestart) {
  ASSERT_EQ(at(status(), {"active", "revision"}), 32) << status().dump();
  ASSERT_NO_FATAL_FAILURE(holdStep(kSlowStop, "ExecStopPost"));
  auto answer =
      std::async(std::launch::async, [&] { return call("POST", "/network/tls/stop", json{{"revision", 32}}.dump()); });
  // The stop is journaled before the gateway is stopped, which the drop-in
  // holds open.
  auto journaled = kiv::kivtest::waitFor(
      [] { return at(journal(), {"transaction", "stop"}) == true; }, 120s, "the stop journaled");
  ASSERT_NO_FATAL_FAILURE(crash());
  const Answer cut = answer.get();
  ASSERT_TRUE(journaled) << cut.raw << daemon->logTail();
  EXPECT_EQ(cut.status, 0) << cut.raw;
  ASSERT_NO_FATAL_FAILURE(expectKilledAt("pending", false, true));
  const std::string id = text(journal(), {"transaction", "id"});
  ASSERT_NO_FATAL_FAILURE(removeDropIn(kSlowStop));

  startReleasingTheHold();
  ASSERT_FALSE(HasFatalFailure());
  const json s = status();
  EXPECT_EQ(at(s, {"activation", "id"}), id) << s.dump();
  EXPECT_EQ(at(s, {"activation", "status"}), "rolled_back") << s.dump() << daemon->logTail();
  EXPECT_EQ(at(s, {"activation", "stop"}), true) << s.dump();
  EXPECT_EQ(tlsUnitState(), "active") << tlsHostView();
  expectRunning(32);
  EXPECT_TRUE(exists(kRuntime));
}

TEST_F(TLSVPNRecoveryImage, AFailedStartupReapplyBlocksTheLifecycleUntilALaterOneSucceeds) {
  ASSERT_EQ(at(status(), {"active", "revision"}), 32) << status().dump();
  ASSERT_NO_FATAL_FAILURE(crash());
  // The certificate changed behind the journal's back: still a certificate,
  // but no longer the one reviewed.
  ASSERT_NO_FATAL_FAILURE(sh(std::string("cp -p ") + kCertificate + " /run/console-server.pem.saved\necho >> " +
                             kCertificate + "\n"));
  ASSERT_NO_FATAL_FAILURE(start());
  json s = status();
  EXPECT_EQ(at(s, {"recoveryError"}), kStartupMark) << s.dump() << daemon->logTail();
  EXPECT_EQ(at(s, {"serviceActive"}), false) << s.dump();
  EXPECT_EQ(at(s, {"active", "revision"}), 32) << s.dump();
  EXPECT_NE(tlsUnitState(), "active");
  const std::string log = daemon->log();
  EXPECT_NE(log.find("TLS startup recovery needs console inspection: \"TLS material changed after review\""),
            std::string::npos)
      << daemon->logTail();
  for (const auto& [path, body] : {std::pair<std::string, std::string>{"/network/tls/activate", activateBody(33)},
                                   {"/network/tls/confirm", json{{"id", confirmedID}}.dump()},
                                   {"/network/tls/stop", json{{"revision", 32}}.dump()}}) {
    Answer a = call("POST", path, body);
    EXPECT_EQ(a.status, 503) << path << ": " << a.raw;
    EXPECT_EQ(at(a.body, {"error"}), kBlocked) << path << ": " << a.raw;
  }
  EXPECT_EQ(at(status(), {"active", "revision"}), 32);

  ASSERT_NO_FATAL_FAILURE(crash());
  ASSERT_NO_FATAL_FAILURE(sh(std::string("cp -p /run/console-server.pem.saved ") + kCertificate + "\n"));
  ASSERT_NO_FATAL_FAILURE(start());
  expectRunning(32);
}

TEST_F(TLSVPNRecoveryImage, ARollbackBlockedByAnEditedRuntimeFileFinishesOnceItIsRestored) {
  Answer stopped = call("POST", "/network/tls/stop", json{{"revision", 32}}.dump());
  ASSERT_EQ(stopped.status, 200) << stopped.raw << daemon->logTail();
  expectClean("after the stop");

  const std::string id = activate(34);
  ASSERT_NO_FATAL_FAILURE(crash());
  ASSERT_NO_FATAL_FAILURE(sh(std::string("cp -p ") + kRuntime + " /run/tls-runtime.saved\nsed -i '1s/^{/{ /' " +
                             kRuntime + "\n"));
  ASSERT_NO_FATAL_FAILURE(start());
  json s = status();
  EXPECT_EQ(at(s, {"activation", "id"}), id) << s.dump();
  EXPECT_EQ(at(s, {"activation", "status"}), "rollback_failed") << s.dump() << daemon->logTail();
  EXPECT_EQ(at(s, {"activation", "error"}), "TLS rollback needs root console recovery") << s.dump();
  EXPECT_EQ(at(s, {"tlsBusy"}), true) << s.dump();
  EXPECT_EQ(at(s, {"recoveryError"}), kStartupMark) << s.dump();
  EXPECT_TRUE(exists(kRuntime));
  // Each pass tries the rollback again.
  const std::string failed = "TLS rollback needs inspection: \"TLS runtime ownership changed\"";
  auto retried = kiv::kivtest::waitFor([&] { return occurrences(daemon->log(), failed) >= 3; }, 120s, "passes retrying");
  EXPECT_TRUE(retried) << daemon->logTail();

  // Killed in that state, the start-up recovery tries it too.
  ASSERT_NO_FATAL_FAILURE(crash());
  EXPECT_EQ(at(journal(), {"transaction", "status"}), "rollback_failed");
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(at(status(), {"activation", "status"}), "rollback_failed");
  EXPECT_NE(daemon->log().find(failed), std::string::npos) << daemon->logTail();

  ASSERT_NO_FATAL_FAILURE(sh(std::string("cp -p /run/tls-runtime.saved ") + kRuntime + "\n"));
  auto undone = kiv::kivtest::waitFor(
      [&] {
        s = status();
        return at(s, {"activation", "status"}) == "rolled_back";
      },
      180s, "the rollback once the runtime file is back", kTLSStatusPoll);
  ASSERT_TRUE(undone) << s.dump() << daemon->logTail();
  expectUndone(id, "after the restored runtime file");
}

}  // namespace
