// The SSL VPN lifecycle on the control socket's dispatcher with a simulated
// host behind the runner seam: activation with its host preflight, apply and
// verification, confirmation, rollback and stop, each refusal of the route,
// and the settling of the journal by the passes.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hostnetwork/routing_host_testing.h"
#include "hostnetwork/server.h"
#include "hostnetwork/server_testing.h"
#include "hostnetwork/tls_host_testing.h"
#include "hostnetwork/tls_profiles.h"
#include "hostnetwork/tls_testing.h"
#include "kivtest/assert_ok.h"
#include "kivtest/tempdir.h"
#include "platform/text.h"

namespace kiv::hostnetwork {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testhttp::FakeRequest;
using testhttp::serve;

const std::string kOwner(64, 'a');
const std::string kOther(64, 'b');

// Parsing runs without exceptions: a body that is not JSON gives a discarded value instead of
// ending the test with a throw.
json body(const testhttp::FakeResponse& r) { return json::parse(r.body, nullptr, false); }
// An answer object without an error member gives an empty string, so comparing with a sentence
// fails cleanly on a success.
std::string errorOf(const testhttp::FakeResponse& r) { return body(r).value("error", std::string()); }

// Revision 7 is the number the stop calls below must name once this request is active.
TLSRequest request(const TLSPlan& plan = testtls::specimen()) {
  TLSRequest r;
  r.revision = 7;
  r.configDigest = testtls::kDigest;
  r.plan = plan;
  return r;
}

// One appliance with the confirmed routing record of blue on table 1001.
struct Appliance {
  // The state directory, the runner and the clock are set before routingSave, which writes the
  // routing record that the preflight later looks for. Without that record an activation is
  // refused, as the first preflight case shows.
  Appliance() {
    server.StateDir = tree.mkdir("state");
    server.Run = host.runner();
    server.Now = [this] { return clock; };
    routingState routing;
    routing.active = routingBasis();
    EXPECT_OK(server.routingSave(routing));
  }
  // server.Now captures this, so a copied appliance would go on reading the clock of the one it
  // was copied from.
  Appliance(const Appliance&) = delete;
  Appliance& operator=(const Appliance&) = delete;

  // Table 1001 set here is the number that must come back in the journaled TLS request.
  static routingRecord routingBasis() {
    routingRecord r = testrecords::hostRecord();
    r.plan.vrfs[0].table = 1001;
    return r;
  }

  testhttp::FakeResponse call(const std::string& method, const std::string& path, const json& b = nullptr,
                              const std::string& owner = kOwner) {
    return serve(server, FakeRequest(method, path, owner, b.is_null() ? "" : b.dump()));
  }
  // The request passes through the program's own encoder and is parsed again, because call() takes
  // a JSON value and dumps it itself.
  testhttp::FakeResponse activate(const TLSRequest& r = request()) {
    return call("POST", "/network/tls/activate", json::parse(platform::json::encode(toValue(r))));
  }

  // A journal that cannot be loaded fails the test but yields an empty state, so the remaining
  // checks still run.
  tlsState journal() {
    auto s = server.tlsLoad();
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : tlsState{};
  }
  // Asks for the file itself, so that a journal never written is told apart from one that was
  // written with nothing active.
  bool journalExists() { return ::access((tree.path("state") + "/tls.json").c_str(), F_OK) == 0; }
  bool runtimeExists() { return ::access((tree.path("state") + "/tls-runtime.json").c_str(), F_OK) == 0; }
  bool hasLink(const std::string& name) { return host.sim.host.links.contains(name); }

  // A host with nothing of the SSL VPN on it: no device, no pool route, no
  // runtime file, the gateway stopped.
  void expectClean() {
    EXPECT_FALSE(hasLink("kivtls0"));
    // The search is for the bare prefix, so a route over kivtls1 or kivtls2 is found as well as
    // one over kivtls0.
    EXPECT_EQ(host.sim.host.v4.find("kivtls"), std::string::npos);
    EXPECT_FALSE(runtimeExists());
    EXPECT_FALSE(host.sim.active);
  }

