/*
 * Checks which differences between two routing plans canonicalPlanEqual evens out and which it
 * reports, first on hand-built plans, then on random ones. Generator draws a plan; sameConfig
 * rewrites it only in ways that must not count, and otherConfig makes one change that must. The
 * property test runs them in that order for each plan and compares the results in both directions.
 * The random draws come from one seeded stream, so a draw added, dropped or moved changes the
 * plans that follow it.
 */
#include "hostnetwork/routing.h"

#include <functional>
#include <random>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hostnetwork/routing_plan_testing.h"

namespace kiv::hostnetwork {
namespace {

using testplans::vlan;

// --- Edge cases ---------------------------------------------------------------

TEST(CanonicalPlanTest, AbsentListsEqualEmptyOnes) {
  RoutingPlan a = testplans::basic();
  a.vlans = {vlan("v5", "eth1", 5, "blue")};
  a.bgp = {RoutingBGP{.vrf = "blue", .neighbors = {testplans::neighbor("10.1.0.2")}}};
  a.vrfs[0].interfaces = {};
  RoutingPlan b = a;
  b.switchVLANs = PlanList<RoutingSwitchVLAN>::emptyList();
  b.portModes = PlanList<RoutingPortMode>::emptyList();
  b.staticRoutes = PlanList<RoutingStaticRoute>::emptyList();
  b.vrfs[0].interfaces = PlanList<std::string>::emptyList();
  b.vrfs[1].profileInterfaces = PlanList<std::string>::emptyList();
  b.vlans[0].addresses = PlanList<std::string>::emptyList();
  b.bgp[0].networks = PlanList<std::string>::emptyList();
  b.bgp[0].neighbors[0].importPrefixes = PlanList<std::string>::emptyList();
  b.bgp[0].neighbors[0].exportPrefixes = PlanList<std::string>::emptyList();
  // Plain equality sees whether a list is present. This proves that b really differs from a, so
  // the next check can't pass on two identical plans.
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(canonicalPlanEqual(a, b));

  // Compared as they are.
  RoutingPlan c = a;
  // For managementCIDRs, and for an import filter's rules below, absent and empty are two
  // different configurations.
  c.managementCIDRs = {};
  RoutingPlan d = a;
  d.managementCIDRs = PlanList<std::string>::emptyList();
  EXPECT_FALSE(canonicalPlanEqual(c, d));
  // Both start again from a, so the managementCIDRs difference above can't be what makes the next
  // pair unequal.
  c = a;
  d = a;
  c.bgp[0].neighbors[0].importFilter = BGPImportFilter{.defaultAction = "deny"};
  d.bgp[0].neighbors[0].importFilter = BGPImportFilter{.defaultAction = "deny", .rules = PlanList<BGPPrefixRule>::emptyList()};
  EXPECT_FALSE(canonicalPlanEqual(c, d));
}

TEST(CanonicalPlanTest, ListOrderCounts) {
  RoutingPlan a = testplans::basic();
  a.vrfs[0].interfaces = {"eth1", "eth3"};
  a.vlans = {vlan("v5", "eth1", 5, ""), vlan("v6", "eth1", 6, "")};
  a.staticRoutes = {RoutingStaticRoute{.vrf = "blue", .destination = "20.0.0.0/8"},
                    RoutingStaticRoute{.vrf = "blue", .destination = "21.0.0.0/8"}};
  auto swapped = [&](std::function<void(RoutingPlan&)> f) {
    RoutingPlan b = a;
    f(b);
    return b;
  };
  EXPECT_FALSE(canonicalPlanEqual(a, swapped([](RoutingPlan& b) { std::swap(b.vrfs[0].interfaces[0], b.vrfs[0].interfaces[1]); })));
  EXPECT_FALSE(canonicalPlanEqual(a, swapped([](RoutingPlan& b) { std::swap(b.vlans[0], b.vlans[1]); })));
  EXPECT_FALSE(canonicalPlanEqual(a, swapped([](RoutingPlan& b) { std::swap(b.staticRoutes[0], b.staticRoutes[1]); })));
  // The control: an unchanged copy is equal, so the three results above come from the swaps and
  // not from the copying.
  EXPECT_TRUE(canonicalPlanEqual(a, swapped([](RoutingPlan&) {})));
}

TEST(CanonicalPlanTest, VLANMethodsAndMetrics) {
  auto with = [](std::string method, bool route, std::uint32_t metric) {
    RoutingPlan p = testplans::basic();
    RoutingVLAN v = vlan("v5", "eth1", 5, "blue");
    v.ipv4Method = std::move(method);
    v.dhcpDefaultRoute = route;
    v.dhcpRouteMetric = metric;
    p.vlans = {v};
    return p;
  };
  // "static" and an empty method mean the same, but the match is case-sensitive: "Static" stays a
  // method of its own.
  EXPECT_TRUE(canonicalPlanEqual(with("static", false, 0), with("", false, 0)));
  EXPECT_FALSE(canonicalPlanEqual(with("Static", false, 0), with("", false, 0)));
  // With the DHCP default route on, metric 0 counts as 100, so 0 equals 100 but not 101. With it
  // off the metric is compared as written, and 0 and 100 differ.
  EXPECT_TRUE(canonicalPlanEqual(with("dhcp", true, 0), with("dhcp", true, 100)));
  EXPECT_FALSE(canonicalPlanEqual(with("dhcp", true, 0), with("dhcp", true, 101)));
  EXPECT_FALSE(canonicalPlanEqual(with("dhcp", false, 0), with("dhcp", false, 100)));
  EXPECT_FALSE(canonicalPlanEqual(with("dhcp", true, 0), with("", true, 0)));
  // The default metric depends on dhcpDefaultRoute alone: this VLAN isn't a DHCP one, its method
  // becomes empty, and its metric still goes from 0 to 100.
  const RoutingPlan c = canonicalRoutingPlan(with("static", true, 0));
  EXPECT_EQ(c.vlans[0].ipv4Method, "");
  EXPECT_EQ(c.vlans[0].dhcpRouteMetric, 100u);
}

TEST(CanonicalPlanTest, ImportFilterBoundsAndRecords) {
  auto with = [](std::function<void(RoutingBGPNeighbor&)> f) {
    RoutingPlan p = testplans::basic();
    RoutingBGPNeighbor n = testplans::neighbor("10.1.0.2");
    f(n);
    p.bgp = {RoutingBGP{.vrf = "blue", .neighbors = {n}}};
    return p;
  };
  auto rule = [](std::optional<std::uint8_t> ge) {
    // Captures ge by value because the returned function runs after rule() has returned.
    return [ge](RoutingBGPNeighbor& n) {
      n.importFilter = BGPImportFilter{.defaultAction = "deny", .rules = {{"permit", "10.0.0.0/8", ge, std::nullopt}}};
    };
  };
  // A bound of 0 is a bound that is set, so it must not be merged with no bound at all.
  EXPECT_FALSE(canonicalPlanEqual(with(rule(std::uint8_t{0})), with(rule(std::nullopt))));
  EXPECT_TRUE(canonicalPlanEqual(with(rule(std::uint8_t{0})), with(rule(std::uint8_t{0}))));
  EXPECT_FALSE(canonicalPlanEqual(with([](auto&) {}), with([](auto& n) { n.authentication = BGPAuthentication{}; })));
  EXPECT_FALSE(canonicalPlanEqual(with([](auto&) {}), with([](auto& n) { n.importFilter = BGPImportFilter{}; })));
}

TEST(CanonicalPlanTest, CanonicalCopyIsPresentWhereItShouldBe) {
  // Starts from an empty plan instead of testplans::basic(), so the lists not set below begin
  // absent. The parents get one entry each, as nested lists can only be checked inside one.
  RoutingPlan p;
  p.vrfs = {RoutingVRF{.name = "blue"}};
  p.vlans = {RoutingVLAN{.name = "v5"}};
  p.switchVLANs = {RoutingSwitchVLAN{.name = "kivv1"}};
  p.bgp = {RoutingBGP{.neighbors = {RoutingBGPNeighbor{.importFilter = BGPImportFilter{}}}}};
  const RoutingPlan c = canonicalRoutingPlan(p);
  // These two lists stay absent in the canonical copy, because their absence counts; the eleven in
  // the loop below must become present.
  EXPECT_TRUE(c.managementCIDRs.absent());
  EXPECT_TRUE(c.bgp[0].neighbors[0].importFilter->rules.absent());
  for (bool absent : {c.portModes.absent(), c.staticRoutes.absent(), c.vrfs[0].interfaces.absent(),
                      c.vrfs[0].profileInterfaces.absent(), c.vrfs[0].addresses.absent(), c.vlans[0].addresses.absent(),
                      c.switchVLANs[0].ports.absent(), c.switchVLANs[0].addresses.absent(), c.bgp[0].networks.absent(),
                      c.bgp[0].neighbors[0].importPrefixes.absent(), c.bgp[0].neighbors[0].exportPrefixes.absent()}) {
    EXPECT_FALSE(absent);
  }
  // The input keeps its absent lists.
  EXPECT_TRUE(p.portModes.absent());
  EXPECT_TRUE(p.vrfs[0].interfaces.absent());
}

// --- Properties over generated plans -----------------------------------------

class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  // Draws from short lists of names, so repeated names turn up by themselves. The plans needn't
  // make sense as a configuration: two VRFs may share a name or a table.
  RoutingPlan plan() {
    RoutingPlan p;
    p.management = pick({"mgmt0", "eth0"});
    p.wan = pick({"wan0", "eth9"});
    p.managementCIDRs = list<std::string>(3, [&] { return fmt::format("192.168.{}.0/24", n(4)); });
    p.vrfs = list<RoutingVRF>(3, [&] {
      return RoutingVRF{.name = pick({"blue", "red", "green"}), .table = static_cast<std::uint32_t>(n(3) + 100),
                        .interfaces = names(), .profileInterfaces = names(),
                        .addresses = list<RoutingAddress>(2, [&] { return RoutingAddress{pick({"eth1", "eth2"}), address()}; })};
    });
    p.vlans = list<RoutingVLAN>(3, [&] {
      // The arguments of this call draw from rng_ in an order C++ leaves to the compiler, so
      // another compiler may get other plans from the same seed.
      RoutingVLAN v = vlan(pick({"v1", "v2"}), pick({"eth1", "eth2"}), n(3), pick({"", "blue"}), strings());
      v.ipv4Method = pick({"", "static", "dhcp", "STATIC"});
      v.dhcpDefaultRoute = n(2) == 0;
      v.dhcpRouteMetric = static_cast<std::uint32_t>(pick({0, 0, 100, 7}));
      return v;
    });
    p.switchVLANs = list<RoutingSwitchVLAN>(2, [&] {
      return RoutingSwitchVLAN{.name = pick({"kivv1", "kivv2"}), .id = n(3), .vrf = pick({"", "red"}), .ports = names(),
                               .addresses = strings()};
    });
    p.portModes = list<RoutingPortMode>(2, [&] { return RoutingPortMode{pick({"eth1", "eth2"}), pick({"trunk", "access"})}; });
    p.staticRoutes = list<RoutingStaticRoute>(2, [&] {
      return RoutingStaticRoute{.vrf = "blue", .interface = pick({"", "eth1"}), .destination = address(),
                                .nextHop = "10.1.0.2", .metric = static_cast<std::uint32_t>(n(3))};
    });
    p.bgp = list<RoutingBGP>(2, [&] {
      return RoutingBGP{.backend = pick({"", "bird"}), .vrf = "blue", .localAS = static_cast<std::uint32_t>(n(2)),
                        .routerID = "10.1.0.1", .networks = strings(),
                        .neighbors = list<RoutingBGPNeighbor>(2, [&] { return neighbor(); })};
    });
    return p;
  }

