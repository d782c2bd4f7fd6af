/*
 * Checks two views of an interface: the members a routing plan adds to its inventory entry, and
 * the VRF found by walking a kernel link listing. The first test alters a ready-made plan and
 * calls routingInterfaceMetadata directly. The others script the answer of the ip command through
 * a fake runner given to Server, so no kernel state is read.
 */
#include "hostnetwork/interface_metadata.h"

#include <gtest/gtest.h>

#include "hostnetwork/routing_journal_testing.h"
#include "hostnetwork/server.h"
#include "kivtest/fake_runner.h"

namespace kiv::hostnetwork {
namespace {

namespace json = platform::json;
using platform::Context;

TEST(RoutingInterfaceMetadataTest, MembersOfEachKindOfOwnedInterface) {
  RoutingPlan plan = testplans::basic();
  plan.vrfs[0].interfaces = {"eth1", "eth3"};
  plan.vrfs[0].addresses = {{"eth1", "10.1.0.1/24"}, {"eth3", "10.3.0.1/24"}, {"eth1", "10.1.1.1/24"}};
  plan.vrfs[1].interfaces = {"eth2", "eth5"};
  plan.vrfs[1].profileInterfaces = {"lan6"};
  // eth5 is a port here and also an interface of the second VRF, so its entry must gather members
  // from both passes.
  plan.switchVLANs = {RoutingSwitchVLAN{.name = "kivv20", .id = 20, .vrf = "red", .ports = {"eth4", "eth5"},
                                        .addresses = {"10.20.0.1/24"}}};
  plan.portModes = {{"eth4", "trunk"}, {"eth4", "access"}, {"eth2", "layer3"}};
  const routingRecord record = testrecords::record(plan, 7);

  const json::Value common = {{"configurationSource", "routing"}, {"routingRevision", 7},
                              {"editable", false}, {"roleEligible", false}};
  // Lays the case's own members over a copy of the four that each owned interface gets.
  auto with = [&](json::Value extra) {
    json::Value v = common;
    for (auto it = extra.begin(); it != extra.end(); ++it) v[it.key()] = *it;
    return v;
  };
  struct Case {
    std::string name;
    json::Value want;
  };
  // The address expected for eth2 is not set above: it is the one the basic plan already holds.
  // eth5 has none in its VRF and still gets an empty array, not a missing member.
  const std::vector<Case> cases = {
      // Two addresses of its own, in plan order, and none of its neighbour's.
      {"eth1", with({{"vrf", "blue"}, {"routingAddresses", {"10.1.0.1/24", "10.1.1.1/24"}}, {"method", "static"}})},
      {"eth2", with({{"interfaceMode", "layer3"}, {"vrf", "red"}, {"routingAddresses", {"10.2.0.1/24"}},
                     {"method", "static"}})},
      {"kivv20", with({{"interfaceKind", "bridge"}, {"vrf", "red"}, {"routingAddresses", {"10.20.0.1/24"}}})},
      // The later port mode overwrites the access mode of the access VLAN.
      {"eth4", with({{"interfaceMode", "access"}, {"accessVLAN", 20}})},
      {"eth5", with({{"interfaceMode", "access"}, {"accessVLAN", 20}, {"vrf", "red"},
                     {"routingAddresses", json::Value::array()}, {"method", "static"}})},
      {"lan6", with({{"vrf", "red"}, {"preserveProfile", true}, {"method", "preserved"}})},
  };
  for (const auto& c : cases) {
    // Starts empty, so the comparison also catches a member that should not have been added.
    json::Value entry = json::Value::object();
    routingInterfaceMetadata(entry, c.name, record);
    // Compared as sets of members: the inventory sorts them when it answers.
    EXPECT_EQ(nlohmann::json::parse(entry.dump()), nlohmann::json::parse(c.want.dump())) << c.name;
  }
  // In the table above the VLAN and the last port mode both say "access". With only "trunk" left,
  // the result shows that the port mode is applied after the VLAN.
  plan.portModes = {{"eth4", "trunk"}};
  json::Value trunk = json::Value::object();
  routingInterfaceMetadata(trunk, "eth4", testrecords::record(plan, 7));
  EXPECT_EQ(trunk["interfaceMode"], "trunk");
}

constexpr char kIP[] = "/usr/sbin/ip";
const std::vector<std::string> kListing = {"-N", "-d", "-j", "link", "show"};

TEST(ObservedInterfaceVRFsTest, WalksEachLinkUpItsMasters) {
  // port1 needs two steps, br0 and then blue. The master of orphan is not listed, and loopa and
  // loopb point at each other.
  kivtest::FakeRunner run;
  run.expect(kIP, kListing)
      .returns(R"([{"ifindex":1,"ifname":"lo","flags":["LOOPBACK","UP"]},)"
               R"({"ifindex":2,"ifname":"blue","linkinfo":{"info_kind":"vrf"}},)"
               R"({"ifindex":3,"ifname":"br0","master":"blue","linkinfo":{"info_kind":"bridge"}},)"
               R"({"ifindex":4,"ifname":"port1","master":"br0","operstate":"UP"},)"
               R"({"ifindex":5,"ifname":"eth1","master":"blue"},)"
               R"({"ifindex":6,"ifname":"orphan","master":"gone"},)"
               R"({"ifindex":7,"ifname":"loopa","master":"loopb"},)"
               R"({"ifindex":8,"ifname":"loopb","master":"loopa"},)"
               R"({"ifindex":9,"ifname":"br1","linkinfo":{"info_kind":"bridge"}},)"
               R"({"ifindex":10,"ifname":"port2","master":"br1"}])");
  Server s;
  s.Run = run.runner();
  // Two maps, to show that each one passed in is filled.
  routingLinkMap a, b;
  routingLinkMap* fill[] = {&a, &b};
  auto vrfs = s.observedInterfaceVRFs(Context::background(), fill);
  ASSERT_TRUE(vrfs);
  // Seven of the ten links. An empty value means the walk ended without meeting a VRF, which holds
  // for blue itself since it has no master. The three whose walk fails are left out, so unknown
  // stays distinct from none.
  const std::map<std::string, std::string> want = {
      {"lo", ""}, {"blue", ""}, {"br0", "blue"}, {"port1", "blue"}, {"eth1", "blue"}, {"br1", ""}, {"port2", ""}};
  EXPECT_EQ(*vrfs, want);
  // The links without an answer are still handed out: a broken chain spoils only its own entry.
  ASSERT_EQ(a.size(), 10u);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.at("port1").operState, "UP");
  EXPECT_EQ(a.at("br0").kind, "bridge");
}

TEST(ObservedInterfaceVRFsTest, AnUnsoundListingGivesNothing) {
  // The repeated name is caught by counting: two array elements decode to one link per name, and 1
  // is not 2. One bad name discards the whole listing, not just that link.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"fails", ""},
      {"null", "null"},
      {"object", R"({"ifname":"eth1"})"},
      {"not JSON", "[{"},
      {"repeated name", R"([{"ifindex":2,"ifname":"eth1"},{"ifindex":3,"ifname":"eth1"}])"},
      {"bad name", R"([{"ifindex":2,"ifname":"eth 1"}])"},
      {"wrong type", R"([{"ifindex":"two","ifname":"eth1"}])"},
  };
  for (const auto& [what, listing] : cases) {
    kivtest::FakeRunner run;
    // A reference, so that the result set below lands in the runner's own expectation.
    auto& e = run.expect(kIP, kListing);
    if (what == "fails") e.fails("");
    else e.returns(listing);
    Server s;
    s.Run = run.runner();
    routingLinkMap links;
    routingLinkMap* fill[] = {&links};
    EXPECT_FALSE(s.observedInterfaceVRFs(Context::background(), fill)) << what;
    // The maps are filled only after the listing has passed its checks, so a refusal leaves them
    // as they were.
    EXPECT_TRUE(links.empty()) << what;
  }
}

}  // namespace
}  // namespace kiv::hostnetwork
