// DHCP VLAN profiles and device reads against a real NetworkManager on the
// test's private bus, and the lease default route against the real `ip` in
// the test's own network namespace. This kernel has no VLAN devices and the
// sandbox no DHCP server: profiles are saved, not activated, and a veth named
// like a VLAN carries the lease address the route needs.
#include <gtest/gtest.h>

#include "hostnetwork/routing_dhcp.h"
#include "hostnetwork/routing_journal_testing.h"
#include "hostnetwork/routing_peers_testing.h"
#include "hostnetwork/server.h"
#include "kivtest/assert_ok.h"
#include "kivtest/network_manager_fixture.h"

namespace kiv::hostnetwork {
namespace {

using platform::Context;
using testrecords::uuid;

// vl30 on eth3 in blue (table 100), taking its default route from DHCP.
routingRecord dhcpRecord(std::string vrf = "blue") {
  RoutingPlan p = testplans::basic();
  RoutingVLAN v = testplans::vlan("vl30", "eth3", 30, std::move(vrf));
  v.ipv4Method = "dhcp";
  v.dhcpDefaultRoute = true;
  p.vlans = {v};
  routingRecord r = testrecords::record(p);
  r.dhcp["vl30"] = {.uuid = uuid(30)};
  return r;
}

class DHCPProfilePeers : public kivtest::NetworkManagerTest {
 protected:
  void SetUp() override {
    NetworkManagerTest::SetUp();
    if (HasFatalFailure()) return;
    server.Run = recorder.runner();
  }

  // The profile as the system creates it: every one of the 24 properties.
  void create(const routingRecord& r) {
    std::vector<std::string> args = {"connection", "add", "save", "yes", "type", "vlan"};
    const auto values = dhcpProfileValues(r, r.plan.vlans[0]);
    for (std::size_t i = 0; i < values.size(); ++i) {
      args.push_back(dhcpProfileKeys()[i]);
      args.push_back(values[i]);
    }
    auto added = nm.nmcli(args);
    ASSERT_FALSE(added.error) << added.output << "\n" << nm.logTail(2000);
  }

  peers::Recorder recorder{true};
  Server server;
};

TEST_F(DHCPProfilePeers, TheGuardHoldsUntilAnOperatorEditsTheProfile) {
  for (const std::string vrf : {"blue", ""}) {
    SCOPED_TRACE("VRF " + vrf);
    routingRecord r = dhcpRecord(vrf);
    r.dhcp["vl30"].uuid = uuid(vrf.empty() ? 40 : 30);
    ASSERT_NO_FATAL_FAILURE(create(r));
    auto present = server.routingDHCPGuard(peers::ctx(), r, r.plan.vlans[0]);
    ASSERT_TRUE(present) << present.error().message() << "\n" << nm.logTail(2000);
    EXPECT_TRUE(*present);
  }

  const routingRecord r = dhcpRecord();
  auto edited = nm.nmcli({"connection", "modify", uuid(30), "ipv4.dns", "192.0.2.53"});
  ASSERT_FALSE(edited.error) << edited.output;
  auto present = server.routingDHCPGuard(peers::ctx(), r, r.plan.vlans[0]);
  ASSERT_FALSE(present);
  EXPECT_EQ(present.error().message(), "DHCP profile ownership changed; console reconciliation required");

  // A record without an entry names no saved profile: one read, not present.
  routingRecord without = r;
  without.dhcp.clear();
  recorder.take();
  present = server.routingDHCPGuard(peers::ctx(), without, r.plan.vlans[0]);
  ASSERT_TRUE(present) << present.error().message();
  EXPECT_FALSE(*present);
  EXPECT_EQ(recorder.take(), std::vector<std::string>{"nmcli -g UUID connection show"});
}

TEST_F(DHCPProfilePeers, DeviceReadsNameTheRunningConnection) {
  auto running = nm.addConnectedEthernet({.name = "vl30-static", .interface = "vl30", .address = "10.30.0.5/24"},
                                         "vl30p");
  ASSERT_TRUE(running) << running.error().message();
  auto owned = server.routingDHCPDeviceUUIDs(peers::ctx(), "vl30", {*running});
  ASSERT_TRUE(owned) << owned.error().message();
  EXPECT_EQ(owned->uuid, *running);
  EXPECT_EQ(owned->state, "100");

  const routingRecord r = dhcpRecord();
  auto foreign = server.routingDHCPDevice(peers::ctx(), r, r.plan.vlans[0]);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().is(errRoutingDHCPOwnership));
  // Another connection on the device: no lease is read from it.
  recorder.take();
  auto lease = server.routingDHCPLease(peers::ctx(), r, r.plan.vlans[0]);
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().message(), "DHCP device has an unrelated active connection");
  EXPECT_EQ(recorder.take().size(), 1u);

