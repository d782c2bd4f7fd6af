// Which routes a DHCP lease explains, and the removal of DHCP VLANs from the
// host on a simulated NetworkManager and kernel.
#include <gtest/gtest.h>

#include "hostnetwork/routing_dhcp_testing.h"
#include "hostnetwork/server.h"

namespace kiv::hostnetwork {
namespace {

using namespace std::chrono_literals;
using testhost::DHCPHost;
using testhost::Route;
using testrecords::uuid;
using testrecords::vlanOf;

// The 60 seconds cover the whole server call, with all the commands it runs, and not each command.
platform::Context ctx() { return platform::Context::background().withTimeout(60s); }

// ---- Ownership ----

TEST(DHCPOwnedTest, LeaseRoutesOfTheVLANsTable) {
  // In this record d20 belongs to table 100 and d21 to table 200, which is why the cases below
  // pair each device with its table.
  routingRecord r = testrecords::dhcpRecord();
  r.dhcp["d20"].lease = {"192.0.2.10/24", "192.0.2.1"};
  // The /31 lease has no router, so d21 can only explain routes that the kernel derives from the
  // address.
  r.dhcp["d21"].lease = {"198.51.100.10/31", ""};
  struct Case {
    std::string name;
    routingRouteEntry route;
    std::uint32_t table;
    bool owned;
  };
  // Gateway and metric keep their defaults, so each case varies only the destination, the type and
  // the device.
  auto kernel = [](std::string dst, std::string type, std::string dev = "d20") {
    return routingRouteEntry{.type = std::move(type), .destination = std::move(dst), .protocol = "kernel",
                             .device = std::move(dev)};
  };
  // Rewrites a route the way a numeric listing shows it: protocol 2 for kernel, and type 1, 2 or 3
  // for unicast, local or broadcast. Both spellings must give the same answer.
  auto numeric = [](routingRouteEntry e, std::string type) {
    e.protocol = "2";
    e.type = std::move(type);
    return e;
  };
  // The next two routes each differ from the accepted connected route in one field, the gateway or
  // the protocol, so a rejection can be traced to that field.
  routingRouteEntry via = kernel("192.0.2.0/24", "unicast");
  via.gateway = "192.0.2.1";
  routingRouteEntry boot = kernel("192.0.2.0/24", "unicast");
  boot.protocol = "boot";
  const routingRouteEntry lease = {.gateway = "192.0.2.1", .destination = "default", .protocol = "200",
                                   .metric = 100, .device = "d20"};
  routingRouteEntry metric0 = lease;
  metric0.metric = 0;
  routingRouteEntry foreignProtocol = lease;
  foreignProtocol.protocol = "186";
  const std::vector<Case> cases = {
      {"connected", kernel("192.0.2.0/24", "unicast"), 100, true},
      {"connected, numeric", numeric(kernel("192.0.2.0/24", ""), "1"), 100, true},
      {"local", kernel("192.0.2.10", "local"), 100, true},
      {"local, numeric", numeric(kernel("192.0.2.10", ""), "2"), 100, true},
      {"broadcast", kernel("192.0.2.255", "broadcast"), 100, true},
      {"network as broadcast", numeric(kernel("192.0.2.0", ""), "3"), 100, true},
      {"host route of the lease", kernel("192.0.2.10/32", ""), 100, true},
      {"through a gateway", via, 100, false},
      {"from another protocol", boot, 100, false},
      {"multicast", kernel("192.0.2.0/24", "multicast"), 100, false},
      {"another device", kernel("192.0.2.0/24", "unicast", "eth1"), 100, false},
      {"another table", kernel("192.0.2.0/24", "unicast"), 200, false},
      {"/31 lease: its prefix", kernel("198.51.100.10/31", "", "d21"), 200, true},
      {"/31 lease: its address", kernel("198.51.100.10", "local", "d21"), 200, true},
      {"/31 lease: no broadcast", kernel("198.51.100.11", "broadcast", "d21"), 200, false},
      {"/31 lease: no network address", kernel("198.51.100.10", "broadcast", "d20"), 200, false},
      {"lease default route at metric 100 for an omitted metric", lease, 100, true},
      {"lease default route at metric 0", metric0, 100, false},
      {"lease default route of another protocol", foreignProtocol, 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The leading null stands for an absent record and must neither crash the lookup nor end it
    // before r is reached.
    EXPECT_EQ(routingDHCPOwned(c.route, c.table, {nullptr, &r}), c.owned);
  }

  // While a lease change is under way the old lease explains its routes too.
  routingRecord changing = r;
  // Replacing the lease without keeping the old one as previous makes the old routes foreign at
  // once. Setting previous below brings both kinds back, the default route and the local one.
  changing.dhcp["d20"].lease = {"203.0.113.7/24", "203.0.113.1"};
  EXPECT_FALSE(routingDHCPOwned(lease, 100, {&changing}));
  EXPECT_FALSE(routingDHCPOwned(kernel("192.0.2.10", "local"), 100, {&changing}));
  changing.dhcp["d20"].previous = routingDHCPLease{"192.0.2.10/24", "192.0.2.1"};
  EXPECT_TRUE(routingDHCPOwned(lease, 100, {&changing}));
  EXPECT_TRUE(routingDHCPOwned(kernel("192.0.2.10", "local"), 100, {&changing}));

  // A VLAN without VRF owns routes of the main table only; without a DHCP
  // default route its router explains nothing.
  routingRecord main = r;
  // Without a VRF the VLAN's table becomes 254, the main table, so the same connected route is
  // owned there and no longer in table 100.
  main.plan.vlans[0].vrf.clear();
  main.plan.staticRoutes.clear();
  EXPECT_TRUE(routingDHCPOwned(kernel("192.0.2.0/24", "unicast"), 254, {&main}));
  EXPECT_FALSE(routingDHCPOwned(kernel("192.0.2.0/24", "unicast"), 100, {&main}));
  main.plan.vlans[0].dhcpDefaultRoute = false;
  routingRouteEntry mainLease = lease;
  // The route's own table text is set to agree with the table argument, so the two do not
  // contradict each other in this check.
  mainLease.table = "254";
  EXPECT_FALSE(routingDHCPOwned(mainLease, 254, {&main}));
}

// ---- Removal ----

class DHCPRemoveTest : public ::testing::Test {
 protected:
  // Builds a host in the middle of a lease change: both profiles are saved and active, and d20 has
  // default routes through its new and its old router. The record's journal says the same. One
  // test calls this again for each of its cases.
  void SetUp() override {
    server.Run = host.dhcpRunner();
    host.owned("blue", 100, "d20", 20);
    host.owned("red", 200, "d21", 21);
    for (const auto& v : record.plan.vlans) host.saved(record, v);
    host.lease("d20", uuid(20), "198.51.100.7/24", "198.51.100.1");
    host.lease("d21", uuid(21), "203.0.113.5/24");
    host.routes.push_back(DHCPHost::defaultVia("198.51.100.1", "d20", "100"));
    // This is the route of the previous lease. It needs the previous entry in the record to be
    // explained by the audit and deleted by the removal.
    host.routes.push_back(DHCPHost::defaultVia("192.0.2.1", "d20", "100"));
    record.dhcp["d20"].lease = {"198.51.100.7/24", "198.51.100.1"};
    record.dhcp["d20"].previous = routingDHCPLease{"192.0.2.10/24", "192.0.2.1"};
    record.dhcp["d21"].lease = {"203.0.113.5/24", ""};
  }

  // The server's runner comes from the host, so the host is declared first and is destroyed after
  // the server.
  DHCPHost host;
  Server server;
  routingRecord record = testrecords::dhcpRecord();
};

// The expected list fixes the order within a VLAN: the new lease's route, the old lease's route,
// down, then delete. For d21 there is no route command, since its lease has no router.
TEST_F(DHCPRemoveTest, EveryVLANGoesWhenNothingFollows) {
  ASSERT_TRUE(server.routingDHCPRemove(ctx(), record, nullptr));
  EXPECT_EQ(host.changes,
            (std::vector<std::string>{
                "ip route delete 0.0.0.0/0 via 198.51.100.1 metric 100 protocol 200 table 100 dev d20",
                "ip route delete 0.0.0.0/0 via 192.0.2.1 metric 100 protocol 200 table 100 dev d20",
                "nmcli --wait 5 connection down uuid " + uuid(20),
                "nmcli --wait 5 connection delete uuid " + uuid(20),
                "nmcli --wait 5 connection down uuid " + uuid(21),
                "nmcli --wait 5 connection delete uuid " + uuid(21),
            }));
  EXPECT_TRUE(host.profiles.empty());
}

// Each missing piece drops its own command. Without an active client there is no down for d20, and
// without a profile nothing is left to do for d21, whose lease has no default route either.
TEST_F(DHCPRemoveTest, OnlyWhatIsLeftIsRemoved) {
  // d20's client is already down; d21's profile was deleted by hand.
  host.release("d20");
  host.profiles.erase(uuid(21));
  ASSERT_TRUE(server.routingDHCPRemove(ctx(), record, nullptr));
  EXPECT_EQ(host.changes,
            (std::vector<std::string>{
                "ip route delete 0.0.0.0/0 via 198.51.100.1 metric 100 protocol 200 table 100 dev d20",
                "ip route delete 0.0.0.0/0 via 192.0.2.1 metric 100 protocol 200 table 100 dev d20",
                "nmcli --wait 5 connection delete uuid " + uuid(20),
            }));
}

TEST_F(DHCPRemoveTest, AKeptVLANIsOnlyInspected) {
  // The copy keeps the plan and the profile entries and changes only the revision, so both VLANs
  // count as retained.
  routingRecord next = record;
  next.revision = 2;
  ASSERT_TRUE(server.routingDHCPRemove(ctx(), record, &next));
  EXPECT_TRUE(host.changes.empty()) << ::testing::PrintToString(host.changes);

  // Kept, but its device is held outside its VRF while active: refused.
  host.links["d21"].master.clear();
  auto held = server.routingDHCPRemove(ctx(), record, &next);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(), "detached DHCP device is not inactive or activating its owned profile");

  // The d21 link is still detached at this point. The error is about the profile nonetheless,
  // because d20 comes first in the plan and its missing profile ends the run before d21 is
  // inspected.
  host.profiles.erase(uuid(20));
  auto gone = server.routingDHCPRemove(ctx(), record, &next);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "retained DHCP profile disappeared");
  EXPECT_TRUE(host.changes.empty());
}

// The cases stop d20 at three different points: at the ownership check before any change, at the
// delete command, and at the check that follows a successful delete.
TEST_F(DHCPRemoveTest, AFailureLeavesTheLaterVLANsUntouched) {
  struct Case {
    std::string name, failing, want;
    std::function<void(DHCPHost&)> setup;
  };
  const std::vector<Case> cases = {
      {"delete refused", "nmcli --wait 5 connection delete uuid " + uuid(20),
       "command failed: nmcli --wait 5 connection delete uuid " + uuid(20), {}},
      {"client stays up", "", "DHCP client remained active after cleanup",
       [](DHCPHost& h) { h.stubborn.insert(uuid(20)); }},
      {"profile edited", "", "DHCP profile ownership changed; console reconciliation required",
       [](DHCPHost& h) { h.profiles[uuid(20)].values["connection.autoconnect"] = "yes"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture has already run the setup once, but each case needs a host without the changes
    // and injected failures of the case before it.
    host = DHCPHost{};
    SetUp();
    if (!c.failing.empty()) host.failing.insert(c.failing);
    if (c.setup) c.setup(host);
    auto st = server.routingDHCPRemove(ctx(), record, nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    // Route commands name the device, so this finds a route change for d21. The nmcli commands
    // name the UUID instead, and the two checks below cover those through the profile and the
    // active connection.
    for (const auto& change : host.changes) EXPECT_EQ(change.find("d21"), std::string::npos) << change;
    EXPECT_TRUE(host.profiles.contains(uuid(21)));
    EXPECT_EQ(host.devices["d21"]["GENERAL.CON-UUID"], uuid(21));
  }
}

// ---- The owned-table audit ----

TEST_F(DHCPRemoveTest, TheAuditExplainsLeaseRoutesAndNothingElse) {
  // Both VRF tables get an IPv4 and an IPv6 default route at the same high metric. The audit is
  // expected to accept these beside the lease routes.
  for (const char* table : {"100", "200"}) {
    host.routes.push_back(Route{.type = "6", .dst = "0.0.0.0/0", .protocol = "200", .table = table,
                                .metric = 4278198272});
    host.routes.push_back(Route{.type = "6", .dst = "default", .protocol = "200", .table = table,
                                .metric = 4278198272, .v6 = true});
  }
  auto clean = server.routingOwnedTables(ctx(), record, {});
  EXPECT_TRUE(clean) << clean.error().message();

  // The address NetworkManager reports explains its kernel routes even
  // before the lease is journaled.
  routingRecord unjournaled = record;
  unjournaled.dhcp["d21"].lease = {};
  clean = server.routingOwnedTables(ctx(), unjournaled, {});
  EXPECT_TRUE(clean) << clean.error().message();

  // Once the old lease has left the journal, its default route is foreign.
  routingRecord done = record;
  done.dhcp["d20"].previous.reset();
  auto stale = server.routingOwnedTables(ctx(), done, {});
  ASSERT_FALSE(stale);
  EXPECT_NE(stale.error().message().find("gateway=\"192.0.2.1\" dev=\"d20\""), std::string::npos)
      << stale.error().message();
}

}  // namespace
}  // namespace kiv::hostnetwork