  // The same configuration in another form: only what the canonical form
  // evens out differs.
  RoutingPlan sameConfig(RoutingPlan p) {
    // managementCIDRs isn't toggled, and neither are import filter rules below, because there
    // absent and empty must stay apart.
    toggle(p.switchVLANs);
    for (auto& sw : p.switchVLANs) {
      toggle(sw.ports);
      toggle(sw.addresses);
    }
    toggle(p.portModes);
    toggle(p.staticRoutes);
    toggle(p.bgp);
    for (auto& b : p.bgp) {
      toggle(b.networks);
      toggle(b.neighbors);
      for (auto& nb : b.neighbors) {
        toggle(nb.importPrefixes);
        toggle(nb.exportPrefixes);
      }
    }
    toggle(p.vrfs);
    toggle(p.vlans);
    for (auto& v : p.vrfs) {
      toggle(v.interfaces);
      toggle(v.profileInterfaces);
      toggle(v.addresses);
    }
    for (auto& v : p.vlans) {
      toggle(v.addresses);
      if (v.ipv4Method.empty() || v.ipv4Method == "static") v.ipv4Method = pick({"", "static"});
      // 0 and 100 are exchanged only under a DHCP default route. Without it they are two metrics,
      // which otherConfig uses for a real change.
      if (v.dhcpDefaultRoute && (v.dhcpRouteMetric == 0 || v.dhcpRouteMetric == 100)) {
        v.dhcpRouteMetric = static_cast<std::uint32_t>(pick({0, 100}));
      }
    }
    return p;
  }

