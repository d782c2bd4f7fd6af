/*
 * Feeds written and captured `ip` listings to the decoders and checks which links and routes come
 * out and which listings are refused as a whole. The streaming and the tree route reader are held
 * to the same expected results, since a listing may take either path. Further tests compare live
 * links with those a plan implies, and routes with the owned blackhole default and the kernel
 * routes of an address. The last two go through Server with a scripted runner in place of the real
 * command, so the order of their reads has to follow the script.
 */
#include "hostnetwork/routing_links.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "hostnetwork/routing_journal_testing.h"
#include "hostnetwork/routing_route_protocol.h"
#include "hostnetwork/server.h"
#include "kivtest/fake_runner.h"
#include "kivtest/paths.h"
#include "platform/process.h"

namespace kiv::hostnetwork {
namespace {

using kivtest::FakeRunner;
using platform::Context;
using testplans::vlan;

// The scripted runner is told to expect exactly this path, so it must equal the one Server runs.
constexpr char kIP[] = "/usr/sbin/ip";

// Table, VLAN id and parent stay at their zero values; a test that compares them has to set them
// itself.
routingLink link(std::string group, std::string alias, std::string kind) {
  routingLink l;
  l.group = std::move(group);
  l.alias = std::move(alias);
  l.kind = std::move(kind);
  return l;
}

// Group 31999 comes as a number, as text and as 31999.0, and must read as the same text each time,
// because ownership is decided by comparing that text.
TEST(RoutingLinksDecodeTest, KeepsScalarsAsTextAndCompletesParents) {
  auto links = decodeRoutingLinks(R"([
    {"ifindex":1,"ifname":"lo","group":"default","flags":["LOOPBACK","UP"],"mtu":65536},
    {"ifindex":7,"ifname":"eth1","group":0,"address":"02:00:00:00:00:07","operstate":"UP"},
    {"ifindex":8,"ifname":"vl10","link":"eth1","link_index":3,"group":31999,"ifalias":"kiv:standalone:v1",
     "master":"blue","linkinfo":{"info_kind":"vlan","info_data":{"protocol":"802.1Q","id":10,"flags":["REORDER_HDR"]}}},
    {"ifindex":9,"ifname":"vl11","link_index":7,"group":"31999",
     "linkinfo":{"info_kind":"vlan","info_data":{"id":11}}},
    {"ifindex":10,"ifname":"vl12","link_index":42,"group":31999.0},
    {"ifindex":11,"ifname":"blue","group":"31999","linkinfo":{"info_kind":"vrf","info_data":{"table":100}},
     "unknown":{"deep":[1,2,3]}},
    {"ifindex":12,"ifname":"eth1","group":"5"}
  ])");
  ASSERT_TRUE(links) << links.error().message();
  // Seven elements give six links, since eth1 is listed twice and the map is keyed by name.
  ASSERT_EQ(links->size(), 6u);
  EXPECT_EQ(links->at("lo").flags, (std::vector<std::string>{"LOOPBACK", "UP"}));
  EXPECT_EQ(links->at("lo").group, "default");
  // The later of two links of one name wins.
  EXPECT_EQ(links->at("eth1").index, 12);
  EXPECT_EQ(links->at("eth1").group, "5");
  const routingLink& v10 = links->at("vl10");
  // The printed "link" name stands, although link_index 3 belongs to no link in the listing.
  EXPECT_EQ(v10.parent, "eth1");
  EXPECT_EQ(v10.group, "31999");
  EXPECT_EQ(v10.alias, "kiv:standalone:v1");
  EXPECT_EQ(v10.master, "blue");
  EXPECT_EQ(v10.kind, "vlan");
  EXPECT_EQ(v10.vlanID, 10);
  // Parent by index: the name that index had in the listing.
  EXPECT_EQ(links->at("vl11").parent, "eth1");
  // Index 42 is not in the listing, so the parent stays empty and the link is still read. Index 7
  // above resolves although the eth1 kept in the map has index 12, so a lookup in the finished map
  // would miss it.
  EXPECT_EQ(links->at("vl12").parent, "");
  EXPECT_EQ(links->at("vl12").group, "31999");
  EXPECT_EQ(links->at("blue").table, 100u);
}

TEST(RoutingLinksDecodeTest, RefusesListingsOfTheWrongShape) {
  for (const std::string bad :
       {"", "{}", "null", R"([{"ifname":"a"},1])", R"([{"ifname":7}])", R"([{"group":{"a":1}}])",
        R"([{"ifindex":"3"}])", R"([{"linkinfo":{"info_data":{"table":-1}}}])",
        R"([{"linkinfo":[]}])", R"([{"flags":"UP"}])", R"([{"ifname":"a"}] x)"}) {
    // One bad element refuses the whole listing, so a caller never works on part of the links.
    EXPECT_FALSE(decodeRoutingLinks(bad)) << bad;
  }
  for (const std::string bad :
       {"", R"({"dst":"default"})", R"([{"dst":"default"},"x"])", R"([{"metric":-1}])",
        R"([{"metric":1.5}])", R"([{"table":[1001]}])", R"([{"nexthops":{"gateway":"a"}}])",
        R"([{"nexthops":[{"dev":1}]}])", R"([{"nexthops":[1]}])", R"([[]])", R"([null])",
        R"([{"dst":{"a":1}}])", R"([{"protocol":[2]}])", R"([{"nexthops":[{"gateway":["a"]}]}])",
        R"([{"nexthops":[[]]}])", R"([{"dst":"a"}] [])", R"([{"dst":"a"})", "[1]", "7"}) {
    EXPECT_FALSE(decodeRoutingRoutes(bad, "")) << bad;
    // None of these routes carries table text "1001", yet the filter must not hide the error: the
    // shape is checked before a route is left out.
    EXPECT_FALSE(decodeRoutingRoutes(bad, "1001")) << bad;
  }
  EXPECT_TRUE(decodeRoutingLinks("[]"));
  // A null member counts as absent, unlike one of the wrong type, and an empty object is a link
  // with zero values.
  EXPECT_TRUE(decodeRoutingLinks(R"([{}, {"ifname":null,"linkinfo":null}])"));
}

TEST(RoutingRoutesDecodeTest, KeepsOneTableAsText) {
  const std::string listing = R"([
    {"type":"6","dst":"default","table":"1001","protocol":"200","metric":4278198272,"flags":[]},
    {"dst":"10.1.0.0/24","dev":"eth1","table":1001,"protocol":2,"scope":"253"},
    {"dst":"10.2.0.0/24","dev":"eth2","table":"10010","protocol":"boot"},
    {"dst":"10.3.0.0/24","dev":"eth3","table":"main"},
    {"dst":"20.0.0.0/8","table":"1001","protocol":"186","metric":20,
     "nexthops":[{"gateway":"10.1.0.2","dev":"eth1","weight":1},{"gateway":"10.1.0.3","dev":"eth1"}]}
  ])";
  auto routes = decodeRoutingRoutes(listing, "1001");
  ASSERT_TRUE(routes) << routes.error().message();
  // The table is compared as whole text after numbers have been turned into text: "1001" and 1001
  // both pass, while "10010" does not, although it begins alike.
  ASSERT_EQ(routes->size(), 3u);
  // Compares every field of the entry, so this also proves that the unnamed ones, such as device
  // and gateway, stayed empty.
  EXPECT_EQ((*routes)[0], (routingRouteEntry{.type = "6", .destination = "default", .protocol = "200",
                                              .metric = 4278198272, .table = "1001"}));
  EXPECT_EQ((*routes)[1].protocol, "2");
  EXPECT_EQ((*routes)[1].table, "1001");
  EXPECT_EQ((*routes)[2].nextHops,
            (std::vector<routingNextHop>{{"10.1.0.2", "eth1"}, {"10.1.0.3", "eth1"}}));
  // A table printed by name is never a number.
  auto main = decodeRoutingRoutes(listing, "254");
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->empty());
  auto all = decodeRoutingRoutes(listing, "");
  ASSERT_TRUE(all);
  // An empty table text means no filter, so the routes of "10010" and "main" are here too.
  EXPECT_EQ(all->size(), 5u);
}

