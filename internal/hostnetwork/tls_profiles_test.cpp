// The shapes of an SSL VPN profile's routes and TUN device, and the routing
// engine's questions whether a route of its tables is the SSL VPN's, asked
// against a journal in a private state directory.
#include "hostnetwork/tls_profiles.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "hostnetwork/routing_journal.h"
#include "hostnetwork/routing_journal_testing.h"
#include "hostnetwork/server.h"
#include "hostnetwork/tls_testing.h"
#include "kivtest/assert_ok.h"
#include "kivtest/fake_runner.h"
#include "kivtest/tempdir.h"

namespace kiv::hostnetwork {
namespace {

using kivtest::FakeRunner;

platform::Context ctx() { return platform::Context::background(); }

// Builds an entry in the shape a route listing gives. Type, gateway and metric default to empty,
// empty and zero, so a case spells out just what it changes. Destination, device, protocol and
// type are all strings: two of them swapped would still compile and could make a negative case
// pass for the wrong reason.
routingRouteEntry route(std::string dst, std::string dev, std::string protocol, std::string type = "",
                        std::string gateway = "", std::uint64_t metric = 0) {
  routingRouteEntry r;
  r.destination = std::move(dst);
  r.device = std::move(dev);
  r.protocol = std::move(protocol);
  r.type = std::move(type);
  r.gateway = std::move(gateway);
  r.metric = metric;
  return r;
}

// testtls::plan(): pool 10.20.0.10 to 10.20.0.20, probe 10.20.0.1, kivtls0 in blue.
tlsRecord profile(std::uint8_t protocol = 201, std::uint32_t table = 100) {
  tlsRecord r = testtls::record(testtls::plan());
  // Zero makes a record without a protocol of its own; the cases below expect such a record to
  // take routes of protocol 186 and to refuse 201.
  r.routeProtocol = protocol;
  r.table = table;
  return r;
}

TEST(TLSRouteDestination, OnlyABareIPv4AddressGainsItsLength) {
  // `ip` prints a host route without its length, so a bare address must gain /32 before it can be
  // compared with a block. The other texts have to come back unchanged, among them an octet above
  // 255, a leading zero and the empty string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10.0.0.20", "10.0.0.20/32"}, {"10.0.0.16/30", "10.0.0.16/30"}, {"default", "default"},
      {"fe80::1", "fe80::1"},        {"10.0.0.256", "10.0.0.256"},     {"", ""},
      {"010.0.0.1", "010.0.0.1"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(tlsRouteDestination(in), want) << in;
}

// Eleven addresses split into the largest aligned blocks that fit: 10 is even but not a multiple
// of 4, so a /31 covers 10 and 11; 12 starts a /30 up to 15; from 16 five addresses are left, too
// few for a /29, so a /30 covers 16 to 19 and a /32 takes 20.
TEST(TLSPoolPrefixes, TheSpecimenPoolGivesFourBlocks) {
  sslgateway::Config g;
  g.PoolStart = "10.0.0.10";
  g.PoolEnd = "10.0.0.20";
  std::vector<std::string> texts;
  for (const auto& b : tlsPoolPrefixes(g)) texts.push_back(tlsPrefixText(b));
  EXPECT_EQ(texts, (std::vector<std::string>{"10.0.0.10/31", "10.0.0.12/30", "10.0.0.16/30", "10.0.0.20/32"}));
}

TEST(TLSRouteMatch, OnlyThePoolRouteAsInstalledMatches) {
  const Prefix4 block = *parsePrefix4("10.20.0.16/30");
  const Prefix4 host = *parsePrefix4("10.20.0.20/32");
  struct Case {
    const char* name;
    std::uint8_t protocol;  // the record's
    Prefix4 block;
    routingRouteEntry route;
    bool want;
  };
  // After the accepted spellings, a rejected case departs from them in one respect, so a failure
  // names the comparison that was lost. The protocol is judged by the record: 186 fits a record
  // with protocol 0 and fails under 201, and 201 the other way round.
  const std::vector<Case> cases = {
      {"as installed", 201, block, route("10.20.0.16/30", "kivtls0", "201"), true},
      {"type unicast", 201, block, route("10.20.0.16/30", "kivtls0", "201", "unicast"), true},
      {"type 1", 201, block, route("10.20.0.16/30", "kivtls0", "201", "1"), true},
      {"host route printed bare", 201, host, route("10.20.0.20", "kivtls0", "201"), true},
      {"record without protocol, route 186", 0, block, route("10.20.0.16/30", "kivtls0", "186"), true},
      {"record without protocol, route 201", 0, block, route("10.20.0.16/30", "kivtls0", "201"), false},
      {"route 186 under a 201 record", 201, block, route("10.20.0.16/30", "kivtls0", "186"), false},
      {"protocol static", 201, block, route("10.20.0.16/30", "kivtls0", "static"), false},
      {"gateway", 201, block, route("10.20.0.16/30", "kivtls0", "201", "", "10.20.0.2"), false},
      {"metric", 201, block, route("10.20.0.16/30", "kivtls0", "201", "", "", 1), false},
      {"blackhole", 201, block, route("10.20.0.16/30", "kivtls0", "201", "blackhole"), false},
      {"other device", 201, block, route("10.20.0.16/30", "kivtls1", "201"), false},
      {"other block", 201, host, route("10.20.0.16/30", "kivtls0", "201"), false},
      {"wider prefix", 201, block, route("10.20.0.16/29", "kivtls0", "201"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tlsRouteMatch(profile(c.protocol), c.block, c.route), c.want) << c.name;
  }
}

TEST(TLSProbeRoute, OnlyTheKernelLocalRouteOfTheProbeMatches) {
  struct Case {
    const char* name;
    routingRouteEntry route;
    bool want;
  };
  // Protocol and type are accepted as names or as the numbers `ip -N` prints, where 2 is `kernel`
  // in the one column and `local` in the other. Unlike a pool route, the probe route may carry a
  // metric: 7 still matches.
  const std::vector<Case> cases = {
      {"numeric", route("10.20.0.1", "kivtls0", "2", "2", "", 0), true},
      {"named, any metric", route("10.20.0.1/32", "kivtls0", "kernel", "local", "", 7), true},
      {"unicast", route("10.20.0.1", "kivtls0", "2"), false},
      {"static", route("10.20.0.1", "kivtls0", "static", "local"), false},
      {"other device", route("10.20.0.1", "eth1", "kernel", "local"), false},
      {"gateway", route("10.20.0.1", "kivtls0", "kernel", "local", "10.20.0.2"), false},
      {"other address", route("10.20.0.2", "kivtls0", "kernel", "local"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(tlsProbeRoute(profile(), c.route), c.want) << c.name;
}

TEST(TLSKernelIPv6Shape, OnlyTheKernelsRoutesOfATunDevice) {
  struct Case {
    const char* name;
    routingRouteEntry route;
    bool want;
  };
  // The type has to fit the destination: a link-local /64 is unicast, a single link-local address
  // is local, ff00::/8 is multicast. An empty type counts as unicast, which is why ff00::/8
  // without a type is refused. febf::/64 passes because fe80::/10 runs from fe80 to febf.
  const std::vector<Case> cases = {
      {"link-local /64", route("fe80::/64", "kivtls3", "kernel"), true},
      {"link-local /64, unicast", route("fe80::/64", "kivtls3", "2", "unicast"), true},
      {"link-local /64 inside fe80::/10", route("febf::/64", "kivtls3", "2", "1"), true},
      {"link-local address", route("fe80::1", "kivtls3", "2", "local"), true},
      {"link-local address /128", route("fe80::1/128", "kivtls3", "kernel", "2"), true},
      {"multicast", route("ff00::/8", "kivtls3", "2", "multicast"), true},
      {"multicast numeric", route("ff00::/8", "kivtls3", "kernel", "5"), true},
      {"multicast as unicast", route("ff00::/8", "kivtls3", "2"), false},
      {"other multicast block", route("ff02::/16", "kivtls3", "2", "multicast"), false},
      {"link-local /64 as local", route("fe80::/64", "kivtls3", "2", "local"), false},
      {"link-local /48", route("fe80::/48", "kivtls3", "2"), false},
      {"global /64", route("2001:db8::/64", "kivtls3", "2"), false},
      {"static", route("fe80::/64", "kivtls3", "static"), false},
      {"gateway", route("fe80::/64", "kivtls3", "2", "", "fe80::2"), false},
      {"other device", route("fe80::/64", "eth1", "2"), false},
      {"IPv4", route("10.20.0.1", "kivtls3", "2", "local"), false},
      {"default", route("default", "kivtls3", "2"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(tlsKernelIPv6Shape(c.route), c.want) << c.name;
}

TEST(TLSLinkOwned, MarkersKindAndMaster) {
  auto link = [](std::string group, std::string alias, std::string kind, std::string master) {
    routingLink l;
    l.name = "kivtls0";
    l.group = std::move(group);
    l.alias = std::move(alias);
    l.kind = std::move(kind);
    l.master = std::move(master);
    return l;
  };
  struct Case {
    const char* name;
    routingLink link;
    bool want;
  };
  // An empty master is accepted because a device that has just been created is not yet in its VRF
  // and must still be recognised. A wrong group, alias or kind is enough by itself to refuse it.
  const std::vector<Case> cases = {
      {"in its VRF", link("31998", "kiv:tls:v1", "tun", "blue"), true},
      {"without master", link("31998", "kiv:tls:v1", "tun", ""), true},
      {"in another VRF", link("31998", "kiv:tls:v1", "tun", "red"), false},
      {"group 0", link("0", "kiv:tls:v1", "tun", "blue"), false},
      {"no alias", link("31998", "", "tun", "blue"), false},
      {"routing engine's markers", link("31999", "kiv:standalone:v1", "tun", "blue"), false},
      {"veth", link("31998", "kiv:tls:v1", "veth", "blue"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(tlsLinkOwned(profile(), c.link), c.want) << c.name;
}

// ---- The routing engine's questions ----

class TLSOwnedRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    server.StateDir = tree.mkdir("state");
    server.Run = runner.runner();
  }

  // Saves a whole new state, so a second call in a test replaces the first journal. A failed
  // ASSERT_OK leaves just this helper; the test body goes on.
  void journal(const std::optional<tlsRecord>& active, const std::optional<tlsTransaction>& tx = {}) {
    tlsState s;
    s.active = active;
    s.transaction = tx;
    ASSERT_OK(server.tlsSave(s));
  }

  static tlsTransaction pending(const tlsRecord& request, bool stop) {
    tlsTransaction t;
    t.id = std::string(43, 'A');
    t.owner = std::string(64, 'e');
    t.status = "pending";
    t.expiresAt = platform::SystemTime{} + std::chrono::hours(24 * 365 * 40);
    t.request = request;
    t.stop = stop;
    return t;
  }

  // The third argument stays empty: the answers for IPv4 routes must come from the journal without
  // a routing record to support them.
  bool owned4(std::uint32_t table, const routingRouteEntry& r) { return server.tlsOwnedRoute(ctx(), table, {}, r); }

  kivtest::TempTree tree;
  FakeRunner runner{FakeRunner::Order::kAnyOrder};
  Server server;
};

TEST_F(TLSOwnedRoutes, PoolAndProbeRoutesBelongToTheRecordOfTheirTable) {
  journal(profile());
  EXPECT_TRUE(owned4(100, route("10.20.0.10/31", "kivtls0", "201")));
  EXPECT_TRUE(owned4(100, route("10.20.0.20", "kivtls0", "201")));
  EXPECT_TRUE(owned4(100, route("10.20.0.1", "kivtls0", "2", "2")));
  EXPECT_FALSE(owned4(200, route("10.20.0.10/31", "kivtls0", "201")));
  EXPECT_FALSE(owned4(100, route("10.20.0.10/31", "kivtls0", "186")));
  EXPECT_FALSE(owned4(100, route("10.20.0.10/31", "kivtls0", "201", "", "", 5)));
  EXPECT_FALSE(owned4(100, route("10.20.0.8/31", "kivtls0", "201")));

  journal(profile(0));
  EXPECT_TRUE(owned4(100, route("10.20.0.10/31", "kivtls0", "186")));
  EXPECT_FALSE(owned4(100, route("10.20.0.10/31", "kivtls0", "201")));
}

TEST_F(TLSOwnedRoutes, NothingIsOwnedWithoutAReadableJournal) {
  // No journal has been saved yet; after that, one that does not parse takes its place. Both must
  // give a plain no, so that an unknown owner counts as none.
  EXPECT_FALSE(owned4(100, route("10.20.0.10/31", "kivtls0", "201")));
  tree.write("state/tls.json", "{not json");
  EXPECT_FALSE(owned4(100, route("10.20.0.10/31", "kivtls0", "201")));
}

TEST_F(TLSOwnedRoutes, AProfileSharingAnotherPoolOwnsNoRoutes) {
  TLSPlan root = testtls::plan();
  root.name = "main";
  TLSPlan shared = root;
  shared.profileID = 2;
  shared.name = "two";
  shared.runtime.TunInterface = "kivtls2";
  root.profiles = {shared};
  tlsRecord r = testtls::tree(root);
  r.table = 100;
  r.profiles[0].table = 100;
  r.profiles[0].sharedWith = 0;
  journal(r);
  EXPECT_TRUE(owned4(100, route("10.20.0.12/30", "kivtls0", "201")));
  EXPECT_FALSE(owned4(100, route("10.20.0.12/30", "kivtls2", "201")));
}

TEST_F(TLSOwnedRoutes, APendingStopVouchesForIPv4RoutesButNotForKernelIPv6Routes) {
  tlsRecord stopped = profile(201, 300);
  journal(std::nullopt, pending(stopped, true));
  EXPECT_TRUE(owned4(300, route("10.20.0.16/30", "kivtls0", "201")));
  EXPECT_TRUE(owned4(300, route("10.20.0.1", "kivtls0", "kernel", "local")));
  // No link inventory is read for a record that is not consulted.
  RoutingPlan plan = testplans::basic();
  // The routing record's VRF gets the table of the stopped profile, so the refusal below comes
  // from the stop and not from a table that does not fit.
  plan.vrfs[0].table = 300;
  routingRecord routing = testrecords::record(plan);
  EXPECT_FALSE(server.tlsOwnedKernelIPv6Route(ctx(), 300, {&routing}, route("fe80::/64", "kivtls0", "2")));

  // The same request in an activation is consulted.
  journal(std::nullopt, pending(stopped, false));
  runner.expect("/usr/sbin/ip", {"-N", "-d", "-j", "link", "show"})
      .returns(R"([{"ifname":"blue","group":"31999","ifalias":"kiv:standalone:v1",)"
               R"("linkinfo":{"info_kind":"vrf","info_data":{"table":300}}},)"
               R"({"ifname":"kivtls0","group":"31998","ifalias":"kiv:tls:v1","master":"blue",)"
               R"("linkinfo":{"info_kind":"tun"}}])");
  EXPECT_TRUE(server.tlsOwnedKernelIPv6Route(ctx(), 300, {&routing}, route("fe80::/64", "kivtls0", "2")));
}

// fe80::/64 on kivtls3 in table 1001: owned only while kivtls3 is owned,
// enslaved to the record's VRF, and that VRF carries the routing plan's
// markers for table 1001.
TEST_F(TLSOwnedRoutes, AKernelIPv6RouteNeedsAnOwnedDeviceInAnOwnedVRF) {
  TLSPlan p = testtls::plan(3);
  tlsRecord r = testtls::record(p);
  // 1001 has to stand in three places for a yes: the journal's record, the routing plan and the
  // VRF's entry in the link listing.
  r.table = 1001;
  journal(r);
  RoutingPlan plan = testplans::basic();
  plan.vrfs[0].table = 1001;
  const routingRecord routing = testrecords::record(plan);

  const std::string vrf = R"({"ifname":"blue","group":"31999","ifalias":"kiv:standalone:v1","flags":["UP"],)"
                          R"("linkinfo":{"info_kind":"vrf","info_data":{"table":1001}}})";
  const std::string tun = R"({"ifname":"kivtls3","group":"31998","ifalias":"kiv:tls:v1","master":"blue",)"
                          R"("flags":["UP"],"linkinfo":{"info_kind":"tun"}})";
  // Replaces the first occurrence of `from`, which must be there: otherwise find returns npos and
  // replace throws std::out_of_range. A misspelt case thus fails loudly instead of testing the
  // unchanged listing.
  auto swap = [](std::string s, const std::string& from, const std::string& to) {
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    const char* name;
    std::string links;  // empty: the listing fails
    bool want;
  };
  // A refused case spoils one fact of the owned listing. Taking out the master includes its comma,
  // so that the text stays valid JSON and the refusal is not merely a parse failure.
  const std::vector<Case> cases = {
      {"owned", "[" + vrf + "," + tun + "]", true},
      {"TUN without master", "[" + vrf + "," + swap(tun, R"("master":"blue",)", "") + "]", false},
      {"TUN in red", "[" + vrf + "," + swap(tun, R"("master":"blue")", R"("master":"red")") + "]", false},
      {"TUN unmarked", "[" + vrf + "," + swap(tun, "31998", "0") + "]", false},
      {"TUN gone", "[" + vrf + "]", false},
      {"VRF gone", "[" + tun + "]", false},
      {"VRF alias changed", "[" + swap(vrf, "kiv:standalone:v1", "hand made") + "," + tun + "]", false},
      {"VRF table changed", "[" + swap(vrf, "1001}", "1002}") + "," + tun + "]", false},
      {"listing fails", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& e = runner.expect("/usr/sbin/ip", {"-N", "-d", "-j", "link", "show"});
    if (c.links.empty()) {
      e.fails("Cannot talk to rtnetlink");
    } else {
      e.returns(c.links);
    }
    EXPECT_EQ(server.tlsOwnedKernelIPv6Route(ctx(), 1001, {&routing}, route("fe80::/64", "kivtls3", "kernel")),
              c.want);
  }

  // Neither another table nor a VRF the routing records do not own asks the links.
  EXPECT_FALSE(server.tlsOwnedKernelIPv6Route(ctx(), 100, {&routing}, route("fe80::/64", "kivtls3", "kernel")));
  // This record keeps the table of testplans::basic(), so it vouches for no VRF in 1001. The null
  // pointer beside it has to be skipped rather than dereferenced.
  const routingRecord other = testrecords::record(testplans::basic());
  EXPECT_FALSE(server.tlsOwnedKernelIPv6Route(ctx(), 1001, {&other, nullptr}, route("fe80::/64", "kivtls3", "2")));
  // Table and VRF fit here, but the journal's record has kivtls3, so a route on kivtls0 is not its
  // own.
  EXPECT_FALSE(server.tlsOwnedKernelIPv6Route(ctx(), 1001, {&routing}, route("fe80::/64", "kivtls0", "2")));
}

}  // namespace
}  // namespace kiv::hostnetwork