  kivtest::TempTree tree;
  testtls::LifecycleHost host;
  Server server;
  // Simulated time starts at the real time and then stands still until a test advances it, so
  // deadlines can be checked to the exact second.
  platform::SystemTime clock = platform::SystemTime(std::chrono::system_clock::now());
};

// The appliance is a base class here, so tests use its members directly, while table tests can
// also build a separate Appliance for each case.
class TLSLifecycle : public ::testing::Test, public Appliance {};

TEST_F(TLSLifecycle, ActivateConfirmAndStopCarryTheGatewayThroughItsTransaction) {
  auto started = activate();
  // 202 means applied but still waiting for confirmation; the confirmation and the stop below
  // answer 200.
  ASSERT_EQ(started.status, 202) << started.body;
  auto view = body(started);
  EXPECT_EQ(view["status"], "pending");
  EXPECT_EQ(view["applied"], true);
  EXPECT_EQ(view["stop"], false);
  // The deadline is 120 s from the simulated clock, which has not moved since the request.
  EXPECT_EQ(platform::parseRFC3339(view["expiresAt"].get<std::string>()), clock + 120s);
  EXPECT_FALSE(view.contains("owner"));
  EXPECT_TRUE(hasLink("kivtls0"));
  EXPECT_TRUE(runtimeExists());
  EXPECT_TRUE(host.sim.active);

  // The journaled plan is the completed one: the listener's /32 is guarded.
  auto pending = journal();
  ASSERT_TRUE(pending.transaction);
  const auto& planned = pending.transaction->request;
  EXPECT_EQ(planned.routeProtocol, 201);
  EXPECT_EQ(planned.table, 1001u);
  EXPECT_TRUE(planned.vrfFirewall);
  EXPECT_NE(std::find(planned.plan.managementCIDRs->begin(), planned.plan.managementCIDRs->end(), "203.0.113.5/32"),
            planned.plan.managementCIDRs->end());

  // The owner sees the transaction, anyone else only that the SSL VPN is busy.
  auto mine = body(call("GET", "/network/tls"));
  EXPECT_EQ(mine["activation"]["id"], view["id"]);
  EXPECT_EQ(mine["tlsBusy"], true);
  EXPECT_EQ(mine["serviceActive"], true);
  EXPECT_EQ(mine["limitations"].size(), 2u);
  auto theirs = body(call("GET", "/network/tls", nullptr, kOther));
  EXPECT_TRUE(theirs["activation"].is_null());
  EXPECT_EQ(theirs["tlsBusy"], true);

  // Exactly 15 s before the deadline is still in time.
  clock += 105s;
  auto confirmed = call("POST", "/network/tls/confirm", {{"id", view["id"]}});
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  EXPECT_EQ(body(confirmed)["status"], "confirmed");
  auto after = journal();
  ASSERT_TRUE(after.active);
  // Confirmation makes the journaled request active unchanged, so what runs later is exactly what
  // was applied and checked.
  EXPECT_EQ(*after.active, planned);
  EXPECT_EQ(body(call("GET", "/network/tls"))["active"]["tunInterface"], "kivtls0");

  auto stopped = call("POST", "/network/tls/stop", {{"revision", 7}});
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  // A stop finishes within its own call: it ends as confirmed and applied with no confirm request,
  // and the active record is gone.
  EXPECT_EQ(body(stopped)["stop"], true);
  EXPECT_EQ(body(stopped)["status"], "confirmed");
  EXPECT_EQ(body(stopped)["applied"], true);
  EXPECT_FALSE(journal().active);
  expectClean();
}

TEST_F(TLSLifecycle, PreflightRefusalsLeaveHostJournalAndLocksAlone) {
  struct Case {
    std::string name;
    // The change receives both the appliance and the request, so a case can break either the host
    // or the proposal.
    std::function<void(Appliance&, TLSRequest&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no routing journal", [](Appliance& t, TLSRequest&) { ::unlink((t.tree.path("state") + "/routing.json").c_str()); },
       "confirm the standalone data VRF before TLS activation"},
      {"routing recovery error",
       [](Appliance& t, TLSRequest&) {
         routingState s;
         s.active = routingBasis();
         s.recoveryError = "committed or pending routing recovery needs console inspection";
         ASSERT_OK(t.server.routingSave(s));
       },
       "confirm the standalone data VRF before TLS activation"},
      {"other WAN", [](Appliance&, TLSRequest& r) { r.plan.wan = "eth3"; },
       "TLS must preserve the active Management/WAN roles"},
      {"VRF not routed", [](Appliance&, TLSRequest& r) { r.plan.vrf = "green"; },
       "TLS data VRF must be present in the confirmed standalone routing revision"},
      {"management in the data VRF",
       [](Appliance& t, TLSRequest&) {
         // mgmt0 becomes a member of blue, the VRF that the profile uses as its inside network.
         t.host.sim.host.links["mgmt0"] = R"({"ifname":"mgmt0","flags":["UP"],"group":"0","master":"blue"})";
       },
       "SSL profiles require an inside data VRF"},
      {"inside interface elsewhere", [](Appliance&, TLSRequest& r) { r.plan.insideInterface = "eth2"; },
       "SSL inside interface must belong to the selected data VRF"},
      {"TUN device present",
       [](Appliance& t, TLSRequest&) { t.host.sim.host.links["kivtls0"] = R"({"ifname":"kivtls0","flags":[]})"; },
       "refusing an existing kivtls0 interface"},
      {"leftover runtime file", [](Appliance& t, TLSRequest&) { t.tree.write("state/tls-runtime.json", "{}"); },
       "unowned TLS runtime file requires console inspection"},
      {"routing incomplete",
       [](Appliance& t, TLSRequest&) {
         // eth1 loses its membership of blue on the live host while the routing record still lists
         // it, so the check of the confirmed routing fails.
         testverify::replace(t.host.sim.host.links["eth1"], R"("master":"blue")", R"("master":"")");
       },
       "confirmed data VRF must be healthy before TLS activation"},
      {"listener not on the WAN",
       [](Appliance& t, TLSRequest&) {
         t.host.sim.host.addresses["wan0"] = R"({"family":"inet","local":"203.0.113.6","prefixlen":24})";
       },
       "TLS listener address must already belong to the assigned WAN"},
      {"WAN listing unreadable", [](Appliance& t, TLSRequest&) { t.host.sim.host.addresses["wan0"] = "7"; },
       "cannot inspect WAN addresses"},
      {"management IPv6 only",
       [](Appliance& t, TLSRequest&) {
         // mgmt0 does have an address here, but without an IPv4 one there is no management subnet
         // to protect.
         t.host.sim.host.addresses["mgmt0"] = R"({"family":"inet6","local":"fd00::5","prefixlen":64})";
       },
       "live management IPv4 protection unavailable"},
      {"management listing fails",
       [](Appliance& t, TLSRequest&) { t.host.failing.insert("ip -j address show dev mgmt0"); },
       "cannot inspect live management protection"},
      {"forwarding off", [](Appliance& t, TLSRequest&) { t.host.forwarding = "0\n"; },
       "IPv4 forwarding is off. Enable IPv4 forwarding in the SSL VPN settings before activation"},
      {"forwarding unreadable",
       [](Appliance& t, TLSRequest&) { t.host.failing.insert("sysctl -n net.ipv4.ip_forward"); },
       "IPv4 forwarding is off. Enable IPv4 forwarding in the SSL VPN settings before activation"},
      {"gateway already running", [](Appliance& t, TLSRequest&) { t.host.sim.active = true; },
       "stop any operator-run kiv-sslvpn.service before activation"},
      {"route protocol 201 in the table",
       [](Appliance& t, TLSRequest&) { t.host.lateRoutes = {"172.31.0.0/24|eth1|201"}; },
       "TLS route protocol is already in use"},
      {"unexplained protocol 186 route",
       [](Appliance& t, TLSRequest&) { t.host.lateRoutes = {"172.31.0.0/24|eth1|186"}; },
       "TLS route protocol is already in use"},
      {"connected route over the pool",
       [](Appliance& t, TLSRequest&) { t.host.lateRoutes = {"10.0.0.0/16|eth1|2"}; },
       "TLS client pool collides with an existing VRF route"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh appliance for each case keeps the damage done by one from hiding the check that the
    // next one is about.
    Appliance t;
    TLSRequest r = request();
    c.change(t, r);
    // Taken after the case's own change, so the comparison below covers what the activation did
    // and nothing else.
    const auto before = t.host.sim.changes;
    auto answer = t.activate(r);
    EXPECT_EQ(answer.status, 409) << answer.body;
    EXPECT_EQ(errorOf(answer), c.message);
    EXPECT_FALSE(t.journalExists());
    EXPECT_EQ(t.host.sim.changes, before);
    // A refusal must also hand back the maintenance lock; a holder left behind would block later
    // work on the appliance.
    EXPECT_TRUE(t.server.maintenanceHolders.empty());
  }
}

TEST_F(TLSLifecycle, TheManagementCompletionFollowsTheProfilesAccessChoices) {
  // mgmt0 at 192.0.2.10/24; the listener's /32 is always a guard.
  struct Case {
    // networks and web are the two access choices. cidrs is the complete list expected afterwards,
    // while denied and allowed hold just the entries that the call appends.
    bool networks, web;
    std::vector<std::string> cidrs, denied, allowed, https;
  };
  const std::vector<Case> cases = {
      {false, false, {"10.10.0.0/24", "203.0.113.5/32", "192.0.2.0/24"}, {"203.0.113.5/32", "192.0.2.0/24"}, {}, {}},
      {true, false,
       {"10.10.0.0/24", "192.0.2.0/24", "203.0.113.5/32", "192.0.2.10/32"},
       {"203.0.113.5/32"},  // the subnet's denied /24 already covers the address
       {},
       {}},
      {false, true, {"10.10.0.0/24", "203.0.113.5/32"}, {"203.0.113.5/32"}, {"192.0.2.10/32"}, {"192.0.2.10"}},
  };
  for (const auto& c : cases) {
    TLSPlan plan = testtls::specimen();
    plan.allowManagementNetworks = c.networks;
    plan.allowManagementWeb = c.web;
    // g refers into plan, so the entries that tlsProtectManagement adds to the plan are seen
    // through it afterwards.
    auto& g = plan.runtime.Gateway;
    if (c.networks) g.DeniedNetworks->push_back("192.0.2.0/23");
    const auto cidrs0 = *plan.managementCIDRs;
    const auto denied0 = *g.DeniedNetworks;
    const auto allowed0 = *g.AllowedNetworks;
    // The IPv6 address stands first in the listing, which shows that it is passed over and the
    // IPv4 one behind it is still found.
    ASSERT_OK(tlsProtectManagement(plan, "203.0.113.5",
                                   {{"mgmt0", {{"inet6", "fe80::1", 64}, {"inet", "192.0.2.10", 24}}}}));
    EXPECT_EQ(*plan.managementCIDRs, c.cidrs);
    // Skipping as many entries as the list had before leaves those that were appended, in their
    // order.
    std::vector<std::string> denied(g.DeniedNetworks->begin() + denied0.size(), g.DeniedNetworks->end());
    std::vector<std::string> allowed(g.AllowedNetworks->begin() + allowed0.size(), g.AllowedNetworks->end());
    EXPECT_EQ(denied, c.denied) << c.networks << c.web;
    EXPECT_EQ(allowed, c.allowed);
    EXPECT_EQ(g.ManagementHTTPSAddresses, c.https);
  }
  TLSPlan plan = testtls::specimen();
  auto bad = tlsProtectManagement(plan, "203.0.113.5", {{"mgmt0", {{"inet", "192.0.2.10", 0}}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid live management subnet");
}

// A static route wider than the client pool may stand, since the pool's more specific route wins
// over it; the function must recognise such a route from the confirmed record and not from the
// live table alone.
TEST_F(TLSLifecycle, ASummaryStaticRouteOfTheVRFIsToleratedOverThePool) {
  routingRecord r = routingBasis();
  r.plan.staticRoutes.push_back(
      RoutingStaticRoute{.vrf = "blue", .destination = "10.0.0.0/16", .nextHop = "10.1.0.9", .metric = 10});
  const Prefix4 block = *parsePrefix4("10.0.0.12/30");
  // The live entry repeats the recorded route's destination, next hop and metric, in table 1001 of
  // blue.
  routingRouteEntry live{.gateway = "10.1.0.9", .destination = "10.0.0.0/16", .protocol = "200", .metric = 10,
                         .device = "eth1", .table = "1001"};
  EXPECT_TRUE(tlsPoolParentStatic(block, "blue", &r, live));
  // The same live route counts for nothing under another VRF, or without a routing record to
  // explain it.
  EXPECT_FALSE(tlsPoolParentStatic(block, "red", &r, live));
  EXPECT_FALSE(tlsPoolParentStatic(block, "blue", nullptr, live));
  // A static route equal to the block is no summary.
  r.plan.staticRoutes.back().destination = "10.0.0.12/30";
  live.destination = "10.0.0.12/30";
  EXPECT_FALSE(tlsPoolParentStatic(block, "blue", &r, live));
}

// The two further profiles are copies of one specimen and differ from the primary in id, name and
// device name, so all three have the same pool.
TEST_F(TLSLifecycle, ProfilesWithOnePoolShareTheFirstOwnersDevice) {
  TLSPlan primary = testtls::specimen();
  primary.name = "primary";
  TLSPlan same = testtls::specimen();
  same.profileID = 1;
  same.name = "second";
  same.runtime.TunInterface = "kivtls1";
  TLSPlan third = same;
  third.profileID = 2;
  third.name = "third";
  third.runtime.TunInterface = "kivtls2";
  primary.profiles = {same, third};
  routingState routing;
  routing.active = routingBasis();
  // Called directly and not through the route, so the returned record can be examined before
  // anything is applied or journaled.
  auto tree = server.tlsPreflight(platform::Context::background(), &routing, request(primary));
  ASSERT_TRUE(tree) << tree.error().message();
  ASSERT_EQ(tree->profiles.size(), 2u);
  // sharedWith holds the id of the profile that owns the device. The third profile points to 0,
  // the first owner, and not to profile 1, which is itself a sharer.
  EXPECT_EQ(tree->profiles[0].sharedWith, 0);
  EXPECT_EQ(tree->profiles[1].sharedWith, 0);
  // Each further profile's plan is held twice, in the main plan and in its own record, and the two
  // must stay equal.
  EXPECT_TRUE(samePlan(tree->plan.profiles[0], tree->profiles[0].plan));
  // The routing record was verified once for all three profiles.
  EXPECT_EQ(std::count(host.sim.host.calls.begin(), host.sim.host.calls.end(), "ip -N -d -j link show"), 1);
  // Validation takes a mutable pointer, so it gets a copy and the tree applied below stays as the
  // preflight returned it.
  tlsRecord copy = *tree;
  EXPECT_OK(validateTLSRecord(&copy));

  ASSERT_OK(server.tlsApply(platform::Context::background(), *tree));
  EXPECT_TRUE(hasLink("kivtls0"));
  // A sharer's own device name stays unused: kivtls1 and kivtls2 are never created because their
  // pool is served by kivtls0.
  EXPECT_FALSE(hasLink("kivtls1"));
  EXPECT_FALSE(hasLink("kivtls2"));
}

TEST_F(TLSLifecycle, RemovalTakesOwnersInReverseAndKeepsAnEditedRuntimeFile) {
  TLSPlan primary = testtls::specimen();
  primary.name = "primary";
  // own and shares are built with the same last argument and so fall on one pool, which differs
  // from the primary's. own is the first to have it and gets a device; shares joins that one.
  TLSPlan own = testtls::child(1, "own", 1);
  own.runtime.TunInterface = "kivtls1";
  TLSPlan shares = testtls::child(2, "shares", 1);
  shares.runtime.TunInterface = "kivtls2";
  primary.profiles = {own, shares};
  routingState routing;
  routing.active = routingBasis();
  auto tree = server.tlsPreflight(platform::Context::background(), &routing, request(primary));
  ASSERT_TRUE(tree) << tree.error().message();
  // An empty sharedWith marks a profile that owns its device; a value of 0 would mean shared with
  // the primary.
  EXPECT_FALSE(tree->profiles[0].sharedWith);
  EXPECT_EQ(tree->profiles[1].sharedWith, 1);
  tlsState s;
  // This copy is taken before the tree is edited below, so it still matches the runtime file and
  // serves for the last removal.
  s.active = *tree;
  ASSERT_OK(server.tlsSave(s));
  ASSERT_OK(server.tlsApply(platform::Context::background(), *tree));
  EXPECT_TRUE(hasLink("kivtls1"));
  EXPECT_FALSE(hasLink("kivtls2"));

  tree.value().plan.runtime.Gateway.MaxSessions = 51;  // renders other bytes than the file holds
  tlsRecord edited = *tree;
  // The runtime file is removed only if its bytes are those the record renders. Here they differ,
  // so the file stays and the call reports it, yet the devices are taken down all the same.
  auto kept = server.tlsRemove(platform::Context::background(), edited);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().message(), "TLS runtime ownership changed");
  EXPECT_TRUE(runtimeExists());

  std::vector<std::string> deletions;
  for (const auto& c : host.sim.changes) {
    if (c.starts_with("ip link delete")) deletions.push_back(c);
  }
  // kivtls1 was created after kivtls0 and goes first. kivtls2 is absent from the list because its
  // profile shared a device and owned none.
  EXPECT_EQ(deletions, (std::vector<std::string>{"ip link delete dev kivtls1", "ip link delete dev kivtls0"}));
  // With the devices already gone, removal with the matching record still succeeds and takes the
  // file, so an interrupted removal can be repeated.
  ASSERT_OK(server.tlsRemove(platform::Context::background(), s.active.value()));
  expectClean();
}

TEST_F(TLSLifecycle, FailedActivationsAreRolledBackOrReportedForTheConsole) {
  // The start of the gateway is made to fail, so by then there is something on the host for the
  // rollback to undo.
  host.failing.insert("systemctl start kiv-sslvpn.service");
  auto failed = activate();
  EXPECT_EQ(failed.status, 409);
  EXPECT_EQ(errorOf(failed), "TLS activation failed; inspect protected helper logs and prerequisites");
  auto s = journal();
  ASSERT_TRUE(s.transaction);
  // The transaction stays in the journal as rolled_back with its reason; that status does not
  // block the next activation below.
  EXPECT_EQ(s.transaction->status, "rolled_back");
  EXPECT_EQ(s.transaction->error, "TLS activation failed and was rolled back");
  EXPECT_FALSE(s.active);
  expectClean();

  // A removal that cannot stop the gateway leaves the rollback failed.
  host.failing.insert("systemctl stop kiv-sslvpn.service");
  // The start still fails from before, and now the stop that the rollback needs fails as well, so
  // the answer changes from 409 to 503.
  auto stuck = activate();
  EXPECT_EQ(stuck.status, 503);
  EXPECT_EQ(errorOf(stuck), "TLS activation and rollback need root console recovery");
  s = journal();
  EXPECT_EQ(s.transaction->status, "rollback_failed");
  EXPECT_EQ(s.transaction->error, "TLS rollback needs root console recovery");
  // Unlike rolled_back, rollback_failed keeps the SSL VPN busy, since parts of it may still be on
  // the host.
  EXPECT_EQ(body(call("GET", "/network/tls"))["tlsBusy"], true);

  // The owner's rollback succeeds once the gateway can be stopped again.
  host.failing.clear();
  // The rollback is accepted from rollback_failed and not just from pending, which lets the owner
  // retry without the console.
  auto undone = call("POST", "/network/tls/rollback", {{"id", s.transaction->id}});
  ASSERT_EQ(undone.status, 200) << undone.body;
  EXPECT_EQ(body(undone)["status"], "rolled_back");
  expectClean();
}

// The activation's time runs out inside a firewalld question, or firewalld
// refuses the same question while time is left: only the first is logged and
// journaled as a time-out, with its step and command; both are rolled back.
TEST(TLSLifecycleTime, AnActivationThatRunsOutOfTimeInAFirewallQuestionSaysSoAndARefusalDoesNot) {
  struct Case {
    std::string name;
    bool ranOut;
    std::string wantLog;
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {"cut off", true,
       R"(TLS activation needs inspection: "ran out of time (900 s) during the SSL VPN activation, at )"
       R"(/usr/bin/firewall-cmd )",
       "TLS activation ran out of time and was rolled back"},
      {"refused", false, R"(TLS activation needs inspection: "TLS input protection has an early rule conflict")",
       "TLS activation failed and was rolled back"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Appliance app;
    // The first rich rule listing of the journaled activation: a deadline
    // spent there fails every later command under it, as the runner fails a
    // command whose context ended; the rollback's deadline is its own.
    std::optional<platform::Context::Clock::time_point> spent;
    // Holds the intercepted command and doubles as the switch: once it is set, no later listing is
    // intercepted.
    std::string at;
    // Stands in front of the simulated host and adds one failure at a chosen point; calls that it
    // does not fail go on to app.host.
    app.server.Run = [&](const platform::Context& ctx, const std::string& program, const std::vector<std::string>& a) {
      const std::string line = testtls::FakeFirewalld::line(program, a);
      if (at.empty() && line.starts_with("firewall-cmd ") && line.ends_with(" --list-rich-rules")) {
        auto s = app.server.tlsLoad();
        // The preflight and the rollback may ask firewalld too. A journaled transaction that is
        // pending and not yet applied marks the stretch between the two, the apply itself.
        if (s && s->transaction && s->transaction->status == "pending" && !s->transaction->applied) {
          at = line;
          // A plain exit status without the deadline code is a refusal, so it must not be reported
          // as a time-out.
          if (!c.ranOut) return platform::CommandResult{"", platform::Error("exit status 1")};
          // The deadline is remembered and control falls through to the next check, which fails
          // this same listing as the first one out of time.
          spent = ctx.deadline();
        }
      }
      // Commands are told apart by their context's deadline: those of the activation share the
      // spent one, while the rollback runs under another and still reaches the host.
      if (spent && ctx.deadline() == spent)
        return platform::CommandResult{"", platform::Error("context deadline exceeded", platform::kDeadlineExceeded)};
      return app.host(ctx, program, a);
    };
    ::testing::internal::CaptureStderr();
    auto failed = app.activate();
    const std::string log = ::testing::internal::GetCapturedStderr();
    // If the listing was never intercepted, neither failure took place and the checks below would
    // have nothing to show.
    ASSERT_FALSE(at.empty()) << log;
    EXPECT_EQ(failed.status, 409) << failed.body;
    // The caller reads the same sentence in both cases; the log and the journal are where the
    // time-out is told apart.
    EXPECT_EQ(errorOf(failed), "TLS activation failed; inspect protected helper logs and prerequisites");
    auto s = app.journal();
    ASSERT_TRUE(s.transaction);
    EXPECT_EQ(s.transaction->status, "rolled_back");
    EXPECT_EQ(s.transaction->error, c.wantError);
    EXPECT_NE(log.find(c.wantLog), std::string::npos) << log;
    if (c.ranOut) {
      // The log line has to end with the full command that was running; `at` starts with the
      // program's bare name, so the directory is put in front.
      EXPECT_NE(log.find("/usr/bin/" + at + "\"\n"), std::string::npos) << log;
    }
    // Checked in both directions: the refusal must not mention time at all.
    EXPECT_EQ(log.find("ran out of time") != std::string::npos, c.ranOut) << log;
    app.expectClean();
  }
}

// systemd's side of a gateway that exited by itself: kiv-sslvpn.service reads
// "failed" until it is started again or its failure is reset; a stop leaves
// it "failed". Every systemctl call on the unit is recorded.
struct ExitedGateway {
  testtls::LifecycleHost& host;
  bool failed = false;
  std::vector<std::string> calls;

  Runner runner() {
    // The returned function captures this, so the ExitedGateway has to outlive the calls made
    // through server.Run.
    return [this](const platform::Context& c, const std::string& program,
                  const std::vector<std::string>& args) -> platform::CommandResult {
      if (program != "/usr/bin/systemctl" || args.empty()) return host(c, program, args);
      const std::string verb = args[0];
      // Queries are left out, so the list holds the calls that act on the unit and does not depend
      // on how often its state is read.
      if (verb != "is-active") calls.push_back(verb);
      // As with systemctl, a unit that is not active gives a non-zero exit and still prints its
      // state, so a caller has to read the output despite the error.
      if (verb == "is-active" && failed) return {.output = "failed\n", .error = platform::Error("exit status 3")};
      if (verb == "reset-failed") {
        failed = false;
        return {};
      }
      // A start clears the failure and then goes on to the host, as does a stop, which clears
      // nothing.
      if (verb == "start") failed = false;
      return host(c, program, args);
    };
  }
  // The gateway's own exit.
  void exit() {
    // Both sides change together: the unit reads as failed, and the host no longer counts the
    // gateway as running.
    failed = true;
    host.sim.active = false;
  }
  // Asks through server.Run, the same way the server does, and trims the newline that systemctl
  // prints after the state.
  std::string state(Server& server) {
    return std::string(platform::trimSpace(
        server.Run(platform::Context::background(), "/usr/bin/systemctl", {"is-active", "kiv-sslvpn.service"}).output));
  }
};

TEST_F(TLSLifecycle, RollbackAndStopLeaveTheUnitOfAGatewayThatExitedInactive) {
  // Both rounds use one host, so the second also shows that a rolled-back transaction leaves room
  // for a new activation.
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop" : "rollback");
    ExitedGateway gateway{host};
    server.Run = gateway.runner();
    ASSERT_EQ(activate().status, 202);
    const std::string id = journal().transaction->id;
    // A stop needs an active revision, so this round confirms first; a rollback needs the
    // transaction to be still pending.
    if (stop) {
      ASSERT_EQ(call("POST", "/network/tls/confirm", {{"id", id}}).status, 200);
    }
    gateway.exit();
    EXPECT_EQ(gateway.state(server), "failed");

    auto done = stop ? call("POST", "/network/tls/stop", {{"revision", 7}})
                     : call("POST", "/network/tls/rollback", {{"id", id}});
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(gateway.state(server), "inactive");
    // The reset has to follow the stop, because a stop leaves a failed unit failed. Without the
    // reset the unit would still read "failed" and not "inactive".
    EXPECT_EQ(gateway.calls, (std::vector<std::string>{"start", "stop", "reset-failed"}));
    expectClean();
  }
}

TEST_F(TLSLifecycle, EachRefusalOfTheRouteHasItsStatusAndSentence) {
  auto started = activate();
  ASSERT_EQ(started.status, 202) << started.body;
  const std::string id = body(started)["id"];
  struct Case {
    std::string method, path;
    json body;
    std::string owner;
    int status;
    std::string message;
  };
  // The cases share the one pending activation, and none may alter it. The activation without a
  // body gets 409 and not 400: the pending transaction is looked at before the body is.
  const std::vector<Case> cases = {
      {"POST", "/network/tls", nullptr, kOwner, 404, "unknown TLS lifecycle operation"},
      {"GET", "/network/tls/stop", nullptr, kOwner, 404, "unknown TLS lifecycle operation"},
      {"POST", "/network/tls/activate", nullptr, kOwner, 409,
       "stop active TLS and finish pending network operations before activation"},
      {"POST", "/network/tls/confirm", {{"id", id}}, kOther, 409, "TLS activation is no longer pending"},
      {"POST", "/network/tls/rollback", {{"id", "x"}}, kOwner, 409, "TLS activation is no longer pending"},
      {"POST", "/network/tls/confirm", {{"id", id}, {"extra", 1}}, kOwner, 400, "invalid SSL VPN request"},
      {"POST", "/network/tls/stop", {{"revision", 7}}, kOwner, 409, "TLS active revision changed or recovery pending"},
  };
  for (const auto& c : cases) {
    auto a = call(c.method, c.path, c.body, c.owner);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << ": " << a.body;
    EXPECT_EQ(errorOf(a), c.message) << c.method << " " << c.path;
  }
  // 14.9 s before the deadline is too late.
  clock += 105s + 100ms;
  // The refusal leaves the transaction pending, so the owner could still roll it back.
  auto late = call("POST", "/network/tls/confirm", {{"id", id}});
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(errorOf(late), "TLS activation not ready or deadline too close");

  // Past the deadline the entry rolls it back first.
  clock += 15s;
  // The clock has now moved 105 + 0.1 + 15 = 120.1 s, which is 0.1 s past the deadline of 120 s.
  auto gone = call("POST", "/network/tls/confirm", {{"id", id}});
  EXPECT_EQ(gone.status, 409);
  EXPECT_EQ(errorOf(gone), "TLS activation is no longer pending");
  EXPECT_EQ(journal().transaction->status, "rolled_back");
  expectClean();
}

// A body is read through kTLSBodyLimit bytes; one byte more is refused as an
// SSL VPN request before anything is journaled, never as a routing one.
TEST_F(TLSLifecycle, BodiesOverTheLimitAreRefusedAsSSLVPNRequests) {
  // The activation body grown to `size` bytes through its digest, which the
  // validation refuses once the body is read.
  auto activation = [](std::size_t size) {
    TLSRequest r = request();
    r.configDigest.clear();
    // Measured with an empty digest, so adding size - bare letters gives exactly `size` bytes; an
    // f takes one byte in JSON. The subtraction is unsigned, so `size` must not be below the bare
    // length.
    const std::size_t bare = platform::json::encode(toValue(r)).size();
    r.configDigest.assign(size - bare, 'f');
    return platform::json::encode(toValue(r));
  };
  auto padded = [](std::string member, std::size_t size) {
    std::string b = R"({")" + member + R"(":")";
    // The 2 stands for the closing quote and brace. For member id and size 20, the opening part
    // has 7 bytes, so 11 letters follow and 7 + 11 + 2 = 20.
    return b + std::string(size - b.size() - 2, 'f') + R"("})";
  };
  struct Case {
    std::string path, body;
    std::string message;
  };
  // The first two bodies differ by one byte. At the limit the body is read and fails over its
  // digest; one byte more and it is refused without getting that far.
  const std::vector<Case> cases = {
      {"/network/tls/activate", activation(kTLSBodyLimit), "revision and lowercase SHA-256 draft digest required"},
      {"/network/tls/activate", activation(kTLSBodyLimit + 1), "invalid SSL VPN request"},
      {"/network/tls/confirm", padded("id", kTLSBodyLimit + 1), "invalid SSL VPN request"},
      {"/network/tls/rollback", padded("id", kTLSBodyLimit + 1), "invalid SSL VPN request"},
      {"/network/tls/stop", padded("revision", kTLSBodyLimit + 1), "invalid SSL VPN request"},
  };
  for (const auto& c : cases) {
    // Guards the builders above: a body that came out too short would be refused for some other
    // reason.
    ASSERT_GE(c.body.size(), kTLSBodyLimit) << c.path;
    // Sends the built text as it is, past call(), which takes a JSON value and would write the
    // bytes anew.
    auto a = serve(server, FakeRequest("POST", c.path, kOwner, c.body));
    EXPECT_EQ(a.status, 400) << c.path << " of " << c.body.size() << " bytes: " << a.body;
    EXPECT_EQ(errorOf(a), c.message) << c.path << " of " << c.body.size() << " bytes";
    EXPECT_EQ(a.body.find("routing"), std::string::npos) << a.body;
  }
  EXPECT_FALSE(journalExists());
  expectClean();
}

