// The SSL VPN beside routing changes in the full image. The profile is
// activated and confirmed through kiv-network's lifecycle route on confirmed
// blue, with openconnect tunnelling from the client namespace. Then routing
// changes go through kiv-network while it runs: a static route in blue leaves
// the gateway and the tunnel alone; renaming blue (keeping table 100) is
// refused until the administrator accepts the SSL VPN's restart, after which
// the gateway runs in the renamed VRF and a client connects again; a change
// rolled back by its owner and one cut short by kill -9 between the SSL VPN's
// suspension and its resumption both end with the SSL VPN on the routing
// record that held before. Blue is put back under its own name; last, two
// restarting changes left pending as an owner makes them: one confirmed, one
// rolled back by its owner, the SSL VPN serving after each (on a host too slow
// for kiv-network's limit, each is rolled back by kiv-network instead, and the
// case checks that outcome). A failure anywhere leaves blue confirmed with the
// SSL VPN stopped for the suites after it.
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hostnetwork/tls.h"
#include "hostnetwork/tls_plan.h"
#include "image_support.h"
#include "kivtest/assert_ok.h"
#include "kivtest/network_daemon.h"
#include "kivtest/network_manager.h"
#include "kivtest/openconnect.h"
#include "kivtest/paths.h"
#include "kivtest/tempdir.h"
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

constexpr std::int64_t kTLSRevision = 20;
constexpr char kTLSJournal[] = "/var/lib/kiv-network/tls.json";
constexpr char kRuntime[] = "/var/lib/kiv-network/tls-runtime.json";
constexpr char kRestartRefusal[] =
    "This routing change requires restarting SSL VPN. Connected devices will disconnect and need to reconnect.";

// The blue plan with its VRF under `vrf` (table 100 either way) and, when
// asked, a static route through blue's own network.
hn::RoutingRequest namedPlan(std::int64_t revision, const std::string& vrf, bool route) {
  hn::RoutingRequest r = bluePlan(tlsPorts(), revision);
  r.plan.vrfs[0].name = vrf;
  r.plan.vlans[0].vrf = vrf;
  if (route) {
    r.plan.staticRoutes = {hn::RoutingStaticRoute{.vrf = vrf, .destination = "198.51.100.0/24",
                                                  .nextHop = "10.1.0.9", .metric = 10}};
  }
  return r;
}

// A change that restarts the SSL VPN, accepted as such. Under emulation the
// SSL VPN's stop, the VRF's rebuild and the gateway's start together take
// about as long as the 90 s a pending change's task has, so the image commits
// such a change at once (300 s) where it need not be rolled back by hand.
std::string withRestart(const hn::RoutingRequest& r, bool commitImmediately = false) {
  json body = json::parse(activateBody(r, commitImmediately));
  body["restartTLS"] = true;
  return body.dump();
}

int linkIndex(const std::vector<std::string>& prefix, const std::string& link) {
  std::vector<std::string> args = prefix;
  args.insert(args.end(), {"-j", "link", "show", "dev", link});
  auto shown = json::parse(trimmed(tryRun("/usr/sbin/ip", args).output), nullptr, false);
  if (!shown.is_array() || shown.empty()) return 0;
  return shown[0].value("ifindex", 0);
}

std::string linkMaster(const std::string& link) {
  auto shown = json::parse(ip({"-j", "link", "show", "dev", link}), nullptr, false);
  if (!shown.is_array() || shown.empty()) return "";
  return shown[0].value("master", "");
}

std::string serviceMainPID() {
  return trimmed(tryRun("/usr/bin/systemctl", {"show", "-p", "MainPID", "--value", kTLSUnit}).output);
}

json tlsJournal() { return json::parse(readFile(kTLSJournal), nullptr, false); }

class TLSVPNRoutingImage : public TLSVPNImageCase {
 protected:
  void TearDown() override {
    if (client) client->stopAll();
    client.reset();
    tree.reset();
    if (HasFailure()) restoreBlue();
    if (daemon.running()) daemon.stop();
  }

