// The start-up move of owned routes from protocol 196 to 200 on a simulated
// kernel and NetworkManager (VRFs, VLANs and DHCP leases, which the sandbox
// kernel lacks), and the check and stop of the BGP daemons before it, with
// FRR and BIRD files from the backends' own renderers.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hostnetwork/routing_bgp_peer.h"
#include "hostnetwork/routing_bird.h"
#include "hostnetwork/routing_dhcp_testing.h"
#include "hostnetwork/server.h"
#include "kivtest/tempdir.h"

namespace kiv::hostnetwork {
namespace {

using namespace std::chrono_literals;
using platform::CommandResult;
using platform::Context;
using testhost::DHCPHost;
using testhost::Route;
using testrecords::uuid;

// Gives a fresh context with a 60 second limit at every use, so a test that calls the server
// several times does not share one deadline between the calls.
Context ctx() { return Context::background().withTimeout(60s); }

// Success becomes an empty string, which lets a table of cases hold "" as the wanted message of an
// accepted one.
std::string message(const platform::Status& s) { return s ? std::string() : s.error().message(); }

// A file that cannot be opened reads as an empty string, not as a failure; a caller that must tell
// the two apart has to check for the file itself.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the parent directories first, since the tests remove whole configuration directories
// between cases. The temporary stream is closed at the end of its statement, so the bytes are on
// file before the mode is set; the chmod makes the mode exact whatever the umask, also for a file
// that was there before.
void put(const std::string& path, std::string_view bytes, mode_t mode = 0600) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(path.c_str(), mode);
}

Route blackhole(const std::string& table, bool v6, const std::string& protocol = "196") {
  return Route{.type = "6", .dst = v6 ? "default" : "0.0.0.0/0", .protocol = protocol, .table = table,
               .metric = 4278198272, .v6 = v6};
}

// ---- Moving the routes ----

class MigrationHostTest : public ::testing::Test {
 protected:
  // The DHCP record (d20 in blue with the lease's default route, d21 in red,
  // a static route through d20) and a static VLAN v30 in red, written before
  // protocol 200: identity 0 and every owned route under 196.
  void SetUp() override {
    // The runner works on the fixture's host as it stands at the time of a command, so a test may
    // edit `host`, or assign a whole new value to it, after this point and the server sees the
    // result.
    server.StateDir = tree.mkdir("state");
    server.Run = host.dhcpRunner();
    routingRecord r = testrecords::dhcpRecord();
    r.plan.vlans.push_back(testplans::vlan("v30", "eth3", 30, "red", {"10.30.0.1/24"}));
    // 0 is the identity of a record without a stored protocol and counts as 196, the protocol of
    // the routes added below.
    r.routeProtocol = 0;
    state = routingState{.format = 1, .active = r};
    host.owned("blue", 100, "d20", 20);
    host.owned("red", 200, "d21", 21);
    host.links["v30"] = testhost::Link{.name = "v30", .kind = "vlan", .master = "red", .group = "31999",
                                       .alias = "kiv:standalone:v1", .parent = "eth3", .vlanID = 30};
    // A physical member of blue, present so that the tests can move it to another master and have
    // the member check judge it.
    host.port("eth1", "");
    host.links["eth1"].master = "blue";
    for (const auto& v : r.plan.vlans) {
      // v30 is static and has no NetworkManager profile to save, so it is passed over here.
      if (v.ipv4Method == "dhcp") host.saved(r, v);
    }
    // The two leases differ on purpose: d20's has a gateway and so a default route in table 100,
    // d21's has none, which leaves table 200 with its blackhole defaults alone.
    host.lease("d20", uuid(20), "192.0.2.10/24", "192.0.2.1");
    host.lease("d21", uuid(21), "203.0.113.5/24");
    // The journaled leases repeat the host's, address and gateway alike, so the lease default
    // route below is one the active record explains.
    auto& d = state.active->dhcp;
    d["d20"].lease = {"192.0.2.10/24", "192.0.2.1"};
    d["d20"].ready = true;
    d["d21"].lease = {"203.0.113.5/24", ""};
    d["d21"].ready = true;
    // Two tables by two families give four blackhole defaults. With the lease's default route and
    // the static route after them, six routes carry 196, the number the tests count on.
    for (const char* table : {"100", "200"}) {
      host.routes.push_back(blackhole(table, false));
      host.routes.push_back(blackhole(table, true));
    }
    // The helper's protocol is overwritten, because a version before protocol 200 installed the
    // lease's default route under 196 like the other owned routes.
    Route lease = DHCPHost::defaultVia("192.0.2.1", "d20", "100");
    lease.protocol = "196";
    host.routes.push_back(lease);
    host.routes.push_back(Route{.dst = "198.51.100.0/24", .gateway = "192.0.2.254", .dev = "d20",
                                .protocol = "196", .table = "100", .metric = 10});
    // The journal is on disk before a test starts, so what a test reads back later shows whether
    // the migration saved over this state.
    ASSERT_TRUE(server.routingSave(state));
  }