  // One change that the canonical form must not hide, or nothing when none of
  // the kinds tried applies to this plan.
  std::optional<RoutingPlan> otherConfig(RoutingPlan p) {
    // A kind that doesn't fit the plan leaves it untouched and another is drawn. Case 6 fits any
    // plan, so coming back with nothing takes 20 draws without it, a chance of at most (7/8)^20 or
    // about 7 percent.
    for (int attempt = 0; attempt < 20; ++attempt) {
      switch (n(8)) {
        case 0:
          // Presence is flipped only on a list without entries, where it is the whole difference
          // between the two plans.
          if (p.managementCIDRs.empty()) {
            p.managementCIDRs.present = !p.managementCIDRs.present;
            return p;
          }
          break;
        case 1:
          for (auto& b : p.bgp) {
            for (auto& nb : b.neighbors) {
              if (nb.importFilter && nb.importFilter->rules.empty()) {
                nb.importFilter->rules.present = !nb.importFilter->rules.present;
                return p;
              }
              if (nb.importFilter) {
                auto& r = nb.importFilter->rules[0];
                // Goes from no bound to 0, or from a set bound, be it 0 or 24, to none.
                r.ge = r.ge ? std::nullopt : std::optional<std::uint8_t>(0);
                return p;
              }
            }
          }
          break;
        case 2:
          if (p.vrfs.size() >= 2 && !(p.vrfs[0] == p.vrfs[1])) {
            std::swap(p.vrfs[0], p.vrfs[1]);
            return p;
          }
          break;
        case 3:
          for (auto& v : p.vlans) {
            if (!v.dhcpDefaultRoute && (v.dhcpRouteMetric == 0 || v.dhcpRouteMetric == 100)) {
              // Turns 0 into 100 and 100 into 0, which are different metrics as long as the
              // default route is off.
              v.dhcpRouteMetric = 100 - v.dhcpRouteMetric;
              return p;
            }
          }
          break;
        case 4:
          for (auto& b : p.bgp) {
            for (auto& nb : b.neighbors) {
              if (nb.authentication) {
                nb.authentication.reset();
              } else {
                nb.authentication = BGPAuthentication{"md5", "k"};
              }
              return p;
            }
          }
          break;
        case 5:
          for (auto& v : p.vlans) {
            if (v.ipv4Method == "static" || v.ipv4Method.empty()) {
              v.ipv4Method = "dhcp";
              return p;
            }
          }
          break;
        case 6:
          p.wan += "x";
          return p;
        default:
          for (auto& v : p.vrfs) {
            if (!v.interfaces.empty()) {
              v.interfaces.back() += "x";
              return p;
            }
          }
          break;
      }
    }
    return std::nullopt;
  }

