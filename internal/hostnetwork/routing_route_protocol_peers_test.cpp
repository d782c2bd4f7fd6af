// The start-up move of owned routes from protocol 196 to 200 against the real
// `ip` in the sandbox: two numbered tables on veth ports (this kernel has no
// VRF devices, so the VRFs' own links are simply absent), the routing journal
// on disk, nmcli answered by the recorder.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "hostnetwork/routing_journal_testing.h"
#include "hostnetwork/routing_peers_testing.h"
#include "hostnetwork/server.h"
#include "kivtest/network_manager.h"
#include "kivtest/tempdir.h"
#include "platform/process.h"

namespace kiv::hostnetwork {
namespace {

using namespace peers;
using platform::CommandResult;
using platform::Context;

// Kept as text because it goes straight into an argument list. The expected commands in the first
// test spell the same number out, so the two must change together.
constexpr char kBlackholeMetric[] = "4278198272";

// Binary mode keeps the bytes as they are, so two snapshots can be compared exactly. A file that
// cannot be opened gives an empty string, not an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Matches against the whole joined command line, as in "ip -4 route replace blackhole default
// ...". The spaces on both sides keep out words that merely contain "replace".
bool isReplace(const std::string& call) { return call.find(" route replace ") != std::string::npos; }

long replaces(const std::vector<std::string>& calls) { return std::count_if(calls.begin(), calls.end(), isReplace); }

// Blue on table 100 through lan1, red on table 200 through lan2, a static
// route in each; route protocol identity 0, as records were written before
// protocol 200.
routingRecord legacyRecord() {
  // Only the VRFs and static routes of the basic plan are replaced here. Ports, addresses, next
  // hops and metrics must agree with what SetUp installs, or the migration would meet routes that
  // the record does not explain.
  RoutingPlan p = testplans::basic();
  p.vrfs = {RoutingVRF{.name = "blue", .table = 100, .interfaces = {"lan1"}, .addresses = {{"lan1", "10.1.0.1/24"}}},
            RoutingVRF{.name = "red", .table = 200, .interfaces = {"lan2"}, .addresses = {{"lan2", "10.2.0.1/24"}}}};
  p.staticRoutes = {
      RoutingStaticRoute{.vrf = "blue", .destination = "198.51.100.0/24", .nextHop = "10.1.0.9", .metric = 10},
      RoutingStaticRoute{.vrf = "red", .interface = "lan2", .destination = "203.0.113.0/24", .nextHop = "10.2.0.9",
                         .metric = 20}};
  routingRecord r = testrecords::record(std::move(p));
  // Zero is read as protocol 196, which is why the 196 routes from SetUp count as owned by this
  // record.
  r.routeProtocol = 0;
  return r;
}

// Gives each test the same starting point in three places that must agree: the kernel tables, the
// journal on disk and the in-memory state. The tests then run the migration and compare all three,
// reading the kernel back through the server's own route listing.
class MigrationPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.StateDir = tree.mkdir("state");
    server.Run = recorder.runner();
    ip({"netns", "add", "kivpeer"});
    int n = 0;
    for (const char* port : {"lan1", "lan2"}) {
      ++n;
      ip({"link", "add", port, "type", "veth", "peer", "name", std::string(port) + "p", "netns", "kivpeer"});
      ip({"address", "add", fmt::format("10.{}.0.1/24", n), "dev", port});
      ip({"link", "set", "dev", port, "up"});
    }
    // What an earlier version left: every owned route under 196.
    for (const char* table : {"100", "200"}) {
      // Two tables times two families give four blackholes. With the two static routes below, that
      // makes the six routes the tests count.
      for (const char* family : {"-4", "-6"}) {
        ip({family, "route", "add", "blackhole", "default", "metric", kBlackholeMetric, "proto", "196", "table",
            table});
      }
    }
    ip({"route", "add", "198.51.100.0/24", "via", "10.1.0.9", "dev", "lan1", "metric", "10", "proto", "196", "table",
        "100"});
    ip({"route", "add", "203.0.113.0/24", "via", "10.2.0.9", "dev", "lan2", "metric", "20", "proto", "196", "table",
        "200"});
    // The same state is kept in memory and saved, so a test may start from either one.
    state = routingState{.format = 1, .active = legacyRecord()};
    ASSERT_TRUE(server.routingSave(state));
  }
  // The quiet variants are used because a test, or a SetUp that stopped early, may leave some of
  // this absent. The tables are flushed separately since the blackholes do not hang on lan1 or
  // lan2 and would outlive those links.
  void TearDown() override {
    for (const char* dev : {"lan1", "lan2"}) ipQuiet({"link", "del", dev});
    ipQuiet({"netns", "del", "kivpeer"});
    for (const char* table : {"100", "200"}) {
      for (const char* family : {"-4", "-6"}) ipQuiet({family, "route", "flush", "table", table});
    }
  }