TEST_F(TLSLifecycle, JournalAndRecoveryStatesRefuseTheCallsTheyBlock) {
  // A lone brace is not complete JSON, so the journal exists but cannot be read; that has to be an
  // error and not an empty state.
  tree.write("state/tls.json", "{");
  auto unreadable = call("GET", "/network/tls");
  EXPECT_EQ(unreadable.status, 503);
  EXPECT_EQ(errorOf(unreadable), "TLS recovery journal unavailable");

  tlsState s;
  s.recoveryError = "confirmed or pending TLS recovery needs console inspection";
  ASSERT_OK(server.tlsSave(s));
  // The empty body would be wrong for these operations, yet the answer is 503: the recovery error
  // is checked before the body.
  for (const char* op : {"activate", "confirm", "stop"}) {
    auto a = call("POST", std::string("/network/tls/") + op, json::object());
    EXPECT_EQ(a.status, 503) << op;
    EXPECT_EQ(errorOf(a), "TLS recovery required before activation or confirmation");
  }
  // Reading the state stays possible during recovery and is how the caller learns what is wrong.
  EXPECT_EQ(body(call("GET", "/network/tls"))["recoveryError"], s.recoveryError);

  // A pending stop with a recovery error: confirmation is refused, the
  // owner's rollback applies the stopped record again and clears the error.
  s.recoveryError.clear();
  ASSERT_OK(server.tlsSave(s));
  ASSERT_EQ(activate().status, 202);
  const std::string id = journal().transaction->id;
  ASSERT_EQ(call("POST", "/network/tls/confirm", {{"id", id}}).status, 200);
  s = journal();
  // Turns the confirmed activation into a stop that was interrupted before it finished: the record
  // is still active and the gateway still runs.
  s.transaction->stop = true;
  s.transaction->status = "pending";
  s.transaction->applied = false;
  s.recoveryError = "confirmed or pending TLS recovery needs console inspection";
  ASSERT_OK(server.tlsSave(s));
  auto confirmStop = call("POST", "/network/tls/confirm", {{"id", id}});
  EXPECT_EQ(confirmStop.status, 503);
  // Rollback is let through where confirmation was refused, as it is the way out of the recovery
  // state.
  auto undone = call("POST", "/network/tls/rollback", {{"id", id}});
  ASSERT_EQ(undone.status, 200) << undone.body;
  EXPECT_EQ(body(undone)["status"], "rolled_back");
  s = journal();
  EXPECT_TRUE(s.recoveryError.empty());
  // Rolling back a stop means keeping the gateway, so the active record stays and the device, the
  // runtime file and the service must all be there.
  ASSERT_TRUE(s.active);
  EXPECT_TRUE(host.sim.active);
  EXPECT_TRUE(hasLink("kivtls0"));
  EXPECT_TRUE(runtimeExists());

  // A stop transaction is never confirmed.
  s.transaction->status = "pending";
  ASSERT_OK(server.tlsSave(s));
  // The recovery error is cleared and the clock has not moved since the activation, so neither of
  // those can explain this refusal.
  auto notReady = call("POST", "/network/tls/confirm", {{"id", id}});
  EXPECT_EQ(notReady.status, 409);
  EXPECT_EQ(errorOf(notReady), "TLS activation not ready or deadline too close");
}