  // After a failure, whatever step it stopped at: the boot's later suites
  // start from blue confirmed with the SSL VPN stopped, so one failure stays
  // one failure.
  void restoreBlue() {
    std::cout << "restoring blue with the SSL VPN stopped after a failure\n";
    if (!daemon.running()) startDaemon("/run/kiv-network-tls-routing.restore.log");
    if (!daemon.running()) return;
    json s = routingStatus(kTLSSocket, kTLSOwner);
    if (at(s, {"activation", "status"}) == "pending") {
      (void)call("POST", "/network/routing/rollback", json{{"id", text(s, {"activation", "id"})}}.dump());
      s = waitRouting(
          kTLSSocket, kTLSOwner, [](const json& v) { return at(v, {"activation", "status"}) != "pending"; },
          "the clean-up's rollback", [&] { return log(); }, kApplyThenRollback);
    }
    Answer view = call("GET", "/network/tls");
    if (at(view.body, {"active"}).is_object()) {
      Answer stopped = call("POST", "/network/tls/stop", json{{"revision", at(view.body, {"active", "revision"})}}.dump());
      EXPECT_EQ(stopped.status, 200) << "the clean-up's stop: " << stopped.raw << log();
    }
    const json revision = at(routingStatus(kTLSSocket, kTLSOwner), {"active", "revision"});
    if (!revision.is_number_integer()) return;
    activateCommitted(activateBody(bluePlan(tlsPorts(), revision.get<std::int64_t>() + 1), true),
                      revision.get<std::int64_t>() + 1, "the clean-up's blue");
    expectClean("after the clean-up");
  }

  std::string log() { return daemon.logTail(); }

  void startDaemon(const std::string& logPath) {
    ASSERT_OK(kiv::kivtest::startNetwork(daemon, KIV_NETWORK_BINARY, logPath, 300s));
  }

  // A fresh sign-in and tunnel from the client namespace, pinging the probe
  // and blue's own network through it.
  void connect() {
    if (client) client->stopAll();
    client.reset();
    tree = std::make_unique<kiv::kivtest::TempTree>();
    client = std::make_unique<kiv::kivtest::VPNClient>("vpnclient", "https://203.0.113.5/", certificate, *tree);
    const std::string ticket = client->login("alice", kTLSPassword);
    ASSERT_FALSE(ticket.empty()) << tlsHostView();
    tunnel = &client->openconnect(ticket, "oc0");
    ASSERT_TRUE(client->up("oc0", "10.20.0.", 60s)) << tunnel->stop().output << tlsHostView();
    EXPECT_TRUE(client->ping("10.20.0.1", "oc0")) << tlsHostView();
    EXPECT_TRUE(client->ping("10.1.0.1", "oc0")) << tlsHostView();
  }

  // Activates a routing change as the owner; its id once it has gone live.
  std::string activateApplied(const std::string& body, const std::string& what) {
    const auto started = std::chrono::steady_clock::now();
    Answer a = call("POST", "/network/routing/activate", body);
    EXPECT_EQ(a.status, 202) << what << ": " << a.raw << log();
    if (a.status != 202) return "";
    waitRouting(kTLSSocket, kTLSOwner, routingApplied, what, [&] { return log() + tlsHostView(); });
    took(what, started);
    return text(a.body, {"id"});
  }

  // A restarting change left pending as an owner makes it: applied, or
  // rolled back to `previous` by kiv-network on a host too slow for its
  // limit, each checked in full; whether it applied, and its id either way.
  std::pair<bool, std::string> activatePending(const std::string& body, std::int64_t previous,
                                               const std::string& what) {
    const auto started = std::chrono::steady_clock::now();
    Answer a = call("POST", "/network/routing/activate", body);
    EXPECT_EQ(a.status, 202) << what << ": " << a.raw << log();
    if (a.status != 202) return {false, ""};
    const std::string id = text(a.body, {"id"});
    const bool applied = settlePending(
        kTLSSocket, kTLSOwner, id, previous, what, started, [&] { return log(); }, [] { return tlsHostView(); });
    return {applied, id};
  }

  // Activates a change committed at once and waits until it is in force.
  void activateCommitted(const std::string& body, std::int64_t revision, const std::string& what) {
    const auto started = std::chrono::steady_clock::now();
    Answer a = call("POST", "/network/routing/activate", body);
    ASSERT_EQ(a.status, 202) << what << ": " << a.raw << log();
    json s = waitRouting(
        kTLSSocket, kTLSOwner,
        [&](const json& v) { return at(v, {"activation", "status"}) != "pending" && at(v, {"routingBusy"}) == false; },
        what, [&] { return log() + tlsHostView(); });
    took(what, started);
    EXPECT_EQ(at(s, {"activation", "status"}), "confirmed") << what << ": " << s.dump() << log() << tlsHostView();
    EXPECT_EQ(at(s, {"active", "revision"}), revision) << s.dump();
  }

