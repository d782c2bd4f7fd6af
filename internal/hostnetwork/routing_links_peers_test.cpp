// Links and routes as the real `ip` lists them, in the test's own network
// namespace: an access VLAN bridge with the ownership marks, a veth port whose
// peer lives in another namespace, and owned blackhole defaults of route
// protocols 200 and 196 in table 1001. This kernel has no VRF, so table 1001
// is filled directly; the VM tier checks the same on a real VRF.
#include <gtest/gtest.h>

#include "hostnetwork/routing_journal_testing.h"
#include "hostnetwork/routing_links.h"
#include "hostnetwork/routing_route_protocol.h"
#include "hostnetwork/server.h"
#include "platform/process.h"

namespace kiv::hostnetwork {
namespace {

using namespace std::chrono_literals;
using platform::Context;

constexpr char kIP[] = "/usr/sbin/ip";

// Every call starts a new 30-second deadline, so a slow command does not use up the time of the
// next one.
Context ctx() { return Context::background().withTimeout(30s); }

// A failing command ends only this helper, and the caller goes on to its next line. The failure is
// still fatal for the test: when it happens in SetUp, gtest skips the test body and runs TearDown.
void ip(const std::vector<std::string>& args) {
  auto r = platform::runProcess(ctx(), kIP, args);
  std::string line = "ip";
  for (const auto& a : args) line += " " + a;
  ASSERT_FALSE(r.error) << line << ": " << r.error->message() << "\n" << r.output;
}

// Builds records over one and the same plan, so that a different verdict can come only from the
// protocol or the migration flag. Table 1001 and bridge kivv2000 must agree with what SetUp
// creates.
routingRecord withProtocol(std::uint8_t protocol, bool migration) {
  RoutingPlan p = testplans::basic();
  p.vrfs[0].table = 1001;
  p.vrfs[0].interfaces = {"lan1"};
  p.switchVLANs = {RoutingSwitchVLAN{.name = "kivv2000", .id = 2000, .vrf = "blue"}};
  routingRecord r = testrecords::record(p);
  r.routeProtocol = protocol;
  r.routeProtocolMigration = migration;
  return r;
}

class RoutingLinksPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The namespace has to exist before the veth pair, because peer1 is put straight into it.
    ip({"netns", "add", "kivpeer"});
    ip({"link", "add", "lan1", "type", "veth", "peer", "name", "peer1", "netns", "kivpeer"});
    ip({"link", "add", "kivv2000", "group", "31999", "type", "bridge"});
    ip({"link", "set", "dev", "kivv2000", "alias", "kiv:standalone:v1"});
    ip({"link", "set", "dev", "lan1", "master", "kivv2000"});
    ip({"link", "set", "dev", "kivv2000", "up"});
    ip({"link", "set", "dev", "lan1", "up"});
    ip({"route", "add", "blackhole", "default", "metric", "4278198272", "proto", "200", "table", "1001"});
    // The two defaults share destination, metric and table, so a second "add" would be refused as
    // already existing. "append" also puts protocol 196 behind 200, the order in which the
    // blackhole test reads them.
    ip({"route", "append", "blackhole", "default", "metric", "4278198272", "proto", "196", "table", "1001"});
    ip({"-6", "route", "add", "blackhole", "default", "metric", "4278198272", "proto", "196", "table", "1001"});
    // Needs lan1 to be up already, as the kernel refuses a route through a device that is down. It
    // lies in another table to show that listings are filtered.
    ip({"route", "add", "10.9.0.0/24", "dev", "lan1", "table", "1002"});
  }
  // Results are dropped on purpose, so that cleaning goes on after a partial SetUp. Deleting lan1
  // also removes its peer.
  void TearDown() override {
    (void)platform::runProcess(ctx(), kIP, {"link", "del", "lan1"});
    (void)platform::runProcess(ctx(), kIP, {"link", "del", "kivv2000"});
    (void)platform::runProcess(ctx(), kIP, {"netns", "del", "kivpeer"});
    // The blackhole defaults hang on neither deleted link and would survive. Left in place, they
    // would make the next SetUp fail at "route add".
    for (const char* family : {"-4", "-6"}) {
      for (const char* table : {"1001", "1002"})
        (void)platform::runProcess(ctx(), kIP, {family, "route", "flush", "table", table});
    }
  }

  Server server;
  // As the tests below show, a legacy record accepts protocol 196 only, a current one 200 only,
  // and a migrating one both.
  const routingRecord legacy = withProtocol(0, false);
  const routingRecord current = withProtocol(200, false);
  const routingRecord migrating = withProtocol(200, true);
};

