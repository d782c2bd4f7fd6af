// Planning, readiness allowance and start of DHCP VLAN profiles, and the VRF
// controller a DHCP VLAN needs, on a simulated NetworkManager and kernel.
#include <gtest/gtest.h>

#include "hostnetwork/patterns.h"
#include "hostnetwork/routing_dhcp_preserve.h"
#include "hostnetwork/routing_dhcp_testing.h"
#include "hostnetwork/routing_membership.h"
#include "hostnetwork/server.h"

namespace kiv::hostnetwork {
namespace {

using namespace std::chrono_literals;
using testhost::DHCPHost;
using testrecords::uuid;
using testrecords::vlanOf;

// Each call starts a new 60 second deadline, so time spent in one server call is not taken from
// the next.
platform::Context ctx() { return platform::Context::background().withTimeout(60s); }

template <class T>
std::string message(const platform::Result<T>& r) {
  // Success reads as an empty string, so a case table can write an empty want for acceptance and
  // check both outcomes with one EXPECT_EQ.
  return r ? std::string() : r.error().message();
}

// A saved profile of someone else's: id and interface name.
void foreign(DHCPHost& h, const std::string& u, const std::string& id, const std::string& ifname) {
  // The assignment replaces the whole value map, so a UUID that was already saved keeps these two
  // properties and loses the rest.
  h.profiles[u].values = {{"connection.id", id}, {"connection.interface-name", ifname}};
}

// The active record has d20 in blue under uuid(20) and d21 in red under uuid(21), both DHCP VLANs.
// The host notes the commands it gets in calls and those that alter something in changes, which is
// how the tests tell reading from acting.
class DHCPStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.Run = host.dhcpRunner();
    host.owned("blue", 100, "d20", 20);
    host.owned("red", 200, "d21", 21);
  }

  // The record a new request becomes: the active one's plan, maybe changed,
  // with no DHCP entries yet.
  routingRecord next(const routingRecord& from) {
    // Plan and revision are copied unchanged. Only the DHCP entries go, because filling them in is
    // the job of routingDHCPPrepare, which returns them as a separate map.
    routingRecord r = from;
    r.dhcp.clear();
    return r;
  }

  // Declared before server, so it is destroyed after it: members go in reverse order, and
  // server.Run comes from this host.
  DHCPHost host;
  Server server;
  routingRecord active = testrecords::dhcpRecord();
};

// ---- Planning ----

TEST_F(DHCPStartTest, PlanningKeepsRetainedProfilesAndDrawsNewOnes) {
  for (const auto& v : active.plan.vlans) host.saved(active, v);
  // d20 gets every field filled, including an earlier lease, so the comparison below shows that
  // planning carries over the whole entry and not just its UUID.
  active.dhcp["d20"] = {uuid(20), true, {"192.0.2.10/24", "192.0.2.1"}, routingDHCPLease{"192.0.2.9/24", ""}};

  // Unchanged: both keep identity, lease and readiness.
  auto same = server.routingDHCPPrepare(ctx(), &active, next(active));
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(*same, active.dhcp);

  // d21 moves to VLAN id 22: a new, lower-case version 4 identity, nothing
  // else; d20 is kept. The old profile is left for the removal.
  routingRecord moved = next(active);
  moved.plan.vlans[1].id = 22;
  auto drawn = server.routingDHCPPrepare(ctx(), &active, moved);
  ASSERT_TRUE(drawn) << drawn.error().message();
  EXPECT_EQ(drawn->at("d20"), active.dhcp.at("d20"));
  const routingDHCPProfile& fresh = drawn->at("d21");
  EXPECT_NE(fresh.uuid, uuid(21));
  EXPECT_TRUE(uuidPattern().matches(fresh.uuid));
  // In the 8-4-4-4-12 form, index 14 opens the third group and holds the version. Index 19 opens
  // the fourth and holds the variant, which is 8, 9, a or b here.
  EXPECT_EQ(fresh.uuid[14], '4');
  EXPECT_NE(std::string("89ab").find(fresh.uuid[19]), std::string::npos);
  EXPECT_EQ(fresh.uuid.find_first_of("ABCDEF"), std::string::npos);
  // Equality with an entry that has nothing but this UUID proves that ready, lease and previous
  // lease were not taken over from the old d21.
  EXPECT_EQ(fresh, (routingDHCPProfile{.uuid = fresh.uuid}));
  EXPECT_TRUE(host.changes.empty());

  // Without an active record every DHCP VLAN is new.
  host.profiles.clear();
  // The saved profiles had to be cleared first: with no active record to own them, a profile bound
  // to d20 or d21 counts as a conflict.
  auto first = server.routingDHCPPrepare(ctx(), nullptr, next(active));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->size(), 2u);
  EXPECT_NE(first->at("d20").uuid, first->at("d21").uuid);
}

