// Host apply steps against the real `ip` in the test's own network namespace:
// access VLAN bridges on veth ports, static routes and owned blackhole
// defaults in table 1001, interface addresses. This kernel has no VRF, VLAN or
// dummy devices, so whole records run in the VM tier; nmcli answers through a
// scripted stand-in that only records its calls.
#include <algorithm>

#include <gtest/gtest.h>

#include "hostnetwork/command.h"
#include "hostnetwork/routing.h"
#include "hostnetwork/routing_journal_testing.h"
#include "hostnetwork/routing_links.h"
#include "hostnetwork/routing_peers_testing.h"
#include "hostnetwork/routing_protocols.h"
#include "hostnetwork/server.h"
#include "platform/process.h"

namespace kiv::hostnetwork {
namespace {

using namespace peers;
using platform::Context;

// Runs `ip` through platform::runProcess, not server.Run, so these reads never show up among the
// recorder's calls. A failing command is a non-fatal expectation and its output still comes back,
// so a later find() on it may fail as well.
std::string ipOut(const std::vector<std::string>& args) {
  auto r = platform::runProcess(ctx(), kIP, args);
  EXPECT_FALSE(r.error) << "ip " << line(args) << ": " << r.output;
  return r.output;
}


// Matches by prefix: "ip link add" counts device creations of whatever kind, while a prefix that
// spells out the arguments pins one command.
long count(const std::vector<std::string>& calls, std::string_view prefix) {
  return std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(prefix); });
}

class HostPeersTest : public ::testing::Test {
 protected:
  // The namespace has to exist before the veth pairs, because each peer end is created directly
  // inside it.
  void SetUp() override {
    server.Run = recorder.runner();
    ip({"netns", "add", "kivpeer"});
    for (const char* port : {"lan1", "lan2"}) {
      ip({"link", "add", port, "type", "veth", "peer", "name", std::string(port) + "p", "netns", "kivpeer"});
    }
    // The kernel refuses a route through a device that is down, and the route tests use lan1, so
    // it is raised here. lan2 is left as created.
    ip({"link", "set", "dev", "lan1", "up"});
  }
  // Runs quietly because a test may have deleted kivv20 already or never made it. Deleting one end
  // of a veth pair takes the other along.
  void TearDown() override {
    for (const char* dev : {"lan1", "lan2", "kivv20"}) ipQuiet({"link", "del", dev});
    ipQuiet({"netns", "del", "kivpeer"});
    // Blackhole routes do not hang on lan1 or lan2 and survive their deletion, so table 1001 is
    // flushed for both families or the next test would find them.
    for (const char* family : {"-4", "-6"})
      ipQuiet({family, "route", "flush", "table", "1001"});
  }

  // Reads the links through the server, then drops that read from the recorder so that later
  // counts see just the call under test. After a failed read the map is empty and at() on it
  // throws.
  routingLinkMap links() {
    auto l = server.routingLinks(ctx());
    EXPECT_TRUE(l) << l.error().message();
    recorder.take();
    return l ? *l : routingLinkMap{};
  }

  // An access VLAN outside any VRF (this kernel has none) on lan1 and lan2.
  routingRecord bridged() {
    RoutingPlan p = testplans::basic();
    p.vrfs = {};
    p.switchVLANs = {RoutingSwitchVLAN{.name = "kivv20", .id = 20, .ports = {"lan1", "lan2"},
                                       .addresses = {"10.20.0.1/24"}}};
    return testrecords::record(p);
  }

  // `ip` runs for real, nmcli is answered with success.
  Recorder recorder{false};
  Server server;
};

// Follows one bridge through creation, a second apply over the live state, and removal. Each stage
// gets a link map read after the previous change.
TEST_F(HostPeersTest, BridgeIsBuiltMarkedAndReassertedWithoutBeingCreatedTwice) {
  const routingRecord r = bridged();
  auto st = server.routingSwitchApply(ctx(), r, links());
  ASSERT_TRUE(st) << st.error().message();
  auto calls = recorder.take();
  // The group goes into the creating command itself, so the bridge never exists without that
  // ownership mark. The alias needs a later command.
  EXPECT_EQ(calls.front(), "ip link add name kivv20 group 31999 type bridge stp_state 1");
  EXPECT_EQ(count(calls, "nmcli device set kivv20 managed no"), 1);

  auto live = links();
  const routingLink& b = live.at("kivv20");
  EXPECT_TRUE(routingMatches(b, routingExpected(r.plan).at("kivv20")));
  EXPECT_EQ(b.alias, "kiv:standalone:v1");
  EXPECT_NE(std::find(b.flags.begin(), b.flags.end(), "UP"), b.flags.end());
  EXPECT_EQ(live.at("lan1").master, "kivv20");
  EXPECT_EQ(live.at("lan2").master, "kivv20");
  const std::string details = ipOut({"-d", "-j", "link", "show", "dev", "kivv20"});
  EXPECT_NE(details.find(R"("stp_state":1)"), std::string::npos) << details;
  // The bridge does no VLAN filtering: id 20 is no setting of the device, and separation comes
  // from having one bridge per access VLAN.
  EXPECT_NE(details.find(R"("vlan_filtering":0)"), std::string::npos) << details;
  // The address with the kernel's prefix route.
  EXPECT_NE(ipOut({"-j", "route", "show", "10.20.0.0/24", "dev", "kivv20"}).find("10.20.0.0/24"),
            std::string::npos);

  // The apply decides from the map it is given. This one already holds kivv20 with its marks, so
  // no creation follows; a map read before the first apply would lead to a second `ip link add`.
  st = server.routingSwitchApply(ctx(), r, live);
  ASSERT_TRUE(st) << st.error().message();
  calls = recorder.take();
  EXPECT_EQ(count(calls, "ip link add"), 0);
  EXPECT_EQ(count(calls, "ip address add"), 0);
  // Raising the bridge is repeated on each apply, which also repairs a bridge that someone set
  // down.
  EXPECT_EQ(count(calls, "ip link set dev kivv20 up"), 1);

  // Removal with nothing kept releases the ports and deletes the bridge.
  st = server.routingSwitchRemove(ctx(), r, nullptr, links());
  ASSERT_TRUE(st) << st.error().message();
  live = links();
  EXPECT_FALSE(live.contains("kivv20"));
  EXPECT_EQ(live.at("lan1").master, "");
}

