// Default VLAN safety against the real `ip` in the test's own network
// namespace, main table only. This kernel has no VLAN devices, and the checks
// never look at a device's kind, so veth devices stand in for the VLAN vlan30,
// the management port mgmt0 and the data port lan1.
#include <gtest/gtest.h>

#include "hostnetwork/routing_default_vlan.h"
#include "hostnetwork/routing_journal_testing.h"
#include "hostnetwork/server.h"
#include "platform/process.h"

namespace kiv::hostnetwork {
namespace {

using namespace std::chrono_literals;
using platform::Context;

constexpr char kIP[] = "/usr/sbin/ip";

Context ctx() { return Context::background().withTimeout(30s); }

void ip(const std::vector<std::string>& args) {
  auto r = platform::runProcess(ctx(), kIP, args);
  std::string line = "ip";
  for (const auto& a : args) line += " " + a;
  ASSERT_FALSE(r.error) << line << ": " << r.error->message() << "\n" << r.output;
}

// vlan30 in the main table with 10.30.0.1/24; management mgmt0 on
// 192.168.100.0/24, WAN wan0 on 203.0.113.0/24.
routingRecord withDefaultVLAN(std::string address = "10.30.0.1/24") {
  RoutingPlan p = testplans::basic();
  p.vlans = {testplans::vlan("vlan30", "eth1", 30, "", {std::move(address)})};
  return testrecords::record(p);
}

class DefaultVLANPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Link-local addresses at once, without duplicate detection.
    ip({"netns", "add", "kivpeer"});
    for (const char* dev : {"vlan30", "mgmt0", "wan0", "lan1"}) {
      ip({"link", "add", dev, "type", "veth", "peer", "name", std::string(dev) + "p", "netns", "kivpeer"});
    }
    ip({"address", "add", "192.168.100.2/24", "dev", "mgmt0"});
    ip({"address", "add", "203.0.113.2/24", "dev", "wan0"});
    ip({"address", "add", "10.30.0.1/24", "dev", "vlan30"});
    for (const char* dev : {"vlan30", "mgmt0", "wan0", "lan1"}) ip({"link", "set", "dev", dev, "up"});
  }
  void TearDown() override {
    for (const char* dev : {"vlan30", "mgmt0", "wan0", "lan1"})
      (void)platform::runProcess(ctx(), kIP, {"link", "del", dev});
    (void)platform::runProcess(ctx(), kIP, {"netns", "del", "kivpeer"});
  }

  Server server;
  const routingRecord record = withDefaultVLAN();
};

TEST_F(DefaultVLANPeersTest, OwnedAddressesAndTheKernelsRoutesPass) {
  auto st = server.routingDefaultVLANOwned(ctx(), {&record});
  EXPECT_TRUE(st) << st.error().message();
  st = server.routingDefaultVLANPreflight(ctx(), record.plan);
  EXPECT_TRUE(st) << st.error().message();
  // Absent records are skipped; a record giving the VLAN a VRF adds a controller.
  st = server.routingDefaultVLANOwned(ctx(), {nullptr, &record});
  EXPECT_TRUE(st) << st.error().message();
}

TEST_F(DefaultVLANPeersTest, WhatNoRecordAccountsForIsRefused) {
  struct Case {
    std::vector<std::string> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"address", "add", "10.31.0.1/24", "dev", "vlan30"}, "Default VLAN has an unowned IPv4 address"},
      {{"-6", "address", "add", "2001:db8::1/64", "dev", "vlan30", "nodad"}, "Default VLAN has an unowned IPv6 address"},
      {{"route", "add", "198.51.100.0/24", "via", "10.30.0.9", "dev", "vlan30", "proto", "kernel"},
       "Default VLAN has an unowned main/local route"},
      {{"route", "add", "198.51.100.0/24", "via", "10.30.0.9", "dev", "vlan30", "table", "1001"},
       "Default VLAN has an unowned policy-table route"},
      {{"-6", "route", "add", "2001:db8:1::/64", "dev", "vlan30", "proto", "kernel"},
       "Default VLAN has an unowned IPv6 route"},
      {{"link", "set", "dev", "vlan30", "master", "lan1br"}, "Default VLAN belongs to an unjournaled controller"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.change) line += " " + a;
    SCOPED_TRACE(line);
    if (c.change.back() == "lan1br") ip({"link", "add", "lan1br", "type", "bridge"});
    ip(c.change);
    auto st = server.routingDefaultVLANOwned(ctx(), {&record});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    // Undo: delete what was added.
    std::vector<std::string> undo = c.change;
    if (c.change.back() == "lan1br") {
      ip({"link", "del", "lan1br"});
      continue;
    }
    for (auto& w : undo) {
      if (w == "add") w = "del";
    }
    ip(undo);
    ASSERT_TRUE(server.routingDefaultVLANOwned(ctx(), {&record}));
  }
}

TEST_F(DefaultVLANPeersTest, PrefixesMustKeepClearOfProtectedNetworksAndOtherDevicesRoutes) {
  ip({"address", "add", "10.40.0.1/16", "dev", "lan1"});
  auto routes = server.routingAllIPv4Routes(ctx());
  ASSERT_TRUE(routes) << routes.error().message();
  struct Case {
    std::string address;
    std::string error;  // empty: safe
  };
  for (const auto& c : std::vector<Case>{
           {"10.30.0.1/24", ""},                  // its own connected route is no conflict
           {"192.168.100.5/28", "Default VLAN overlaps a protected host network"},  // inside management
           {"192.168.0.1/16", "Default VLAN overlaps a protected host network"},    // contains it
           {"203.0.113.9/32", "Default VLAN overlaps a protected host network"},    // the WAN's
           {"10.40.7.1/24", "Default VLAN subnet conflicts with an existing host route"},
           {"10.41.0.1/24", ""},
       }) {
    auto st = server.routingDefaultPrefixSafe(ctx(), "vlan30", c.address, record.plan, *routes);
    EXPECT_EQ(st ? "" : st.error().message(), c.error) << c.address;
  }
  // A record whose default VLAN lies inside the management network.
  const routingRecord bad = withDefaultVLAN("192.168.100.65/26");
  auto st = server.routingDefaultVLANPreflight(ctx(), bad.plan);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Default VLAN overlaps a protected host network");
}

TEST(DefaultVLANTest, MainOrLocal) {
  for (const auto& [table, want] : std::vector<std::pair<std::string, bool>>{
           {"", true}, {"main", true}, {"local", true}, {"254", true}, {"255", true},
           {"253", false}, {"default", false}, {"1001", false}}) {
    EXPECT_EQ(routingMainOrLocal(routingRouteEntry{.table = table}), want) << table;
  }
}

TEST(DefaultVLANTest, NoDefaultVLANReadsNothing) {
  Server server;
  server.Run = [](const Context&, const std::string&, const std::vector<std::string>&) {
    ADD_FAILURE() << "no command expected";
    return platform::CommandResult{.error = platform::Error("unexpected")};
  };
  const routingRecord r = testrecords::record(testplans::basic());
  EXPECT_TRUE(server.routingDefaultVLANOwned(ctx(), {&r, nullptr}));
  EXPECT_TRUE(server.routingDefaultVLANPreflight(ctx(), r.plan));
}

}  // namespace
}  // namespace kiv::hostnetwork
