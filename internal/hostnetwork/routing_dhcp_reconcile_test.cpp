// The topology read, the lease pass and the wait of DHCP VLANs on a
// simulated NetworkManager, DHCP server and kernel, with the routing journal
// on disk.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "hostnetwork/routing_dhcp_testing.h"
#include "hostnetwork/server.h"
#include "kivtest/tempdir.h"

namespace kiv::hostnetwork {
namespace {

using namespace std::chrono_literals;
using testhost::DHCPHost;
using testhost::Route;
using testrecords::uuid;
using testrecords::vlanOf;

// Longer than the 25 seconds of routingDHCPWait, so the wait ends by its own limit and not by this
// deadline.
platform::Context ctx() { return platform::Context::background().withTimeout(60s); }

std::string message(const platform::Status& s) { return s ? std::string() : s.error().message(); }
template <class T>
std::string message(const platform::Result<T>& r) {
  // Success becomes the empty string, so one comparison covers both the outcome and the text of an
  // error.
  return r ? std::string() : r.error().message();
}

Route blackhole(const std::string& table, bool v6, const std::string& protocol = "200") {
  // Protocol and metric have to agree with what a pass looks for, or it would add its own
  // blackhole. 4278198272 is also the metric in the add command expected further down.
  return Route{.type = "6", .dst = v6 ? "default" : "0.0.0.0/0", .protocol = protocol, .table = table,
               .metric = 4278198272, .v6 = v6};
}

// The simulated host, the server and the journal state start from the same record, so each test
// changes only what it is about. Tests that need a journal file save it themselves, because
// reset() writes none.
class DHCPHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.StateDir = tree.mkdir("state");
    reset();
  }

  // A fresh host: d20 and d21 disconnected in their VRFs, their profiles
  // saved, the owned blackholes in both tables; nothing journaled yet.
  void reset() {
    host = DHCPHost{};
    // Taken again after the host is replaced, so that commands run against the fresh one.
    server.Run = host.dhcpRunner();
    // Retry times live in the server, not in the host or the journal. Left over from an earlier
    // round, they would hold back the next activation.
    server.dhcpRetry.clear();
    state = routingState{};
    state.format = 1;
    state.active = testrecords::dhcpRecord();
    host.owned("blue", 100, "d20", 20);
    host.owned("red", 200, "d21", 21);
    for (const auto& v : record().plan.vlans) host.saved(record(), v);
    for (const char* table : {"100", "200"}) {
      host.routes.push_back(blackhole(table, false));
      host.routes.push_back(blackhole(table, true));
    }
  }

  // Refers to the record inside the state, which the lease pass insists on. It must not be used
  // after a test resets `active`.
  routingRecord& record() { return *state.active; }
  const RoutingVLAN& d20() { return vlanOf(record(), "d20"); }

  // Both VLANs hold a lease, d20 with its default route; journaled ready.
  void settled() {
    host.lease("d20", uuid(20), "192.0.2.10/24", "192.0.2.1");
    host.lease("d21", uuid(21), "203.0.113.5/24");
    host.routes.push_back(DHCPHost::defaultVia("192.0.2.1", "d20", "100"));
    host.routes.push_back(Route{.dst = "198.51.100.0/24", .gateway = "192.0.2.254", .dev = "d20",
                                .protocol = "200", .table = "100", .metric = 10});
    record().dhcp["d20"].lease = {"192.0.2.10/24", "192.0.2.1"};
    record().dhcp["d20"].ready = true;
    record().dhcp["d21"].lease = {"203.0.113.5/24", ""};
    record().dhcp["d21"].ready = true;
    // A failed ASSERT leaves only this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(server.routingSave(state));
  }