// A bridge made by hand has the default group, so the name alone does not make it ours and the
// apply has to refuse it.
TEST_F(HostPeersTest, AHandMadeBridgeWithoutTheGroupStopsTheApplyUntouched) {
  ip({"link", "add", "name", "kivv20", "type", "bridge"});
  // The listing carries no traffic counters, so its text can be compared as a whole before and
  // after.
  const std::string before = ipOut({"-d", "-j", "link", "show"});
  auto st = server.routingSwitchApply(ctx(), bridged(), links());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "access VLAN bridge ownership changed");
  // links() cleared the recorder before the apply started, so an empty list means that the refusal
  // ran no command at all, not even nmcli.
  EXPECT_TRUE(recorder.take().empty());
  EXPECT_EQ(ipOut({"-d", "-j", "link", "show"}), before);
}

// Two static routes in table 1001 through lan1 (one by the VRF address, one
// named), under route protocol 200.
routingRecord routed() {
  RoutingPlan p = testplans::basic();
  p.vrfs = {RoutingVRF{.name = "blue", .table = 1001, .interfaces = {"lan1"},
                       .addresses = {{"lan1", "10.1.0.1/24"}}}};
  p.staticRoutes = {
      RoutingStaticRoute{.vrf = "blue", .destination = "198.51.100.0/24", .nextHop = "10.1.0.9", .metric = 10},
      RoutingStaticRoute{.vrf = "blue", .interface = "lan1", .destination = "0.0.0.0/0",
                         .nextHop = "10.1.0.10", .metric = 20}};
  return testrecords::record(p);
}

TEST_F(HostPeersTest, StaticRoutesInstallOnceAndMigrationRemovesBothCopies) {
  ip({"address", "add", "10.1.0.1/24", "dev", "lan1"});
  routingRecord r = routed();
  ASSERT_TRUE(server.routingStatic(ctx(), r, false));
  ASSERT_TRUE(server.routingStatic(ctx(), r, false));
  auto calls = recorder.take();
  // Two runs and two routes give two adds, not four: the second run recognises both in the
  // kernel's listing.
  EXPECT_EQ(count(calls, "ip route add"), 2);
  EXPECT_EQ(count(calls, "ip route add 198.51.100.0/24 via 10.1.0.9 metric 10 protocol 200 table 1001 dev lan1"), 1);
  EXPECT_EQ(count(calls, "ip route add 0.0.0.0/0 via 10.1.0.10 metric 20 protocol 200 table 1001 dev lan1"), 1);
  auto routes = server.routingTableRoutes(ctx(), 1001);
  ASSERT_TRUE(routes);
  ASSERT_EQ(routes->size(), 2u);
  for (const auto& k : *routes) {
    EXPECT_TRUE(routingStaticMatch(k, r.plan.staticRoutes[0], {&r}) ||
                routingStaticMatch(k, r.plan.staticRoutes[1], {&r}));
  }

  // The copy of an earlier version, protocol 196, beside the new one.
  ip({"route", "append", "198.51.100.0/24", "via", "10.1.0.9", "metric", "10", "proto", "196", "table", "1001",
      "dev", "lan1"});
  // The copy above needed `append`, since `add` refuses a second route with the same destination
  // and metric. Without this flag the record would not claim protocol 196 and that copy would
  // stay.
  r.routeProtocolMigration = true;
  recorder.take();
  auto st = server.routingStatic(ctx(), r, true);
  ASSERT_TRUE(st) << st.error().message();
  calls = recorder.take();
  // Each delete names the protocol. Otherwise the two copies, alike in all else, could not be told
  // apart.
  EXPECT_EQ(count(calls, "ip route delete 198.51.100.0/24 via 10.1.0.9 metric 10 protocol 200 table 1001 dev lan1"), 1);
  EXPECT_EQ(count(calls, "ip route delete 198.51.100.0/24 via 10.1.0.9 metric 10 protocol 196 table 1001 dev lan1"), 1);
  routes = server.routingTableRoutes(ctx(), 1001);
  ASSERT_TRUE(routes);
  EXPECT_TRUE(routes->empty());
  // Nothing left: removal runs no delete.
  ASSERT_TRUE(server.routingStatic(ctx(), r, true));
  EXPECT_EQ(count(recorder.take(), "ip route delete"), 0);
}

