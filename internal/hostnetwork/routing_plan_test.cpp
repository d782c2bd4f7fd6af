/*
 * Checks the routing plan from three sides: which plans and requests its validation refuses and
 * with what text, what its lookup views answer, and how it travels through JSON. The validation
 * tables edit a small two-VRF plan and compare the message, so each edit has to break a single
 * rule for a case to prove anything. One randomised test holds the default-VLAN subnet rule
 * against a plain pairwise model of it. The view tests use a plan of their own that is not
 * validated, and the JSON tests encode, decode and compare both values and text.
 */
#include "hostnetwork/routing_plan.h"

#include <functional>
#include <random>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hostnetwork/netaddr.h"
#include "hostnetwork/routing_plan_testing.h"
#include "hostnetwork/routing_validate_testing.h"

namespace kiv::hostnetwork {
namespace {

namespace json = platform::json;
using testplans::runCases;
using testplans::vlan;

// Structural failures share this one text, so a case expecting it cannot tell which rule refused
// the plan. Edits below therefore often move or clear other parts of the plan to leave the rule
// under test as the sole cause.
constexpr const char* kPlan = "unsupported standalone VRF/VLAN plan";

// Tables from 1000 up stay clear of the basic plan's 100 and 200, and the VRF has no ports or
// addresses, so adding one changes nothing but the number of VRFs.
RoutingVRF emptyVRF(int i) {
  return RoutingVRF{.name = fmt::format("x{}", i), .table = static_cast<std::uint32_t>(1000 + i)};
}

// The baseline of the tables below: if the unedited plan were refused, a refusal after an edit
// would prove nothing about that edit.
TEST(RoutingPlanValidateTest, BasicPlanPasses) { EXPECT_TRUE(testplans::basic().Validate()); }

// The basic plan already holds two VRFs and one management network, hence the loops from 2 and
// from 1: i = 2 to 15 adds 14 VRFs and gives 16. VLAN ids run with i because a parent and id pair
// may not repeat, and the 100.64 networks stay away from the VRF addresses in 10.1 and 10.2.
// Assigning {} makes a list absent while emptyList() makes it []; both are refused.
TEST(RoutingPlanValidateTest, Counts) {
  runCases({
      {"no VRFs", [](RoutingPlan& p) { p.vrfs = {}; }, kPlan},
      {"VRFs []", [](RoutingPlan& p) { p.vrfs = PlanList<RoutingVRF>::emptyList(); }, kPlan},
      {"16 VRFs", [](RoutingPlan& p) { for (int i = 2; i < 16; ++i) p.vrfs.push_back(emptyVRF(i)); }, ""},
      {"17 VRFs", [](RoutingPlan& p) { for (int i = 2; i < 17; ++i) p.vrfs.push_back(emptyVRF(i)); }, kPlan},
      {"64 VLANs", [](RoutingPlan& p) { for (int i = 1; i <= 64; ++i) p.vlans.push_back(vlan(fmt::format("v{}", i), "eth1", i, "")); }, ""},
      {"65 VLANs", [](RoutingPlan& p) { for (int i = 1; i <= 65; ++i) p.vlans.push_back(vlan(fmt::format("v{}", i), "eth1", i, "")); }, kPlan},
      {"no management network", [](RoutingPlan& p) { p.managementCIDRs = {}; }, kPlan},
      {"management networks []", [](RoutingPlan& p) { p.managementCIDRs = PlanList<std::string>::emptyList(); }, kPlan},
      {"32 management networks", [](RoutingPlan& p) { for (int i = 1; i < 32; ++i) p.managementCIDRs.push_back(fmt::format("100.64.{}.0/24", i)); }, ""},
      {"33 management networks", [](RoutingPlan& p) { for (int i = 1; i < 33; ++i) p.managementCIDRs.push_back(fmt::format("100.64.{}.0/24", i)); }, kPlan},
  });
}

// Fifteen characters is the longest name a Linux interface can have. The dot is refused here
// although preserved members and VLANs may carry one, as later cases show.
TEST(RoutingPlanValidateTest, ManagementAndWANNames) {
  runCases({
      {"equal", [](RoutingPlan& p) { p.wan = "mgmt0"; }, kPlan},
      {"15 characters", [](RoutingPlan& p) { p.management = "m23456789012345"; }, ""},
      {"16 characters", [](RoutingPlan& p) { p.management = "m234567890123456"; }, kPlan},
      {"digit first", [](RoutingPlan& p) { p.wan = "0wan"; }, kPlan},
      {"dot", [](RoutingPlan& p) { p.wan = "wan0.1"; }, kPlan},
      {"empty", [](RoutingPlan& p) { p.wan = ""; }, kPlan},
  });
}

TEST(RoutingPlanValidateTest, ManagementNetworks) {
  auto outside10 = [](RoutingPlan& p) {
    p.vrfs[0].addresses[0].address = "172.16.1.1/24";
    p.vrfs[1].addresses[0].address = "172.16.2.1/24";
  };
  runCases({
      {"host bits set", [&](RoutingPlan& p) { outside10(p); p.managementCIDRs = {"10.0.0.1/8"}; }, kPlan},
      {"network", [&](RoutingPlan& p) { outside10(p); p.managementCIDRs = {"10.0.0.0/8"}; }, ""},
      {"IPv6", [](RoutingPlan& p) { p.managementCIDRs = {"2001:db8::/32"}; }, kPlan},
      {"IPv4-mapped", [](RoutingPlan& p) { p.managementCIDRs = {"::ffff:192.168.100.0/120"}; }, kPlan},
      {"bare address", [](RoutingPlan& p) { p.managementCIDRs = {"192.168.100.0"}; }, kPlan},
      {"leading zero", [](RoutingPlan& p) { p.managementCIDRs = {"192.168.100.000/24"}; }, kPlan},
  });
}

TEST(RoutingPlanValidateTest, VRFNamesAndTables) {
  // Linux keeps tables 253, 254 and 255 for itself (default, main and local). Passing 252 and 256
  // shows that these are a gap in the range and not its upper end. VRF names share one namespace
  // with the management and WAN ports.
  runCases({
      {"table 0", [](RoutingPlan& p) { p.vrfs[0].table = 0; }, kPlan},
      {"table 253", [](RoutingPlan& p) { p.vrfs[0].table = 253; }, kPlan},
      {"table 254", [](RoutingPlan& p) { p.vrfs[0].table = 254; }, kPlan},
      {"table 255", [](RoutingPlan& p) { p.vrfs[0].table = 255; }, kPlan},
      {"table 252", [](RoutingPlan& p) { p.vrfs[0].table = 252; }, ""},
      {"table 256", [](RoutingPlan& p) { p.vrfs[0].table = 256; }, ""},
      {"same table", [](RoutingPlan& p) { p.vrfs[1].table = 100; }, kPlan},
      {"named like management", [](RoutingPlan& p) { p.vrfs[0].name = "mgmt0"; }, kPlan},
      {"named like WAN", [](RoutingPlan& p) { p.vrfs[1].name = "wan0"; }, kPlan},
      {"same name twice", [](RoutingPlan& p) { p.vrfs[1].name = "blue"; }, kPlan},
      {"bad name", [](RoutingPlan& p) { p.vrfs[1].name = "red.1"; }, kPlan},
      {"33 addresses", [](RoutingPlan& p) {
         p.vrfs[0].addresses = {};
         for (int i = 0; i < 33; ++i) p.vrfs[0].addresses.push_back({"eth1", fmt::format("10.1.{}.1/24", i)});
       }, kPlan},
  });
}

TEST(RoutingPlanValidateTest, Members) {
  // The addresses go together with the interfaces, because an address must name a port of its own
  // VRF and the one on the removed port would fail. The prefix keeps generated names distinct when
  // both VRFs are filled.
  auto members = [](RoutingVRF& v, int interfaces, int profiles, const std::string& prefix) {
    v.interfaces = {};
    v.addresses = {};
    for (int i = 0; i < interfaces; ++i) v.interfaces.push_back(fmt::format("{}p{}", prefix, i));
    for (int i = 0; i < profiles; ++i) v.profileInterfaces.push_back(fmt::format("{}q{}", prefix, i));
  };
  // Routed and preserved members count together and over the whole plan: 20 + 12 = 32 passes, 33
  // does not, and neither do two VRFs of 20. The second VRF is emptied in the first two cases
  // because its eth2 would otherwise add one. Preserved members may be the management or WAN port
  // or have a dotted name; routed interfaces may not.
  runCases({
      {"20 and 12", [&](RoutingPlan& p) { members(p.vrfs[0], 20, 12, "a"); p.vrfs[1].interfaces = {}; p.vrfs[1].addresses = {}; }, ""},
      {"21 and 12", [&](RoutingPlan& p) { members(p.vrfs[0], 21, 12, "a"); p.vrfs[1].interfaces = {}; p.vrfs[1].addresses = {}; }, kPlan},
      {"40 over two VRFs", [&](RoutingPlan& p) { members(p.vrfs[0], 20, 0, "a"); members(p.vrfs[1], 20, 0, "b"); }, kPlan},
      {"management port preserved", [](RoutingPlan& p) { p.vrfs[0].profileInterfaces = {"mgmt0"}; }, ""},
      {"WAN port preserved", [](RoutingPlan& p) { p.vrfs[1].profileInterfaces = {"wan0"}; }, ""},
      {"preserved VRF name", [](RoutingPlan& p) { p.vrfs[0].profileInterfaces = {"red"}; }, kPlan},
      {"preserved eth0.100", [](RoutingPlan& p) { p.vrfs[0].profileInterfaces = {"eth0.100"}; }, ""},
      {"interface eth0.100", [](RoutingPlan& p) { p.vrfs[0].interfaces.push_back("eth0.100"); }, kPlan},
      {"interface named like a VRF", [](RoutingPlan& p) { p.vrfs[0].interfaces.push_back("red"); }, kPlan},
      {"interface named like WAN", [](RoutingPlan& p) { p.vrfs[0].interfaces.push_back("wan0"); }, kPlan},
      {"interface in two VRFs", [](RoutingPlan& p) { p.vrfs[1].interfaces.push_back("eth1"); }, kPlan},
      {"interface listed twice", [](RoutingPlan& p) { p.vrfs[0].interfaces.push_back("eth1"); }, kPlan},
      {"preserved and routed", [](RoutingPlan& p) { p.vrfs[1].profileInterfaces = {"eth1"}; }, kPlan},
  });
}

TEST(RoutingPlanValidateTest, VRFAddresses) {
  // The returned edit runs after this call has ended, so it must hold the text by value.
  auto address = [](std::string a) {
    return [a](RoutingPlan& p) { p.vrfs[0].addresses[0].address = a; };
  };
  auto with10 = [](std::string a) {
    return [a](RoutingPlan& p) {
      p.managementCIDRs = {"10.0.0.0/8"};
      p.vrfs[0].addresses[0].address = a;
      p.vrfs[1].addresses[0].address = "172.17.0.1/24";
    };
  };
  runCases({
      {"on a preserved member", [](RoutingPlan& p) {
         // The member belongs to the same VRF as the address, which earns the specific message.
         // The next but one case puts it in the other VRF, where it is just an unknown port and
         // gets the general text.
         p.vrfs[0].profileInterfaces = {"pp1"};
         p.vrfs[0].addresses.push_back({"pp1", "10.1.1.1/24"});
       }, "profile-preserved interfaces cannot declare routing addresses"},
      {"on another VRF's port", [](RoutingPlan& p) { p.vrfs[0].addresses[0].interface = "eth2"; }, kPlan},
      {"on another VRF's preserved member", [](RoutingPlan& p) {
         p.vrfs[1].profileInterfaces = {"pp1"};
         p.vrfs[0].addresses[0].interface = "pp1";
       }, kPlan},
      {"0.0.0.0/24", address("0.0.0.0/24"), kPlan},
      {"127.0.0.2/8", address("127.0.0.2/8"), kPlan},
      {"224.1.1.1/24", address("224.1.1.1/24"), kPlan},
      {"169.254.3.1/16", address("169.254.3.1/16"), kPlan},
      {"no length", address("10.1.0.1"), kPlan},
      {"IPv6", address("2001:db8::1/64"), kPlan},
      {"inside management", with10("10.1.1.1/24"), kPlan},
      {"around management", with10("10.200.0.1/7"), kPlan},
      {"network address", with10("172.16.0.0/24"), ""},
      {"/31 and /32", [](RoutingPlan& p) { p.vrfs[0].addresses = {{"eth1", "10.1.0.0/31"}, {"eth1", "10.1.1.1/32"}}; }, ""},
      {"broadcast address passes here", address("255.255.255.255/32"), ""},
      {"same text twice on two ports", [](RoutingPlan& p) {
         // The new port has to be listed first; otherwise the address would be refused for its
         // port and not for repeating.
         p.vrfs[0].interfaces.push_back("eth3");
         p.vrfs[0].addresses.push_back({"eth3", "10.1.0.1/24"});
       }, kPlan},
      {"same subnet on two ports", [](RoutingPlan& p) {
         p.vrfs[0].interfaces.push_back("eth3");
         p.vrfs[0].addresses.push_back({"eth3", "10.1.0.2/24"});
       }, ""},
      {"same text in two VRFs", [](RoutingPlan& p) { p.vrfs[1].addresses[0].address = "10.1.0.1/24"; },
       "connected addresses overlap across VRFs"},
  });
}

TEST(RoutingPlanValidateTest, VLANs) {
  // Replaces the whole VLAN list, so the case depends on this one VLAN and the basic plan around
  // it.
  auto one = [](RoutingVLAN v) { return [v](RoutingPlan& p) { p.vlans = {v}; }; };
  auto dhcp = [](std::string vrf, bool route, std::uint32_t metric, std::string method = "dhcp") {
    RoutingVLAN v = vlan("v10", "eth1", 10, vrf);
    v.ipv4Method = method;
    v.dhcpDefaultRoute = route;
    v.dhcpRouteMetric = metric;
    return v;
  };
  // Ids run from 1 to 4094, as 802.1Q reserves 0 and 4095, and are unique per parent rather than
  // per plan. The default-VLAN DHCP rule answers ahead of the method check: "bogus" with a route
  // still gives the DHCP message. The last two cases show that VLANs cannot be stacked, whichever
  // order the plan lists them in.
  runCases({
      {"id 0", one(vlan("v0", "eth1", 0, "")), kPlan},
      {"id 4095", one(vlan("v0", "eth1", 4095, "")), kPlan},
      {"id 1", one(vlan("v0", "eth1", 1, "")), ""},
      {"id 4094", one(vlan("v0", "eth1", 4094, "")), ""},
      {"same parent and id", [](RoutingPlan& p) { p.vlans = {vlan("a", "eth1", 5, ""), vlan("b", "eth1", 5, "")}; }, kPlan},
      {"same id on two parents", [](RoutingPlan& p) { p.vlans = {vlan("a", "eth1", 5, ""), vlan("b", "eth2", 5, "")}; }, ""},
      {"dotted name", one(vlan("eth1.10", "eth1", 10, "blue")), ""},
      {"named like a VRF", one(vlan("red", "eth1", 10, "")), kPlan},
      {"named like a member", one(vlan("eth2", "eth1", 10, "")), kPlan},
      {"named like an earlier VLAN", [](RoutingPlan& p) { p.vlans = {vlan("a", "eth1", 5, ""), vlan("a", "eth1", 6, "")}; }, kPlan},
      {"on the management port", one(vlan("m10", "mgmt0", 10, "")), kPlan},
      {"on the preserved management port", [](RoutingPlan& p) {
         // Preserving the management port in a VRF is what makes it acceptable as a parent; the
         // case before has the same parent without this line and is refused.
         p.vrfs[0].profileInterfaces = {"mgmt0"};
         p.vlans = {vlan("m10", "mgmt0", 10, "blue")};
       }, ""},
      {"on a VRF", one(vlan("b10", "blue", 10, "")), kPlan},
      {"dotted parent", one(vlan("x10", "eth1.5", 10, "")), kPlan},
      {"unknown VRF", one(vlan("v10", "eth1", 10, "green")), kPlan},
      {"33 addresses", [](RoutingPlan& p) {
         RoutingVLAN v = vlan("v10", "eth1", 10, "blue");
         for (int i = 0; i < 33; ++i) v.addresses.push_back(fmt::format("10.1.{}.1/24", i + 1));
         p.vlans = {v};
       }, kPlan},
      {"bad address", one(vlan("v10", "eth1", 10, "blue", {"127.0.0.1/8"})), kPlan},
      {"address in management", one(vlan("v10", "eth1", 10, "blue", {"192.168.100.9/24"})), kPlan},
      {"default VLAN with DHCP route", one(dhcp("", true, 0)), "Default VLAN DHCP is address-only; host default gateways are preserved"},
      {"default VLAN with DHCP metric", one(dhcp("", false, 5)), "Default VLAN DHCP is address-only; host default gateways are preserved"},
      {"default VLAN with DHCP route, static", one(dhcp("", true, 0, "static")), "Default VLAN DHCP is address-only; host default gateways are preserved"},
      {"default VLAN with DHCP route, bad method", one(dhcp("", true, 0, "bogus")), "Default VLAN DHCP is address-only; host default gateways are preserved"},
      {"default VLAN by DHCP", one(dhcp("", false, 0)), ""},
      {"dhcp with an address", [&](RoutingPlan& p) { RoutingVLAN v = dhcp("blue", false, 0); v.addresses = {"10.1.5.1/24"}; p.vlans = {v}; }, kPlan},
      {"method DHCP", one(dhcp("blue", false, 0, "DHCP")), kPlan},
      {"metric 4278198271", one(dhcp("blue", true, 4278198271u)), ""},
      {"metric 4278198272", one(dhcp("blue", true, 4278198272u)), kPlan},
      {"metric without route", one(dhcp("blue", false, 100)), kPlan},
      {"static with route", one(dhcp("blue", true, 0, "static")), kPlan},
      {"empty method with route", one(dhcp("blue", true, 0, "")), kPlan},
      {"parent is a later VLAN", [](RoutingPlan& p) { p.vlans = {vlan("a", "b", 5, ""), vlan("b", "eth1", 6, "")}; }, kPlan},
      {"parent is an earlier VLAN", [](RoutingPlan& p) { p.vlans = {vlan("b", "eth1", 6, ""), vlan("a", "b", 5, "")}; }, kPlan},
  });
}

TEST(RoutingPlanValidateTest, DefaultVLANSubnets) {
  const std::string overlap = "Default VLAN subnets overlap on different interfaces";
  runCases({
      {"two default VLANs", [](RoutingPlan& p) {
         p.vlans = {vlan("a", "eth1", 10, "", {"192.168.10.1/24"}), vlan("b", "eth2", 10, "", {"192.168.10.2/25"})};
       }, overlap},
      {"one VLAN listing both", [](RoutingPlan& p) {
         p.vlans = {vlan("a", "eth1", 10, "", {"192.168.10.1/24", "192.168.10.2/25"})};
       }, ""},
      {"disjoint", [](RoutingPlan& p) {
         p.vlans = {vlan("a", "eth1", 10, "", {"192.168.10.1/25"}), vlan("b", "eth2", 10, "", {"192.168.10.129/25"})};
       }, ""},
      // A VLAN in a VRF takes no part in this rule; the connected-address rule
      // refuses the pair instead.
      {"default and VRF VLAN", [](RoutingPlan& p) {
         p.vlans = {vlan("a", "eth1", 10, "", {"192.168.10.1/24"}), vlan("b", "eth2", 10, "red", {"192.168.10.2/24"})};
       }, "connected addresses overlap across VRFs"},
      // The rules run address by address: whatever comes first answers.
      {"bad address before the overlap", [](RoutingPlan& p) {
         p.vlans = {vlan("a", "eth1", 10, "", {"192.168.10.1/24"}),
                    vlan("b", "eth2", 10, "", {"127.0.0.1/8", "192.168.10.2/24"})};
       }, kPlan},
      {"bad address after the overlap", [&](RoutingPlan& p) {
         p.vlans = {vlan("a", "eth1", 10, "", {"192.168.10.1/24"}),
                    vlan("b", "eth2", 10, "", {"192.168.10.2/24", "127.0.0.1/8"})};
       }, overlap},
      {"bad VLAN after the overlap", [&](RoutingPlan& p) {
         p.vlans = {vlan("a", "eth1", 10, "", {"172.16.10.1/24"}), vlan("b", "eth2", 10, "", {"172.16.0.0/16"}),
                    vlan("c", "eth1", 0, "")};
       }, overlap},
      {"bad VLAN before the overlap", [&](RoutingPlan& p) {
         p.vlans = {vlan("a", "eth1", 10, "", {"172.16.10.1/24"}), vlan("c", "eth1", 0, ""),
                    vlan("b", "eth2", 10, "", {"172.16.0.0/16"})};
       }, kPlan},
  });
}

// The sorted search behind the default-VLAN rule against the rule as written:
// addresses in order, each checked, then compared with the subnets recorded
// for other default VLANs.
TEST(RoutingPlanValidateTest, DefaultVLANSubnetsAgreeWithPairwiseRule) {
  // The fixed seed repeats the same plans on every run of one build, so the round number printed
  // with a failure is enough to find the plan again.
  std::mt19937 rng(3);
  int overlaps = 0;
  for (int round = 0; round < 300; ++round) {
    RoutingPlan p = testplans::basic();
    const int count = 2 + static_cast<int>(rng() % 5);
    for (int i = 0; i < count; ++i) {
      // Ids grow with i, so the parent and id rule cannot interfere. About one VLAN in four goes
      // into a VRF, where its addresses are still checked but take no part in the overlap rule.
      RoutingVLAN v = vlan(fmt::format("v{}", i), i % 2 ? "eth1" : "eth2", 10 + i, rng() % 4 == 0 ? "blue" : "");
      const int n = 1 + static_cast<int>(rng() % 3);
      for (int k = 0; k < n; ++k) {
        const bool bad = rng() % 15 == 0;
        v.addresses.push_back(bad ? "127.0.0.1/8" : fmt::format("172.16.{}.{}/{}", rng() % 4, rng() % 256, 22 + rng() % 9));
      }
      p.vlans.push_back(std::move(v));
    }
    // The model's answer: the first failure met in plan order, or empty when it finds none.
    std::string expected;
    std::vector<std::pair<std::size_t, Prefix>> recorded;
    // The breaks below leave the inner loop alone, so the outer condition is what stops the model
    // at its first failure.
    for (std::size_t i = 0; i < p.vlans.size() && expected.empty(); ++i) {
      for (const auto& a : p.vlans[i].addresses) {
        // Dereferencing without a test is fine because the texts generated above are all
        // well-formed prefixes, the loopback one included.
        const Prefix s = parsePrefix(a)->masked();
        // Comes before the VRF test, since a bad address is refused in a VLAN of any VRF.
        if (a == "127.0.0.1/8") {
          expected = kPlan;
          break;
        }
        if (!p.vlans[i].vrf.empty()) continue;
        bool hit = false;
        // Subnets of the same VLAN are skipped by index, which is what lets one VLAN list
        // overlapping addresses.
        for (const auto& [owner, r] : recorded) hit = hit || (owner != i && r.overlaps(s));
        if (hit) {
          expected = "Default VLAN subnets overlap on different interfaces";
          break;
        }
        recorded.push_back({i, s});
      }
    }
    const RoutingStatus s = p.Validate();
    if (expected.empty()) {
      // Whatever remains is the connected-address rule between VRF and main-table VLANs.
      if (!s) {
        // The model knows nothing of the rule across VRFs, so a refusal here is allowed but must
        // carry exactly that rule's message.
        EXPECT_EQ(s.error().message, "connected addresses overlap across VRFs") << round;
      }
      continue;
    }
    if (expected != kPlan) ++overlaps;
    ASSERT_FALSE(s) << round;
    EXPECT_EQ(s.error().message, expected) << round;
  }
  // Keeps the comparison from passing emptily: if a change to the generator made overlaps rare,
  // the rounds would agree without exercising the rule.
  EXPECT_GT(overlaps, 50);
}

TEST(RoutingRequestValidateTest, RevisionDigestsAndOwnership) {
  const std::string digest(64, 'a');
  // Builds a fresh request for each case, so one edit cannot leak into the next.
  auto request = [&] {
    return RoutingRequest{.revision = 7, .configDigest = digest, .renderDigest = std::string(64, '0'),
                          .ownership = {1, "standalone", "local", 7}, .plan = testplans::basic()};
  };
  ASSERT_TRUE(request().Validate());
  // The revision cases change both copies, because a mismatch between them is a failure of its
  // own, tested last.
  const std::vector<std::pair<std::string, std::function<void(RoutingRequest&)>>> cases = {
      {"revision 0", [](RoutingRequest& r) { r.revision = 0; r.ownership.revision = 0; }},
      {"revision -1", [](RoutingRequest& r) { r.revision = -1; r.ownership.revision = -1; }},
      {"upper-case digest", [](RoutingRequest& r) { r.configDigest = std::string(64, 'A'); }},
      {"short digest", [](RoutingRequest& r) { r.renderDigest = std::string(63, '0'); }},
      {"schema 2", [](RoutingRequest& r) { r.ownership.schemaVersion = 2; }},
      {"authority Standalone", [](RoutingRequest& r) { r.ownership.authority = "Standalone"; }},
      {"owner Local", [](RoutingRequest& r) { r.ownership.ownerID = "Local"; }},
      {"ownership revision", [](RoutingRequest& r) { r.ownership.revision = 6; }},
  };
  for (const auto& [name, edit] : cases) {
    RoutingRequest r = request();
    edit(r);
    const auto s = r.Validate();
    ASSERT_FALSE(s) << name;
    // The empty field matters as much as the text: it marks a plain error, which the control
    // answers send without naming a member.
    EXPECT_EQ(s.error(), (RoutingValidationError{"", "invalid routing revision, digest or ownership"})) << name;
  }
  // With a valid envelope the plan's own failure comes through unchanged.
  RoutingRequest r = request();
  r.plan.wan = r.plan.management;
  EXPECT_EQ(r.Validate().error().message, kPlan);
}

// --- Views ------------------------------------------------------------------

RoutingPlan viewPlan() {
  // Built to make lookups ambiguous, not to be accepted: eth5 sits in two switch VLANs, eth4 is
  // the parent of two VLANs, and preserved members turn up again as a VLAN parent and in the port
  // modes.
  RoutingPlan p = testplans::basic();
  p.vrfs[0].interfaces.push_back("eth3");
  p.vrfs[0].profileInterfaces = {"pp1", "mgmt0"};
  p.vrfs[1].profileInterfaces = {"pp2"};
  p.vlans = {vlan("eth1.10", "eth1", 10, "blue"), vlan("pp1.5", "pp1", 5, "blue"), vlan("eth4.7", "eth4", 7, ""),
             vlan("eth4.8", "eth4", 8, "red")};
  p.switchVLANs = {RoutingSwitchVLAN{.name = "kivv20", .id = 20, .vrf = "", .ports = {"eth5", "eth6"}},
                   RoutingSwitchVLAN{.name = "kivv21", .id = 21, .vrf = "red", .ports = {"eth7", "eth5"}}};
  p.portModes = {{"eth8", "layer3"}, {"pp2", "trunk"}, {"eth5", "access"}, {"eth1", "trunk"}};
  return p;
}

TEST(RoutingPlanViewsTest, Physical) {
  // The order follows the sources: eth1, eth3 and eth2 from the VRFs, eth4 as a VLAN parent, eth5
  // to eth7 as access ports, eth8 from the port modes. Repeats of eth1, eth4 and eth5 are dropped,
  // and pp1 and pp2 are left out as preserved members.
  EXPECT_EQ(viewPlan().physical(),
            (std::vector<std::string>{"eth1", "eth3", "eth2", "eth4", "eth5", "eth6", "eth7", "eth8"}));
  EXPECT_EQ(viewPlan().profileMembers(), (std::vector<std::string>{"pp1", "mgmt0", "pp2"}));
}

TEST(RoutingPlanViewsTest, MemberVRFOwnsSwitchMasterTable) {
  RoutingPlan p = viewPlan();
  // A switch VLAN answers first, even with an empty VRF.
  p.vrfs[0].interfaces.push_back("kivv20");
  struct Case {
    const char* name;
    const char* vrf;
    bool owned;
    const char* master;
  };
  // Ownership and VRF membership are independent. The VLAN eth1.10 has a VRF but is not owned,
  // while its kind of parent, eth4, is owned without having a VRF. An access port reports no VRF
  // of its own, and eth5 answers with the first switch VLAN that lists it.
  const Case cases[] = {
      {"kivv20", "", true, ""},      {"kivv21", "red", true, ""},   {"eth1", "blue", true, ""},
      {"pp1", "blue", true, ""},     {"mgmt0", "blue", true, ""},   {"pp2", "red", true, ""},
      {"eth1.10", "blue", false, ""}, {"eth4.7", "", false, ""},     {"eth4", "", true, ""},
      {"eth5", "", true, "kivv20"},  {"eth7", "", true, "kivv21"},  {"eth8", "", true, ""},
      {"blue", "", false, ""},       {"nothing", "", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p.memberVRF(c.name), c.vrf) << c.name;
    EXPECT_EQ(p.owns(c.name), c.owned) << c.name;
    EXPECT_EQ(p.switchMaster(c.name), c.master) << c.name;
  }
  EXPECT_EQ(p.table(""), 254u);
  EXPECT_EQ(p.table("blue"), 100u);
  EXPECT_EQ(p.table("red"), 200u);
  // An unknown VRF gives 0, which validation refuses as a table number, so it cannot be mistaken
  // for a real one.
  EXPECT_EQ(p.table("green"), 0u);
  EXPECT_TRUE(contains({"a", "b"}, "b"));
  EXPECT_FALSE(contains({"a", "b"}, "B"));
}

// --- JSON -------------------------------------------------------------------

template <class T>
platform::Result<T> decodeText(std::string_view text) {
  // Starts from the defaults, so members missing from the text keep them. A failed decode returns
  // the error and drops whatever was filled in so far.
  T out;
  auto s = json::decode(text, out);
  if (!s) return std::unexpected(s.error());
  return out;
}

TEST(RoutingPlanJSONTest, WritesMembersInOrderAndLeavesOutEmptyOnes) {
  RoutingPlan p = testplans::basic();
  p.vlans = {vlan("v5", "eth1", 5, "blue", {"10.1.5.1/24"})};
  p.vlans[0].ipv4Method = "static";
  p.staticRoutes = {RoutingStaticRoute{.vrf = "blue", .destination = "20.0.0.0/8", .nextHop = "10.1.0.2", .metric = 10}};
  // Present but empty, here and for the switch VLANs below: members that are left out when empty
  // must vanish for [] as well as for an absent list, whereas "bgp", absent too, is written as
  // null.
  p.vrfs[1].profileInterfaces = PlanList<std::string>::emptyList();
  p.switchVLANs = PlanList<RoutingSwitchVLAN>::emptyList();
  EXPECT_EQ(json::encode(toValue(p)),
            R"({"management":"mgmt0","wan":"wan0","managementCIDRs":["192.168.100.0/24"],)"
            R"("vrfs":[{"name":"blue","table":100,"interfaces":["eth1"],"addresses":[{"interface":"eth1","address":"10.1.0.1/24"}]},)"
            R"({"name":"red","table":200,"interfaces":["eth2"],"addresses":[{"interface":"eth2","address":"10.2.0.1/24"}]}],)"
            R"("vlans":[{"name":"v5","parent":"eth1","id":5,"vrf":"blue","addresses":["10.1.5.1/24"],"ipv4_method":"static"}],)"
            R"("static_routes":[{"vrf":"blue","destination":"20.0.0.0/8","next_hop":"10.1.0.2","metric":10}],"bgp":null})");
}

TEST(RoutingPlanJSONTest, NeighborMembers) {
  RoutingBGPNeighbor n = testplans::neighbor("10.1.0.2");
  EXPECT_EQ(json::encode(toValue(n)),
            R"({"address":"10.1.0.2","remote_as":65001,"import_prefixes":null,"export_prefixes":null,"maximum_prefix":1000})");
  n.name = "edge";
  n.multihopTTL = 2;
  n.sourceAddress = "10.1.0.1";
  n.authentication = BGPAuthentication{"md5", "k1"};
  // A bound of 0 is a value and is written as "ge":0, while the missing upper bound leaves no
  // member at all.
  n.importFilter = BGPImportFilter{.defaultAction = "deny", .rules = {{"permit", "10.0.0.0/8", std::uint8_t{0}, std::nullopt}}};
  n.importPrefixes = PlanList<std::string>::emptyList();
  EXPECT_EQ(json::encode(toValue(n)),
            R"({"name":"edge","ebgp_multihop":2,"source_address":"10.1.0.1","authentication":{"mode":"md5","keychain":"k1"},)"
            R"("address":"10.1.0.2","remote_as":65001,"import_filter":{"default_action":"deny","rules":[{"action":"permit","prefix":"10.0.0.0/8","ge":0}]},)"
            R"("import_prefixes":[],"export_prefixes":null,"maximum_prefix":1000})");
}

TEST(RoutingPlanJSONTest, AbsentNullAndEmptyListsStayApart) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Written back as they came, except where a list is left out when empty.
  const Case cases[] = {
      {R"({"vrfs":[]})", R"("vrfs":[])"},
      {R"({"vrfs":null})", R"("vrfs":null)"},
      {R"({})", R"("vrfs":null)"},
      {R"({"managementCIDRs":[]})", R"("managementCIDRs":[])"},
      {R"({"static_routes":[]})", R"("static_routes":[])"},
      {R"({"bgp":[{"networks":[],"neighbors":null}]})", R"("networks":[],"neighbors":null)"},
      {R"({"vrfs":[{"interfaces":null,"addresses":[]}]})", R"("interfaces":null,"addresses":[])"},
      {R"({"vlans":[{"addresses":[]}]})", R"("addresses":[])"},
      {R"({"bgp":[{"neighbors":[{"import_filter":{"rules":[]}}]}]})", R"("rules":[])"},
      {R"({"bgp":[{"neighbors":[{"import_filter":{"rules":null}}]}]})", R"("rules":null)"},
      {R"({"bgp":[{"neighbors":[{"import_filter":{"rules":[{"ge":0,"le":32}]}}]}]})", R"("ge":0,"le":32)"},
  };
  for (const auto& c : cases) {
    auto p = decodeText<RoutingPlan>(c.in);
    ASSERT_TRUE(p) << c.in << ": " << p.error().message();
    const std::string text = json::encode(toValue(*p));
    EXPECT_NE(text.find(c.out), std::string::npos) << c.in << " -> " << text;
    // Decoding the output again checks the whole plan, not just the fragment searched for above;
    // list equality tells absent from [], so a lost distinction would fail here.
    auto again = decodeText<RoutingPlan>(text);
    ASSERT_TRUE(again) << text;
    EXPECT_EQ(*again, *p) << text;
  }
  // Left out when empty: [] and absent both come back absent.
  for (const char* in : {R"({"switch_vlans":[]})", R"({"port_modes":[]})", R"({"vrfs":[{"profile_interfaces":[]}]})"}) {
    const std::string text = json::encode(toValue(*decodeText<RoutingPlan>(in)));
    EXPECT_EQ(text.find("switch_vlans"), std::string::npos) << text;
    EXPECT_EQ(text.find("port_modes"), std::string::npos) << text;
    EXPECT_EQ(text.find("profile_interfaces"), std::string::npos) << text;
  }
  // For an optional bound, null means the same as leaving it out, and it is not written back.
  auto rule = decodeText<BGPPrefixRule>(R"({"action":"permit","prefix":"10.0.0.0/8","le":null})");
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->ge, std::nullopt);
  EXPECT_EQ(rule->le, std::nullopt);
  EXPECT_EQ(json::encode(toValue(*rule)), R"({"action":"permit","prefix":"10.0.0.0/8"})");
}