  // The route replacements among the host's changes, in the order they were made. Comparing their
  // number with that of all changes shows whether anything else was touched.
  std::vector<std::string> moves() const {
    std::vector<std::string> out;
    for (const auto& c : host.changes) {
      if (c.find(" route replace ") != std::string::npos) out.push_back(c);
    }
    return out;
  }
  // Counts over both tables and both families, with the protocol as the decimal string of the
  // simulated listing.
  long withProtocol(const std::string& protocol) const {
    return std::count_if(host.routes.begin(), host.routes.end(),
                         [&](const Route& r) { return r.protocol == protocol; });
  }
  std::string journal() const { return slurp(server.StateDir + "/routing.json"); }

  // A pending change to `request` over the active record.
  void pending(routingRecord request) {
    // The active record is copied as the previous one and stays active, so three records are live:
    // a route, master or profile is accepted if one of them explains it.
    state.transaction = testrecords::transaction(std::move(request), *state.active);
  }

  kivtest::TempTree tree;
  DHCPHost host;
  Server server;
  routingState state;
};

// Covers the whole successful path: which routes move, in what order, what stays and what the
// journal says afterwards.
TEST_F(MigrationHostTest, OwnedRoutesMoveOneByOneAndTheKernelsOwnStay) {
  // Protocol 2 marks the routes the kernel adds by itself. Their number is taken before the move
  // and must be above zero, or the comparison at the end would prove nothing.
  const std::size_t kernel = withProtocol("2");
  ASSERT_GT(kernel, 0u);
  auto migrated = server.routingMigrateProtocols(ctx(), state);
  ASSERT_TRUE(migrated) << migrated.error().message();
  // The order is by table, then IPv4 before IPv6, then as listed. A replacement repeats the
  // gateway, device and metric of the old route; a different metric would add a second route
  // beside it instead of replacing it.
  EXPECT_EQ(moves(), (std::vector<std::string>{
                         "ip -4 route replace blackhole default metric 4278198272 protocol 200 table 100",
                         "ip -4 route replace 0.0.0.0/0 via 192.0.2.1 dev d20 metric 100 protocol 200 table 100",
                         "ip -4 route replace 198.51.100.0/24 via 192.0.2.254 dev d20 metric 10 protocol 200 table 100",
                         "ip -6 route replace blackhole default metric 4278198272 protocol 200 table 100",
                         "ip -4 route replace blackhole default metric 4278198272 protocol 200 table 200",
                         "ip -6 route replace blackhole default metric 4278198272 protocol 200 table 200"}));
  EXPECT_EQ(withProtocol("196"), 0);
  EXPECT_EQ(withProtocol("200"), 6);
  EXPECT_EQ(withProtocol("2"), static_cast<long>(kernel));
  // Nothing but routes changed on the host.
  EXPECT_EQ(moves().size(), host.changes.size()) << ::testing::PrintToString(host.changes);
  // Read from disk and not from `state`: the last save must have stored 200 with the migration
  // flag cleared, or the next start would take the move for unfinished.
  auto saved = server.routingRead(false);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->active->routeProtocol, 200);
  EXPECT_FALSE(saved->active->routeProtocolMigration);
}