// Skipped members may hold names that are read elsewhere: the "dev":7 inside "info" must neither
// be taken for the next hop's device nor refuse the listing for its type.
TEST(RoutingRoutesDecodeTest, SkipsUnlistedMembersAtAnyDepth) {
  auto routes = decodeRoutingRoutes(
      R"([{"metrics":[{"mtu":1500,"x":{"y":[1,{"z":null}]}}],"dst":"10.0.0.0/8","table":"7","flags":["onlink"],)"
      R"("nexthops":[null,{"weight":1,"flags":["onlink"],"gateway":"10.0.0.1","dev":null,"info":{"dev":7}}],"metric":null,"protocol":true}])",
      "7");
  ASSERT_TRUE(routes) << routes.error().message();
  ASSERT_EQ(routes->size(), 1u);
  EXPECT_EQ((*routes)[0].destination, "10.0.0.0/8");
  // Protocol takes any scalar as its text, so even true is kept rather than refused.
  EXPECT_EQ((*routes)[0].protocol, "true");
  // A null next hop is kept as an empty one, so the positions in the list do not shift. A null
  // "dev" leaves that hop's device empty.
  EXPECT_EQ((*routes)[0].nextHops, (std::vector<routingNextHop>{{}, {"10.0.0.1", ""}}));
}

