// Default VLAN safety against the real `ip` in the test's own network
// namespace, main table only. This kernel has no VLAN devices, and the checks
// never look at a device's kind, so veth devices stand in for the VLAN vlan30,
// the management port mgmt0 and the data port lan1.
#include <gtest/gtest.h>

#include "hostnetwork/routing_default_vlan.h"

#include "hostnetwork/command.h"
#include "hostnetwork/routing_dhcp.h"
#include "hostnetwork/routing_journal_testing.h"
#include "hostnetwork/routing_peers_testing.h"
#include "hostnetwork/server.h"
#include "platform/process.h"

namespace kiv::hostnetwork {
namespace {

using namespace peers;
using platform::Context;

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
      ipQuiet({"link", "del", dev});
    ipQuiet({"netns", "del", "kivpeer"});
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

// vlan30 as a DHCP VLAN in the main table: `ip` runs for real, NetworkManager
// answers as it would with the record's own profile active on vlan30 and the
// lease `reported` applied (`running` the connection it names).
TEST_F(DefaultVLANPeersTest, TheLeaseTheDeviceReportsIsOwned) {
  routingRecord dhcp = record;
  dhcp.plan.vlans[0].addresses = {};
  dhcp.plan.vlans[0].ipv4Method = "dhcp";
  dhcp.dhcp["vlan30"] = {.uuid = testrecords::uuid(30)};
  std::string reported, running = testrecords::uuid(30), saved = testrecords::uuid(30);
  std::vector<std::string> asked;
  server.Run = [&](const Context& c, const std::string& program, const std::vector<std::string>& args) {
    if (program != "/usr/bin/nmcli") return commandProcess(c, program, args);
    asked.push_back(args[1]);
    platform::CommandResult r;
    if (args[1] == "UUID") r.output = saved + "\n";
    if (args[1].starts_with("connection.id,")) {
      for (const auto& v : dhcpProfileValues(dhcp, dhcp.plan.vlans[0])) r.output += v + "\n";
    }
    if (args[1] == "GENERAL.CON-UUID,GENERAL.STATE") r.output = running + "\n100 (connected)\n";
    if (args[1] == "IP4.ADDRESS") r.output = reported + "\n";
    return r;
  };
  struct Case {
    std::string name, reported, running, saved, error;
  };
  const std::string unowned = "Default VLAN has an unowned IPv4 address";
  const std::vector<Case> cases = {
      {"its lease", "10.30.0.1/24", testrecords::uuid(30), testrecords::uuid(30), ""},
      {"another address", "10.30.0.7/24", testrecords::uuid(30), testrecords::uuid(30), unowned},
      {"no connection", "10.30.0.1/24", "--", testrecords::uuid(30), unowned},
      {"profile not saved", "10.30.0.1/24", testrecords::uuid(30), testrecords::uuid(1), unowned},
      {"another connection", "10.30.0.1/24", testrecords::uuid(2), testrecords::uuid(30),
       "DHCP device has an unrelated active connection"},
      {"lease over management", "192.168.100.9/24", testrecords::uuid(30), testrecords::uuid(30),
       "DHCP lease overlaps management"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reported = c.reported;
    running = c.running;
    saved = c.saved;
    auto st = server.routingDefaultVLANOwned(ctx(), {&dhcp});
    EXPECT_EQ(st ? "" : st.error().message(), c.error);
  }
  // What NetworkManager reported is checked against the host's other routes.
  reported = "10.30.0.1/24";
  running = saved = testrecords::uuid(30);
  ip({"address", "add", "10.30.0.129/25", "dev", "lan1"});
  auto st = server.routingDefaultVLANOwned(ctx(), {&dhcp});
  EXPECT_EQ(st ? "" : st.error().message(), "Default VLAN subnet conflicts with an existing host route");
  ip({"address", "del", "10.30.0.129/25", "dev", "lan1"});

  // A journaled lease and its predecessor are owned without asking the device.
  dhcp.dhcp["vlan30"].lease = {"10.30.0.1/24", ""};
  saved = testrecords::uuid(1);
  asked.clear();
  st = server.routingDefaultVLANOwned(ctx(), {&dhcp});
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(asked, std::vector<std::string>{"UUID"});
  dhcp.dhcp["vlan30"].lease = {};
  dhcp.dhcp["vlan30"].previous = routingDHCPLease{"10.30.0.1/24", ""};
  st = server.routingDefaultVLANOwned(ctx(), {&dhcp});
  EXPECT_TRUE(st) << st.error().message();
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