// Each turn judges one view of the host: every listing runs once per
// inventory, and again in the next turn, after the move before it.
TEST_F(MigrationHostTest, EveryTurnReadsEachListingOnceAndAfreshAfterTheMove) {
  // One entry per stretch between moves. It starts with one empty entry, and a replacement opens
  // the next, so six moves leave seven entries; the last holds the inventory that finds nothing
  // more to move.
  std::vector<std::vector<std::string>> turns(1);
  // Wraps the host's own runner: `ip` commands are noted and then passed on, so the migration
  // still acts on the simulated host. Commands of other programs go through without a note.
  server.Run = [&, inner = host.dhcpRunner()](const Context& c, const std::string& program,
                                             const std::vector<std::string>& args) {
    if (program == "/usr/sbin/ip") {
      const std::string line = fmt::format("{}", fmt::join(args, " "));
      if (line.find(" replace ") != std::string::npos)
        turns.emplace_back();
      else
        turns.back().push_back(line);
    }
    return inner(c, program, args);
  };
  auto migrated = server.routingMigrateProtocols(ctx(), state);
  ASSERT_TRUE(migrated) << migrated.error().message();
  // Six moves: the first inventory and the first turn's before the first, one
  // after each.
  ASSERT_EQ(turns.size(), 7u);
  // The four reads that make up one inventory: links, the routes of each family over all tables,
  // and the rules.
  const std::vector<std::string> listings = {"-N -d -j link show", "-N -4 -j route show table all",
                                             "-N -6 -j route show table all", "-N -j rule show"};
  for (std::size_t i = 0; i < turns.size(); ++i) {
    SCOPED_TRACE(i);
    // Sorted on both sides, so the order of the reads within a turn is free while an additional,
    // missing or repeated one still fails.
    std::vector<std::string> seen = turns[i];
    std::sort(seen.begin(), seen.end());
    // Before the first move the first inventory and the first turn read each.
    std::vector<std::string> want;
    // The first entry wants two of each listing, eight lines in all; the six after it want one of
    // each, four lines.
    for (const auto& l : listings) want.insert(want.end(), i == 0 ? 2 : 1, l);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(seen, want);
  }
}

// The migration flag is valid beside 200 and nothing else: 0 and 196 mean the move has not begun,
// so a record of either with the flag contradicts itself.
TEST_F(MigrationHostTest, OnlyTheThreeIdentitiesAreAcceptedAndNothingRunsForAnother) {
  struct Case {
    std::uint8_t protocol;
    bool migration;
    bool valid;
  };
  for (const auto& c : std::vector<Case>{{0, false, true},
                                         {196, false, true},
                                         {200, false, true},
                                         {200, true, true},
                                         {0, true, false},
                                         {196, true, false},
                                         {186, false, false},
                                         {201, true, false}}) {
    SCOPED_TRACE(fmt::format("{} {}", c.protocol, c.migration));
    routingRecord r = *state.active;
    r.routeProtocol = c.protocol;
    r.routeProtocolMigration = c.migration;
    EXPECT_EQ(routingProtocolIdentityValid(r), c.valid);
    if (c.valid) continue;
    // Found on the previous record of a settled change: every record counts.
    routingState s = state;
    // The bad record is the transaction's previous one and the status is settled, so it is not
    // among the live records. The refusal must therefore come from a check over the whole journal.
    s.transaction = testrecords::transaction(*state.active, r);
    s.transaction->status = "confirmed";
    host.calls.clear();
    EXPECT_EQ(message(server.routingMigrateProtocols(ctx(), s)), "invalid routing protocol recovery identity");
    // The identities are judged before the first command, so a refused journal leaves the host not
    // only unchanged but unread.
    EXPECT_TRUE(host.calls.empty()) << ::testing::PrintToString(host.calls);
  }
}

