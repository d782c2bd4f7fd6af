// The DHCP VLAN steps against real peers: planning and removal against a
// real NetworkManager on the test's private bus, and the lease pass against
// the real routing tables of the test's network namespace. This kernel has no
// VRF or VLAN devices and the sandbox no DHCP server, so the links and the
// leases come from the simulated host while every route command runs the real
// `ip` on a veth named like the VLAN.
#include <gtest/gtest.h>

#include "hostnetwork/command.h"
#include "hostnetwork/routing_dhcp_testing.h"
#include "hostnetwork/routing_peers_testing.h"
#include "hostnetwork/server.h"
#include "kivtest/assert_ok.h"
#include "kivtest/network_manager_fixture.h"
#include "kivtest/tempdir.h"

namespace kiv::hostnetwork {
namespace {

using testrecords::uuid;
using testrecords::vlanOf;

// ---- Planning and removal against NetworkManager ----

class DHCPProfileLifecyclePeers : public kivtest::NetworkManagerTest {
 protected:
  void SetUp() override {
    NetworkManagerTest::SetUp();
    if (HasFatalFailure()) return;
    server.Run = recorder.runner();
  }

  // The profile as the start creates it.
  void create(const routingRecord& r, const RoutingVLAN& v) {
    std::vector<std::string> args = {"connection", "add", "save", "yes", "type", "vlan"};
    const auto values = dhcpProfileValues(r, v);
    for (std::size_t i = 0; i < values.size(); ++i) {
      args.push_back(dhcpProfileKeys()[i]);
      args.push_back(values[i]);
    }
    auto added = nm.nmcli(args);
    ASSERT_FALSE(added.error) << added.output << "\n" << nm.logTail(2000);
  }

  std::string saved() {
    auto r = nm.nmcli({"-g", "UUID", "connection", "show"});
    EXPECT_FALSE(r.error) << r.output;
    return r.output;
  }

  peers::Recorder recorder{true};
  Server server;
  routingRecord active = testrecords::dhcpRecord();
};

TEST_F(DHCPProfileLifecyclePeers, PlanningRefusesAProfileBoundToAPlannedVLAN) {
  // An operator's profile for the VLAN name the new plan uses.
  auto theirs = nm.addEthernetProfile({.name = "uplink", .interface = "d20", .address = "10.30.0.5/24"});
  ASSERT_TRUE(theirs) << theirs.error().message();
  routingRecord request = active;
  request.dhcp.clear();
  auto planned = server.routingDHCPPrepare(peers::ctx(), nullptr, request);
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().message(), "VLAN conflicts with an unrelated saved NetworkManager profile");
  for (const auto& call : recorder.take()) EXPECT_TRUE(call.starts_with("nmcli -g ")) << call;
}

TEST_F(DHCPProfileLifecyclePeers, TheActiveRecordsProfilesAreKeptOrRemoved) {
  for (const auto& v : active.plan.vlans) ASSERT_NO_FATAL_FAILURE(create(active, v));
  routingRecord request = active;
  request.revision = 2;
  request.dhcp.clear();
  request.plan.vlans[1].id = 22;
  auto planned = server.routingDHCPPrepare(peers::ctx(), &active, request);
  ASSERT_TRUE(planned) << planned.error().message() << "\n" << nm.logTail(2000);
  EXPECT_EQ(planned->at("d20").uuid, uuid(20));
  EXPECT_NE(planned->at("d21").uuid, uuid(21));
  request.dhcp = *planned;

  // Leaving the active record: d20 is kept and only inspected (its device is
  // gone, so there is nothing to inspect); d21's saved, idle profile is deleted.
  recorder.take();
  ASSERT_OK(server.routingDHCPRemove(peers::ctx(), active, &request));
  std::vector<std::string> changes;
  for (const auto& c : recorder.take()) {
    if (!c.starts_with("nmcli -g ") && !c.starts_with("ip ")) changes.push_back(c);
  }
  EXPECT_EQ(changes, std::vector<std::string>{"nmcli --wait 5 connection delete uuid " + uuid(21)});
  EXPECT_NE(saved().find(uuid(20)), std::string::npos);
  EXPECT_EQ(saved().find(uuid(21)), std::string::npos);

  // A kept profile deleted by hand.
  ASSERT_FALSE(nm.nmcli({"connection", "delete", "uuid", uuid(20)}).error);
  auto gone = server.routingDHCPRemove(peers::ctx(), active, &request);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "retained DHCP profile disappeared");
}

// ---- The lease pass on real routing tables ----

class DHCPLeaseRoutePeers : public ::testing::Test {
 protected:
  void SetUp() override {
    server.StateDir = tree.mkdir("state");
    peers::ip({"netns", "add", "kivpeer"});
    peers::ip({"link", "add", "d20", "type", "veth", "peer", "name", "d20p", "netns", "kivpeer"});
    peers::ip({"address", "add", "192.0.2.10/24", "dev", "d20"});
    peers::ip({"address", "add", "198.51.100.7/24", "dev", "d20"});
    peers::ip({"link", "set", "dev", "d20", "up"});

    host.owned("blue", 100, "d20", 20);
    host.owned("red", 200, "d21", 21);
    state.format = 1;
    state.active = testrecords::dhcpRecord();
    for (const auto& v : record().plan.vlans) host.saved(record(), v);
    ASSERT_TRUE(server.routingSave(state));
    // Links, addresses and NetworkManager from the simulated host; every
    // route and rule from the kernel.
    auto simulated = host.dhcpRunner();
    server.Run = [simulated](const platform::Context& c, const std::string& program,
                             const std::vector<std::string>& args) {
      const bool routes = program == peers::kIP && std::find(args.begin(), args.end(), "route") != args.end();
      const bool rules = program == peers::kIP && std::find(args.begin(), args.end(), "rule") != args.end();
      if (routes || rules) return commandProcess(c, program, args);
      return simulated(c, program, args);
    };
  }
  void TearDown() override {
    peers::ipQuiet({"link", "del", "d20"});
    peers::ipQuiet({"netns", "del", "kivpeer"});
    for (const char* t : {"100", "200"}) {
      peers::ipQuiet({"route", "flush", "table", t});
      peers::ipQuiet({"-6", "route", "flush", "table", t});
    }
  }