 private:
  // Gives 0 to below - 1; below must be positive, as a remainder by 0 is undefined. The standard
  // fixes the raw output of std::mt19937, while the results of its distributions vary between
  // libraries.
  std::int64_t n(int below) { return static_cast<std::int64_t>(rng_() % static_cast<unsigned>(below)); }

  template <class T>
  T pick(std::initializer_list<T> options) {
    return *(options.begin() + n(static_cast<int>(options.size())));
  }
  // Wins over the template for string literals and returns std::string. The explicit <const char*>
  // is needed to reach the template; without it this would call itself without end.
  std::string pick(std::initializer_list<const char*> options) { return pick<const char*>(options); }

  template <class T, class F>
  PlanList<T> list(int most, F make) {
    // One list in four is absent, one in four present and empty, and half hold 1 to most entries:
    // for most = 3, n(3) gives 0 to 2 and k is 1 to 3.
    switch (n(4)) {
      case 0:
        return {};
      case 1:
        return PlanList<T>::emptyList();
      default: {
        PlanList<T> l = PlanList<T>::emptyList();
        for (int i = 0, k = 1 + static_cast<int>(n(most)); i < k; ++i) l.push_back(make());
        return l;
      }
    }
  }
  PlanList<std::string> names() { return list<std::string>(3, [&] { return pick({"eth1", "eth2", "eth3"}); }); }
  PlanList<std::string> strings() { return list<std::string>(3, [&] { return address(); }); }
  std::string address() { return fmt::format("10.{}.{}.0/24", n(3), n(3)); }