// A link that is gone or has no master is accepted, one that sits where no live record puts it is
// refused. A pending change widens what is accepted, since the host may already be partly in the
// new state.
TEST_F(MigrationHostTest, LinksVLANsAndMembersMustStayWhereSomeRecordPutsThem) {
  struct Case {
    std::string name;
    std::function<void(DHCPHost&)> host;
    std::function<void(routingRecord&)> request;  // set: a pending change to this variant
    std::string want;
  };
  const std::string links = "routing protocol migration interface ownership changed";
  const std::string vlans = "routing protocol migration VLAN master changed";
  const std::string members = "routing protocol migration physical interface master changed";
  // "Foreign" in these cases is the other VRF of the same record: v30 belongs to red and eth1 to
  // blue, so a master that KIV owns is still refused when it is the wrong one.
  const std::vector<Case> cases = {
      {"as journaled", [](DHCPHost&) {}, nullptr, ""},
      {"VRF alias taken over", [](DHCPHost& h) { h.links["red"].alias = "theirs"; }, nullptr, links},
      {"VRF left the group", [](DHCPHost& h) { h.links["blue"].group = "0"; }, nullptr, links},
      {"VLAN with another id", [](DHCPHost& h) { h.links["v30"].vlanID = 31; }, nullptr, links},
      {"VLAN as the pending change numbers it", [](DHCPHost& h) { h.links["v30"].vlanID = 31; },
       [](routingRecord& r) { r.plan.vlans.back().id = 31; }, ""},
      {"VRF gone", [](DHCPHost& h) { h.links.erase("red"); }, nullptr, ""},
      {"VLAN under a foreign master", [](DHCPHost& h) { h.links["v30"].master = "blue"; }, nullptr, vlans},
      {"VLAN where the pending change puts it", [](DHCPHost& h) { h.links["v30"].master = "blue"; },
       [](routingRecord& r) { r.plan.vlans.back().vrf = "blue"; }, ""},
      {"VLAN without a master", [](DHCPHost& h) { h.links["v30"].master = ""; }, nullptr, ""},
      {"member under a foreign master", [](DHCPHost& h) { h.links["eth1"].master = "red"; }, nullptr, members},
      {"member where the pending change lists it", [](DHCPHost& h) { h.links["eth1"].master = "red"; },
       [](routingRecord& r) { r.plan.vrfs[1].interfaces.push_back("eth1"); }, ""},
      {"member outside any VRF", [](DHCPHost& h) { h.links["eth1"].master = ""; }, nullptr, ""},
  };
  // Copies of the untouched host and journal. Both are put back before each case, so neither an
  // edited link nor a pending transaction carries over into the next.
  const DHCPHost clean = host;
  const routingState base = state;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host = clean;
    state = base;
    c.host(host);
    if (c.request) {
      routingRecord next = *state.active;
      // The request is written at 200 while the active record still counts as 196, the mix a
      // change over an old journal leaves. The active record keeps the 196 routes explained.
      next.routeProtocol = 200;
      c.request(next);
      pending(next);
    }
    // Called directly with the live records, without the migration around it, so the case sees the
    // verdict of one inventory and no move follows.
    auto inventory = server.routingProtocolInventory(ctx(), routingProtocolRecords(state).second);
    if (c.want.empty()) {
      ASSERT_TRUE(inventory) << inventory.error().message();
      // Six also where the red VRF is gone: its two blackhole defaults are still listed in table
      // 200 and have to be moved like the rest.
      EXPECT_EQ(inventory->size(), 6u);
    } else {
      ASSERT_FALSE(inventory);
      EXPECT_EQ(inventory.error().message(), c.want);
    }
    // Holds for accepted and refused cases alike: an inventory reads the host and changes nothing.
    EXPECT_TRUE(host.changes.empty());
  }
}

// The profile a DHCP device runs is checked at both ends of an inventory, before the tables are
// read and after. The three parts cover a failure at the start, a profile that a pending change
// explains, and a failure at the end.
TEST_F(MigrationHostTest, DHCPDevicesMustRunAProfileOfTheRecords) {
  // A profile of no record on d21: ownership fails before any table is read.
  host.devices["d21"]["GENERAL.CON-UUID"] = uuid(99);
  auto inventory = server.routingProtocolInventory(ctx(), routingProtocolRecords(state).second);
  ASSERT_FALSE(inventory);
  EXPECT_EQ(inventory.error().message(), std::string(errRoutingDHCPOwnership.name));
  EXPECT_EQ(std::count_if(host.calls.begin(), host.calls.end(),
                          [](const std::string& c) { return c.find(" route show ") != std::string::npos; }),
            0);

  // The profile a pending change brings is one of the records'.
  host.calls.clear();
  // The device still reports profile 99 from the part before. The active record names 21 for d21
  // and the request names 99, so the same host is now accepted.
  routingRecord next = *state.active;
  next.routeProtocol = 200;
  next.dhcp["d21"].uuid = uuid(99);
  host.saved(next, testrecords::vlanOf(next, "d21"));
  pending(next);
  inventory = server.routingProtocolInventory(ctx(), routingProtocolRecords(state).second);
  ASSERT_TRUE(inventory) << inventory.error().message();

  // A device that changes hands while the tables are read is caught at the end.
  host.calls.clear();
  // Without the transaction profile 99 would be foreign again, so the device is put back to 21;
  // the first check then passes and the tables are reached.
  state.transaction.reset();
  host.devices["d21"]["GENERAL.CON-UUID"] = uuid(21);
  // A route listing is "-N -4 -j route show ...", which has "route" as its fourth argument. The
  // device changes its profile at that moment, after the first check has passed.
  host.onIP = [&](const std::vector<std::string>& a) {
    if (a.size() > 3 && a[3] == "route") host.devices["d21"]["GENERAL.CON-UUID"] = uuid(98);
  };
  inventory = server.routingProtocolInventory(ctx(), routingProtocolRecords(state).second);
  ASSERT_FALSE(inventory);
  EXPECT_EQ(inventory.error().message(), std::string(errRoutingDHCPOwnership.name));
}