TEST_F(DHCPStartTest, PlanningRefusesProfilesItDoesNotOwn) {
  const std::string conflict = "VLAN conflicts with an unrelated saved NetworkManager profile";
  struct Case {
    std::string name;
    std::function<void(DHCPHost&, routingRecord& request)> setup;
    // False passes no active record and also empties the saved profiles before setup, so the
    // foreign profile is then the only one on the host.
    bool previous = true;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a profile bound to a planned DHCP VLAN, no active record",
       [](DHCPHost& h, routingRecord&) { foreign(h, uuid(70), "mine", "d20"); }, false, conflict},
      {"a profile bound to a planned DHCP VLAN the active record owns under another UUID",
       [](DHCPHost& h, routingRecord&) { foreign(h, uuid(70), "mine", "d21"); }, true, conflict},
      {"a profile bound to a static VLAN of the plan",
       [](DHCPHost& h, routingRecord& r) {
         // The static VLAN is added to the request alone. The active record does not know v9, so
         // the conflict must be found from the new plan.
         r.plan.vlans.push_back(testplans::vlan("v9", "eth3", 9, "red", {"10.9.0.1/24"}));
         foreign(h, uuid(70), "v9", "v9");
       },
       true, conflict},
      {"a profile named after a DHCP VLAN but bound elsewhere",
       [](DHCPHost& h, routingRecord&) { foreign(h, uuid(70), "kiv-routing-dhcp-d20", "eth9"); }, true, conflict},
      {"an unrelated profile", [](DHCPHost& h, routingRecord&) { foreign(h, uuid(70), "lan", "eth9"); }, true, ""},
      {"a saved UUID out of form",
       [](DHCPHost& h, routingRecord&) { foreign(h, "not-a-uuid", "lan", "eth9"); }, true,
       "invalid NetworkManager profile inventory"},
      {"an id and interface that do not read as two lines",
       [](DHCPHost& h, routingRecord&) { foreign(h, uuid(70), "lan\nmore", "eth9"); }, true,
       "invalid NetworkManager interface inventory"},
      {"the active record's profile edited by hand",
       [](DHCPHost& h, routingRecord&) { h.profiles[uuid(20)].values["ipv4.may-fail"] = "yes"; }, true,
       "DHCP profile ownership changed; console reconciliation required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host for each case keeps profiles and noted commands from leaking into the next one.
    // The runner has to be taken again from it, and the owned links set up again, as in SetUp.
    host = DHCPHost{};
    server.Run = host.dhcpRunner();
    host.owned("blue", 100, "d20", 20);
    host.owned("red", 200, "d21", 21);
    for (const auto& v : active.plan.vlans) host.saved(active, v);
    if (!c.previous) host.profiles.clear();
    routingRecord request = next(active);
    // Setup runs last, so that it can edit profiles already saved and its own foreign profile
    // survives the clearing above.
    c.setup(host, request);
    auto got = server.routingDHCPPrepare(ctx(), c.previous ? &active : nullptr, request);
    EXPECT_EQ(message(got), c.want);
    EXPECT_TRUE(host.changes.empty());
  }
}

