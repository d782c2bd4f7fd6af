/*
 * Tests validateSwitching and routedVLANs. The table tests hand runCases a label, an edit of a
 * plan, the expected message (empty for a valid plan) and, where the error names one, the field
 * path. Because validation reports the first failure, some cases break two rules on purpose to pin
 * the order of the checks. One further test builds random plans and compares the overlap answer
 * with a plain comparison of all pairs.
 */
#include "hostnetwork/routing_switching.h"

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

using testplans::runCases;
using testplans::vlan;

constexpr const char* kUnique = "Access VLAN requires a unique VLAN ID from 1 to 4094.";
constexpr const char* kOverlap = "connected addresses overlap across VRFs";
constexpr const char* kTooMany = "too many VLANs or port modes";
constexpr const char* kPortMode = "Select a valid physical LAN port and interface mode.";
constexpr const char* kAccess = "Layer 2 access requires exactly one access VLAN.";

// Builds the name from the id, so a bad id such as 4095 comes with its matching name kivv4095 and
// only the range can be at fault.
RoutingSwitchVLAN access(std::int64_t id, std::string vrf = "", PlanList<std::string> ports = {},
                         PlanList<std::string> addresses = {}) {
  return RoutingSwitchVLAN{.name = fmt::format("kivv{}", id), .id = id, .vrf = std::move(vrf),
                           .ports = std::move(ports), .addresses = std::move(addresses)};
}

// The physical port cases count distinct VLAN parents on top of two ports the starting plan
// brings: 30 parents make 32 and pass, 31 make 33 and fail.
TEST(RoutingSwitchingTest, Limits) {
  runCases({
      {"64 access VLANs", [](RoutingPlan& p) { for (int i = 1; i <= 64; ++i) p.switchVLANs.push_back(access(i)); }, ""},
      {"65 access VLANs", [](RoutingPlan& p) { for (int i = 1; i <= 65; ++i) p.switchVLANs.push_back(access(i)); }, kTooMany},
      {"33 port modes", [](RoutingPlan& p) { for (int i = 0; i < 33; ++i) p.portModes.push_back({fmt::format("p{}", i), "trunk"}); }, kTooMany},
      {"32 physical ports", [](RoutingPlan& p) { for (int i = 0; i < 30; ++i) p.vlans.push_back(vlan(fmt::format("v{}", i), fmt::format("p{}", i), 5, "")); }, ""},
      {"33 physical ports", [](RoutingPlan& p) { for (int i = 0; i < 31; ++i) p.vlans.push_back(vlan(fmt::format("v{}", i), fmt::format("p{}", i), 5, "")); }, kTooMany},
      // Profile-preserved members are no data ports.
      {"preserved parents do not count", [](RoutingPlan& p) {
         for (int i = 0; i < 30; ++i) p.vlans.push_back(vlan(fmt::format("v{}", i), fmt::format("p{}", i), 5, ""));
         // As a profile interface q0 stays out of the count; if it were counted, the plan would
         // have 33 ports and be refused.
         p.vrfs[0].profileInterfaces = {"q0"};
         p.vlans.push_back(vlan("q0.5", "q0", 5, "blue"));
       }, ""},
  });
}