TEST_F(HostPeersTest, BlackholeDefaultsOfTheRecordOnlyAreDeleted) {
  // IPv6 keeps one default per metric, so the earlier version's copy stands alone there.
  ip({"route", "add", "blackhole", "default", "metric", "4278198272", "proto", "200", "table", "1001"});
  // Again `append`, because IPv4 would refuse an `add` with the same destination and metric even
  // under another protocol.
  ip({"route", "append", "blackhole", "default", "metric", "4278198272", "proto", "196", "table", "1001"});
  ip({"-6", "route", "add", "blackhole", "default", "metric", "4278198272", "proto", "196", "table", "1001"});
  // Has the owned protocol but not the owned metric, so it has to outlive both rounds of deletion.
  ip({"route", "add", "blackhole", "default", "metric", "100", "proto", "200", "table", "1001"});
  routingRecord r = routed();
  ASSERT_TRUE(server.routingDeleteDefault(ctx(), r, 1001));
  ASSERT_TRUE(server.routingDeleteDefault(ctx(), r, 1001, "-6"));
  auto v4 = server.routingTableRoutes(ctx(), 1001);
  auto v6 = server.routingTableRoutes(ctx(), 1001, "-6");
  ASSERT_TRUE(v4 && v6);
  // Of three IPv4 defaults the protocol 200 one at the owned metric is gone; the 196 copy and the
  // one with metric 100 remain.
  ASSERT_EQ(v4->size(), 2u);
  ASSERT_EQ(v6->size(), 1u);
  EXPECT_EQ((*v6)[0].protocol, "196");

  r.routeProtocolMigration = true;
  ASSERT_TRUE(server.routingDeleteDefault(ctx(), r, 1001));
  ASSERT_TRUE(server.routingDeleteDefault(ctx(), r, 1001, "-6"));
  v4 = server.routingTableRoutes(ctx(), 1001);
  v6 = server.routingTableRoutes(ctx(), 1001, "-6");
  ASSERT_TRUE(v4 && v6);
  ASSERT_EQ(v4->size(), 1u);
  EXPECT_EQ((*v4)[0].metric, 100u);  // not an owned default
  EXPECT_TRUE(v6->empty());
}

// With noprefixroute the address is there but its subnet is not routed, so presence alone must not
// count as done.
TEST_F(HostPeersTest, AnAddressWithoutItsPrefixRouteIsAddedAgain) {
  ip({"address", "add", "10.3.0.1/24", "dev", "lan1", "noprefixroute"});
  ASSERT_TRUE(server.routingEnsureAddress(ctx(), "lan1", "10.3.0.1/24"));
  ASSERT_TRUE(server.routingEnsureAddress(ctx(), "lan1", "10.4.0.1/24"));
  ASSERT_TRUE(server.routingEnsureAddress(ctx(), "lan1", "10.4.0.1/24"));
  auto calls = recorder.take();
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "ip -j address show dev lan1", "ip address delete 10.3.0.1/24 dev lan1",
                       "ip address add 10.3.0.1/24 dev lan1", "ip -j address show dev lan1",
                       "ip address add 10.4.0.1/24 dev lan1", "ip -j address show dev lan1"}));
  const std::string listing = ipOut({"-j", "address", "show", "dev", "lan1"});
  EXPECT_EQ(listing.find("noprefixroute"), std::string::npos) << listing;
  for (const char* prefix : {"10.3.0.0/24", "10.4.0.0/24"})
    EXPECT_NE(ipOut({"route", "show", prefix}).find(prefix), std::string::npos) << prefix;

  // Another prefix length is another address; the exact one goes.
  ASSERT_TRUE(server.routingDeleteAddress(ctx(), "lan1", "10.4.0.1/16"));
  ASSERT_TRUE(server.routingDeleteAddress(ctx(), "lan1", "10.4.0.1/24"));
  ASSERT_TRUE(server.routingDeleteAddress(ctx(), "lan1", "10.4.0.1/24"));
  // Three requests give one delete: /16 matches nothing, the first /24 hits, and the second /24
  // finds the address gone and still succeeds.
  EXPECT_EQ(count(recorder.take(), "ip address delete"), 1);
  EXPECT_EQ(ipOut({"-j", "address", "show", "dev", "lan1"}).find("10.4.0.1"), std::string::npos);
}

}  // namespace
}  // namespace kiv::hostnetwork