  void confirmRouting(const std::string& id, std::int64_t revision) {
    Answer c = call("POST", "/network/routing/confirm", json{{"id", id}}.dump());
    ASSERT_EQ(c.status, 200) << c.raw << log();
    json s = routingStatus(kTLSSocket, kTLSOwner);
    EXPECT_EQ(at(s, {"active", "revision"}), revision) << s.dump();
    EXPECT_EQ(at(s, {"routingBusy"}), false) << s.dump();
  }

  // The SSL VPN runs, journaled and on the host, in `vrf` with table 100.
  void expectSSLVPNIn(const std::string& vrf, const std::string& when) {
    json journal = tlsJournal();
    EXPECT_EQ(at(journal, {"active", "plan", "vrf"}), vrf) << when << ": " << journal.dump();
    EXPECT_EQ(at(journal, {"active", "table"}), 100) << when;
    EXPECT_EQ(at(journal, {"active", "revision"}), kTLSRevision) << when;
    Answer view = call("GET", "/network/tls");
    EXPECT_EQ(at(view.body, {"active", "vrf"}), vrf) << when << ": " << view.raw;
    EXPECT_EQ(at(view.body, {"serviceActive"}), true) << when << ": " << view.raw;
    EXPECT_EQ(at(view.body, {"tlsBusy"}), false) << when << ": " << view.raw;
    EXPECT_EQ(linkMaster("kivtls0"), vrf) << when << "\n" << tlsHostView();
    EXPECT_NE(ip({"-d", "link", "show", "dev", vrf}).find("vrf table 100"), std::string::npos) << when;
    EXPECT_NE(ip({"-4", "route", "show", "table", "100"}).find("dev kivtls0"), std::string::npos)
        << when << "\n" << tlsHostView();
  }

  kiv::kivtest::BackgroundProcess daemon;
  std::string certificate;
  std::unique_ptr<kiv::kivtest::TempTree> tree;
  std::unique_ptr<kiv::kivtest::VPNClient> client;
  kiv::kivtest::Background* tunnel = nullptr;
};