TEST_F(MigrationHostTest, AFailedFirstSavePutsTheIdentitiesBackAndMovesNothing) {
  // A directory where the journal belongs makes the save fail for root too, which taking away
  // write permission would not.
  const std::string path = server.StateDir + "/routing.json";
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  auto migrated = server.routingMigrateProtocols(ctx(), state);
  ASSERT_FALSE(migrated);
  // The record in memory goes back to the 0 it had, not to 196, and loses the flag. It then agrees
  // with the host, where all six routes are still under 196.
  EXPECT_EQ(state.active->routeProtocol, 0);
  EXPECT_FALSE(state.active->routeProtocolMigration);
  EXPECT_TRUE(moves().empty());
  EXPECT_EQ(withProtocol("196"), 6);
}

TEST_F(MigrationHostTest, AFailedLastSaveMarksTheMovedRecordsAsUnderWayAgain) {
  // A settled change: the request already at 200, the previous record at 196.
  routingRecord previous = *state.active;
  // The two records of the transaction differ: the previous one still has to be migrated, the
  // request is already done. The status is settled, which shows that a record that is not live
  // gets its identity moved as well.
  previous.routeProtocol = 196;
  routingRecord request = *state.active;
  request.routeProtocol = 200;
  state.transaction = testrecords::transaction(request, previous);
  state.transaction->status = "rolled_back";
  ASSERT_TRUE(server.routingSave(state));
  const std::string path = server.StateDir + "/routing.json";
  // The path turns into a directory when five moves are already counted. The first save has long
  // succeeded by then, so the one after the last move is the one that fails.
  host.onIP = [&](const std::vector<std::string>& a) {
    if (a.size() > 2 && a[1] == "route" && a[2] == "replace" && moves().size() == 5) {
      std::filesystem::remove(path);
      std::filesystem::create_directory(path);
    }
  };
  auto migrated = server.routingMigrateProtocols(ctx(), state);
  ASSERT_FALSE(migrated);
  EXPECT_EQ(moves().size(), 6u);
  EXPECT_EQ(withProtocol("196"), 0);
  // The routes are all at 200, yet the records keep the flag, in step with the journal the first
  // save left. The request was at 200 before this run and must not be marked along with the
  // others.
  EXPECT_EQ(state.active->routeProtocol, 200);
  EXPECT_TRUE(state.active->routeProtocolMigration);
  EXPECT_TRUE(state.transaction->previous->routeProtocolMigration);
  EXPECT_EQ(state.transaction->request.routeProtocol, 200);
  EXPECT_FALSE(state.transaction->request.routeProtocolMigration);
}

TEST_F(MigrationHostTest, AnEndedContextStopsBetweenMovesWithTheJournalUnderWay) {
  const Context c = ctx().withCancel();
  // The context is cancelled during the first replacement. That move still counts, and the
  // migration stops before the second.
  host.onIP = [&](const std::vector<std::string>& a) {
    if (a.size() > 2 && a[1] == "route" && a[2] == "replace") c.cancel();
  };
  auto migrated = server.routingMigrateProtocols(c, state);
  ASSERT_FALSE(migrated);
  EXPECT_EQ(migrated.error().message(), "context canceled");
  EXPECT_EQ(moves().size(), 1u);
  // The journal on disk has to say that the move is under way: the host now has one route at 200
  // and five at 196, and the flag makes both protocols acceptable for the record.
  auto saved = server.routingRead(false);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->active->routeProtocolMigration);
  // The next start continues from there.
  host.onIP = nullptr;
  migrated = server.routingMigrateProtocols(ctx(), *saved);
  ASSERT_TRUE(migrated) << migrated.error().message();
  // The count runs over both starts: one move before the cancellation and five after it. The route
  // already at 200 is not moved a second time.
  EXPECT_EQ(moves().size(), 6u);
  EXPECT_FALSE(server.routingRead(false)->active->routeProtocolMigration);
}

TEST_F(MigrationHostTest, AFailedMoveIsReturnedAsItIs) {
  // The first move of the expected order, word for word, since the host matches the whole command
  // line.
  host.failing.insert("ip -4 route replace blackhole default metric 4278198272 protocol 200 table 100");
  auto migrated = server.routingMigrateProtocols(ctx(), state);
  ASSERT_FALSE(migrated);
  EXPECT_EQ(migrated.error().message(),
            "command failed: ip -4 route replace blackhole default metric 4278198272 protocol 200 table 100");
  // The flag stays in the saved journal, as after a cancelled context, so that the next start can
  // go on with the routes left.
  EXPECT_TRUE(server.routingRead(false)->active->routeProtocolMigration);
}