// Many refusals here share one message, so the index matters: with ids 11, 10, 10 it must be 2,
// the repeated entry. An 802.1Q VLAN with the same id is no conflict, because the two kinds share
// names but not ids.
TEST(RoutingSwitchingTest, AccessVLANIdentity) {
  runCases({
      {"kivv10", [](RoutingPlan& p) { p.switchVLANs = {access(10)}; }, ""},
      {"kivv010", [](RoutingPlan& p) { p.switchVLANs = {access(10)}; p.switchVLANs[0].name = "kivv010"; }, kUnique, "routing.switch_vlans[0]"},
      {"other name", [](RoutingPlan& p) { p.switchVLANs = {access(10)}; p.switchVLANs[0].name = "br10"; }, kUnique, "routing.switch_vlans[0]"},
      {"same id twice", [](RoutingPlan& p) { p.switchVLANs = {access(11), access(10), access(10)}; }, kUnique, "routing.switch_vlans[2]"},
      {"id 0", [](RoutingPlan& p) { p.switchVLANs = {access(0)}; }, kUnique, "routing.switch_vlans[0]"},
      {"id 4095", [](RoutingPlan& p) { p.switchVLANs = {access(4095)}; }, kUnique, "routing.switch_vlans[0]"},
      {"id 4094", [](RoutingPlan& p) { p.switchVLANs = {access(4094)}; }, ""},
      {"same id as an 802.1Q VLAN", [](RoutingPlan& p) { p.vlans = {vlan("v10", "eth1", 10, "")}; p.switchVLANs = {access(10)}; }, ""},
      {"same name as an 802.1Q VLAN", [](RoutingPlan& p) { p.vlans = {vlan("kivv10", "eth1", 10, "")}; p.switchVLANs = {access(10)}; }, kUnique, "routing.switch_vlans[0]"},
      {"named like a VRF member", [](RoutingPlan& p) { p.vrfs[0].interfaces.push_back("kivv10"); p.switchVLANs = {access(10)}; }, kUnique, "routing.switch_vlans[0]"},
      // 30 ports and 3 repeats: within the data port limit, beyond the list limit.
      {"33 ports", [](RoutingPlan& p) {
         p.switchVLANs = {access(10)};
         // Yields a0 to a29 and then a0, a1 and a2 again. The expected message is that of the size
         // check, which therefore has to run before the check for repeated ports.
         for (int i = 0; i < 33; ++i) p.switchVLANs[0].ports.push_back(fmt::format("a{}", i % 30));
       }, kUnique, "routing.switch_vlans[0]"},
      {"33 addresses", [](RoutingPlan& p) {
         p.switchVLANs = {access(10, "blue")};
         for (int i = 0; i < 33; ++i) p.switchVLANs[0].addresses.push_back(fmt::format("10.1.{}.1/24", i));
       }, kUnique, "routing.switch_vlans[0]"},
      {"bridge under an 802.1Q VLAN", [](RoutingPlan& p) { p.vlans = {vlan("k5", "kivv10", 5, "")}; p.switchVLANs = {access(11), access(10)}; },
       "An access VLAN interface cannot be a physical trunk.", "routing.switch_vlans[1]"},
  });
}

// A VRF is needed only once the bridge has addresses: ports alone pass without one. An unknown VRF
// name is refused even without addresses.
TEST(RoutingSwitchingTest, AccessVLANVRF) {
  runCases({
      {"unknown VRF", [](RoutingPlan& p) { p.switchVLANs = {access(10, "green")}; }, "Select a configured VRF for VLAN 10.", "routing.switch_vlans[0].vrf"},
      {"addresses without VRF", [](RoutingPlan& p) { p.switchVLANs = {access(12, "", {}, {"10.9.0.1/24"})}; },
       "Choose a VRF before assigning a VLAN IP address.", "routing.switch_vlans[0].vrf"},
      {"ports without VRF", [](RoutingPlan& p) { p.switchVLANs = {access(10, "", {"eth5"})}; }, ""},
      {"addresses in a VRF", [](RoutingPlan& p) { p.switchVLANs = {access(10, "blue", {"eth5"}, {"10.9.0.1/24"})}; }, ""},
  });
}