  // table → the protocols of its routes, both families.
  std::vector<std::string> protocols(std::uint32_t table) {
    // A family that cannot be listed fails the test but adds nothing to the result, so the other
    // family is still reported.
    std::vector<std::string> out;
    for (const char* family : {"-4", "-6"}) {
      auto routes = server.routingTableRoutes(ctx(), table, family);
      EXPECT_TRUE(routes) << routes.error().message();
      if (routes) {
        for (const auto& r : *routes) out.push_back(r.protocol);
      }
    }
    return out;
  }
  // Sums over both tables and both families. Right after SetUp the count for "196" is 6.
  long protocolCount(const std::string& protocol) {
    long n = 0;
    for (std::uint32_t t : {100u, 200u}) {
      const auto p = protocols(t);
      n += std::count(p.begin(), p.end(), protocol);
    }
    return n;
  }
  std::string journal() { return slurp(server.StateDir + "/routing.json"); }

  kivtest::TempTree tree;
  // Declared before server, so it is destroyed after it; server.Run leads into this object.
  Recorder recorder{false};
  Server server;
  // Passed to the migration, which updates it in place. Tests check its fields afterwards as well
  // as the journal.
  routingState state;
};

TEST_F(MigrationPeersTest, MovesEachOwnedRouteOnceThenLeavesEverythingAlone) {
  kivtest::BackgroundProcess monitor;
  ASSERT_TRUE(monitor.start({kIP, "-N", "monitor", "route"}, tree.path("monitor-first.log")));
  // Gives the monitor time to subscribe; a change made before that would be missing from its log.
  std::this_thread::sleep_for(300ms);

  auto migrated = server.routingMigrateProtocols(ctx(), state);
  ASSERT_TRUE(migrated) << migrated.error().message();
  const auto calls = recorder.take();
  std::vector<std::string> moves;
  std::copy_if(calls.begin(), calls.end(), std::back_inserter(moves), isReplace);
  // One move per turn, in listing order: table 100 first, IPv4 before IPv6.
  ASSERT_EQ(moves.size(), 6u) << ::testing::PrintToString(calls);
  // Sorting a copy makes the comparison independent of the order of the moves, while moves itself
  // keeps the real order for the check on the last one.
  std::vector<std::string> sorted = moves;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{
                        "ip -4 route replace 198.51.100.0/24 via 10.1.0.9 dev lan1 metric 10 protocol 200 table 100",
                        "ip -4 route replace 203.0.113.0/24 via 10.2.0.9 dev lan2 metric 20 protocol 200 table 200",
                        "ip -4 route replace blackhole default metric 4278198272 protocol 200 table 100",
                        "ip -4 route replace blackhole default metric 4278198272 protocol 200 table 200",
                        "ip -6 route replace blackhole default metric 4278198272 protocol 200 table 100",
                        "ip -6 route replace blackhole default metric 4278198272 protocol 200 table 200"}));
  EXPECT_TRUE(moves.back().starts_with("ip -6") && moves.back().ends_with("table 200")) << moves.back();
  // Replaced in place: the same six routes, now all 200.
  EXPECT_EQ(protocols(100), (std::vector<std::string>{"200", "200", "200"}));
  EXPECT_EQ(protocols(200), (std::vector<std::string>{"200", "200", "200"}));
  // The caller's state must show the finished migration too, not just the file.
  EXPECT_EQ(state.active->routeProtocol, 200);
  EXPECT_FALSE(state.active->routeProtocolMigration);
  const std::string saved = journal();
  EXPECT_NE(saved.find(R"("routeProtocol":200)"), std::string::npos) << saved;
  // Once the migration is done the field is left out of the JSON altogether, not written as false.
  EXPECT_EQ(saved.find("routeProtocolMigration"), std::string::npos) << saved;
  monitor.stop();
  EXPECT_FALSE(monitor.log().empty()) << "the monitor saw the moves";

  // The next start: nothing to move, the kernel hears nothing, the journal
  // is not even rewritten.
  struct stat before {};
  // The inode is compared as well as the text, because a save that puts a new file with identical
  // bytes in place would only show there.
  ASSERT_EQ(::stat((server.StateDir + "/routing.json").c_str(), &before), 0);
  kivtest::BackgroundProcess quiet;
  ASSERT_TRUE(quiet.start({kIP, "-N", "monitor", "route"}, tree.path("monitor-second.log")));
  std::this_thread::sleep_for(300ms);
  // Starts from the journal on disk, as a new process would, and not from the state left in
  // memory.
  auto again = server.routingRead(true);
  ASSERT_TRUE(again) << again.error().message();
  migrated = server.routingMigrateProtocols(ctx(), *again);
  ASSERT_TRUE(migrated) << migrated.error().message();
  // Leaves time for a late event to reach the log, so that an empty log really means silence.
  std::this_thread::sleep_for(300ms);
  quiet.stop();
  EXPECT_EQ(quiet.log(), "");
  EXPECT_EQ(replaces(recorder.take()), 0);
  struct stat after {};
  ASSERT_EQ(::stat((server.StateDir + "/routing.json").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(journal(), saved);
}

// A runner that answers every replace with success and changes nothing,
// counting them.
Runner replacingNothing(Runner real, int& asked) {
  // The real runner is held by value but the counter by reference, so the counter must outlive
  // every use of the returned runner. Listings still reach the kernel and therefore keep showing
  // the unmoved routes.
  return [real, &asked](const Context& c, const std::string& program, const std::vector<std::string>& args) {
    if (std::find(args.begin(), args.end(), "replace") != args.end()) {
      ++asked;
      return CommandResult{};
    }
    return real(c, program, args);
  };
}

TEST_F(MigrationPeersTest, AMoveTheKernelDidNotTakeEndsTheMigrationJournaledAsUnderWay) {
  int asked = 0;
  server.Run = replacingNothing(recorder.runner(), asked);
  auto migrated = server.routingMigrateProtocols(ctx(), state);
  ASSERT_FALSE(migrated);
  EXPECT_EQ(migrated.error().message(), "routing protocol migration did not make progress");
  // One move asked, then the same inventory again.
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(protocolCount("196"), 6);
  auto saved = server.routingRead(false);
  ASSERT_TRUE(saved);
  // The journal already names 200 although no route has moved. The flag beside it is what keeps
  // the 196 routes recognised as owned until a later run finishes.
  EXPECT_EQ(saved->active->routeProtocol, 200);
  EXPECT_TRUE(saved->active->routeProtocolMigration);
}

TEST_F(MigrationPeersTest, StartUpRecoveryRecordsAStalledMigrationForTheConsole) {
  int asked = 0;
  server.Run = replacingNothing(recorder.runner(), asked);
  ::testing::internal::CaptureStderr();
  // Recovery itself returns success here. The stall is visible only on stderr and in the saved
  // recoveryError.
  auto recovered = server.Recover(ctx());
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(recovered) << recovered.error().message();
  EXPECT_NE(logged.find("routing protocol migration did not make progress"), std::string::npos) << logged;
  auto saved = server.routingRead(false);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->recoveryError, "committed or pending routing recovery needs console inspection");
  EXPECT_EQ(saved->active->routeProtocol, 200);
  EXPECT_TRUE(saved->active->routeProtocolMigration);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(protocolCount("196"), 6);
  // The pass refuses to run until a start-up recovery succeeds.
  auto pass = server.Reconcile(ctx());
  ASSERT_FALSE(pass);
  EXPECT_EQ(pass.error().message(), "routing startup recovery is incomplete; restart the root helper to retry");
}