// ---- The BGP daemons before the move ----

// A plan with an FRR instance in blue and, with `bird`, a BIRD one in red.
RoutingPlan bgpPlan(bool bird, bool frr = true) {
  RoutingPlan p = testplans::basic();
  // The FRR instance goes in first, so it is bgp[0] whether or not BIRD is in the plan; a case
  // below relies on that to change its local AS.
  if (frr) {
    RoutingBGPNeighbor n = testplans::neighbor("10.1.0.2", 65001);
    n.importPrefixes = {"203.0.113.0/24"};
    p.bgp.push_back(RoutingBGP{.backend = "frr", .vrf = "blue", .localAS = 65000, .routerID = "10.1.0.1",
                               .networks = {"198.51.100.0/24"}, .neighbors = {n}});
  }
  if (bird) {
    RoutingBGPNeighbor n = testplans::neighbor("10.2.0.2", 65002);
    p.bgp.push_back(RoutingBGP{.backend = "bird", .vrf = "red", .localAS = 65000, .routerID = "10.2.0.1",
                               .neighbors = {n}});
  }
  return p;
}

// Public: the cases of a table reach the fixture through a reference.
class RecoveryStopTest : public ::testing::Test {
 public:
  void SetUp() override {
    server.StateDir = tree.mkdir("state");
    // No program is run. The command line is noted, and a line without a prepared answer succeeds
    // with empty output, so a test prepares only the answers that matter to it.
    server.Run = [this](const Context&, const std::string& program, const std::vector<std::string>& args) {
      std::string l = program;
      for (const auto& a : args) l += " " + a;
      calls.push_back(l);
      auto it = answers.find(l);
      return it == answers.end() ? CommandResult{} : it->second;
    };
  }

  // The three FRR files as a start of `plan` wrote them.
  void frrFiles(const RoutingPlan& plan, bool legacy = false) {
    // bgpd.conf is rendered from the FRR part of the plan, so a BIRD instance beside it does not
    // show in the file. `legacy` picks the older rendering of that file; the other two are
    // constants.
    const RoutingPlan frr = routingFRRPlan(plan);
    put(server.frrDir() + "/bgpd.conf", legacy ? routingBGPConfigLegacy(frr) : routingBGPConfigVersion(false, frr),
        0640);
    put(server.frrDir() + "/zebra.conf", kFRRZebraConf, 0640);
    put(server.frrDir() + "/vtysh.conf", kFRRVtyshConf, 0640);
  }
  // Uses the server's own renderer, so the file is by construction what the migration compares
  // with. A failed assertion leaves just this helper, not the test that called it.
  void birdConf(const RoutingPlan& plan) {
    auto conf = server.birdConfigVersion(false, plan);
    ASSERT_TRUE(conf) << conf.error().message();
    put(server.birdDir() + "/bird.conf", *conf);
  }
  // Takes the journal by value, so a caller can use the same state for several runs. The noted
  // commands are cleared first and belong to the latest run.
  std::string migrate(routingState s) {
    calls.clear();
    return message(server.routingMigrateProtocols(ctx(), s));
  }

  // Whole command lines as the runner notes them, used both to compare calls and as keys for
  // answers. One command stops both FRR units.
  static constexpr char kStopFRR[] = "/usr/bin/systemctl stop kiv-bgpd.service kiv-zebra.service";
  static constexpr char kStopBIRD[] = "/usr/bin/systemctl stop kiv-bird.service";
  static constexpr char kBIRDActive[] = "/usr/bin/systemctl is-active kiv-bird.service";

  kivtest::TempTree tree;
  Server server;
  std::vector<std::string> calls;
  // Answers by full command line; a key that differs in one argument is never found and the
  // command succeeds instead.
  std::map<std::string, CommandResult> answers;
};

TEST_F(RecoveryStopTest, MigratedRecordsStillHaveTheirDaemonsCheckedAndStoppedButNoRouteIsRead) {
  const RoutingPlan plan = bgpPlan(true);
  frrFiles(plan);
  birdConf(plan);
  // The record is already at 200, so there is nothing to move. The two stops are the complete list
  // of commands: no `ip` is started, but the daemon files are still checked.
  routingState s{.format = 1, .active = testrecords::record(plan)};
  EXPECT_EQ(migrate(s), "");
  EXPECT_EQ(calls, (std::vector<std::string>{kStopBIRD, kStopFRR}));
  EXPECT_FALSE(std::filesystem::exists(server.StateDir + "/routing.json")) << "the journal is not written";
}