TEST(RoutingSwitchingTest, AccessPorts) {
  // Puts the port under test second in the second bridge, behind a bridge 7 without ports. The
  // expected index is then 1, and passing eth5 makes the port listed twice.
  auto port = [](std::string name) {
    return [name](RoutingPlan& p) { p.switchVLANs = {access(7), access(10, "", {"eth5", name})}; };
  };
  auto refused = [](const std::string& name) {
    return fmt::format("Access port {} cannot also be routed, a trunk, or in another VLAN.", name);
  };
  const std::string field = "routing.switch_vlans[1].ports";
  // In the later bridge name case, kivv11 is refused at index 0, before the walk has reached its
  // own bridge.
  runCases({
      {"VRF interface", port("eth1"), refused("eth1"), field},
      {"preserved member", [&](RoutingPlan& p) { p.vrfs[1].profileInterfaces = {"pp1"}; port("pp1")(p); }, refused("pp1"), field},
      {"management port", port("mgmt0"), refused("mgmt0"), field},
      {"WAN port", port("wan0"), refused("wan0"), field},
      {"VRF name", port("blue"), refused("blue"), field},
      {"VLAN name", [&](RoutingPlan& p) { p.vlans = {vlan("v9", "eth1", 9, "")}; port("v9")(p); }, refused("v9"), field},
      {"bridge name", port("kivv7"), refused("kivv7"), field},
      {"later bridge name", [](RoutingPlan& p) { p.switchVLANs = {access(10, "", {"kivv11"}), access(11)}; }, refused("kivv11"), "routing.switch_vlans[0].ports"},
      {"port of another access VLAN", [](RoutingPlan& p) { p.switchVLANs = {access(7, "", {"eth5"}), access(10, "", {"eth5"})}; }, refused("eth5"), field},
      {"listed twice", port("eth5"), refused("eth5"), field},
      {"dotted name", port("eth5.1"), refused("eth5.1"), field},
      {"802.1Q parent", [&](RoutingPlan& p) { p.vlans = {vlan("v9", "eth6", 9, "")}; port("eth6")(p); },
       "Remove eth6's subinterfaces before changing it to Layer 2 access.", field},
  });
}

TEST(RoutingSwitchingTest, AccessAddresses) {
  auto address = [](std::string a) {
    return [a](RoutingPlan& p) { p.switchVLANs = {access(10, "blue", {}, {"10.1.9.1/24", a})}; };
  };
  const char* bad = "Enter an IPv4 address with CIDR for VLAN 10.";
  const char* field = "routing.switch_vlans[0].addresses";
  // Class E passes while link-local, loopback and multicast do not. The two management cases
  // differ in prefix length, since a wider subnet around the management network must be refused as
  // well.
  runCases({
      {"broadcast", address("255.255.255.255/32"), bad, field},
      {"0.0.0.0", address("0.0.0.0/8"), bad, field},
      {"loopback", address("127.0.0.1/8"), bad, field},
      {"multicast", address("239.1.1.1/24"), bad, field},
      {"link-local", address("169.254.1.1/16"), bad, field},
      {"no length", address("10.1.8.1"), bad, field},
      {"IPv6", address("2001:db8::1/64"), bad, field},
      {"class E", address("240.0.0.1/24"), ""},
      {"inside management", address("192.168.100.7/24"), "VLAN addresses must not overlap management.", field},
      {"around management", address("192.168.0.1/16"), "VLAN addresses must not overlap management.", field},
  });
}

TEST(RoutingSwitchingTest, ConnectedAddresses) {
  runCases({
      {"two VRFs", [](RoutingPlan& p) { p.vrfs[1].addresses[0].address = "10.1.0.2/24"; }, kOverlap},
      {"two ports of one VRF", [](RoutingPlan& p) {
         p.vrfs[0].interfaces.push_back("eth3");
         p.vrfs[0].addresses.push_back({"eth3", "10.1.0.0/16"});
       }, ""},
      {"default VLAN and VRF address", [](RoutingPlan& p) {
         p.vrfs[0].addresses[0].address = "10.1.0.9/16";
         p.vlans = {vlan("v5", "eth3", 5, "", {"10.1.0.1/24"})};
       }, kOverlap},
      {"access VLAN and 802.1Q VLAN", [](RoutingPlan& p) {
         p.vrfs[1].addresses[0].address = "10.3.0.1/24";
         p.switchVLANs = {access(10, "red", {}, {"10.2.0.1/24"})};
         p.vlans = {vlan("v5", "eth3", 5, "blue", {"10.2.0.0/16"})};
       }, kOverlap},
      {"access VLAN and its own VRF", [](RoutingPlan& p) { p.switchVLANs = {access(10, "blue", {}, {"10.1.0.7/24"})}; }, ""},
      {"after the access VLAN rules", [](RoutingPlan& p) {
         // Two rules are broken at once, the overlap and the id 0; the id must be the one
         // reported.
         p.vrfs[1].addresses[0].address = "10.1.0.2/24";
         p.switchVLANs = {access(0)};
       }, kUnique, "routing.switch_vlans[0]"},
      {"before the port modes", [](RoutingPlan& p) {
         p.vrfs[1].addresses[0].address = "10.1.0.2/24";
         p.portModes = {{"mgmt0", "trunk"}};
       }, kOverlap},
  });
}