// Names that are no UTF-8 take the tree decoder; both read a listing alike.
TEST(RoutingRoutesDecodeTest, ListingsWithInvalidUTF8ReadAlike) {
  const std::string listing = R"([
    {"type":"6","dst":"default","dev":"lo","table":"100","protocol":"200","metric":4278198272,"flags":[]},
    {"dst":"20.0.0.0/8","table":100,"protocol":186,"metric":20,"nexthops":[{"gateway":"10.1.0.2","dev":"eth1","weight":1}]},
    {"dst":"fe80::/64","dev":"vlan10","table":"100","protocol":"2","metric":256,"pref":"medium"},
    {"dst":"10.3.0.0/24","dev":"eth3","table":"main","metric":0}])";
  std::string marked = listing;
  // The bad byte goes into a member that is not read. It moves the listing to the tree reader
  // without changing any expected value, so the two results can be compared directly.
  marked.insert(marked.find("\"pref\""), "\"note\":\"\xff\",");
  for (const std::string table : {"", "100", "main"}) {
    auto fast = decodeRoutingRoutes(listing, table);
    auto slow = decodeRoutingRoutes(marked, table);
    ASSERT_TRUE(fast) << fast.error().message();
    ASSERT_TRUE(slow) << slow.error().message();
    EXPECT_EQ(*fast, *slow) << table;
  }
  auto named = decodeRoutingRoutes("[{\"dev\":\"eth\xff\",\"table\":\"1\"}]", "1");
  ASSERT_TRUE(named);
  // In a member that is read, the byte 0xff becomes U+FFFD, whose UTF-8 form is these three bytes.
  // Such a name no longer equals the kernel's own.
  EXPECT_EQ((*named)[0].device, "eth\xef\xbf\xbd");
}