  auto down = nm.nmcli({"connection", "down", "uuid", *running});
  ASSERT_FALSE(down.error) << down.output;
  auto idle = server.routingDHCPDevice(peers::ctx(), r, r.plan.vlans[0]);
  ASSERT_TRUE(idle) << idle.error().message();
  EXPECT_TRUE(idle->uuid.empty() || idle->uuid == "--") << idle->uuid;
  EXPECT_NE(idle->state, "100");
  auto none = server.routingDHCPLease(peers::ctx(), r, r.plan.vlans[0]);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->ready);
  EXPECT_EQ(none->lease, routingDHCPLease{});
}

// ---- The lease default route ----

class DHCPRoutePeers : public ::testing::Test {
 protected:
  void SetUp() override {
    server.Run = recorder.runner();
    peers::ip({"netns", "add", "kivpeer"});
    peers::ip({"link", "add", "vl30", "type", "veth", "peer", "name", "vl30p", "netns", "kivpeer"});
    peers::ip({"address", "add", "192.0.2.10/24", "dev", "vl30"});
    peers::ip({"link", "set", "dev", "vl30", "up"});
  }
  void TearDown() override {
    peers::ipQuiet({"link", "del", "vl30"});
    peers::ipQuiet({"netns", "del", "kivpeer"});
    peers::ipQuiet({"route", "flush", "table", "100"});
  }
  std::string table100() {
    auto r = platform::runProcess(peers::ctx(), peers::kIP, {"-4", "route", "show", "table", "100"});
    EXPECT_FALSE(r.error) << r.output;
    return r.output;
  }
  std::vector<std::string> changes() {
    std::vector<std::string> out;
    for (auto& c : recorder.take()) {
      if (c.starts_with("ip route add") || c.starts_with("ip route delete")) out.push_back(c);
    }
    return out;
  }

  peers::Recorder recorder{true};
  Server server;
};

TEST_F(DHCPRoutePeers, AddsOnceAndRemovesTheLeaseDefaultRoute) {
  const routingRecord r = dhcpRecord();
  const RoutingVLAN& v = r.plan.vlans[0];
  const routingDHCPLease lease{"192.0.2.10/24", "192.0.2.1"};
  ASSERT_OK(server.routingDHCPRoute(peers::ctx(), r, v, lease, false));
  EXPECT_EQ(changes(), std::vector<std::string>{"ip route add 0.0.0.0/0 via 192.0.2.1 metric 100 protocol 200 table 100 dev vl30"});
  EXPECT_NE(table100().find("default via 192.0.2.1 dev vl30 proto 200 metric 100"), std::string::npos) << table100();

  ASSERT_OK(server.routingDHCPRoute(peers::ctx(), r, v, lease, false));
  EXPECT_EQ(changes(), std::vector<std::string>{});

  ASSERT_OK(server.routingDHCPRoute(peers::ctx(), r, v, lease, true));
  EXPECT_EQ(changes(), std::vector<std::string>{"ip route delete 0.0.0.0/0 via 192.0.2.1 metric 100 protocol 200 table 100 dev vl30"});
  EXPECT_EQ(table100(), "");

  // Nothing to do without a router or without the DHCP default route.
  ASSERT_OK(server.routingDHCPRoute(peers::ctx(), r, v, {"192.0.2.10/24", ""}, false));
  RoutingVLAN plain = v;
  plain.dhcpDefaultRoute = false;
  ASSERT_OK(server.routingDHCPRoute(peers::ctx(), r, plain, lease, false));
  EXPECT_TRUE(recorder.take().empty());
  EXPECT_EQ(table100(), "");
}

TEST_F(DHCPRoutePeers, TheVLANsOwnMetricWins) {
  routingRecord r = dhcpRecord();
  r.plan.vlans[0].dhcpRouteMetric = 30;
  ASSERT_OK(server.routingDHCPRoute(peers::ctx(), r, r.plan.vlans[0], {"192.0.2.10/24", "192.0.2.1"}, false));
  EXPECT_NE(table100().find("metric 30"), std::string::npos) << table100();
  // The same router with another metric is another route.
  r.plan.vlans[0].dhcpRouteMetric = 0;
  ASSERT_OK(server.routingDHCPRoute(peers::ctx(), r, r.plan.vlans[0], {"192.0.2.10/24", "192.0.2.1"}, false));
  EXPECT_NE(table100().find("metric 100"), std::string::npos) << table100();
}

}  // namespace
}  // namespace kiv::hostnetwork