TEST(RoutingSwitchingTest, PortModes) {
  // Gives each case the same surroundings: eth5 is an access port, eth6 carries a VLAN, eth7 is
  // already listed as layer3, and eth8 is in none of these. The entry under test is at index 1.
  auto mode = [](std::string iface, std::string m) {
    return [iface, m](RoutingPlan& p) {
      p.switchVLANs = {access(10, "", {"eth5"})};
      p.vlans = {vlan("v9", "eth6", 9, "")};
      p.portModes = {{"eth7", "layer3"}, {iface, m}};
    };
  };
  const char* field = "routing.port_modes[1]";
  runCases({
      {"management port", mode("mgmt0", "trunk"), kPortMode, field},
      {"WAN port", mode("wan0", "layer3"), kPortMode, field},
      {"VRF name", mode("blue", "trunk"), kPortMode, field},
      {"VLAN name", mode("v9", "trunk"), kPortMode, field},
      {"bridge name", mode("kivv10", "access"), kPortMode, field},
      {"dotted name", mode("eth6.9", "trunk"), kPortMode, field},
      {"Access in capitals", mode("eth5", "Access"), kPortMode, field},
      {"unknown mode", mode("eth8", "routed"), kPortMode, field},
      {"repeated", mode("eth7", "trunk"), kPortMode, field},
      {"access without access VLAN", mode("eth8", "access"), kAccess, field},
      {"trunk on an access port", mode("eth5", "trunk"), kAccess, field},
      {"layer3 on an access port", mode("eth5", "layer3"), kAccess, field},
      {"access on an access port", mode("eth5", "access"), ""},
      {"layer3 on a VLAN parent", mode("eth6", "layer3"), "Remove this port's subinterfaces before selecting Layer 3.", field},
      {"trunk on a VLAN parent", mode("eth6", "trunk"), ""},
      {"trunk on a VRF member", mode("eth1", "trunk"), ""},
      {"layer3 on a VRF member", mode("eth1", "layer3"), ""},
      {"access port without a mode", [](RoutingPlan& p) { p.switchVLANs = {access(10, "", {"eth5"})}; }, ""},
  });
}