TEST_F(RoutingLinksPeersTest, OwnedBridgeAndPortAsListed) {
  auto links = server.routingLinks(ctx());
  ASSERT_TRUE(links) << links.error().message();
  ASSERT_TRUE(links->contains("lo"));
  const auto expected = routingExpected(current.plan);
  const routingLink& bridge = links->at("kivv2000");
  EXPECT_TRUE(routingMatches(bridge, expected.at("kivv2000")));
  EXPECT_EQ(bridge.group, "31999");
  EXPECT_EQ(bridge.alias, "kiv:standalone:v1");
  EXPECT_EQ(bridge.kind, "bridge");
  EXPECT_NE(std::find(bridge.flags.begin(), bridge.flags.end(), "UP"), bridge.flags.end());

  // The port's peer is in another namespace: ip names no lower device, only
  // its index there, which is looked up among this namespace's links.
  const routingLink& port = links->at("lan1");
  EXPECT_EQ(port.kind, "veth");
  EXPECT_EQ(port.master, "kivv2000");
  EXPECT_EQ(port.group, "0");
  EXPECT_NE(port.parentIndex, 0);
  // The peer's index counts in the other namespace and may by chance equal the index of a link
  // here. The parent is then that link's name, otherwise it is empty, so the expected value is
  // worked out from the listing.
  std::string same;
  for (const auto& [name, l] : *links) {
    if (l.index == port.parentIndex) same = name;
  }
  EXPECT_EQ(port.parent, same);
  EXPECT_FALSE(routingMatches(port, expected.at("kivv2000")));

  // Group and kind still agree after this; a foreign alias alone is enough to make the bridge no
  // longer ours.
  ip({"link", "set", "dev", "kivv2000", "alias", "someone else"});
  auto changed = server.routingLinks(ctx());
  ASSERT_TRUE(changed);
  EXPECT_FALSE(routingMatches(changed->at("kivv2000"), expected.at("kivv2000")));
}

TEST_F(RoutingLinksPeersTest, BlackholesOfProtocol196CountOnlyForLegacyAndMigratingRecords) {
  auto routes = server.routingTableRoutes(ctx(), 1001);
  ASSERT_TRUE(routes) << routes.error().message();
  ASSERT_EQ(routes->size(), 2u);
  const routingRouteEntry& v200 = (*routes)[0];
  const routingRouteEntry& v196 = (*routes)[1];
  EXPECT_EQ(v200.protocol, "200");
  EXPECT_EQ(v196.protocol, "196");
  for (const auto* r : {&v200, &v196}) {
    EXPECT_EQ(r->table, "1001");
    EXPECT_EQ(r->type, "6");
    EXPECT_EQ(r->metric, kBlackholeMetric);
  }
  EXPECT_TRUE(routingBlackholeForTable(1001, {&legacy}, v196));
  EXPECT_TRUE(routingBlackholeForTable(1001, {&migrating}, v196));
  EXPECT_FALSE(routingBlackholeForTable(1001, {&current}, v196));
  EXPECT_FALSE(routingBlackholeForTable(1001, {&legacy}, v200));
  EXPECT_TRUE(routingBlackholeForTable(1001, {&current}, v200));
  EXPECT_TRUE(routingBlackholeForTable(1001, {&migrating}, v200));
  // The protocol fits the record, but the route's table text is 1001, so asking for table 1002
  // must refuse it.
  EXPECT_FALSE(routingBlackholeForTable(1002, {&current}, v200));

  auto other = server.routingTableRoutes(ctx(), 1002);
  ASSERT_TRUE(other);
  ASSERT_EQ(other->size(), 1u);
  EXPECT_EQ((*other)[0].destination, "10.9.0.0/24");
  EXPECT_EQ((*other)[0].device, "lan1");
}

TEST_F(RoutingLinksPeersTest, HandAddedIPv6RouteIsUnowned) {
  EXPECT_TRUE(server.routingOwnedIPv6(ctx(), 1001, {&legacy}));
  EXPECT_TRUE(server.routingOwnedIPv6(ctx(), 1001, {&migrating}));
  // The only IPv6 route here has protocol 196, which a current record does not accept. The message
  // gives its device as "lo", where the kernel places IPv6 blackholes.
  auto stale = server.routingOwnedIPv6(ctx(), 1001, {&current});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(),
            "owned routing table contains an unowned route; console reconciliation required: "
            "table=1001 family=-6 dst=\"default\" protocol=\"196\" type=\"6\" gateway=\"\" dev=\"lo\" "
            "metric=4278198272");

  // The legacy record still accepts the blackhole, so the error must come from this new route. The
  // protocol and type are empty in the message because ip leaves them out for a plain route added
  // by hand; 1024 is the kernel's default IPv6 metric.
  ip({"-6", "route", "add", "2001:db8:99::/64", "dev", "kivv2000", "table", "1001"});
  auto hand = server.routingOwnedIPv6(ctx(), 1001, {&legacy});
  ASSERT_FALSE(hand);
  EXPECT_EQ(hand.error().message(),
            "owned routing table contains an unowned route; console reconciliation required: "
            "table=1001 family=-6 dst=\"2001:db8:99::/64\" protocol=\"\" type=\"\" gateway=\"\" "
            "dev=\"kivv2000\" metric=1024");
}

}  // namespace
}  // namespace kiv::hostnetwork