  routingRecord& record() { return *state.active; }

  std::vector<routingRouteEntry> listing(std::vector<std::string> args) {
    auto r = platform::runProcess(peers::ctx(), peers::kIP, args);
    EXPECT_FALSE(r.error) << r.output;
    auto decoded = decodeRoutingRoutes(r.output, "");
    EXPECT_TRUE(decoded) << r.output;
    return decoded ? *decoded : std::vector<routingRouteEntry>{};
  }

  kivtest::TempTree tree;
  testhost::DHCPHost host;
  Server server;
  routingState state;
};

TEST_F(DHCPLeaseRoutePeers, LeasesRouteThroughTheKernelAndExplainWhatTheyAdd) {
  host.lease("d20", uuid(20), "192.0.2.10/24", "192.0.2.1");
  host.lease("d21", uuid(21), "203.0.113.5/24");
  auto ready = server.routingDHCPReconcile(peers::ctx(), state, record(), false);
  ASSERT_TRUE(ready) << ready.error().message();
  EXPECT_TRUE(*ready);

  auto blackholes = [&](const std::string& family, const std::string& table) {
    auto routes = server.routingTableRoutes(peers::ctx(), static_cast<std::uint32_t>(std::stoul(table)), family);
    EXPECT_TRUE(routes) << routes.error().message();
    return routes ? std::count_if(routes->begin(), routes->end(),
                                  [&](const routingRouteEntry& r) { return routingBlackhole({&record()}, r); })
                  : 0;
  };
  for (const char* table : {"100", "200"}) {
    EXPECT_EQ(blackholes("-4", table), 1) << table;
    EXPECT_EQ(blackholes("-6", table), 1) << table;
  }

  // The lease default route and the static route through the lease, both
  // explained in the numeric and the named listing; the kernel's connected
  // route of the veth's address lives in the main table, explained there
  // only for a VLAN of the main table.
  routingRecord main = record();
  main.plan.vlans[0].vrf.clear();
  main.plan.staticRoutes.clear();
  for (const auto& args : std::vector<std::vector<std::string>>{{"-N", "-4", "-j", "route", "show", "table", "all"},
                                                                {"-4", "-j", "route", "show", "table", "all"}}) {
    SCOPED_TRACE(peers::line(args));
    int leaseRoutes = 0, connected = 0;
    for (const auto& r : listing(args)) {
      if (r.device != "d20") continue;
      const bool inBlue = r.table == "100";
      const bool inMain = r.table.empty() || r.table == "254" || r.table == "main";
      if (inBlue && r.destination == "default") {
        ++leaseRoutes;
        EXPECT_TRUE(routingDHCPOwned(r, 100, {&record()}));
        EXPECT_FALSE(routingDHCPOwned(r, 200, {&record()}));
      }
      if (inBlue && r.destination == "198.51.100.0/24") {
        EXPECT_FALSE(routingDHCPOwned(r, 100, {&record()}));
      }
      if (inMain && r.destination == "192.0.2.0/24") {
        ++connected;
        EXPECT_TRUE(routingDHCPOwned(r, 254, {&main}));
        EXPECT_FALSE(routingDHCPOwned(r, 254, {&record()}));
      }
      // The second address is no lease of the main table's VLAN.
      if (inMain && r.destination == "198.51.100.0/24") {
        EXPECT_FALSE(routingDHCPOwned(r, 254, {&main}));
      }
    }
    EXPECT_EQ(leaseRoutes, 1);
    EXPECT_EQ(connected, 1);
  }

  // A new lease: the old route goes, the new one stands, "previous" is gone;
  // the static route through 192.0.2.254 has left the lease's subnet.
  host.lease("d20", uuid(20), "198.51.100.7/24", "198.51.100.1");
  ready = server.routingDHCPReconcile(peers::ctx(), state, record(), false);
  ASSERT_TRUE(ready) << ready.error().message();
  EXPECT_FALSE(*ready);
  std::vector<std::string> blue;
  for (const auto& r : listing({"-N", "-4", "-j", "route", "show", "table", "100"})) {
    if (r.type != "6") blue.push_back(r.destination + " via " + r.gateway + " metric " + std::to_string(r.metric));
  }
  EXPECT_EQ(blue, std::vector<std::string>{"default via 198.51.100.1 metric 100"});
  auto journal = server.routingRead(false);
  ASSERT_TRUE(journal) << journal.error().message();
  EXPECT_EQ(journal->active->dhcp.at("d20"),
            (routingDHCPProfile{uuid(20), false, {"198.51.100.7/24", "198.51.100.1"}, std::nullopt}));
}

}  // namespace
}  // namespace kiv::hostnetwork