// The sorted search against the rule as written: every entry with every later
// one, a pair skipped when it shares a VRF, or has none and shares the device.
TEST(RoutingSwitchingTest, ConnectedAddressesAgreeWithAllPairs) {
  // A fixed seed makes a given build produce the same 400 plans on every run, so the round number
  // in a failure is enough to find the plan again.
  std::mt19937 rng(17);
  const std::vector<std::string> vrfNames = {"a", "b", "c"};
  auto address = [&] { return fmt::format("10.0.{}.{}/{}", rng() % 16, rng() % 256, 23 + rng() % 8); };
  int refused = 0;
  for (int round = 0; round < 400; ++round) {
    RoutingPlan p;
    p.management = "mgmt0";
    p.wan = "wan0";
    // Lies outside the generated addresses, so no bridge address is refused for touching
    // management before the overlap check.
    p.managementCIDRs = {"192.168.0.0/16"};
    struct Entry {
      std::string vrf, device;
      Prefix subnet;
    };
    std::vector<Entry> entries;
    for (std::size_t v = 0; v < vrfNames.size(); ++v) {
      // The table must not be 0, or validateSwitching would take the VRF for an unknown one when a
      // bridge names it.
      RoutingVRF vrf{.name = vrfNames[v], .table = static_cast<std::uint32_t>(10 + v)};
      vrf.interfaces = {fmt::format("{}1", vrfNames[v]), fmt::format("{}2", vrfNames[v])};
      // The bound is drawn anew on each pass, but it is at most 2, so no more than two addresses
      // are added.
      for (int k = 0; k < static_cast<int>(rng() % 3); ++k) {
        vrf.addresses.push_back({vrf.interfaces[rng() % 2], address()});
        entries.push_back({vrf.name, vrf.addresses.back().interface, parsePrefix(vrf.addresses.back().address)->masked()});
      }
      p.vrfs.push_back(std::move(vrf));
    }
    for (int n = 0; n < 3; ++n) {
      // About half of the VLANs get no VRF, which brings in the rule by device. The device is the
      // VLAN's own name, not its parent a1, so two such VLANs must not overlap.
      const std::string vrf = rng() % 2 ? "" : vrfNames[rng() % 3];
      RoutingVLAN v = vlan(fmt::format("v{}", n), "a1", 10 + n, vrf);
      for (int k = 0; k < static_cast<int>(rng() % 3); ++k) {
        v.addresses.push_back(address());
        entries.push_back({vrf, v.name, parsePrefix(v.addresses.back())->masked()});
      }
      p.vlans.push_back(std::move(v));
    }
    for (int n = 0; n < 2; ++n) {
      // Put in a VRF every time: with an address and no VRF the plan would be refused by an
      // earlier rule.
      RoutingSwitchVLAN sw = access(20 + n, vrfNames[rng() % 3]);
      for (int k = 0; k < static_cast<int>(rng() % 3); ++k) {
        sw.addresses.push_back(address());
        entries.push_back({sw.vrf, sw.name, parsePrefix(sw.addresses.back())->masked()});
      }
      p.switchVLANs.push_back(std::move(sw));
    }
    bool expected = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      for (std::size_t j = i + 1; j < entries.size(); ++j) {
        const auto& x = entries[i];
        const auto& y = entries[j];
        if ((!x.vrf.empty() && x.vrf == y.vrf) || (x.vrf.empty() && y.vrf.empty() && x.device == y.device)) continue;
        expected = expected || x.subnet.overlaps(y.subnet);
      }
    }
    const RoutingStatus s = validateSwitching(p);
    if (expected) {
      ++refused;
      ASSERT_FALSE(s) << round;
      EXPECT_EQ(s.error(), (RoutingValidationError{"", kOverlap})) << round;
    } else {
      // s.error() is evaluated only when the expectation fails, which is also the only time there
      // is an error to read.
      EXPECT_TRUE(s) << round << ": " << s.error().message;
    }
  }
  // These bounds keep the test from passing emptily: if nearly all or nearly none of the 400 plans
  // were refused, one side of the comparison would hardly be tried.
  EXPECT_GT(refused, 80);
  EXPECT_LT(refused, 320);
}

TEST(RoutingSwitchingTest, RoutedVLANs) {
  RoutingPlan p = testplans::basic();
  p.vlans = {vlan("v5", "eth1", 5, "blue", {"10.1.5.1/24"})};
  // Set so that the comparison with p.vlans[0] shows ipv4Method is copied too; the bridge's port
  // eth5 has no counterpart in the expected entry.
  p.vlans[0].ipv4Method = "dhcp";
  p.switchVLANs = {access(10, "red", {"eth5"}, {"10.2.9.1/24"})};
  const auto routed = routedVLANs(p);
  ASSERT_EQ(routed.size(), 2u);
  EXPECT_EQ(routed[0], p.vlans[0]);
  EXPECT_EQ(routed[1], (RoutingVLAN{.name = "kivv10", .parent = "", .id = 10, .vrf = "red", .addresses = {"10.2.9.1/24"}}));
}

}  // namespace
}  // namespace kiv::hostnetwork