TEST_F(MigrationPeersTest, AStartKilledAfterTheFirstSaveIsContinuedByTheNext) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The child works on a copy of the memory, so its changes to state and recorder never reach the
  // parent. The kernel tables and the journal are shared, and they are what the parent inspects.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The first move goes through, then this start hangs until it is killed.
    ::close(ready[0]);
    Runner real = recorder.runner();
    server.Run = [&](const Context& c, const std::string& program, const std::vector<std::string>& args) {
      // The real command runs first, so by the time the parent gets its byte the first route has
      // already moved.
      auto r = real(c, program, args);
      if (std::find(args.begin(), args.end(), "replace") != args.end()) {
        (void)!::write(ready[1], "x", 1);
        // Blocks for good, so neither a second move nor a later save can happen before the kill.
        for (;;) ::pause();
      }
      return r;
    };
    (void)server.routingMigrateProtocols(ctx(), state);
    ::_exit(3);
  }
  ::close(ready[1]);
  // The parent has closed its own write end, so a child that exits before its first move makes
  // this read return 0 instead of hanging the test.
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1) << "the child reached its first move";
  ::close(ready[0]);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Tells the intended kill apart from a child that returned from the migration and left through
  // _exit(3).
  ASSERT_TRUE(WIFSIGNALED(status));

  // Left halfway: journaled as under way, one route already at 200.
  auto left = server.routingRead(true);
  ASSERT_TRUE(left) << left.error().message();
  EXPECT_EQ(left->active->routeProtocol, 200);
  EXPECT_TRUE(left->active->routeProtocolMigration);
  EXPECT_EQ(protocolCount("200"), 1);
  EXPECT_EQ(protocolCount("196"), 5);

  // Drops the calls recorded so far, so the count below covers the resumed run alone.
  recorder.take();
  auto migrated = server.routingMigrateProtocols(ctx(), *left);
  ASSERT_TRUE(migrated) << migrated.error().message();
  // Five, not six: the route moved before the kill is recognised at 200 and not replaced again.
  EXPECT_EQ(replaces(recorder.take()), 5);
  EXPECT_EQ(protocolCount("200"), 6);
  auto saved = server.routingRead(false);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->active->routeProtocol, 200);
  EXPECT_FALSE(saved->active->routeProtocolMigration);
}

TEST_F(MigrationPeersTest, ARouteNoRecordExplainsStopsTheMigrationBeforeAnythingChanges) {
  // The protocol, table and port all look owned, but no static route in the record has this
  // destination. Carrying 196 is therefore not enough to be moved.
  ip({"route", "add", "192.0.2.0/24", "via", "10.1.0.7", "dev", "lan1", "proto", "196", "table", "100"});
  const std::string before = journal();
  auto migrated = server.routingMigrateProtocols(ctx(), state);
  ASSERT_FALSE(migrated);
  EXPECT_TRUE(migrated.error().message().starts_with(
      "owned routing table contains an unowned route; console reconciliation required: table=100 family=-4 "
      "dst=\"192.0.2.0/24\" protocol=\"196\""))
      << migrated.error().message();
  EXPECT_EQ(replaces(recorder.take()), 0);
  // An unchanged journal shows that the inventory is checked before the first save, so a refusal
  // leaves no migration marked as under way.
  EXPECT_EQ(journal(), before);
  EXPECT_EQ(state.active->routeProtocol, 0);
}

}  // namespace
}  // namespace kiv::hostnetwork