TEST(RoutingPlanJSONTest, FullRequestRoundTrips) {
  RoutingRequest r{.revision = 3, .configDigest = std::string(64, 'c'), .renderDigest = std::string(64, 'd'),
                   .ownership = {1, "standalone", "local", 3}, .plan = testplans::maximal(2)};
  // Makes sure "profile_interfaces" appears in the text, as it is written only when it holds
  // something.
  r.plan.vrfs[0].profileInterfaces = {"pp0"};
  const std::string text = json::encode(toValue(r));
  auto back = decodeText<RoutingRequest>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, r);
  // Comparing text as well as values also catches a change in member order or in what is left out.
  EXPECT_EQ(json::encode(toValue(*back)), text);
  EXPECT_TRUE(text.starts_with(R"({"revision":3,"configDigest":")")) << text.substr(0, 80);
  EXPECT_NE(text.find(R"("ownership":{"schemaVersion":1,"authority":"standalone","ownerId":"local","revision":3},"plan":{)"),
            std::string::npos);
}

TEST(RoutingPlanJSONTest, RefusesUnknownMembersAndNumbersOutsideTheirWidth) {
  // The names are near misses such as "tabel", "nexthop" and "Management", so matching has to be
  // exact, case included. The numbers sit just outside their types: 4294967296 is one past 32 bits
  // unsigned and 256 one past 8.
  const char* bad[] = {
      R"({"management":"m","extra":1})",
      R"({"vrfs":[{"name":"a","tabel":1}]})",
      R"({"vlans":[{"name":"a","dhcp":true}]})",
      R"({"switch_vlans":[{"bridge":"kivv1"}]})",
      R"({"port_modes":[{"interface":"a","mode":"trunk","speed":1}]})",
      R"({"static_routes":[{"nexthop":"10.0.0.1"}]})",
      R"({"bgp":[{"neighbors":[{"authentication":{"mode":"md5","key":"x"}}]}]})",
      R"({"bgp":[{"neighbors":[{"import_filter":{"rules":[{"GE":1}]}}]}]})",
      R"({"Management":"m"})",
      R"({"vrfs":[{"table":-1}]})",
      R"({"vrfs":[{"table":4294967296}]})",
      R"({"vlans":[{"id":1.5}]})",
      R"({"vlans":[{"dhcp_route_metric":-1}]})",
      R"({"bgp":[{"local_as":4294967296}]})",
      R"({"bgp":[{"neighbors":[{"ebgp_multihop":256}]}]})",
      R"({"bgp":[{"neighbors":[{"import_filter":{"rules":[{"le":256}]}}]}]})",
      R"({"bgp":[{"neighbors":[{"import_filter":{"rules":[{"ge":-1}]}}]}]})",
      R"({"vrfs":{"name":"a"}})",
      R"({"vrfs":["a"]})",
      R"({"managementCIDRs":[1]})",
  };
  for (const char* in : bad) EXPECT_FALSE(decodeText<RoutingPlan>(in)) << in;
  EXPECT_FALSE(decodeText<RoutingRequest>(R"({"revision":1,"ownership":{"ownerID":"local"}})"));
  EXPECT_FALSE(decodeText<RoutingRequest>(R"({"revision":1,"plan":{"wan":"a","vlan":[]}})"));
  // Decoding checks width and not meaning: the largest 64-bit id is read here, though validation
  // accepts none above 4094.
  EXPECT_TRUE(decodeText<RoutingPlan>(R"({"vlans":[{"id":9223372036854775807,"dhcp_route_metric":4294967295}]})"));
}

}  // namespace
}  // namespace kiv::hostnetwork
