/*
 * Checks the rules that decide whether a route found in an owned table is explained by the
 * journaled records. Small cases first cover the protocol identity, blackholes, kernel IPv6 routes
 * and the choice of records that still count. BGP routes are then judged against a plan with one
 * direct and one multihop neighbour. The last test runs the IPv6 check as a whole, with a fake
 * runner supplying the `ip` listings. Record lists hold plain pointers, so the records must
 * outlive every list built from them.
 */
#include "hostnetwork/routing_route_protocol.h"

#include <gtest/gtest.h>

#include "hostnetwork/routing_journal.h"
#include "hostnetwork/routing_journal_testing.h"
#include "hostnetwork/server.h"
#include "kivtest/fake_runner.h"

namespace kiv::hostnetwork {
namespace {

using kivtest::FakeRunner;
using testplans::vlan;
using testrecords::record;

// Builds on the basic plan, so every record made here covers tables 100 and 200 unless a test
// changes that.
routingRecord withProtocol(std::uint8_t protocol, bool migration = false) {
  routingRecord r = record(testplans::basic());
  r.routeProtocol = protocol;
  r.routeProtocolMigration = migration;
  return r;
}

// Leaves the other fields at their defaults, since the protocol match is meant to depend on this
// text alone.
routingRouteEntry withProtocolText(std::string protocol) {
  return routingRouteEntry{.protocol = std::move(protocol)};
}

// Zero and 196 are the same identity. The migration flag does not change the text: a record under
// way already names its target, 200.
TEST(RouteProtocolTest, IdentityText) {
  EXPECT_EQ(routeProtocolString(withProtocol(0)), "196");
  EXPECT_EQ(routeProtocolString(withProtocol(196)), "196");
  EXPECT_EQ(routeProtocolString(withProtocol(200)), "200");
  EXPECT_EQ(routeProtocolString(withProtocol(200, true)), "200");
}

// An empty list and a null entry both fall back to 196. A migrating record accepts the old and the
// new protocol, because its routes may be at either, and in a mixed list one matching record is
// enough. The text is compared whole, so "2000" does not pass as 200.
TEST(RouteProtocolTest, Matches) {
  const routingRecord legacy = withProtocol(0), legacyExplicit = withProtocol(196),
                      current = withProtocol(200), migrating = withProtocol(200, true);
  struct Case {
    routingRecordList records;
    std::string protocol;
    bool want;
  };
  const std::vector<Case> cases = {
      {{}, "196", true},
      {{}, "200", false},
      {{nullptr}, "196", true},
      {{&legacy}, "196", true},
      {{&legacyExplicit}, "196", true},
      {{&legacy}, "200", false},
      {{&current}, "196", false},
      {{&current}, "200", true},
      {{&migrating}, "196", true},
      {{&migrating}, "200", true},
      {{&current, &legacy}, "196", true},
      {{&current}, "", false},
      {{&current}, "boot", false},
      {{&current}, "2000", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(routingRouteProtocolMatches(c.records, withProtocolText(c.protocol)), c.want)
        << c.protocol << " over " << c.records.size() << " records";
}

TEST(RouteProtocolTest, BlackholeOnlyInATableOfTheMatchingRecord) {
  const routingRecord current = withProtocol(200);  // tables 100 and 200
  routingRecord other = withProtocol(0);
  // Moves only the first VRF, so this record covers 300 and 200 while current covers 100 and 200.
  // Table 200 is thus shared by two records with different protocols.
  other.plan.vrfs[0].table = 300;
  const routingRouteEntry hole{.type = "blackhole", .destination = "default", .protocol = "200",
                               .metric = 4278198272, .device = "lo"};
  EXPECT_TRUE(routingBlackholeForTable(100, {&current}, hole));
  // The first record also has table 200 but carries 196. The search must go on past it to the
  // second record, which matches on both table and protocol.
  EXPECT_TRUE(routingBlackholeForTable(200, {&other, &current}, hole));
  // Table 300 belongs to a record whose blackholes carry 196.
  EXPECT_FALSE(routingBlackholeForTable(300, {&other, &current}, hole));
  EXPECT_FALSE(routingBlackholeForTable(400, {&current}, hole));
  EXPECT_FALSE(routingBlackholeForTable(100, {}, hole));
  routingRouteEntry legacy = hole;
  legacy.protocol = "196";
  EXPECT_TRUE(routingBlackholeForTable(300, {&other, &current}, legacy));
  // Protocol 196 is valid for one record and table 100 for the other, but no single record has
  // both. Mixing the two would claim a route that nobody installed.
  EXPECT_FALSE(routingBlackholeForTable(100, {&other, &current}, legacy));
}

TEST(RouteProtocolTest, UnownedRouteText) {
  // The device name holds a quote and a newline to show that text fields are escaped, which keeps
  // the message on one line and its fields easy to tell apart.
  routingRouteEntry r{.gateway = "10.1.0.9", .type = "unicast", .destination = "20.0.0.0/8",
                      .protocol = "boot", .metric = 20, .device = "eth\"1\n"};
  EXPECT_EQ(routingUnownedRoute(1001, "-4", r).message(),
            "owned routing table contains an unowned route; console reconciliation required: "
            "table=1001 family=-4 dst=\"20.0.0.0/8\" protocol=\"boot\" type=\"unicast\" "
            "gateway=\"10.1.0.9\" dev=\"eth\\\"1\\n\" metric=20");
}

// Every case starts from one accepted link-local route and changes only what its name says. To be
// owned, a route needs the kernel protocol, no gateway, an accepted type and destination, and a
// device that belongs to the VRF of the table.
TEST(RouteProtocolTest, KernelIPv6Routes) {
  RoutingPlan p = testplans::basic();  // blue: table 100, eth1
  p.vrfs[0].profileInterfaces = {"lan5"};
  // One VLAN in blue, one in red and one in no VRF, so the cases can show that membership follows
  // the VLAN's own VRF. For example, vl5 is accepted for table 100, while vl6 and vl7 are not.
  p.vlans = {vlan("vl5", "eth1", 5, "blue"), vlan("vl6", "eth2", 6, "red"), vlan("vl7", "eth3", 7, "")};
  p.switchVLANs = {RoutingSwitchVLAN{.name = "kivv2000", .id = 2000, .vrf = "blue"},
                   RoutingSwitchVLAN{.name = "kivv2001", .id = 2001, .vrf = "red"}};
  const routingRecord r = record(p);
  const routingRouteEntry linkLocal{.destination = "fe80::/64", .protocol = "2", .metric = 256,
                                    .device = "eth1"};
  // Takes a fresh copy for each case, so changes do not carry over from one to the next.
  auto with = [&](auto f) {
    routingRouteEntry e = linkLocal;
    f(e);
    return e;
  };
  struct Case {
    std::string name;
    routingRouteEntry route;
    bool want;
  };
  const std::vector<Case> cases = {
      {"link-local on a VRF interface", linkLocal, true},
      {"protocol by name", with([](auto& e) { e.protocol = "kernel"; }), true},
      {"protocol 3", with([](auto& e) { e.protocol = "3"; }), false},
      {"with gateway", with([](auto& e) { e.gateway = "fe80::1"; }), false},
      {"fe80::/10", with([](auto& e) { e.destination = "fe80::/10"; }), false},
      {"local address", with([](auto& e) {
         // A local address is listed without a prefix length, so the destination check must accept
         // a bare fe80:: address as well as the exact fe80::/64.
         e.type = "2";
         e.destination = "fe80::ff:fe00:101";
       }),
       true},
      {"type local by name", with([](auto& e) { e.type = "local"; }), true},
      {"type unicast", with([](auto& e) { e.type = "1"; }), true},
      {"type broadcast", with([](auto& e) { e.type = "3"; }), false},
      {"global prefix", with([](auto& e) { e.destination = "2001:db8::/64"; }), false},
      {"IPv4", with([](auto& e) { e.destination = "169.254.0.0/16"; }), false},
      {"unspecified", with([](auto& e) { e.destination = "::/0"; }), false},
      {"default", with([](auto& e) { e.destination = "default"; }), false},
      {"on the VRF device", with([](auto& e) { e.device = "blue"; }), true},
      {"on a profile interface", with([](auto& e) { e.device = "lan5"; }), true},
      {"on a VLAN of the VRF", with([](auto& e) { e.device = "vl5"; }), true},
      {"on an access VLAN of the VRF", with([](auto& e) { e.device = "kivv2000"; }), true},
      {"on a VLAN of another VRF", with([](auto& e) { e.device = "vl6"; }), false},
      {"on an access VLAN of another VRF", with([](auto& e) { e.device = "kivv2001"; }), false},
      {"on a default VLAN", with([](auto& e) { e.device = "vl7"; }), false},
      {"on the other VRF's port", with([](auto& e) { e.device = "eth2"; }), false},
      {"multicast on an access VLAN", with([](auto& e) {
         // Multicast is accepted for exactly ff00::/8. The cases below show that the type and the
         // prefix must both fit: ff00::/8 as unicast and ff02::/16 as multicast are refused.
         e.type = "5";
         e.destination = "ff00::/8";
         e.device = "kivv2000";
       }),
       true},
      {"multicast by name", with([](auto& e) {
         e.type = "multicast";
         e.destination = "ff00::/8";
         e.device = "vl5";
       }),
       true},
      {"ff00::/8 unicast", with([](auto& e) {
         e.type = "unicast";
         e.destination = "ff00::/8";
       }),
       false},
      {"ff02::/16 multicast", with([](auto& e) {
         e.type = "5";
         e.destination = "ff02::/16";
       }),
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(routingKernelIPv6Owned(100, {&r}, c.route), c.want) << c.name;
  // The same route is refused for table 200, because eth1 belongs to blue and not to red.
  EXPECT_FALSE(routingKernelIPv6Owned(200, {&r}, linkLocal));
  EXPECT_FALSE(routingKernelIPv6Owned(100, {}, linkLocal));
}

// The first list holds every record of the state; the second holds those that may still explain
// live routes. With "pending" or "rollback_failed" both sides of the transaction count, since the
// kernel may hold routes of either. With "confirmed" or "rolled_back" only the active record is
// left.
TEST(RouteProtocolTest, RecordLists) {
  for (const std::string status : {"pending", "rollback_failed", "confirmed", "rolled_back"}) {
    routingState s;
    s.active = withProtocol(200);
    s.transaction = testrecords::transaction(withProtocol(200), withProtocol(0));
    s.transaction->status = status;
    auto [every, live] = routingProtocolRecords(s);
    // The lists are compared by address, so they must point into s itself and not at copies. The
    // order is active, request, previous.
    const routingRecordList all = {&*s.active, &s.transaction->request, &*s.transaction->previous};
    EXPECT_EQ(every, all) << status;
    const bool open = status == "pending" || status == "rollback_failed";
    EXPECT_EQ(live, open ? all : routingRecordList{&*s.active}) << status;
  }
  routingState first;
  // A first transaction has neither an active record nor a previous one. Both are left out of the
  // lists instead of appearing as null entries.
  first.transaction = testrecords::transaction(withProtocol(200), std::nullopt);
  auto [every, live] = routingProtocolRecords(first);
  EXPECT_EQ(every, routingRecordList{&first.transaction->request});
  EXPECT_EQ(live, routingRecordList{&first.transaction->request});
  // The state is a temporary that is gone after this line, which does no harm only because both
  // lists are empty and hold no pointers into it.
  auto [none, noneLive] = routingProtocolRecords(routingState{});
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(noneLive.empty());
}

TEST(RouteProtocolTest, Destinations) {
  EXPECT_EQ(routingRouteDestination("default"), "0.0.0.0/0");
  EXPECT_EQ(routingRouteDestination("10.1.2.3"), "10.1.2.3/32");
  EXPECT_EQ(routingRouteDestination("10.1.2.0/24"), "10.1.2.0/24");
  EXPECT_EQ(routingRouteDestination("2001:db8::1"), "2001:db8::1");
  EXPECT_EQ(routingRouteDestination("010.1.2.3"), "010.1.2.3");
  EXPECT_EQ(routingRouteDestination(""), "");
}

class BGPRouteTest : public ::testing::Test {
 protected:
  BGPRouteTest() {
    plan = testplans::basic();  // blue: eth1 10.1.0.1/24
    plan.vlans = {vlan("vl5", "eth1", 5, "blue", {"10.5.0.1/24"})};
    RoutingBGPNeighbor direct = testplans::neighbor("10.1.0.2");
    direct.importPrefixes = {"20.0.0.0/8"};
    RoutingBGPNeighbor multihop = testplans::neighbor("10.9.9.9", 65002);
    multihop.multihopTTL = 2;
    multihop.importFilter = BGPImportFilter{.defaultAction = "deny",
                                            .rules = {{"permit", "30.0.0.0/8", std::uint8_t{8}, std::uint8_t{32}}}};
    plan.bgp = {RoutingBGP{.vrf = "blue", .localAS = 65000, .routerID = "10.1.0.1",
                           .neighbors = {direct, multihop}}};
  }
  bool owned(const routingRouteEntry& r) const { return bgpOwnedRoute(plan, plan.bgp[0], r); }
  static std::vector<routingNextHop> hops(int n, std::string gateway, std::string dev) {
    // The parentheses matter: they ask for n equal hops, where braces would be tried as a list of
    // elements first.
    return std::vector<routingNextHop>(n, routingNextHop{gateway, dev});
  }
  RoutingPlan plan;
};

TEST_F(BGPRouteTest, SinglePath) {
  // The type is left empty, and the route is still accepted as unicast, just like the explicit
  // "unicast" and "1" below.
  const routingRouteEntry viaPeer{.gateway = "10.1.0.2", .destination = "20.0.0.0/8", .protocol = "186",
                                  .device = "eth1"};
  EXPECT_TRUE(owned(viaPeer));
  auto with = [&](auto f) {
    routingRouteEntry r = viaPeer;
    f(r);
    return r;
  };
  EXPECT_TRUE(owned(with([](auto& r) { r.type = "unicast"; })));
  EXPECT_TRUE(owned(with([](auto& r) { r.type = "1"; })));
  EXPECT_FALSE(owned(with([](auto& r) { r.type = "blackhole"; })));
  // Not in the direct neighbour's allow list.
  EXPECT_FALSE(owned(with([](auto& r) { r.destination = "21.0.0.0/8"; })));
  EXPECT_FALSE(owned(with([](auto& r) { r.destination = "20.1.0.0/16"; })));
  // Through a gateway that is no neighbour.
  EXPECT_FALSE(owned(with([](auto& r) { r.gateway = "10.1.0.3"; })));
  // The multihop neighbour's routes may come through any usable gateway of the
  // VRF, with no interface check.
  EXPECT_TRUE(owned(with([](auto& r) {
    r.destination = "30.1.0.0/16";
    r.gateway = "10.5.0.7";
    r.device = "elsewhere";
  })));
  EXPECT_FALSE(owned(with([](auto& r) {
    r.destination = "30.1.0.0/16";
    r.gateway = "10.6.0.7";
  })));
  // A host route as iproute2 prints it.
  EXPECT_TRUE(owned(with([](auto& r) {
    r.destination = "30.1.2.3";
    r.gateway = "10.9.9.9";
  })));
}

TEST_F(BGPRouteTest, Multipath) {
  // Gateway and device stay empty here, because a multipath route carries them in its hops.
  routingRouteEntry r{.destination = "30.1.0.0/16", .protocol = "186"};
  r.nextHops = {{"10.1.0.7", "eth1"}, {"10.5.0.7", "vl5"}};
  EXPECT_TRUE(owned(r));
  // Each hop must leave through an interface whose address covers it.
  r.nextHops = {{"10.1.0.7", "eth1"}, {"10.5.0.7", "eth1"}};
  EXPECT_FALSE(owned(r));
  r.nextHops = {{"10.1.0.1", "eth1"}};  // the VRF's own address
  EXPECT_FALSE(owned(r));
  r.nextHops = {{"", "eth1"}};
  EXPECT_FALSE(owned(r));
  // 64 hops is the largest accepted number and 65 is refused. Repeated identical hops are no
  // reason to refuse.
  r.nextHops = hops(64, "10.1.0.7", "eth1");
  EXPECT_TRUE(owned(r));
  r.nextHops = hops(65, "10.1.0.7", "eth1");
  EXPECT_FALSE(owned(r));
  r.nextHops = hops(2, "10.1.0.7", "eth1");
  // A route with hops must not have a gateway or device of its own as well. The gateway is cleared
  // again further down, so the last check tests the device alone.
  r.gateway = "10.1.0.7";
  EXPECT_FALSE(owned(r));
  r.gateway.clear();
  r.device = "eth1";
  EXPECT_FALSE(owned(r));
}

TEST(BGPHopDeviceTest, Cases) {
  RoutingPlan p = testplans::basic();
  p.switchVLANs = {RoutingSwitchVLAN{.name = "kivv2000", .id = 2000, .vrf = "blue", .addresses = {"10.20.0.1/30"}}};
  EXPECT_TRUE(bgpHopDevice("blue", {"10.1.0.200", "eth1"}, p));
  EXPECT_TRUE(bgpHopDevice("blue", {"10.20.0.2", "kivv2000"}, p));
  EXPECT_FALSE(bgpHopDevice("blue", {"10.20.0.3", "kivv2000"}, p));  // broadcast
  EXPECT_FALSE(bgpHopDevice("blue", {"10.1.0.200", ""}, p));
  EXPECT_FALSE(bgpHopDevice("blue", {"10.1.0.200", "eth2"}, p));
  // The hop is valid for blue, but red does not own eth1, so the VRF is part of the decision.
  EXPECT_FALSE(bgpHopDevice("red", {"10.1.0.200", "eth1"}, p));
  EXPECT_FALSE(bgpHopDevice("blue", {"fe80::1", "eth1"}, p));
  EXPECT_FALSE(bgpHopDevice("blue", {"router", "eth1"}, p));
}

TEST(RoutingOwnedIPv6Test, FirstUnexplainedRouteStopsTheCheck) {
  const routingRecord r = record(testplans::basic());  // blue: table 100, eth1
  FakeRunner run;
  const std::vector<std::string> list = {"-N", "-6", "-j", "route", "show", "table", "all"};
  // Answers are handed out in the order given, one for each call. In the first, the link-local
  // route and the blackhole are explained and the static route is not. The fe80::/10 route after
  // it would be refused too, but the error names the earlier one.
  run.expect("/usr/sbin/ip", list)
      .returns(R"([{"dst":"fe80::/64","dev":"eth1","table":"100","protocol":"kernel","metric":256},
                   {"type":"6","dst":"default","dev":"lo","table":"100","protocol":"200","metric":4278198272},
                   {"dst":"2001:db8::/64","dev":"eth1","table":"100","protocol":"static","metric":1024},
                   {"dst":"fe80::/10","dev":"eth1","table":"100","protocol":"kernel"},
                   {"dst":"2001:db8:1::/64","dev":"eth9","table":"200","protocol":"static"}])");
  run.expect("/usr/sbin/ip", list).returns(R"([{"dst":"fe80::/64","dev":"eth1","table":"100","protocol":"2"}])");
  run.expect("/usr/sbin/ip", list).fails("", "exit status 2");
  run.expect("/usr/sbin/ip", list).returns("[]");
  Server s;
  s.Run = run.runner();
  const auto ctx = platform::Context::background();
  auto first = s.routingOwnedIPv6(ctx, 100, {&r});
  ASSERT_FALSE(first);
  // The listing gives neither a type nor a gateway for this route, and both appear as empty quoted
  // fields instead of being dropped.
  EXPECT_EQ(first.error().message(),
            "owned routing table contains an unowned route; console reconciliation required: "
            "table=100 family=-6 dst=\"2001:db8::/64\" protocol=\"static\" type=\"\" gateway=\"\" "
            "dev=\"eth1\" metric=1024");
  EXPECT_TRUE(s.routingOwnedIPv6(ctx, 100, {&r}));
  // A failed listing must come back as an error, never as an empty and therefore acceptable table.
  EXPECT_EQ(s.routingOwnedIPv6(ctx, 100, {&r}).error().message(), "exit status 2");

  // A profile-preserved member's routes are judged through its journaled
  // profile; a record without one is refused before anything is read.
  routingRecord members = r;
  // Names a profile interface without adding a profile for it to the record, which is the
  // incomplete journal that the call must refuse.
  members.plan.vrfs[0].profileInterfaces = {"lan5"};
  auto refused = s.routingOwnedIPv6(ctx, 100, {&members});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "incomplete preserved-profile recovery journal");
}

}  // namespace
}  // namespace kiv::hostnetwork