  routingState read() {
    auto s = server.routingRead(false);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : routingState{};
  }
  // The raw text of the journal, for tests that require a call to leave it exactly as it was.
  std::string file() {
    std::ifstream in(server.StateDir + "/routing.json");
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // `n` is the number of changes noted earlier, so the result is what was run after that point.
  std::vector<std::string> changesSince(std::size_t n) const {
    return {host.changes.begin() + static_cast<std::ptrdiff_t>(n), host.changes.end()};
  }

  kivtest::TempTree tree;
  DHCPHost host;
  Server server;
  routingState state;
};

// ---- Topology ----

TEST_F(DHCPHostTest, TopologyAcceptsOnlyOwnedQuietDevices) {
  // Each case starts from a fresh host with d20 attached to blue and disconnected. Besides the
  // answer it checks the number of link listings, which shows how many rounds the read took and
  // where it stopped.
  struct Case {
    std::string name;
    std::function<void(DHCPHost&)> setup;
    std::string want;  // "" with `detached`
    bool detached = false;
    // Listings made by the topology read itself. 0 means it was refused before its first fresh
    // listing, 1 that it stopped after that one, and 2 that a whole round was completed.
    int reads = 1;     // link listings
  };
  const std::string notIdle = "detached DHCP device is not inactive or activating its owned profile";
  // Leaves the link in place but without a master. The UUID "--" stands for a device that names no
  // connection.
  auto detach = [](DHCPHost& h, std::string state, std::string uuid = "--") {
    h.links["d20"].master.clear();
    h.devices["d20"]["GENERAL.STATE"] = state;
    h.devices["d20"]["GENERAL.CON-UUID"] = uuid;
  };
  const std::vector<Case> cases = {
      {"attached and activated",
       [](DHCPHost& h) { h.lease("d20", uuid(20), "192.0.2.10/24", "192.0.2.1"); }, "", false},
      {"attached and disconnected", [](DHCPHost&) {}, "", false},
      {"detached and disconnected", [&](DHCPHost& h) { detach(h, "30 (disconnected)"); }, "", true, 2},
      {"detached and activating its own profile",
       [&](DHCPHost& h) { detach(h, "70 (connecting)", uuid(20)); }, "", true, 2},
      {"detached, activating with no connection named", [&](DHCPHost& h) { detach(h, "70 (connecting)"); },
       notIdle},
      {"detached and unmanaged", [&](DHCPHost& h) { detach(h, "10 (unmanaged)"); }, notIdle},
      {"detached but activated, read three times", [&](DHCPHost& h) { detach(h, "100 (activated)", uuid(20)); },
       notIdle, false, 3},
      {"detached with an address, read three times",
       [&](DHCPHost& h) {
         detach(h, "30 (disconnected)");
         // The address stays in every round. Each round lists the links once and starts over
         // before its second listing, so three rounds make three listings.
         h.addresses["d20"] = R"([{"addr_info":[{"family":"inet","local":"192.0.2.10","prefixlen":24}]}])";
       },
       "detached DHCP device has an unowned IPv4 address", false, 3},
      {"detached with a route in the main table",
       [&](DHCPHost& h) {
         detach(h, "30 (disconnected)");
         // Table 254 is the main table, while d20 belongs to table 100. No recheck is spent on
         // this, so the read fails in its first round.
         h.routes.push_back(Route{.dst = "192.0.2.0/24", .dev = "d20", .protocol = "2", .table = "254"});
       },
       "detached DHCP device has a route outside its data VRF"},
      {"detached beside an unexplained route in its table",
       [&](DHCPHost& h) {
         detach(h, "30 (disconnected)");
         // The route is on eth1, so the check of d20's own routes passes over it and the audit of
         // the owned tables reports it.
         h.routes.push_back(Route{.dst = "192.0.2.0/24", .dev = "eth1", .protocol = "4", .table = "100"});
       },
       "owned routing table contains an unowned route; console reconciliation required: table=100 family=-4 "
       "dst=\"192.0.2.0/24\" protocol=\"4\" type=\"\" gateway=\"\" dev=\"eth1\" metric=0"},
      {"attached again while it was inspected",
       [&](DHCPHost& h) {
         detach(h, "30 (disconnected)");
         // The first round lists detached (1) and then attached (2), which starts a new round. Its
         // first listing (3) finds d20 in blue, and the read answers false.
         h.onLinks = [&h](int n) {
           if (n == 2) h.links["d20"].master = "blue";
         };
       },
       "", false, 3},
      {"never settles",
       [&](DHCPHost& h) {
         detach(h, "30 (disconnected)");
         // Odd listings show d20 detached and even ones attached, so every round begins and ends
         // differently. Three rounds of two listings make six before the read gives up.
         h.onLinks = [&h](int n) { h.links["d20"].master = n % 2 == 0 ? "blue" : ""; };
       },
       "DHCP interface did not stabilize during inspection", false, 6},
      {"enslaved to another VRF", [](DHCPHost& h) { h.links["d20"].master = "red"; },
       "DHCP interface ownership changed", false, 0},
      {"VRF on another table", [](DHCPHost& h) { h.links["blue"].table = 300; }, "DHCP interface ownership changed",
       false, 0},
      {"alias taken over", [](DHCPHost& h) { h.links["d20"].alias = "theirs"; }, "DHCP interface ownership changed",
       false, 0},
      {"profile deleted", [](DHCPHost& h) { h.profiles.erase(uuid(20)); }, "journaled DHCP profile disappeared",
       false, 0},
      {"profile edited", [](DHCPHost& h) { h.profiles[uuid(20)].values["ipv4.dns"] = "192.0.2.53"; },
       "DHCP profile ownership changed; console reconciliation required", false, 0},
      {"another connection on the device", [](DHCPHost& h) { h.devices["d20"]["GENERAL.CON-UUID"] = uuid(99); },
       "DHCP device has an unrelated active connection", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.setup(host);
    auto links = server.routingLinks(ctx());
    ASSERT_TRUE(links);
    // Set back after the caller's own listing, so that `reads` and the `n` of the hooks count only
    // what the topology read does.
    host.linkReads = 0;
    auto got = server.routingDHCPTopologyRead(ctx(), record(), d20(), *links, 2);
    EXPECT_EQ(message(got), c.want);
    if (got) {
      EXPECT_EQ(*got, c.detached);
    }
    EXPECT_EQ(host.linkReads, c.reads);
    // The caller goes on with what was read last.
    if (got) {
      EXPECT_EQ(links->at("d20").master, host.links["d20"].master);
    }
    // The read only inspects; even a refused device is left as it was found.
    EXPECT_TRUE(host.changes.empty()) << ::testing::PrintToString(host.changes);
  }
  auto links = server.routingLinks(ctx());
  host.devices["d20"]["GENERAL.CON-UUID"] = uuid(99);
  auto foreign = server.routingDHCPTopologyRead(ctx(), record(), d20(), *links, 2);
  ASSERT_FALSE(foreign);
  // The kind of the error matters, not just its text: the lease pass returns this kind without
  // clearing any ready flag.
  EXPECT_TRUE(foreign.error().is(errRoutingDHCPOwnership));
}

// ---- Host apply ----

TEST_F(DHCPHostTest, ApplyStartsTheProfilesAfterTheVLANsAndWaitsOnlyForThePendingRequest) {
  // Without saved profiles the apply has to create them, which the count of two below confirms.
  host.profiles.clear();
  // Stands in for the DHCP server: bringing up a profile gives the device its lease at once. d21's
  // lease has no router.
  host.onUp = [this](const std::string& u, const std::string& device) {
    if (device == "d20") host.lease(device, u, "192.0.2.10/24", "192.0.2.1");
    if (device == "d21") host.lease(device, u, "203.0.113.5/24");
  };
  // The record is copied into the transaction before `active` is reset, since record() refers to
  // `active`.
  state.transaction = testrecords::transaction(record(), std::nullopt);
  state.active.reset();
  ASSERT_TRUE(server.routingSave(state));
  routingRecord& request = state.transaction->request;
  auto st = server.routingApply(ctx(), request, &state);
  ASSERT_TRUE(st) << st.error().message();
  auto position = [&](const std::string& prefix) {
    // Gives the place of the first change with this prefix, or the number of changes when there is
    // none. That is why a place below `size()` proves that the default route was added at all.
    auto it = std::find_if(host.changes.begin(), host.changes.end(),
                           [&](const std::string& c) { return c.starts_with(prefix); });
    return it - host.changes.begin();
  };
  // Profiles are created once the VLAN links are up, here measured by d21.
  EXPECT_LT(position("ip link set dev d21 up"), position("nmcli connection add save yes type vlan"));
  EXPECT_LT(position("nmcli --wait 0 connection up uuid " + uuid(21)),
            position("ip route add 0.0.0.0/0 via 192.0.2.1"));
  EXPECT_LT(position("ip route add 0.0.0.0/0 via 192.0.2.1"), static_cast<std::ptrdiff_t>(host.changes.size()));
  const auto s = read();
  EXPECT_TRUE(s.transaction->request.dhcp.at("d20").ready);
  EXPECT_TRUE(s.transaction->request.dhcp.at("d21").ready);
  EXPECT_EQ(host.profiles.size(), 2u);

  // Without the journal a record with DHCP VLANs is not applied.
  EXPECT_EQ(message(server.routingApply(ctx(), request, nullptr)), "DHCP requires its durable recovery state");

  // Going back to a record that is not the pending request: one pass, no
  // wait for a lease that does not come.
  reset();
  host.profiles.clear();
  // The request is a plan without DHCP and the DHCP record is the previous one, so applying
  // `previous` is the way back of a rollback.
  state.transaction = testrecords::transaction(testrecords::record(testplans::basic()), record());
  state.active.reset();
  ASSERT_TRUE(server.routingSave(state));
  const auto start = std::chrono::steady_clock::now();
  st = server.routingApply(ctx(), *state.transaction->previous, &state);
  ASSERT_TRUE(st) << st.error().message();
  // Five seconds is far below the 25 of the wait, so finishing within it shows that the apply did
  // not wait for readiness.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(read().transaction->previous->dhcp.at("d20").ready);
}

// ---- Lease pass ----

TEST_F(DHCPHostTest, ARecordWithoutDHCPVLANsRunsNothing) {
  state.active = testrecords::record(testplans::basic());
  auto ready = server.routingDHCPReconcile(ctx(), state, record(), true);
  ASSERT_TRUE(ready) << ready.error().message();
  EXPECT_TRUE(*ready);
  // `calls` holds reads as well as changes, so the pass must return before it even lists the
  // links.
  EXPECT_TRUE(host.calls.empty());
  EXPECT_TRUE(server.routingDHCPWait(ctx(), state, record()));
  EXPECT_TRUE(host.calls.empty());
}

TEST_F(DHCPHostTest, FirstLeaseIsJournaledRoutedAndReady) {
  ASSERT_TRUE(server.routingSave(state));
  host.lease("d20", uuid(20), "192.0.2.10/24", "192.0.2.1");
  host.lease("d21", uuid(21), "203.0.113.5/24", "203.0.113.1");
  auto ready = server.routingDHCPReconcile(ctx(), state, record(), false);
  ASSERT_TRUE(ready) << ready.error().message();
  EXPECT_TRUE(*ready);
  // The blackholes are there already, so the only changes are the lease's default route and then
  // the static route, whose next hop lies in the lease's subnet.
  EXPECT_EQ(changesSince(0),
            (std::vector<std::string>{
                "ip route add 0.0.0.0/0 via 192.0.2.1 metric 100 protocol 200 table 100 dev d20",
                "ip route add 198.51.100.0/24 via 192.0.2.254 metric 10 protocol 200 table 100 dev d20"}));
  const auto s = read();
  EXPECT_EQ(s.active->dhcp.at("d20"), (routingDHCPProfile{uuid(20), true, {"192.0.2.10/24", "192.0.2.1"}, {}}));
  // A router offered to a VLAN that does not route through DHCP is ignored.
  EXPECT_EQ(s.active->dhcp.at("d21"), (routingDHCPProfile{uuid(21), true, {"203.0.113.5/24", ""}, {}}));

  // The same lease again changes nothing.
  const std::string before = file();
  ready = server.routingDHCPReconcile(ctx(), state, record(), false);
  ASSERT_TRUE(ready && *ready);
  // Still the two changes of the first pass. With the unchanged file, this shows that a repeated
  // pass neither runs commands nor writes.
  EXPECT_EQ(host.changes.size(), 2u);
  EXPECT_EQ(file(), before);
}

TEST_F(DHCPHostTest, ANewLeaseIsJournaledBeforeTheOldRouteGoes) {
  ASSERT_NO_FATAL_FAILURE(settled());
  host.lease("d20", uuid(20), "198.51.100.7/24", "198.51.100.1");
  const std::string oldRoute = "ip route delete 0.0.0.0/0 via 192.0.2.1 metric 100 protocol 200 table 100 dev d20";

  // The run stops where the old route is to go: the journal on disk already
  // holds the new lease and the old one as "previous", and both explain the
  // routes the table holds.
  host.failing.insert(oldRoute);
  auto ready = server.routingDHCPReconcile(ctx(), state, record(), false);
  ASSERT_FALSE(ready);
  auto s = read();
  const routingDHCPProfile& e = s.active->dhcp.at("d20");
  EXPECT_EQ(e.lease, (routingDHCPLease{"198.51.100.7/24", "198.51.100.1"}));
  ASSERT_TRUE(e.previous);
  EXPECT_EQ(*e.previous, (routingDHCPLease{"192.0.2.10/24", "192.0.2.1"}));
  EXPECT_FALSE(e.ready);
  EXPECT_FALSE(s.active->dhcp.at("d21").ready) << "a failed pass vouches for no lease of the record";
  // With both leases journaled, the audit of the owned tables still accepts the old default route,
  // so an interrupted change does not look like a foreign route.
  auto audit = server.routingOwnedTables(ctx(), *s.active, {});
  EXPECT_TRUE(audit) << audit.error().message();
  routingRouteEntry old{.gateway = "192.0.2.1", .destination = "default", .protocol = "200", .metric = 100,
                        .device = "d20", .table = "100"};
  EXPECT_TRUE(routingDHCPOwned(old, 100, {&*s.active}));

  // The next pass finishes the change first: the old route goes, "previous"
  // is cleared, then the new route stands and the VLAN is ready once the
  // static route through it is usable again.
  host.failing.clear();
  std::vector<std::string> seen;
  // Reads the journal from disk at the moment the new default route is added, to prove that the
  // old lease had been cleared by then.
  host.onIP = [&](const std::vector<std::string>& a) {
    if (a.size() > 2 && a[0] == "route" && a[1] == "add" && a[2] == "0.0.0.0/0") {
      auto j = read();
      seen.push_back(j.active->dhcp.at("d20").previous ? "previous" : "no previous");
    }
  };
  // Goes on from what is on disk, as after a restart, and not from the state left in memory.
  state = read();
  const std::size_t n = host.changes.size();
  ready = server.routingDHCPReconcile(ctx(), state, record(), false);
  ASSERT_TRUE(ready) << ready.error().message();
  EXPECT_FALSE(*ready) << "the static route through 192.0.2.254 left the lease's subnet";
  EXPECT_EQ(changesSince(n),
            (std::vector<std::string>{
                oldRoute, "ip route add 0.0.0.0/0 via 198.51.100.1 metric 100 protocol 200 table 100 dev d20",
                "ip route delete 198.51.100.0/24 via 192.0.2.254 metric 10 protocol 200 table 100 dev d20"}));
  EXPECT_EQ(seen, std::vector<std::string>{"no previous"});
  s = read();
  EXPECT_FALSE(s.active->dhcp.at("d20").previous);
  EXPECT_FALSE(s.active->dhcp.at("d20").ready);
  EXPECT_TRUE(s.active->dhcp.at("d21").ready);
  EXPECT_TRUE(host.has(DHCPHost::defaultVia("198.51.100.1", "d20", "100")));
  EXPECT_FALSE(host.has(DHCPHost::defaultVia("192.0.2.1", "d20", "100")));
}

TEST_F(DHCPHostTest, ALeaseChangeJournalsTheNewLeaseBeforeTheOldRouteGoes) {
  ASSERT_NO_FATAL_FAILURE(settled());
  host.lease("d20", uuid(20), "198.51.100.7/24", "198.51.100.1");
  std::vector<routingDHCPProfile> atDelete;
  host.onIP = [&](const std::vector<std::string>& a) {
    // Captures the entry as it is on disk while the delete command runs; looking afterwards would
    // only show the finished change.
    if (a.size() > 2 && a[0] == "route" && a[1] == "delete" && a[2] == "0.0.0.0/0") atDelete.push_back(read().active->dhcp.at("d20"));
  };
  // Checks only that the pass had no error. Its answer is "not ready", because the static route's
  // next hop is outside the new lease's subnet.
  ASSERT_TRUE(server.routingDHCPReconcile(ctx(), state, record(), false));
  // Exactly one delete: the old route goes once, and the first element below is that moment.
  ASSERT_EQ(atDelete.size(), 1u);
  EXPECT_EQ(atDelete[0], (routingDHCPProfile{uuid(20), false, {"198.51.100.7/24", "198.51.100.1"},
                                             routingDHCPLease{"192.0.2.10/24", "192.0.2.1"}}));
}

TEST_F(DHCPHostTest, ARefusedLeaseTakesTheClientDown) {
  ASSERT_NO_FATAL_FAILURE(settled());
  // The address is in the management network, so the lease is refused although the client has
  // accepted it.
  host.lease("d20", uuid(20), "192.168.100.50/24", "192.168.100.1");
  const std::size_t n = host.changes.size();
  auto ready = server.routingDHCPReconcile(ctx(), state, record(), true);
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().message(), "DHCP lease overlaps management");
  // Both routes go before the connection does. The order comes from the pass, which handles the
  // refused lease as an empty one and returns the error only at the end.
  EXPECT_EQ(changesSince(n),
            (std::vector<std::string>{
                "ip route delete 0.0.0.0/0 via 192.0.2.1 metric 100 protocol 200 table 100 dev d20",
                "ip route delete 198.51.100.0/24 via 192.0.2.254 metric 10 protocol 200 table 100 dev d20",
                "nmcli --wait 5 connection down uuid " + uuid(20)}));
  const auto s = read();
  // The empty reading has replaced the old lease, and the removal is finished, so no previous
  // lease is left either.
  EXPECT_EQ(s.active->dhcp.at("d20"), (routingDHCPProfile{uuid(20), false, {}, {}}));
  EXPECT_FALSE(s.active->dhcp.at("d21").ready);
  // The failed pass withdraws d21's ready flag but keeps its lease, so a later pass has no lease
  // change to carry out for it.
  EXPECT_EQ(s.active->dhcp.at("d21").lease, (routingDHCPLease{"203.0.113.5/24", ""}));

  // When the client cannot be taken down, that is the failure.
  host.lease("d20", uuid(20), "192.168.100.50/24", "192.168.100.1");
  host.failing.insert("nmcli --wait 5 connection down uuid " + uuid(20));
  ready = server.routingDHCPReconcile(ctx(), state, record(), true);
  ASSERT_FALSE(ready);
  // The command's error takes the place of the overlap message, which the caller does not see in
  // this case.
  EXPECT_EQ(ready.error().message(), "command failed: nmcli --wait 5 connection down uuid " + uuid(20));
}

TEST_F(DHCPHostTest, AnUnrelatedConnectionChangesNoReadyFlag) {
  ASSERT_NO_FATAL_FAILURE(settled());
  // The foreign connection is on d21 only, yet the flags of both VLANs have to survive.
  host.devices["d21"]["GENERAL.CON-UUID"] = uuid(99);
  const std::string before = file();
  auto ready = server.routingDHCPReconcile(ctx(), state, record(), true);
  ASSERT_FALSE(ready);
  EXPECT_TRUE(ready.error().is(errRoutingDHCPOwnership));
  EXPECT_EQ(file(), before);
  EXPECT_TRUE(record().dhcp.at("d20").ready);
  EXPECT_TRUE(record().dhcp.at("d21").ready);
}

TEST_F(DHCPHostTest, IdleClientsAreBroughtUpAtMostOnceEveryTenSeconds) {
  ASSERT_TRUE(server.routingSave(state));
  // The DHCP server never answers.
  host.onUp = [this](const std::string&, const std::string& device) { host.release(device); };
  auto ups = [&] {
    return std::count_if(host.changes.begin(), host.changes.end(),
                         [](const std::string& c) { return c.find("connection up") != std::string::npos; });
  };
  const std::string up = "nmcli --wait 0 connection up uuid " + uuid(20) + " ifname d20";
  auto ready = server.routingDHCPReconcile(ctx(), state, record(), true);
  ASSERT_TRUE(ready) << ready.error().message();
  EXPECT_FALSE(*ready);
  EXPECT_EQ(ups(), 2);  // d20 and d21, both disconnected
  EXPECT_TRUE(std::find(host.changes.begin(), host.changes.end(), up) != host.changes.end());

  ASSERT_TRUE(server.routingDHCPReconcile(ctx(), state, record(), true));
  // The count still includes the two attempts of the first pass, so 2 means that this pass made
  // none.
  EXPECT_EQ(ups(), 2) << "within 10 s of the last attempt";

  // Ten seconds on: d20 is disconnected and is brought up again; d21 is
  // activating and is left alone.
  for (auto& [u, at] : server.dhcpRetry) at -= 11s;
  // d21's waiting time is over as well, so its activating state is the only thing that keeps it
  // from being brought up.
  host.devices["d21"]["GENERAL.STATE"] = "70 (connecting (getting IP configuration))";
  host.devices["d21"]["GENERAL.CON-UUID"] = uuid(21);
  const std::size_t n = host.changes.size();
  ASSERT_TRUE(server.routingDHCPReconcile(ctx(), state, record(), true));
  EXPECT_EQ(changesSince(n), std::vector<std::string>{up});

  // Without retry nothing is brought up.
  for (auto& [u, at] : server.dhcpRetry) at -= 11s;
  ASSERT_TRUE(server.routingDHCPReconcile(ctx(), state, record(), false));
  // The one change beyond `n` is d20's attempt from the pass before; this pass added none,
  // although both waiting times had run out.
  EXPECT_EQ(host.changes.size(), n + 1);
}

TEST_F(DHCPHostTest, TheBlackholeFallbackIsAddedPerFamilyWithTheRecordsProtocol) {
  for (const std::uint8_t protocol : {std::uint8_t{200}, std::uint8_t{0}}) {
    // A record with route protocol 0 uses 196 in its commands, so the routes already on the host
    // must carry that number to be recognised.
    const std::string printed = protocol == 0 ? "196" : "200";
    SCOPED_TRACE(printed);
    reset();
    record().routeProtocol = protocol;
    ASSERT_TRUE(server.routingSave(state));
    // Only the IPv6 blackhole of table 100 is left out. The pass has to add that one and recognise
    // the other three.
    host.routes = {blackhole("100", false, printed), blackhole("200", false, printed),
                   blackhole("200", true, printed)};
    ASSERT_TRUE(server.routingDHCPReconcile(ctx(), state, record(), false));
    EXPECT_EQ(host.changes, std::vector<std::string>{"ip -6 route add blackhole default metric 4278198272 protocol " +
                                                     printed + " table 100"});
  }
}

TEST_F(DHCPHostTest, AnAllowedVLANLeavesTheAllowanceOnceReady) {
  // The request and the previous record are equal and both unready, which is what makes each VLAN
  // eligible for the allowance.
  routingRecord previous = record();
  state.transaction = testrecords::transaction(record(), previous);
  state.transaction->allowUnreadyDHCP = {{"d20", uuid(20)}, {"d21", uuid(21)}};
  // From here on record() must not be used; the test goes on with `request`, the object the
  // allowance belongs to.
  state.active.reset();
  routingRecord& request = state.transaction->request;
  ASSERT_TRUE(server.routingSave(state));

  // Still unready, but allowed: the request counts as ready.
  auto ready = server.routingDHCPReconcile(ctx(), state, request, false);
  ASSERT_TRUE(ready) << ready.error().message();
  EXPECT_TRUE(*ready);
  EXPECT_EQ(read().transaction->allowUnreadyDHCP.size(), 2u);

  host.lease("d21", uuid(21), "203.0.113.5/24");
  ready = server.routingDHCPReconcile(ctx(), state, request, false);
  ASSERT_TRUE(ready && *ready);
  const auto s = read();
  // Only d21 became ready, so only its entry goes. d20 is still unready, and its remaining entry
  // is what makes the pass answer true.
  EXPECT_EQ(s.transaction->allowUnreadyDHCP, (std::map<std::string, std::string>{{"d20", uuid(20)}}));
  EXPECT_TRUE(s.transaction->request.dhcp.at("d21").ready);

  // An equal copy of the request is not the request: no allowance holds.
  EXPECT_FALSE(routingDHCPReady(state, routingRecord(request)));
}

TEST_F(DHCPHostTest, TheWaitPollsUntilReadyAndGivesUpAfterTwentyFiveSeconds) {
  ASSERT_TRUE(server.routingSave(state));
  // The server answers after some passes.
  host.onLinks = [&](int n) {
    // An unready pass lists the links three times, once for itself and once for each of the two
    // VLANs, so the leases arrive during the fifth pass.
    if (n == 15) {
      host.lease("d20", uuid(20), "192.0.2.10/24", "192.0.2.1");
      host.lease("d21", uuid(21), "203.0.113.5/24");
    }
  };
  ASSERT_TRUE(server.routingDHCPWait(ctx(), state, record()));
  EXPECT_TRUE(read().active->dhcp.at("d20").ready);

  reset();
  ASSERT_TRUE(server.routingSave(state));
  int listings = 0;
  // Only counts, and no lease is ever given, so the wait has to run into its limit.
  host.onLinks = [&](int) { ++listings; };
  const auto start = std::chrono::steady_clock::now();
  auto waited = server.routingDHCPWait(ctx(), state, record());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(message(waited), "DHCP lease/router was not ready within 25 seconds");
  EXPECT_GE(took, 25s);
  // Leaves ten seconds for the last pass and a slow machine.
  EXPECT_LT(took, 35s);
  // At most one pass per 200 ms, and no connection brought up.
  EXPECT_LE(listings, 3 * 126);
  // The wait runs its passes without retry, and the blackholes are in place from reset(), so
  // nothing on the host may change.
  EXPECT_TRUE(host.changes.empty()) << ::testing::PrintToString(host.changes);
}

}  // namespace
}  // namespace kiv::hostnetwork