TEST_F(TLSLifecycle, AnInterfaceChangePendingBlocksActivation) {
  Transaction change;
  change.status = "pending";
  testhttp::FakeResponse res;
  FakeRequest req("POST", "/network/tls/activate", kOwner, platform::json::encode(toValue(request())));
  // Calls the route directly in order to hand it an interface transaction. Nothing is journaled
  // for the SSL VPN, so the refusal rests on that pending change alone.
  server.tlsRoute(platform::Context::background(), res, req, kOwner, change);
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(errorOf(res), "stop active TLS and finish pending network operations before activation");
  EXPECT_FALSE(journalExists());
}

TEST_F(TLSLifecycle, SettlingRollsBackAtTheDeadlineAndReappliesAtStartup) {
  ASSERT_EQ(activate().status, 202);
  auto s = journal();
  // Before the deadline the pass leaves it pending.
  ASSERT_OK(server.tlsRefresh(platform::Context::background(), s, false));
  // The clock still stands at the time of the activation, with the full 120 s left. The last
  // argument of tlsRefresh, true in the next call, marks a start-up.
  EXPECT_EQ(journal().transaction->status, "pending");
  // At start-up it is rolled back whatever its deadline.
  ASSERT_OK(server.tlsRefresh(platform::Context::background(), s, true));
  EXPECT_EQ(journal().transaction->status, "rolled_back");
  expectClean();

  ASSERT_EQ(activate().status, 202);
  ASSERT_EQ(call("POST", "/network/tls/confirm", {{"id", journal().transaction->id}}).status, 200);
  // A restart finds the gateway gone: the confirmed tree is applied again.
  ASSERT_OK(server.tlsRemove(platform::Context::background(), *journal().active));
  // tlsRemove cleared the host but not the journal, which still names the tree as active; that
  // mismatch is what the start-up pass has to mend.
  s = journal();
  // Set in the state handed to the pass; the pass then has to write a journal without it once the
  // tree is applied again.
  s.recoveryError = "confirmed or pending TLS recovery needs console inspection";
  ASSERT_OK(server.tlsRefresh(platform::Context::background(), s, true));
  EXPECT_TRUE(journal().recoveryError.empty());
  EXPECT_TRUE(host.sim.active);
  EXPECT_TRUE(hasLink("kivtls0"));

  // A re-apply that cannot verify stops the gateway and records the error.
  ASSERT_OK(server.tlsRemove(platform::Context::background(), *journal().active));
  host.failing.insert("systemctl start kiv-sslvpn.service");
  s = journal();
  auto failed = server.tlsRefresh(platform::Context::background(), s, true);
  ASSERT_FALSE(failed);
  // The caller gets the exact cause, while the journal keeps the general sentence that blocks
  // later activations until recovery.
  EXPECT_EQ(failed.error().message(), "TLS service failed to start");
  EXPECT_EQ(journal().recoveryError, "confirmed TLS runtime needs console recovery");
  EXPECT_FALSE(host.sim.active);
}

TEST_F(TLSLifecycle, ACredentialChangedAfterReviewStopsTheApplyBeforeAnyDevice) {
  routingState routing;
  routing.active = routingBasis();
  auto tree = server.tlsPreflight(platform::Context::background(), &routing, request());
  ASSERT_TRUE(tree);
  // The record's digest is altered and the host's file is not; to the apply it looks the same as a
  // file changed after the preflight read it.
  tree->materials["/etc/kiv/vpn/console-server.pem"] = std::string(64, 'e');
  auto r = server.tlsApply(platform::Context::background(), *tree);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "TLS material changed after review");
  // Covers the preflight as well as the apply: the first changes no host state, and the second
  // compares the materials before its first changing command.
  EXPECT_TRUE(host.sim.changes.empty());
}

}  // namespace
}  // namespace kiv::hostnetwork