  RoutingBGPNeighbor neighbor() {
    RoutingBGPNeighbor nb = testplans::neighbor(pick({"10.1.0.2", "10.1.0.3"}));
    nb.importPrefixes = strings();
    nb.exportPrefixes = strings();
    if (n(3) == 0) nb.authentication = BGPAuthentication{pick({"md5", "tcp-ao"}), "k"};
    if (n(2) == 0) {
      nb.importFilter = BGPImportFilter{.defaultAction = pick({"permit", "deny"}), .rules = list<BGPPrefixRule>(2, [&] {
        // No bound, 0 and 24 come up about a third of the time each: n(3) is 0 for one draw in
        // three, and the rest split evenly.
        auto bound = [&]() -> std::optional<std::uint8_t> {
          if (n(3) == 0) return std::nullopt;
          return static_cast<std::uint8_t>(pick({0, 24}));
        };
        return BGPPrefixRule{pick({"permit", "deny"}), address(), bound(), bound()};
      })};
    }
    return nb;
  }

  template <class T>
  void toggle(PlanList<T>& l) {
    if (l.empty() && n(2) == 0) l.present = !l.present;
  }

  std::mt19937 rng_;
};

TEST(CanonicalPlanTest, IdempotentAndSymmetricOverGeneratedPlans) {
  Generator gen(20240611);
  int unequal = 0;
  for (int i = 0; i < 400; ++i) {
    const RoutingPlan a = gen.plan();
    const RoutingPlan c = canonicalRoutingPlan(a);
    // Uses plain equality, as canonicalPlanEqual would hide some of the differences a second pass
    // could make. ASSERT stops at the first such plan.
    ASSERT_EQ(canonicalRoutingPlan(c), c) << "plan " << i;
    EXPECT_TRUE(canonicalPlanEqual(a, a));
    EXPECT_TRUE(canonicalPlanEqual(a, c));

    const RoutingPlan same = gen.sameConfig(a);
    EXPECT_TRUE(canonicalPlanEqual(a, same)) << "plan " << i;
    EXPECT_TRUE(canonicalPlanEqual(same, a)) << "plan " << i;

    const RoutingPlan b = gen.plan();
    EXPECT_EQ(canonicalPlanEqual(a, b), canonicalPlanEqual(b, a)) << "plan " << i;

    // Starts from same rather than a, so the one change has to show through the harmless rewrites
    // as well.
    if (auto other = gen.otherConfig(same)) {
      ++unequal;
      EXPECT_FALSE(canonicalPlanEqual(a, *other)) << "plan " << i;
      EXPECT_FALSE(canonicalPlanEqual(*other, a)) << "plan " << i;
    }
  }
  // Makes sure the unequal checks really ran. At most about 7 percent of plans should yield no
  // change, so some 372 of 400 are expected.
  EXPECT_GT(unequal, 300);
}

}  // namespace
}  // namespace kiv::hostnetwork