TEST_F(DHCPStartTest, PlanningAsksNetworkManagerOnlyWhenDHCPIsInvolved) {
  routingRecord plain = testrecords::record(testplans::basic());
  auto none = server.routingDHCPPrepare(ctx(), &plain, next(plain));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(host.calls.empty());

  // Dropping every DHCP VLAN still checks the saved profiles and the guard of
  // each VLAN left behind.
  for (const auto& v : active.plan.vlans) host.saved(active, v);
  // The request has no DHCP VLAN but the active record has two, so both d20 and d21 are being
  // dropped.
  none = server.routingDHCPPrepare(ctx(), &active, next(plain));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  const std::string keys = "-g " + [] {
    std::string out;
    for (const auto& k : dhcpProfileKeys()) out += (out.empty() ? "" : ",") + k;
    return out;
  }();
  // Each dropped VLAN must have its full property query among the calls. Where it stands in the
  // sequence is not checked.
  for (int id : {20, 21}) {
    const std::string guard = "nmcli " + keys + " connection show uuid " + uuid(id);
    EXPECT_TRUE(std::find(host.calls.begin(), host.calls.end(), guard) != host.calls.end()) << guard;
  }
}

// ---- Allowance ----

TEST_F(DHCPStartTest, OnlyKeptVLANsUnreadyBeforeAndNowMayStayUnready) {
  for (const auto& v : active.plan.vlans) host.saved(active, v);
  // Only d21 gets a lease on the host. d20 stays without one, so the two differ in their present
  // state although both are listed as unready before.
  host.lease("d21", uuid(21), "203.0.113.5/24");
  routingRecord request = active;
  request.revision = 2;
  const std::map<std::string, bool> unready = {{"d20", true}, {"d21", true}};

  auto allowed = server.routingDHCPAllowance(ctx(), &active, request, unready);
  ASSERT_TRUE(allowed) << allowed.error().message();
  // d21 holds a lease now: the change waits for it like for any other.
  EXPECT_EQ(*allowed, (std::map<std::string, std::string>{{"d20", uuid(20)}}));

  // d20 now counts as ready before, and d21 still holds its lease, so each VLAN misses one of the
  // two conditions and the result is empty.
  allowed = server.routingDHCPAllowance(ctx(), &active, request, {{"d20", false}, {"d21", true}});
  ASSERT_TRUE(allowed);
  EXPECT_TRUE(allowed->empty());

  // A VLAN that is not kept gets none, whatever its state.
  routingRecord moved = request;
  // A changed route metric is enough for d20 to count as not kept, while the new revision alone
  // was not. d21 drops out again because of its lease.
  moved.plan.vlans[0].dhcpRouteMetric = 7;
  allowed = server.routingDHCPAllowance(ctx(), &active, moved, unready);
  ASSERT_TRUE(allowed);
  EXPECT_TRUE(allowed->empty());

  // The kept lease must be as safe under the new plan.
  routingRecord beside = request;
  beside.plan.vrfs[1].addresses.push_back({"eth2", "203.0.113.77/24"});
  allowed = server.routingDHCPAllowance(ctx(), &active, beside, unready);
  EXPECT_EQ(message(allowed), "DHCP lease overlaps another data interface in the VRF");

  const std::size_t calls = host.calls.size();
  allowed = server.routingDHCPAllowance(ctx(), nullptr, request, unready);
  ASSERT_TRUE(allowed);
  EXPECT_TRUE(allowed->empty());
  EXPECT_EQ(host.calls.size(), calls);
}

// ---- Start ----

