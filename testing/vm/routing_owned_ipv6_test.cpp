// The routing engine's reading of a real VRF (Debian's kernel in the minimal
// guest; the build machine's kernel has none): its links match what the plan
// expects, and the IPv6 routes the kernel puts into the VRF's table for an
// 802.1Q VLAN and an access VLAN bridge are owned while a hand-added route is
// not. Each case runs in its own network namespace (kiv-sandbox).
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hostnetwork/routing_journal.h"
#include "hostnetwork/routing_links.h"
#include "hostnetwork/routing_route_protocol.h"
#include "hostnetwork/server.h"
#include "platform/context.h"
#include "platform/process.h"

namespace {

using namespace std::chrono_literals;
namespace hn = kiv::hostnetwork;
using kiv::platform::Context;

constexpr char kIP[] = "/usr/sbin/ip";
constexpr std::uint32_t kTable = 1001;

Context ctx() { return Context::background().withTimeout(60s); }

void ip(const std::vector<std::string>& args) {
  auto r = kiv::platform::runProcess(ctx(), kIP, args);
  std::string line = "ip";
  for (const auto& a : args) line += " " + a;
  ASSERT_FALSE(r.error) << line << ": " << r.error->message() << "\n" << r.output;
}

// The plan of what SetUp builds: VRF blue (table 1001) with the VLAN vlan10 on
// lan1 and the access VLAN bridge kivv2000 on lan2.
hn::routingRecord record() {
  hn::routingRecord r;
  r.routeProtocol = 200;
  r.plan.management = "mgmt0";
  r.plan.wan = "wan0";
  r.plan.vrfs = {hn::RoutingVRF{.name = "blue", .table = kTable}};
  r.plan.vlans = {hn::RoutingVLAN{.name = "vlan10", .parent = "lan1", .id = 10, .vrf = "blue"}};
  r.plan.switchVLANs = {hn::RoutingSwitchVLAN{.name = "kivv2000", .id = 2000, .vrf = "blue",
                                              .ports = {"lan2"}}};
  return r;
}

bool hasRouteOn(const std::vector<hn::routingRouteEntry>& routes, const std::string& dev,
                const std::string& dst) {
  for (const auto& r : routes) {
    if (r.device == dev && r.destination == dst) return true;
  }
  return false;
}

class RoutingOwnedIPv6Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // Link-local addresses without duplicate detection, so the kernel's routes
    // for them are in place as soon as the links are up.
    std::ofstream("/proc/sys/net/ipv6/conf/default/accept_dad") << "0\n";
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"link", "add", "name", "lan1", "type", "dummy"},
             {"link", "add", "name", "lan2", "type", "dummy"},
             {"link", "set", "dev", "lan1", "up"},
             {"link", "add", "name", "blue", "group", "31999", "type", "vrf", "table", "1001"},
             {"link", "set", "dev", "blue", "alias", "kiv:standalone:v1"},
             {"link", "set", "dev", "blue", "up"},
             {"route", "replace", "blackhole", "default", "metric", "4278198272", "protocol", "200",
              "table", "1001"},
             {"-6", "route", "replace", "blackhole", "default", "metric", "4278198272", "protocol",
              "200", "table", "1001"},
             {"link", "add", "link", "lan1", "name", "vlan10", "group", "31999", "type", "vlan", "id", "10"},
             {"link", "set", "dev", "vlan10", "alias", "kiv:standalone:v1"},
             {"link", "set", "dev", "vlan10", "master", "blue"},
             {"link", "set", "dev", "vlan10", "up"},
             {"link", "add", "name", "kivv2000", "group", "31999", "type", "bridge"},
             {"link", "set", "dev", "kivv2000", "alias", "kiv:standalone:v1"},
             {"link", "set", "dev", "kivv2000", "master", "blue"},
             {"link", "set", "dev", "lan2", "master", "kivv2000"},
             {"link", "set", "dev", "lan2", "up"},
             {"link", "set", "dev", "kivv2000", "up"}}) {
      ASSERT_NO_FATAL_FAILURE(ip(args));
    }
    // The bridge takes a moment to come up with its port.
    for (int i = 0; i < 200; ++i) {
      auto routes = server.routingTableRoutes(ctx(), kTable, "-6");
      ASSERT_TRUE(routes) << routes.error().message();
      if (hasRouteOn(*routes, "vlan10", "fe80::/64") && hasRouteOn(*routes, "kivv2000", "fe80::/64") &&
          hasRouteOn(*routes, "kivv2000", "ff00::/8"))
        return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the kernel never put the link-local routes of vlan10 and kivv2000 into table 1001";
  }

  hn::Server server;
  const hn::routingRecord owner = record();
};

TEST_F(RoutingOwnedIPv6Test, LinksMatchThePlan) {
  auto links = server.routingLinks(ctx());
  ASSERT_TRUE(links) << links.error().message();
  for (const auto& [name, expected] : hn::routingExpected(owner.plan)) {
    ASSERT_TRUE(links->contains(name)) << name;
    EXPECT_TRUE(hn::routingMatches(links->at(name), expected)) << name;
    if (name != "blue") {
      EXPECT_EQ(links->at(name).master, "blue") << name;
    }
  }
  EXPECT_EQ(links->at("blue").table, kTable);
  EXPECT_EQ(links->at("vlan10").parent, "lan1");
  EXPECT_EQ(links->at("vlan10").vlanID, 10);
  hn::routingRecord other = owner;
  other.plan.vrfs[0].table = 1002;
  other.plan.vlans[0].id = 11;
  auto expected = hn::routingExpected(other.plan);
  EXPECT_FALSE(hn::routingMatches(links->at("blue"), expected.at("blue")));
  EXPECT_FALSE(hn::routingMatches(links->at("vlan10"), expected.at("vlan10")));
}

TEST_F(RoutingOwnedIPv6Test, KernelRoutesOfTheVLANAndTheBridgeAreOwned) {
  auto routes = server.routingTableRoutes(ctx(), kTable, "-6");
  ASSERT_TRUE(routes) << routes.error().message();
  for (const auto& r : *routes) {
    EXPECT_TRUE(r.device == "lo" || hn::routingKernelIPv6Owned(kTable, {&owner}, r))
        << r.destination << " dev " << r.device << " type " << r.type;
  }
  EXPECT_TRUE(server.routingOwnedIPv6(ctx(), kTable, {&owner}));

  // The bridge's routes are explained only through the access VLANs.
  hn::routingRecord vlansOnly = owner;
  vlansOnly.plan.switchVLANs = {};
  EXPECT_FALSE(server.routingOwnedIPv6(ctx(), kTable, {&vlansOnly}));
}

TEST_F(RoutingOwnedIPv6Test, HandAddedRouteIsUnowned) {
  ASSERT_NO_FATAL_FAILURE(ip({"-6", "route", "add", "2001:db8:77::/64", "dev", "vlan10", "table", "1001"}));
  auto r = server.routingOwnedIPv6(ctx(), kTable, {&owner});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "owned routing table contains an unowned route; console reconciliation required: "
            "table=1001 family=-6 dst=\"2001:db8:77::/64\" protocol=\"\" type=\"\" gateway=\"\" "
            "dev=\"vlan10\" metric=1024");
}

}  // namespace