TEST_F(RecoveryStopTest, BIRDIsStoppedOnlyWhenItsFileIsTheJournaledOne) {
  struct Case {
    std::string name;
    std::function<void(RecoveryStopTest&, const RoutingPlan&)> setup;
    std::string want;
    std::vector<std::string> calls;
  };
  const std::string inactive = "inactive\n";
  const std::vector<Case> cases = {
      {"matching", [](RecoveryStopTest& t, const RoutingPlan& p) { t.birdConf(p); }, "", {kStopBIRD}},
      {"edited by hand",
       [](RecoveryStopTest& t, const RoutingPlan& p) {
         t.birdConf(p);
         // One appended comment line would not change what BIRD does, but the file is compared as
         // text and counts as changed.
         std::ofstream(t.server.birdDir() + "/bird.conf", std::ios::app) << "# mine\n";
       },
       "journaled BIRD configuration changed outside KIV",
       {}},
      {"a link in its place",
       [](RecoveryStopTest& t, const RoutingPlan& p) {
         t.birdConf(p);
         std::filesystem::rename(t.server.birdDir() + "/bird.conf", t.server.birdDir() + "/real.conf");
         // The link leads to a file with the right content, so the refusal is about the link
         // itself. No stop is sent in this case either.
         std::filesystem::create_symlink(t.server.birdDir() + "/real.conf", t.server.birdDir() + "/bird.conf");
       },
       "journaled BIRD configuration changed outside KIV",
       {}},
      {"missing, BIRD stopped",
       [&](RecoveryStopTest& t, const RoutingPlan&) {
         // `systemctl is-active` exits with 3 for an inactive unit, so an error here is the normal
         // answer and must not fail the migration.
         t.answers[kBIRDActive] = CommandResult{inactive, platform::Error("exit status 3")};
       },
       "",
       {kBIRDActive}},
      {"missing, BIRD running",
       [](RecoveryStopTest& t, const RoutingPlan&) { t.answers[kBIRDActive] = CommandResult{"active\n", {}}; },
       "BIRD is active without journaled configuration",
       {kBIRDActive}},
      {"missing, BIRD says active with a failing status",
       [](RecoveryStopTest& t, const RoutingPlan&) {
         // The printed state decides and not the exit status: "active" is refused even when the
         // command reports a failure.
         t.answers[kBIRDActive] = CommandResult{"active\n", platform::Error("exit status 1")};
       },
       "BIRD is active without journaled configuration",
       {kBIRDActive}},
      {"matching, stop fails",
       [](RecoveryStopTest& t, const RoutingPlan& p) {
         t.birdConf(p);
         t.answers[kStopBIRD] = CommandResult{"", platform::Error("unit kiv-bird.service did not stop")};
       },
       "unit kiv-bird.service did not stop",
       {kStopBIRD}},
  };
  // Without an FRR instance, so the commands of a case are those about BIRD alone.
  const RoutingPlan plan = bgpPlan(true, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the file and the prepared answers go, or a case with a missing file would find the one
    // its predecessor wrote.
    std::filesystem::remove_all(server.birdDir());
    answers.clear();
    c.setup(*this, plan);
    EXPECT_EQ(migrate(routingState{.format = 1, .active = testrecords::record(plan)}), c.want);
    EXPECT_EQ(calls, c.calls);
  }
}