TEST_F(TLSVPNRoutingImage, RoutingChangesKeepRestartOrGiveBackTheSSLVPN) {
  ASSERT_NO_FATAL_FAILURE(ensureManagementInterface());
  ASSERT_NO_FATAL_FAILURE(startDaemon("/run/kiv-network-tls-routing.1.log"));
  json before = routingStatus(kTLSSocket, kTLSOwner);
  ASSERT_TRUE(at(before, {"active"}).is_object()) << before.dump();
  ASSERT_TRUE(linkExists("blue"));

  // The profile, activated and confirmed through the lifecycle route.
  hn::TLSRequest request;
  request.revision = kTLSRevision;
  request.configDigest = std::string(64, 'c');
  request.plan = profileRecord().plan;
  ASSERT_OK(request.Validate());
  Answer activated = call("POST", "/network/tls/activate", kiv::platform::json::encode(hn::toValue(request)));
  ASSERT_EQ(activated.status, 202) << activated.raw << log() << tlsHostView();
  Answer confirmed = call("POST", "/network/tls/confirm", json{{"id", text(activated.body, {"id"})}}.dump());
  ASSERT_EQ(confirmed.status, 200) << confirmed.raw << log();
  certificate = text(call("GET", "/network/tls/setup").body, {"certificatePEM"});
  ASSERT_FALSE(certificate.empty());
  ASSERT_NO_FATAL_FAILURE(connect());
  expectSSLVPNIn("blue", "activated");

  // A static route in blue: no restart, the same device, gateway and tunnel.
  {
    const int device = linkIndex({}, "kivtls0");
    const int clientDevice = linkIndex({"-n", "vpnclient"}, "oc0");
    const std::string gateway = serviceMainPID();
    ASSERT_NE(device, 0);
    ASSERT_NE(clientDevice, 0);
    const auto started = std::chrono::steady_clock::now();
    const std::string id = activateApplied(activateBody(namedPlan(20, "blue", true)), "the static route applied");
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(client->ping("10.20.0.1", "oc0")) << tlsHostView();
    ASSERT_NO_FATAL_FAILURE(confirmRouting(id, 20));
    took("the static route confirmed, pinged through, since its request,", started);
    EXPECT_NE(ip({"-4", "route", "show", "table", "100"}).find("198.51.100.0/24 via 10.1.0.9"), std::string::npos)
        << tlsHostView();
    EXPECT_EQ(linkIndex({}, "kivtls0"), device) << tlsHostView();
    EXPECT_EQ(linkIndex({"-n", "vpnclient"}, "oc0"), clientDevice);
    EXPECT_EQ(serviceMainPID(), gateway);
    EXPECT_FALSE(tunnel->ended(0ms)) << tunnel->stop().output;
    EXPECT_TRUE(client->ping("10.20.0.1", "oc0")) << tlsHostView();
    EXPECT_TRUE(client->ping("10.1.0.1", "oc0")) << tlsHostView();
    expectSSLVPNIn("blue", "after the static route");
  }

  // Renaming blue restarts the SSL VPN: refused until the administrator
  // accepts the restart, then applied with the gateway in the renamed VRF.
  {
    Answer refused = call("POST", "/network/routing/activate", activateBody(namedPlan(21, "green", true)));
    EXPECT_EQ(refused.status, 409) << refused.raw;
    EXPECT_EQ(at(refused.body, {"field"}), "tlsRestart") << refused.raw;
    EXPECT_EQ(at(refused.body, {"error"}), kRestartRefusal) << refused.raw;
    EXPECT_EQ(at(routingStatus(kTLSSocket, kTLSOwner), {"active", "revision"}), 20);
    EXPECT_EQ(linkMaster("kivtls0"), "blue");

    ASSERT_NO_FATAL_FAILURE(activateCommitted(withRestart(namedPlan(21, "green", true), true), 21, "green in force"));
    EXPECT_FALSE(linkExists("blue"));
    expectSSLVPNIn("green", "after the rename");
    ASSERT_NO_FATAL_FAILURE(connect());
  }

  // The owner's rollback of a change in the SSL VPN's VRF leaves the SSL VPN
  // running on the record that holds before and after it.
  {
    const int device = linkIndex({}, "kivtls0");
    const std::string gateway = serviceMainPID();
    hn::RoutingRequest more = namedPlan(22, "green", true);
    more.plan.staticRoutes.push_back(hn::RoutingStaticRoute{.vrf = "green", .destination = "198.51.101.0/24",
                                                            .nextHop = "10.1.0.9", .metric = 10});
    const std::string id = activateApplied(activateBody(more), "a second route applied");
    ASSERT_FALSE(id.empty());
    EXPECT_NE(ip({"-4", "route", "show", "table", "100"}).find("198.51.101.0/24"), std::string::npos);
    Answer back = call("POST", "/network/routing/rollback", json{{"id", id}}.dump());
    ASSERT_EQ(back.status, 202) << back.raw << log();
    json s = waitRouting(
        kTLSSocket, kTLSOwner, [](const json& v) { return at(v, {"activation", "status"}) == "rolled_back"; },
        "the rollback", [&] { return log(); });
    EXPECT_EQ(at(s, {"active", "revision"}), 21) << s.dump();
    EXPECT_EQ(at(s, {"recoveryError"}), "") << s.dump();
    EXPECT_EQ(ip({"-4", "route", "show", "table", "100"}).find("198.51.101.0/24"), std::string::npos);
    expectSSLVPNIn("green", "after the rollback");
    EXPECT_EQ(linkIndex({}, "kivtls0"), device);
    EXPECT_EQ(serviceMainPID(), gateway);
    EXPECT_TRUE(client->ping("10.20.0.1", "oc0")) << tlsHostView();
  }

  // kill -9 after the SSL VPN left the host for a restarting change and before
  // it came back: the restart's recovery rolls the change back and brings the
  // SSL VPN back on the old record.
  {
    client->stopAll();
    Answer a = call("POST", "/network/routing/activate", withRestart(namedPlan(23, "blue", true)));
    ASSERT_EQ(a.status, 202) << a.raw << log();
    const std::string id = text(a.body, {"id"});
    // The suspension ends with the runtime file removed, after the device;
    // the resumption journals the new record in tls.json before making
    // either again.
    auto suspended = kiv::kivtest::waitFor(
        [] { return !linkExists("kivtls0") && ::access(kRuntime, F_OK) != 0; }, 120s, "the SSL VPN suspended");
    daemon.kill();
    ASSERT_TRUE(suspended) << log();
    json journal = tlsJournal();
    EXPECT_EQ(at(journal, {"active", "plan", "vrf"}), "green") << "killed after the resumption: " << journal.dump();
    json routing = json::parse(readFile("/var/lib/kiv-network/routing.json"), nullptr, false);
    EXPECT_EQ(at(routing, {"transaction", "applied"}), false) << routing.dump();
    std::cout << "killed with blue " << (linkExists("blue") ? "present" : "absent") << ", green "
              << (linkExists("green") ? "present" : "absent") << "\n";

    ASSERT_NO_FATAL_FAILURE(startDaemon("/run/kiv-network-tls-routing.2.log"));
    json s = routingStatus(kTLSSocket, kTLSOwner);
    EXPECT_EQ(at(s, {"activation", "id"}), id) << s.dump();
    EXPECT_EQ(at(s, {"activation", "status"}), "rolled_back") << s.dump();
    EXPECT_EQ(at(s, {"active", "revision"}), 21) << s.dump();
    EXPECT_EQ(at(s, {"recoveryError"}), "") << s.dump();
    EXPECT_FALSE(linkExists("blue"));
    expectSSLVPNIn("green", "after the restart");
    ASSERT_NO_FATAL_FAILURE(connect());
  }

  // Blue back under its own name as it was confirmed before.
  {
    client->stopAll();
    ASSERT_NO_FATAL_FAILURE(activateCommitted(withRestart(bluePlan(tlsPorts(), 24), true), 24, "blue restored"));
    expectSSLVPNIn("blue", "with blue restored");
    EXPECT_FALSE(linkExists("green"));
    EXPECT_EQ(ip({"-4", "route", "show", "table", "100"}).find("198.51.100.0/24"), std::string::npos);
  }

  // Restarting changes left pending, as an owner makes them: a second address
  // on blue's port, confirmed; then the address taken away again and rolled
  // back by the owner. kiv-network promises one of these for each: applied
  // within its task's limit and then confirmed or rolled back as asked; or,
  // on a host too slow for that, rolled back by itself, because the task ran
  // out of time or because the confirmation came too close to the deadline.
  // Whichever it was, the SSL VPN serves again afterwards on the record in
  // force.
  {
    hn::RoutingRequest second = bluePlan(tlsPorts(), 25);
    second.plan.vrfs[0].addresses.push_back({tlsPorts().a, "10.1.5.1/24"});
    Answer refused = call("POST", "/network/routing/activate", activateBody(second));
    EXPECT_EQ(refused.status, 409) << refused.raw;
    EXPECT_EQ(at(refused.body, {"field"}), "tlsRestart") << refused.raw;

    auto hasSecond = [] {
      return ip({"-4", "address", "show", "dev", tlsPorts().a}).find("10.1.5.1/24") != std::string::npos;
    };
    const auto [applied, id] = activatePending(withRestart(second), 24, "the second address applied");
    ASSERT_FALSE(id.empty());
    const bool secondKept =
        applied && confirmOrDeadlineRollback(kTLSSocket, kTLSOwner, id, 24, "the second address",
                                             [&] { return log(); });
    json s = routingStatus(kTLSSocket, kTLSOwner);
    const std::int64_t inForce = secondKept ? 25 : 24;
    EXPECT_EQ(at(s, {"active", "revision"}), inForce) << s.dump();
    EXPECT_EQ(at(s, {"routingBusy"}), false) << s.dump();
    EXPECT_EQ(hasSecond(), secondKept);
    expectSSLVPNIn("blue", "with the second address confirmed or rolled back");
    ASSERT_NO_FATAL_FAILURE(connect());
    client->stopAll();

    const auto [removed, undone] = activatePending(withRestart(bluePlan(tlsPorts(), 26)), inForce, "the address removed");
    ASSERT_FALSE(undone.empty());
    if (removed) {
      EXPECT_FALSE(hasSecond());
      // The owner's rollback, unless the deadline's came first.
      Answer back = call("POST", "/network/routing/rollback", json{{"id", undone}}.dump());
      EXPECT_TRUE(back.status == 202 || (back.status == 409 && text(back.body, {"error"}) ==
                                                                   "routing activation is no longer pending"))
          << back.raw << log();
      json after = waitRouting(
          kTLSSocket, kTLSOwner, [](const json& v) { return at(v, {"activation", "status"}) != "pending"; },
          "the restarting change rolled back", [&] { return log(); }, kApplyThenRollback);
      EXPECT_EQ(at(after, {"activation", "status"}), "rolled_back") << after.dump() << log() << tlsHostView();
      EXPECT_EQ(at(after, {"active", "revision"}), inForce) << after.dump();
      EXPECT_EQ(at(after, {"routingBusy"}), false) << after.dump();
    }
    EXPECT_EQ(hasSecond(), secondKept);
    expectSSLVPNIn("blue", "after the restarting change rolled back");
    ASSERT_NO_FATAL_FAILURE(connect());
    client->stopAll();
  }

  // The SSL VPN stopped and the host clean.
  {
    Answer stopped = call("POST", "/network/tls/stop", json{{"revision", kTLSRevision}}.dump());
    ASSERT_EQ(stopped.status, 200) << stopped.raw << log();
    expectClean("after the stop");
  }
  EXPECT_EQ(daemon.stop(), 0) << log();
}

}  // namespace