TEST_F(DHCPStartTest, StartCreatesMissingProfilesAndBringsThemUp) {
  std::vector<std::string> add = {"connection", "add", "save", "yes", "type", "vlan"};
  const auto values = dhcpProfileValues(active, vlanOf(active, "d20"));
  // Values and keys are parallel lists: value i belongs to key i, and the command takes them as
  // alternating arguments.
  for (std::size_t i = 0; i < values.size(); ++i) {
    add.push_back(dhcpProfileKeys()[i]);
    add.push_back(values[i]);
  }
  host.saved(active, vlanOf(active, "d21"));
  ASSERT_TRUE(server.routingDHCPStart(ctx(), active, nullptr));
  // Each VLAN is finished before the next, and a device is set managed before its connection is
  // brought up. With --wait 0 nmcli returns without waiting for the activation, so a missing lease
  // does not hold up the start.
  EXPECT_EQ(host.changes, (std::vector<std::string>{
                              DHCPHost::line(kNmcli, add),
                              "nmcli device set d20 managed yes",
                              "nmcli --wait 0 connection up uuid " + uuid(20) + " ifname d20",
                              "nmcli device set d21 managed yes",
                              "nmcli --wait 0 connection up uuid " + uuid(21) + " ifname d21",
                          }));
  // The creation is checked by the guard afresh.
  EXPECT_EQ(host.profiles.at(uuid(20)).values.size(), 24u);
}

TEST_F(DHCPStartTest, StartLeavesAKeptRunningClientAlone) {
  for (const auto& v : active.plan.vlans) host.saved(active, v);
  routingRecord request = active;
  request.revision = 2;
  host.lease("d20", uuid(20), "192.0.2.10/24", "192.0.2.1");
  host.devices["d21"]["GENERAL.CON-UUID"] = uuid(21);
  // d21 has no address yet, but it is connecting under its own UUID. That counts as running, so it
  // must not be restarted in the middle of its request.
  host.devices["d21"]["GENERAL.STATE"] = "70 (connecting (getting IP configuration))";
  ASSERT_TRUE(server.routingDHCPStart(ctx(), request, &active));
  EXPECT_TRUE(host.changes.empty()) << ::testing::PrintToString(host.changes);

  // A kept client that stopped is brought up again, not created again.
  host.release("d20");
  ASSERT_TRUE(server.routingDHCPStart(ctx(), request, &active));
  // The list was empty until now, so these two lines are all that the second start did: nothing
  // for d21, which is still connecting.
  EXPECT_EQ(host.changes, (std::vector<std::string>{
                              "nmcli device set d20 managed yes",
                              "nmcli --wait 0 connection up uuid " + uuid(20) + " ifname d20",
                          }));

  // With the active record passed in, d21 counts as retained, and a missing profile is an error.
  // The test above passes no previous record, and there the missing d20 is created.
  host.profiles.erase(uuid(21));
  auto gone = server.routingDHCPStart(ctx(), request, &active);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "retained DHCP profile disappeared");
}

// ---- VRF controllers ----

TEST_F(DHCPStartTest, AVRFHoldingADHCPVLANGetsAControllerProfile) {
  routingLinkMap links;
  for (const char* port : {"eth1", "eth2", "eth3"}) links[port] = routingLink{.name = port, .kind = "veth"};
  auto maps = routingMembershipPrepare(server, ctx(), nullptr, links, active);
  ASSERT_TRUE(maps) << maps.error().message();
  EXPECT_TRUE(maps->profiles.empty());
  ASSERT_EQ(maps->controllers.size(), 2u);
  EXPECT_TRUE(uuidPattern().matches(maps->controllers.at("blue").uuid));
  EXPECT_TRUE(uuidPattern().matches(maps->controllers.at("red").uuid));

  // A VRF with neither a DHCP VLAN nor a preserved profile gets none.
  routingRecord request = active;
  // Removes d21, the only DHCP VLAN in red, and leaves d20 in blue.
  request.plan.vlans.pop_back();
  auto blue = routingMembershipPrepare(server, ctx(), nullptr, links, request);
  ASSERT_TRUE(blue) << blue.error().message();
  EXPECT_EQ(blue->controllers.size(), 1u);
  EXPECT_TRUE(blue->controllers.contains("blue"));

  routingRecord plain = testrecords::record(testplans::basic());
  auto none = routingMembershipPrepare(server, ctx(), nullptr, links, plain);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->controllers.empty());
}

}  // namespace
}  // namespace kiv::hostnetwork