// All three files must exist and match, with either rendering of bgpd.conf accepted. A file
// without KIV's marker gets a message of its own, apart from drift.
TEST_F(RecoveryStopTest, FRRFilesAreRequiredPresentAndRenderedForALiveRecord) {
  struct Case {
    std::string name;
    std::function<void(RecoveryStopTest&, const RoutingPlan&)> setup;
    std::string want;
  };
  const std::string missing = "journaled KIV FRR configuration is missing; console reconciliation required";
  const std::string drift = "journaled KIV FRR configuration drift requires console reconciliation";
  auto file = [](RecoveryStopTest& t, const char* name) { return t.server.frrDir() + "/" + name; };
  const std::vector<Case> cases = {
      {"current rendering", [](RecoveryStopTest& t, const RoutingPlan& p) { t.frrFiles(p); }, ""},
      {"legacy rendering", [](RecoveryStopTest& t, const RoutingPlan& p) { t.frrFiles(p, true); }, ""},
      {"bgpd.conf missing",
       [&](RecoveryStopTest& t, const RoutingPlan& p) {
         t.frrFiles(p);
         std::filesystem::remove(file(t, "bgpd.conf"));
       },
       missing},
      {"vtysh.conf missing",
       [&](RecoveryStopTest& t, const RoutingPlan& p) {
         t.frrFiles(p);
         std::filesystem::remove(file(t, "vtysh.conf"));
       },
       missing},
      {"zebra.conf with a line more",
       [&](RecoveryStopTest& t, const RoutingPlan& p) {
         t.frrFiles(p);
         put(file(t, "zebra.conf"), std::string(kFRRZebraConf) + "log stdout\n");
       },
       drift},
      {"bgpd.conf of another plan",
       [&](RecoveryStopTest& t, const RoutingPlan& p) {
         // A complete, marked file that differs in the local AS alone, 65099 for 65000: the marker
         // is not enough, the content must be that of a live record.
         RoutingPlan other = p;
         other.bgp[0].localAS = 65099;
         t.frrFiles(p);
         put(file(t, "bgpd.conf"), routingBGPConfigVersion(false, routingFRRPlan(other)));
       },
       drift},
      {"bgpd.conf cut short",
       [&](RecoveryStopTest& t, const RoutingPlan& p) {
         t.frrFiles(p);
         // The marker alone is enough to count as KIV's file, so this is drift and not an unowned
         // configuration.
         put(file(t, "bgpd.conf"), std::string(kFRROwnedMarker) + "\n");
       },
       drift},
      {"bgpd.conf not ours",
       [&](RecoveryStopTest& t, const RoutingPlan& p) {
         t.frrFiles(p);
         put(file(t, "bgpd.conf"), "hostname theirs\n");
       },
       "refusing unowned FRR configuration"},
  };
  // With a BIRD instance beside it: bgpd.conf is rendered from the FRR half.
  const RoutingPlan plan = bgpPlan(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(server.frrDir());
    // BIRD's file is kept valid in every case, so a refusal can come from the FRR files only.
    birdConf(plan);
    c.setup(*this, plan);
    EXPECT_EQ(migrate(routingState{.format = 1, .active = testrecords::record(plan)}), c.want);
    // Looks for the FRR stop by itself, since BIRD's stop is among the commands of an accepted
    // case as well. A refused case must leave the FRR units alone.
    const bool stopped = std::find(calls.begin(), calls.end(), kStopFRR) != calls.end();
    EXPECT_EQ(stopped, c.want.empty()) << ::testing::PrintToString(calls);
  }
}

TEST_F(RecoveryStopTest, APendingFirstFRRInstanceNeedsNoFilesYetButAPresentOneMustMatch) {
  const RoutingPlan plan = bgpPlan(false);
  // The active record has no BGP, so the transaction's request is the one live record with an FRR
  // instance, and its files may not have been written yet.
  routingState s{.format = 1, .active = testrecords::record(testplans::basic())};
  s.transaction = testrecords::transaction(testrecords::record(plan), s.active);

  // Nothing written yet: passed over, and the units are asked to stop.
  EXPECT_EQ(migrate(s), "");
  EXPECT_EQ(calls, (std::vector<std::string>{kStopFRR}));

  // One file of the new plan in place: checked, the missing rest passed over.
  put(server.frrDir() + "/bgpd.conf", routingBGPConfigVersion(false, plan), 0640);
  EXPECT_EQ(migrate(s), "");
  EXPECT_EQ(calls, (std::vector<std::string>{kStopFRR}));
  // Marked as KIV's but not the rendering of the request. A file that is present gets no allowance
  // for being new, and the refusal comes before any stop.
  put(server.frrDir() + "/bgpd.conf", std::string(kFRROwnedMarker) + "\nhostname kiv-bgp\n", 0640);
  EXPECT_EQ(migrate(s), "journaled KIV FRR configuration drift requires console reconciliation");
  EXPECT_TRUE(calls.empty());

  // After a failed rollback to a record with FRR the files are required again.
  std::filesystem::remove_all(server.frrDir());
  s.transaction->status = "rollback_failed";
  // Now the previous record has an FRR instance too. Its files must have existed before the
  // change, so their absence is an error and no longer the sign of a first start.
  s.transaction->previous = testrecords::record(plan);
  EXPECT_EQ(migrate(s), "journaled KIV FRR configuration is missing; console reconciliation required");

  // A settled change is no live record: FRR is not touched at all.
  s.transaction->status = "rolled_back";
  EXPECT_EQ(migrate(s), "");
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace kiv::hostnetwork