// The streaming reader decides every listing as the tree reader does.
TEST(RoutingRoutesDecodeTest, StreamAndTreeReadersDecideAlike) {
  using namespace std::string_literals;
  // The outer array and the object add two levels: 2 + 511 = 513 nested levels are still read, and
  // 514 are refused. The nesting sits in a skipped member, so skipping has to count depth as well.
  const std::string deep = "[{\"x\":" + std::string(511, '[') + std::string(511, ']') + "}]";
  const std::string deeper = "[{\"x\":" + std::string(512, '[') + std::string(512, ']') + "}]";
  struct Case {
    std::string name;
    std::string listing;
    std::optional<std::vector<routingRouteEntry>> routes;  // none: refused
  };
  // The s suffix keeps the bytes behind a NUL. Without it the first string would end at the NUL
  // and be a valid listing. For members named twice the last value decides, even when it is null:
  // metric 1 followed by null gives 0, and a wrong type counts only if it comes last.
  const std::vector<Case> cases = {
      {"NUL after the listing", "[{\"dst\":\"default\"}]\0[1]"s, std::nullopt},
      {"NUL after white space", "[]\n\0"s, std::nullopt},
      {"NUL between routes", "[{\"dst\":\"default\"},\0{}]"s, std::nullopt},
      {"nested to the limit", deep, std::vector<routingRouteEntry>{{}}},
      {"nested past the limit", deeper, std::nullopt},
      {"member named twice, the later one kept",
       R"([{"dst":"a","dst":"b","metric":1,"metric":null}])",
       std::vector<routingRouteEntry>{{.destination = "b"}}},
      {"a mismatch named again is forgotten", R"([{"dst":1,"dst":"b","metric":-1,"metric":2}])",
       std::vector<routingRouteEntry>{{.destination = "b", .metric = 2}}},
      {"a mismatch after a good value counts", R"([{"dst":"b","dst":1}])", std::nullopt},
      {"next hops named twice", R"([{"nexthops":[{"dev":"a"}],"nexthops":null}])",
       std::vector<routingRouteEntry>{{}}},
      {"bad next hops named again",
       R"([{"nexthops":[1,{"dev":2}],"nexthops":[{"dev":"a","dev":null,"gateway":1,"gateway":"g"}]}])",
       std::vector<routingRouteEntry>{{.nextHops = {{"g", ""}}}}},
      {"a bad next hop member", R"([{"nexthops":[{"gateway":"g","dev":{}}]}])", std::nullopt},
      {"a mismatch in a route the table leaves out", R"([{"table":"9","dst":1},{"table":"7"}])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both readers are called directly and each is held to the expected list instead of to the
    // other, so a mistake they share would show as well.
    auto stream = streamRoutingRoutes(c.listing, "");
    auto tree = treeRoutingRoutes(c.listing, "");
    auto chosen = decodeRoutingRoutes(c.listing, "");
    if (!c.routes) {
      EXPECT_FALSE(stream);
      EXPECT_FALSE(tree);
      EXPECT_FALSE(chosen);
      // A refused result holds no routes, so the comparisons below must not be reached.
      continue;
    }
    ASSERT_TRUE(stream) << stream.error().message();
    ASSERT_TRUE(tree) << tree.error().message();
    ASSERT_TRUE(chosen) << chosen.error().message();
    EXPECT_EQ(*stream, *c.routes);
    EXPECT_EQ(*tree, *c.routes);
    EXPECT_EQ(*chosen, *c.routes);
  }
}

TEST(RoutingExpectedTest, OwnedLinksOfAPlan) {
  RoutingPlan p = testplans::basic();
  p.vlans = {vlan("vl5", "eth1", 5, "blue"), vlan("vl6", "eth3", 6, "")};
  p.switchVLANs = {RoutingSwitchVLAN{.name = "kivv2000", .id = 2000, .vrf = "red"}};
  auto e = routingExpected(p);
  // Two VLANs, one bridge and the VRFs blue and red that the basic plan brings along. Vl6 belongs
  // to no VRF and is owned all the same.
  ASSERT_EQ(e.size(), 5u);
  // The map key and the link's own name must agree, because live links are looked up by that key.
  for (const auto& [name, l] : e) {
    EXPECT_EQ(l.name, name);
    EXPECT_EQ(l.group, "31999");
    EXPECT_EQ(l.alias, "kiv:standalone:v1");
  }
  EXPECT_EQ(e.at("kivv2000").kind, "bridge");
  EXPECT_EQ(e.at("blue").kind, "vrf");
  EXPECT_EQ(e.at("blue").table, 100u);
  EXPECT_EQ(e.at("red").table, 200u);
  EXPECT_EQ(e.at("vl6").kind, "vlan");
  EXPECT_EQ(e.at("vl6").parent, "eth3");
  EXPECT_EQ(e.at("vl6").vlanID, 6);
}

TEST(RoutingMatchesTest, Cases) {
  routingLink vrf = link("31999", "kiv:standalone:v1", "vrf");
  vrf.table = 100;
  routingLink vl = link("31999", "kiv:standalone:v1", "vlan");
  vl.parent = "eth1";
  vl.vlanID = 10;
  const routingLink bridge = link("31999", "kiv:standalone:v1", "bridge");
  struct Case {
    std::string name;
    routingLink live;
    // A reference, so it has to be bound to one of the named links above. A temporary would be
    // gone once the vector has copied its cases.
    const routingLink& expected;
    bool want;
  };
  // Takes the link by value, so each case changes a copy and the shared originals stay as they
  // are.
  auto with = [](routingLink l, auto f) {
    f(l);
    return l;
  };
  // The marks are not equally strict: a missing alias is tolerated but a different one is not,
  // while the group must be exactly "31999". The kind then chooses what else counts: the table for
  // a VRF, the id and parent for a VLAN. That is why a bridge with table 7 still matches.
  const std::vector<Case> cases = {
      {"VRF", vrf, vrf, true},
      {"no alias", with(vrf, [](auto& l) { l.alias = ""; }), vrf, true},
      {"other alias", with(vrf, [](auto& l) { l.alias = "other"; }), vrf, false},
      {"other group", with(vrf, [](auto& l) { l.group = "0"; }), vrf, false},
      {"group by name", with(vrf, [](auto& l) { l.group = "default"; }), vrf, false},
      {"other table", with(vrf, [](auto& l) { l.table = 101; }), vrf, false},
      {"other kind", with(vrf, [](auto& l) { l.kind = "bridge"; }), vrf, false},
      {"master and state ignored",
       with(vl, [](auto& l) {
         l.master = "blue";
         l.operState = "DOWN";
         l.flags = {"NO-CARRIER"};
       }),
       vl, true},
      {"VLAN other id", with(vl, [](auto& l) { l.vlanID = 11; }), vl, false},
      {"VLAN other parent", with(vl, [](auto& l) { l.parent = "eth2"; }), vl, false},
      {"bridge", with(bridge, [](auto& l) { l.table = 7; }), bridge, true},
      {"bridge is no VLAN", bridge, vl, false},
  };
  for (const auto& c : cases) EXPECT_EQ(routingMatches(c.live, c.expected), c.want) << c.name;
}

TEST(RoutingBlackholeTest, OwnedDefaultsByRecordProtocol) {
  // Protocol 0 stands for a record that names no route protocol; only 196 counts for it.
  const routingRecord none = [] {
    routingRecord r = testrecords::record(testplans::basic());
    r.routeProtocol = 0;
    return r;
  }();
  const routingRecord current = testrecords::record(testplans::basic());
  const routingRecord migrating = [] {
    routingRecord r = testrecords::record(testplans::basic());
    r.routeProtocolMigration = true;
    return r;
  }();
  // The one route all cases start from. Each case alters a single field, so a changed verdict
  // points to that field.
  const routingRouteEntry owned{.type = "blackhole", .destination = "default", .protocol = "196",
                                .metric = kBlackholeMetric, .device = "lo"};
  auto with = [&](auto f) {
    routingRouteEntry r = owned;
    f(r);
    return r;
  };
  EXPECT_TRUE(routingBlackhole({&none}, owned));
  EXPECT_TRUE(routingBlackhole({&migrating}, owned));
  EXPECT_FALSE(routingBlackhole({&current}, owned));
  // One record that accepts the protocol is enough, even when another in the list does not.
  EXPECT_TRUE(routingBlackhole({&current, &none}, owned));
  EXPECT_TRUE(routingBlackhole({}, owned));
  // A null entry is skipped, which leaves the same as an empty list: 196 is accepted and, as shown
  // below, 200 is not.
  EXPECT_TRUE(routingBlackhole({nullptr}, owned));
  const auto v200 = with([](auto& r) { r.protocol = "200"; });
  EXPECT_TRUE(routingBlackhole({&current}, v200));
  EXPECT_TRUE(routingBlackhole({&migrating}, v200));
  EXPECT_FALSE(routingBlackhole({&none}, v200));
  EXPECT_FALSE(routingBlackhole({}, v200));

  // With -N, ip prints the type as a number, so "6" has to count the same as "blackhole".
  EXPECT_TRUE(routingBlackhole({&none}, with([](auto& r) { r.type = "6"; })));
  // The device may be missing or "lo", depending on how the route is listed; a real device rules
  // the route out.
  EXPECT_TRUE(routingBlackhole({&none}, with([](auto& r) { r.device = ""; })));
  EXPECT_FALSE(routingBlackhole({&none}, with([](auto& r) { r.device = "eth1"; })));
  EXPECT_FALSE(routingBlackhole({&none}, with([](auto& r) { r.type = "unreachable"; })));
  // The destination is compared as text, so the same prefix written out does not count as
  // "default".
  EXPECT_FALSE(routingBlackhole({&none}, with([](auto& r) { r.destination = "0.0.0.0/0"; })));
  EXPECT_FALSE(routingBlackhole({&none}, with([](auto& r) { r.gateway = "10.0.0.1"; })));
  // The metric has to be exact: 4278198271, one below the constant, is already someone else's
  // route.
  EXPECT_FALSE(routingBlackhole({&none}, with([](auto& r) { r.metric = kBlackholeMetric - 1; })));
}

TEST(RoutingAllowedDestinationsTest, KernelRoutesOfAnAddress) {
  struct Case {
    std::string address;
    std::set<std::string> want;
  };
  const std::vector<Case> cases = {
      {"192.168.10.1/30",
       {"lan0:192.168.10.0/30", "lan0:192.168.10.1", "lan0:192.168.10.1/32", "lan0:192.168.10.3",
        "lan0:192.168.10.3/32", "lan0:192.168.10.0"}},
      {"192.168.10.1/31", {"lan0:192.168.10.0/31", "lan0:192.168.10.1", "lan0:192.168.10.1/32"}},
      {"192.168.10.1/32", {"lan0:192.168.10.1/32", "lan0:192.168.10.1"}},
      {"10.1.2.5/24",
       {"lan0:10.1.2.0/24", "lan0:10.1.2.5", "lan0:10.1.2.5/32", "lan0:10.1.2.255", "lan0:10.1.2.255/32",
        "lan0:10.1.2.0"}},
      {"2001:db8::1/64", {}},
      {"10.1.2.5", {}},
      {"10.1.2.5/33", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    // The set holds another device's key beforehand, as it may when addresses are collected one
    // after another. It is taken out before comparing, so the expected sets list only what this
    // call adds.
    std::set<std::string> keys = {"other:1.2.3.4"};
    routingAllowedDestinations(keys, "lan0", c.address);
    keys.erase("other:1.2.3.4");
    EXPECT_EQ(keys, c.want) << c.address;
  }
}

TEST(RoutingReadersTest, RunIPThroughTheServerRunner) {
  // The link and IPv4 commands are scripted twice, first with a good answer and later with a bad
  // one. The calls below must keep this order to meet the intended answers.
  FakeRunner run;
  run.expect(kIP, {"-N", "-d", "-j", "link", "show"})
      .returns(R"([{"ifindex":3,"ifname":"blue","group":"31999"}])");
  run.expect(kIP, {"-N", "-4", "-j", "route", "show", "table", "all"})
      .returns(R"([{"dst":"default","table":"1001"},{"dst":"default","table":"1002"}])");
  run.expect(kIP, {"-N", "-6", "-j", "route", "show", "table", "all"}).returns("[]");
  run.expect(kIP, {"-N", "-d", "-j", "link", "show"}).fails("Cannot open netlink socket", "exit status 1");
  run.expect(kIP, {"-N", "-4", "-j", "route", "show", "table", "all"}).returns(R"([{"dst":"default"},)");
  Server s;
  // Has to be set before the first read, or the server would not use the script.
  s.Run = run.runner();
  const Context ctx = Context::background();
  auto links = s.routingLinks(ctx);
  ASSERT_TRUE(links) << links.error().message();
  EXPECT_EQ(links->at("blue").group, "31999");
  // The command lists the routes of all tables, and the choice of 1002 is made while decoding: of
  // the two routes returned, one remains.
  auto routes = s.routingTableRoutes(ctx, 1002);
  ASSERT_TRUE(routes) << routes.error().message();
  ASSERT_EQ(routes->size(), 1u);
  EXPECT_EQ((*routes)[0].table, "1002");
  // An empty listing is a success with no routes, not an error.
  EXPECT_TRUE(s.routingTableRoutes(ctx, 1001, "-6"));
  auto failed = s.routingLinks(ctx);
  ASSERT_FALSE(failed);
  // The error carries the exit status and not the text the command printed.
  EXPECT_EQ(failed.error().message(), "exit status 1");
  // Here the command succeeds, but its JSON is cut off after the first route. The read must fail
  // instead of returning that one route.
  EXPECT_FALSE(s.routingTableRoutes(ctx, 1001));
}


// The listings captured on a real VRF in the VM tier (testing/vm/tests/vrf_routes.sh):
// VRF blue with table 100, the VLAN vlan10 on lan1 and the access VLAN bridge
// kivv2000 on lan2 in it.
std::string capture(const std::string& name) {
  // A file that cannot be opened yields an empty string. The decoders refuse that, so the test
  // stops at its ASSERT rather than passing on no data.
  std::ifstream in(std::string(KIV_SOURCE_DIR) + "/testing/vm/testdata/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(RoutingCapturedVRFTest, LinksAndIPv6RoutesOfARealVRF) {
  RoutingPlan p = testplans::basic();
  // The plan has to describe the captured host exactly, with its names, table and VLAN id, because
  // the live links are compared with what it implies.
  p.vrfs = {RoutingVRF{.name = "blue", .table = 100}};
  p.vlans = {vlan("vlan10", "lan1", 10, "blue", {"192.0.2.1/24"})};
  p.switchVLANs = {RoutingSwitchVLAN{.name = "kivv2000", .id = 2000, .vrf = "blue", .ports = {"lan2"}}};
  const routingRecord r = testrecords::record(p);

  FakeRunner run;
  run.expect(kIP, {"-N", "-d", "-j", "link", "show"}).returns(capture("ip-link-vrf.json"));
  run.expect(kIP, {"-N", "-6", "-j", "route", "show", "table", "all"}).returns(capture("ip6-route-vrf.json"));
  run.expect(kIP, {"-N", "-4", "-j", "route", "show", "table", "all"}).returns(capture("ip-route-vrf.json"));
  Server s;
  s.Run = run.runner();
  const Context ctx = Context::background();

  auto links = s.routingLinks(ctx);
  ASSERT_TRUE(links) << links.error().message();
  // Goes from the plan to the host: each owned link must be there and match, while further links
  // on the host are allowed.
  for (const auto& [name, expected] : routingExpected(p)) {
    ASSERT_TRUE(links->contains(name)) << name;
    EXPECT_TRUE(routingMatches(links->at(name), expected)) << name;
  }
  EXPECT_EQ(links->at("vlan10").master, "blue");
  EXPECT_EQ(links->at("kivv2000").master, "blue");
  // The port under the VLAN is the host's own link and must not be taken for an owned one.
  EXPECT_FALSE(routingMatches(links->at("lan1"), routingExpected(p).at("vlan10")));

  // Every IPv6 route of the table is the kernel's for the VLAN and the bridge,
  // or the owned blackhole, except the global address on vlan10, which no
  // plan writes.
  auto v6 = s.routingTableRoutes(ctx, 100, "-6");
  ASSERT_TRUE(v6) << v6.error().message();
  bool bridge = false;
  for (const auto& route : *v6) {
    // Two separate rules can own a route: one for the kernel's IPv6 routes of the record's links,
    // and one for the blackhole default.
    const bool owned = routingKernelIPv6Owned(100, {&r}, route) || routingBlackholeForTable(100, {&r}, route);
    // Checks both directions at once: a route outside 2001:db8:10:: must be owned, and one inside
    // it must not be.
    EXPECT_EQ(owned, !route.destination.starts_with("2001:db8:10::"))
        << route.destination << " dev " << route.device;
    bridge = bridge || (route.device == "kivv2000" && owned);
  }
  // Guards the loop above: without a single owned route on the bridge, its checks would say
  // nothing about access VLANs.
  EXPECT_TRUE(bridge);

  auto v4 = s.routingTableRoutes(ctx, 100);
  ASSERT_TRUE(v4) << v4.error().message();
  std::set<std::string> allowed;
  routingAllowedDestinations(allowed, "vlan10", "192.0.2.1/24");
  for (const auto& route : *v4) {
    // The key must be built just as routingAllowedDestinations builds it, device, colon,
    // destination, or no kernel route would be found.
    EXPECT_TRUE(routingBlackholeForTable(100, {&r}, route) ||
                allowed.contains(route.device + ":" + route.destination))
        << route.destination << " dev " << route.device;
  }
}

}  // namespace
}  // namespace kiv::hostnetwork
