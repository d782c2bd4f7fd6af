// The routing transaction's state machine on a simulated host and a clock the
// test sets: what the task does before and after the deadline, commit at once,
// apply and rollback failures, confirmation margins, plans that change nothing,
// the recovery mark, and the control routes' refusals.
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "hostnetwork/bgp_keys.h"
#include "hostnetwork/firewall_read.h"
#include "hostnetwork/interface_firewall.h"
#include "hostnetwork/routing_bgp_peer.h"
#include "hostnetwork/routing_journal_testing.h"
#include "hostnetwork/routing_membership_testing.h"
#include "hostnetwork/server.h"
#include "hostnetwork/server_testing.h"
#include "kivtest/paths.h"
#include "kivtest/tempdir.h"

namespace kiv::hostnetwork {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using testhttp::FakeRequest;
using testhttp::FakeResponse;

// The activation request's owner as the control routes receive it. journal() does not set an
// owner, so the transactions from testrecords have to carry this same value for the confirm and
// rollback routes to accept them.
const std::string kOwner(64, 'a');
// Server time starts here and moves only when a test assigns the fixture's clock. Deadlines are
// written as offsets from it.
const platform::SystemTime kStart{std::chrono::seconds(1'900'000'000)};

// This limit runs on real time, not on the clock the test sets, so jumping 300 s ahead in a test
// does not end the context.
Context ctx() { return Context::background().withTimeout(30s); }

// The simulated kernel also creates, enslaves and deletes links; every other
// change succeeds, and listings of routes and rules are empty.
struct Host : testhost::FakeHost {
  // Sorts a command into one of three groups: injected failures and plain reads go to the base
  // host's answer(), listings of routes and rules get an empty array, and what is left of the ip
  // commands is recorded in changes and succeeds. Order matters, since a command that falls past
  // the reads counts as a host change and would break the tests that expect none.
  platform::CommandResult run(const std::string& program, const std::vector<std::string>& a) {
    const std::string l = line(program, a);
    auto ok = [&](std::string out = "") {
      calls.push_back(l);
      return platform::CommandResult{std::move(out), std::nullopt};
    };
    // Checked before the branches that succeed, otherwise an injected failure of a command handled
    // below would be lost. The lookup is for the whole line, so a test must insert the exact
    // command text and not a prefix.
    if (failing.contains(l)) return answer(program, a);
    if (program == "/usr/sbin/ip") {
      if (a.size() > 3 && a[0] == "-N" && a[2] == "-j" && a[3] == "route") return ok("[]");
      if (a.size() > 2 && a[1] == "-j" && a[2] == "rule") return ok("[]");
      if (a.size() == 5 && a[0] == "-j" && a[1] == "address") return answer(program, a);
      if (a == std::vector<std::string>{"-N", "-d", "-j", "link", "show"}) return answer(program, a);
      // Link settings other than enslaving stay with the base host. In "link set dev eth1
      // nomaster" the name is a[3] and the keyword a[4]; the six-word form adds the VRF as a[5].
      // Just the master and nomaster forms fall through to the code below.
      if (a.size() == 5 && a[0] == "link" && a[1] == "set" && a[4] != "nomaster") return answer(program, a);
      if (a.size() == 6 && a[0] == "link" && a[1] == "set" && a[4] != "master") return answer(program, a);
      changes.push_back(l);
      // Matches "link add name blue group 31999 type vrf table 100": ten words, the name in a[3],
      // the kind in a[7] and the table in a[9]. The new link starts down and without an alias, so
      // whatever else the apply wants on it has to come from later commands.
      if (a.size() == 10 && a[0] == "link" && a[1] == "add" && a[7] == "vrf")
        links[a[3]] = testhost::Link{.name = a[3], .kind = "vrf", .up = false, .group = "31999",
                                     .table = static_cast<std::uint32_t>(std::stoul(a[9]))};
      if (a.size() == 6 && a[4] == "master") links[a[3]].master = a[5];
      if (a.size() == 5 && a[4] == "nomaster") links[a[3]].master.clear();
      // Erasing the link lets a test see that a half-built VRF is gone from links, and not merely
      // that the delete command was issued.
      if (a.size() == 4 && a[0] == "link" && a[1] == "delete") links.erase(a[3]);
      return ok();
    }
    // Recorded as a change, but the devices map stays as it was. A test that needs a port already
    // released from NetworkManager sets GENERAL.NM-MANAGED itself, as appliedBasic does.
    if (program == kNmcli && a.size() == 5 && a[0] == "device" && a[1] == "set") {
      changes.push_back(l);
      return ok();
    }
    // The FRR pre-flight: the host's own FRR is stopped and FRR's checkers
    // accept every candidate.
    if (program == "/usr/bin/systemctl" && a == std::vector<std::string>{"is-active", "frr.service"}) {
      // ok() cannot carry an error, so the call is recorded by hand. systemctl is-active exits
      // with 3 for a stopped unit, which is why the answer has both output and an error.
      calls.push_back(l);
      return {"inactive\n", platform::Error("exit status 3")};
    }
    if (program == kFRRBgpd || program == kFRRVtysh) return ok();
    return answer(program, a);
  }
  // The closure keeps a pointer to this Host, not a copy. Tests rely on that when they assign host
  // = Host{} between cases: the server's runner goes on working and sees the fresh state.
  Runner runner() {
    return [this](const Context&, const std::string& program, const std::vector<std::string>& args) {
      return run(program, args);
    };
  }
  // Compares with the start of a recorded line, so "ip link add" matches the creation of whichever
  // VRF. Commands that the base host answers through an injected failure do not pass through the
  // recording in run().
  bool changed(std::string_view prefix) const {
    return std::any_of(changes.begin(), changes.end(), [&](const std::string& c) { return c.starts_with(prefix); });
  }
};

// Runs a real Server against a temporary state directory, the simulated host and a settable clock.
// A test usually writes a transaction with journal(), calls the server directly, and then checks
// three places: the journal through read(), the lock through locked() and the host through its
// links and changes.
class RoutingTransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The state directory, the runner and the clock are replaced before the first call, so the
    // server's journal, commands and time come from the fixture. Now reads the member each time it
    // is called, so a later assignment to clock takes effect at once.
    server.StateDir = tree.mkdir("state");
    server.Run = host.runner();
    server.Now = [this] { return clock; };
    for (const char* port : {"eth1", "eth2"}) host.links[port] = testhost::Link{.name = port, .up = false};
  }

  // A journaled pending transaction activating the basic plan over nothing,
  // its deadline 120 s from kStart, its locks held.
  routingState journal(bool commitImmediately = false, bool applied = false, std::string status = "pending") {
    routingState s{.format = 1};
    // The empty second argument is the previous record: there is no earlier plan, so a rollback
    // has to return to a host without the plan's VRFs.
    s.transaction = testrecords::transaction(testrecords::record(testplans::basic()), std::nullopt);
    s.transaction->expiresAt = kStart + 120s;
    s.transaction->commitImmediately = commitImmediately;
    s.transaction->applied = applied;
    s.transaction->status = std::move(status);
    // An EXPECT and not an ASSERT, because gtest's fatal assertions return from the function
    // without a value and this one returns a state. Saving replaces an earlier journal, so a loop
    // over cases may call journal() again.
    EXPECT_TRUE(server.routingSave(s));
    // The lock lives in the server's memory and not in the saved state, so it is set beside the
    // journal. Without it a check that the lock was released would pass without proving anything.
    server.maintenanceHolders.insert(MaintenanceHolder::routing);
    return s;
  }

  // Reads the state back from disk instead of trusting the copy a test holds, which the server's
  // task does not update. A failed read is reported and yields a state without a transaction.
  routingState read() {
    auto s = server.routingRead(false);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : routingState{};
  }

  // The journal's raw bytes, for comparing before and after and for looking at the written form. A
  // file that does not exist gives an empty string, which the tests use to show that nothing was
  // journaled.
  std::string file() {
    std::ifstream in(server.StateDir + "/routing.json");
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  bool locked() const { return server.maintenanceHolders.contains(MaintenanceHolder::routing); }

  kivtest::TempTree tree;
  Host host;
  platform::SystemTime clock = kStart;
  // Declared last and therefore destroyed first, while the clock, the host and the temporary
  // directory its callbacks and paths refer to still exist.
  Server server;
};

// Calls the task directly for each combination of journaled state and elapsed time. The same
// function serves activation and rollback, told apart by its second argument, and it decides from
// the journal and not from what the caller expected.
TEST_F(RoutingTransactionTest, TaskSettlesTheTransactionByItsStateAndTheClock) {
  struct Case {
    std::string name;
    bool rollback = false;          // the task of a rollback request
    bool commitImmediately = false;
    std::string status = "pending";
    bool applied = false;
    std::chrono::seconds elapsed{0};  // since preparation
    std::string otherId;            // the task names another transaction
    std::string wantStatus;
    bool wantApplied = false;
    bool wantLocked = true;
    bool wantVRFCreated = false;
  };
  // The deadline is 120 s after kStart, so 121 s is just past it and turns an activation into a
  // rollback, while commit at once applies even at 200 s. In the cases that do nothing the lock
  // set by journal() must still be there, since the task had no business releasing it.
  const std::vector<Case> cases = {
      {.name = "activation before the deadline applies",
       .wantStatus = "pending", .wantApplied = true, .wantVRFCreated = true},
      {.name = "activation after the deadline rolls back",
       .elapsed = 121s, .wantStatus = "rolled_back", .wantLocked = false},
      {.name = "commit at once after the deadline still applies and commits",
       .commitImmediately = true, .elapsed = 200s, .wantStatus = "confirmed", .wantApplied = true,
       .wantLocked = false, .wantVRFCreated = true},
      {.name = "rollback request rolls back the unapplied transaction",
       .rollback = true, .wantStatus = "rolled_back", .wantLocked = false},
      {.name = "activation after a failed rollback does not apply what the owner undid",
       .status = "rollback_failed", .wantStatus = "rollback_failed"},
      {.name = "activation of a rolled back transaction does nothing",
       .status = "rolled_back", .wantStatus = "rolled_back"},
      {.name = "activation of a confirmed transaction does nothing",
       .status = "confirmed", .applied = true, .wantStatus = "confirmed", .wantApplied = true},
      {.name = "a task for another transaction does nothing",
       .otherId = platform::base64URLEncode(std::string(32, 'y')), .wantStatus = "pending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host = Host{};
    for (const char* port : {"eth1", "eth2"}) host.links[port] = testhost::Link{.name = port, .up = false};
    server.maintenanceHolders.clear();
    auto s = journal(c.commitImmediately, c.applied, c.status);
    clock = kStart + c.elapsed;
    // An empty otherId stands for the journaled transaction's own id. A different id must leave
    // the journal, the lock and the host as they were, so that a late task cannot settle a newer
    // transaction.
    server.routingFinish(c.otherId.empty() ? s.transaction->id : c.otherId, c.rollback);
    auto after = read();
    ASSERT_TRUE(after.transaction);
    EXPECT_EQ(after.transaction->status, c.wantStatus);
    EXPECT_EQ(after.transaction->applied, c.wantApplied);
    EXPECT_EQ(locked(), c.wantLocked);
    EXPECT_EQ(host.changed("ip link add name blue group 31999 type vrf table 100"), c.wantVRFCreated);
    // The active record appears only when this run did the confirming. The case that starts out
    // confirmed was journaled without an active record, and the task must not add one.
    EXPECT_EQ(after.active.has_value(), c.wantStatus == "confirmed" && c.status == "pending");
    EXPECT_FALSE(after.transaction->commitImmediately && after.transaction->status == "confirmed");
  }
}

// The file's own text is searched because it shows the member absent altogether, which differs
// from a member written as false.
TEST_F(RoutingTransactionTest, CommitAtOnceLeavesNoCommitFlagInTheJournal) {
  auto s = journal(true);
  server.routingFinish(s.transaction->id, false);
  const std::string bytes = file();
  EXPECT_NE(bytes.find(R"("status":"confirmed")"), std::string::npos) << bytes;
  EXPECT_EQ(bytes.find("commitImmediately"), std::string::npos) << bytes;
  EXPECT_EQ(read().active, s.transaction->request);
}

// The two tasks may run in either order. Once the rollback has settled the journal as rolled_back,
// the activation that follows finds nothing pending and must not create a VRF.
TEST_F(RoutingTransactionTest, RollbackTaskBeforeTheActivationTaskLeavesTheHostAlone) {
  auto s = journal();
  server.routingFinish(s.transaction->id, true);
  server.routingFinish(s.transaction->id, false);
  EXPECT_EQ(read().transaction->status, "rolled_back");
  EXPECT_FALSE(host.changed("ip link add"));
  EXPECT_FALSE(locked());
}

TEST_F(RoutingTransactionTest, FailedApplyRollsBackAndReleasesTheLocks) {
  auto s = journal();
  // The apply creates blue before red, so failing red stops it halfway with one VRF already made.
  // That leaves the rollback something real to undo.
  host.failing.insert("ip link add name red group 31999 type vrf table 200");
  server.routingFinish(s.transaction->id, false);
  auto after = read();
  EXPECT_EQ(after.transaction->status, "rolled_back");
  // The cause stays in the transaction although the rollback succeeded, so the owner can still
  // learn why the plan is not active. The active record stays empty, because there was none
  // before.
  EXPECT_EQ(after.transaction->error, "standalone routing activation failed");
  EXPECT_FALSE(after.transaction->applied);
  EXPECT_FALSE(after.active);
  EXPECT_FALSE(locked());
  // The half-built VRF went again.
  EXPECT_TRUE(host.changed("ip link delete dev blue"));
  EXPECT_FALSE(host.links.contains("blue"));
}

// With both red's creation and blue's deletion failing, the apply stops halfway and its rollback
// cannot finish. Keeping the lock then holds other network operations back while the host is in a
// mixed state.
TEST_F(RoutingTransactionTest, FailedRollbackKeepsTheLocksAndIsRetriedByThePass) {
  auto s = journal();
  host.failing.insert("ip link add name red group 31999 type vrf table 200");
  host.failing.insert("ip link delete dev blue");
  server.routingFinish(s.transaction->id, false);
  auto after = read();
  EXPECT_EQ(after.transaction->status, "rollback_failed");
  EXPECT_EQ(after.transaction->error, "routing rollback needs root console recovery");
  EXPECT_TRUE(locked());

  // Once the obstacle is gone the next pass rolls back, deadline or not.
  host.failing.clear();
  auto pass = read();
  // The clock still stands at kStart with 120 s left, so the deadline is not what makes this pass
  // act. The status rollback_failed alone is enough for it to try again.
  ASSERT_TRUE(server.routingRefresh(ctx(), pass, false));
  EXPECT_EQ(read().transaction->status, "rolled_back");
  EXPECT_FALSE(locked());
  EXPECT_FALSE(host.links.contains("blue"));
}

// A host on which every command takes `cost` of a limit: each deadline is a
// limit of its own, measured when its first command runs, and a command that
// would end past it fails as the runner fails it when the context ends.
struct SlowHost {
  // Wraps the simulated host and charges time to each context deadline without sleeping. It works
  // on bookkeeping alone, so a run that stands for several minutes ends at once. It refers to the
  // fixture's host, so resetting that host also resets what this one acts on.
  Host& host;
  std::chrono::milliseconds cost{0};
  // The deadline itself is the key, which tells the apply's limit from the rollback's. The map is
  // ordered by time, so the limit that was set first, with the same length, comes first.
  std::map<Context::Clock::time_point, std::pair<Context::Clock::duration, Context::Clock::duration>> limits;  // budget, spent
  std::map<Context::Clock::time_point, int> commands;

  platform::CommandResult run(const Context& c, const std::string& program, const std::vector<std::string>& a) {
    if (auto d = c.deadline()) {
      // try_emplace keeps the entry of an earlier command, so the budget is measured once per
      // deadline. Measuring it again would take the real time that has passed off the simulated
      // budget as well.
      auto [it, first] = limits.try_emplace(*d, *d - Context::Clock::now(), Context::Clock::duration{0});
      ++commands[*d];
      // Charged before the check, so the command that would cross the limit fails without reaching
      // the host. With a budget of 89.9 s and a cost of 10 s, eight commands pass and the ninth,
      // at 90 s, is cut off. Later ones under the same deadline fail too, as the sum only grows.
      it->second.second += cost;
      if (it->second.second > it->second.first)
        return {"", platform::Error("context deadline exceeded", platform::kDeadlineExceeded)};
    }
    return host.run(program, a);
  }
  Runner runner() {
    return [this](const Context& c, const std::string& p, const std::vector<std::string>& a) { return run(c, p, a); };
  }
};

// An apply that runs out of its limit on a slow host is rolled back on the
// same host, where the rollback needs about as long again: it must still end
// rolled back, and what stopped a rollback is logged.
TEST_F(RoutingTransactionTest, ARollbackAfterAnApplyThatRanOutOfTimeFinishesOnTheSameSlowHost) {
  // How many commands the apply and its rollback run here.
  SlowHost counted{host};
  // A first run at zero cost counts the commands under each deadline. The cost for the slow run is
  // derived from these counts, so the test keeps its meaning when the apply or rollback gains or
  // loses a command.
  server.Run = counted.runner();
  auto s = journal();
  server.routingFinish(s.transaction->id, false);
  server.routingFinish(s.transaction->id, true);
  ASSERT_EQ(read().transaction->status, "rolled_back");
  ASSERT_GE(counted.commands.size(), 2u);
  // The activation ran first, so the earliest deadline holds the apply's commands and the next one
  // those of the requested rollback.
  const int apply = counted.commands.begin()->second, rollback = std::next(counted.commands.begin())->second;
  ASSERT_GT(apply, 5);
  ASSERT_GT(rollback, 5);
  // Makes sure the scaled cost really exhausts the apply's 90 s. With 20 apply and 30 rollback
  // commands, for example, the whole apply would take 20 * 250 / 30 = 166 s.
  ASSERT_GT(apply * 250 / rollback, 90) << "the apply must run out of its limit";

  // So slow that a whole rollback takes 250 s: the apply runs out of its 90,
  // and undoing the part it did takes longer than 90 s again.
  host = Host{};
  for (const char* port : {"eth1", "eth2"}) host.links[port] = testhost::Link{.name = port, .up = false};
  server.maintenanceHolders.clear();
  // Spreads 250 s over the rollback's commands. With 30 of them each costs 8333 ms, so the apply
  // gets ten through in about 83 s and is cut off at the eleventh.
  SlowHost slow{host, std::chrono::milliseconds(250'000 / rollback)};
  server.Run = slow.runner();
  s = journal();
  ::testing::internal::CaptureStderr();
  // One call covers both halves: the apply that is cut off and the rollback the task then starts
  // by itself, which must not inherit the spent limit.
  server.routingFinish(s.transaction->id, false);
  const std::string log = ::testing::internal::GetCapturedStderr();
  auto after = read();
  EXPECT_EQ(after.transaction->status, "rolled_back") << log;
  EXPECT_EQ(after.transaction->error, "standalone routing activation ran out of time during the host change");
  EXPECT_FALSE(after.active);
  EXPECT_FALSE(locked());
  EXPECT_FALSE(host.links.contains("blue"));
  // The text stops after "at" because the command that meets the limit depends on the computed
  // cost. The fixed part still pins the revision, the limit and the step.
  EXPECT_NE(log.find(R"(routing activation failed at revision 1: "ran out of time (90 s) during the host change, at )"),
            std::string::npos)
      << log;

  // A rollback that fails names its cause in the log, whoever started it.
  host = Host{};
  for (const char* port : {"eth1", "eth2"}) host.links[port] = testhost::Link{.name = port, .up = false};
  server.maintenanceHolders.clear();
  // Back to the host without costs, so that the failure below comes from the refused commands and
  // not from time. It also takes the server's runner off the local SlowHost.
  server.Run = host.runner();
  s = journal();
  host.failing.insert("ip link add name red group 31999 type vrf table 200");
  host.failing.insert("ip link delete dev blue");
  ::testing::internal::CaptureStderr();
  server.routingFinish(s.transaction->id, false);
  auto pass = read();
  // The obstacle is still there, so the pass tries the rollback again, fails again and reports it
  // to its caller.
  EXPECT_FALSE(server.routingRefresh(ctx(), pass, false));
  const std::string failed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read().transaction->status, "rollback_failed");
  // Counts the log lines: one from the rollback the task started after the failed apply and one
  // from the pass that retried it. A single line would mean that one of the two failed silently.
  std::size_t lines = 0;
  for (auto at = failed.find("routing rollback failed: \""); at != std::string::npos;
       at = failed.find("routing rollback failed: \"", at + 1))
    ++lines;
  EXPECT_EQ(lines, 2u) << failed;
}

// The apply's time runs out inside a firewalld question, asked of firewall-cmd
// or over firewalld's bus: the log and the transaction name the time-out and
// its step, not a firewall the product cannot handle. The same question
// refused while time is left keeps its own sentence.
TEST_F(RoutingTransactionTest, AnApplyThatRunsOutOfTimeInAFirewallQuestionSaysSoAndARefusalDoesNot) {
  // Written in the form Host::line gives, with the bare program name, since it is compared with
  // such lines and inserted into failing. The expected log text names the program by its full path
  // instead.
  const std::string question = "firewall-cmd --get-zone-of-interface=eth1";
  const std::string overBus =
      "busctl --system --json=short call org.fedoraproject.FirewallD1 /org/fedoraproject/FirewallD1 "
      "org.fedoraproject.FirewallD1.zone getZoneOfInterface s eth1";
  const std::string timedOut =
      R"("ran out of time (90 s) during the interface firewall suspension, at /usr/bin/firewall-cmd )"
      R"(--get-zone-of-interface=eth1")";
  struct Case {
    std::string name;
    bool bus;             // firewall-cmd's question answered over firewalld's bus
    bool ranOut;          // the task's deadline lapses inside it; else it is refused
    std::string wantLog;  // the quoted cause after "routing activation failed at revision 1: "
    std::string wantError;
  };
  // The two cut-off cases expect the same text whichever way the question travelled, and it names
  // the firewall-cmd call even when the bus was asked. The refused cases expect different causes
  // in the log but the same general error in the transaction.
  const std::vector<Case> cases = {
      {"firewall-cmd cut off", false, true, timedOut,
       "standalone routing activation ran out of time during the interface firewall suspension"},
      {"bus question cut off", true, true, timedOut,
       "standalone routing activation ran out of time during the interface firewall suspension"},
      {"firewall-cmd refused", false, false, R"("command failed: )" + question + R"(")",
       "standalone routing activation failed"},
      {"bus question refused", true, false, R"("cannot read live firewall settings")",
       "standalone routing activation failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host = Host{};
    for (const char* port : {"eth1", "eth2"}) host.links[port] = testhost::Link{.name = port, .up = false};
    // The record saved next has to exist before the task runs: without a binding for eth1 the
    // apply would have no interface firewall to suspend and the question might not be asked.
    server.maintenanceHolders.clear();
    // eth1 is filtered by the interface firewall, which the apply suspends first.
    ASSERT_TRUE(server.interfaceFirewallSave(interfaceFirewallRecord{.bindings = {{"eth1", "public"}}}));
    const std::string at = c.bus ? overBus : question;
    // A refusal is an ordinary injected failure. The cut-off cases leave failing empty and depend
    // on the lapsing runner below.
    if (!c.ranOut) host.failing.insert(at);
    // Once the deadline lapsed every later command under it fails as the
    // runner fails a command whose context ended; the rollback's deadline is
    // its own.
    std::optional<Context::Clock::time_point> spent;
    // Simulates a deadline that lapses in the middle of one question. It sits beneath the bus
    // translation, so it sees the command that would really run, either firewall-cmd or busctl.
    Runner lapsing = [&](const Context& ctx, const std::string& program, const std::vector<std::string>& a) {
      const std::string l = Host::line(program, a);
      // Remembers the deadline of the context that asked, not a moment in time. The next check
      // then fails this command and those that follow under the same deadline, while the
      // rollback's commands carry another deadline and go through.
      if (c.ranOut && l == at && !spent) spent = ctx.deadline();
      if (spent && ctx.deadline() == spent)
        return platform::CommandResult{"", platform::Error("context deadline exceeded", platform::kDeadlineExceeded)};
      // While time is left and no refusal is injected, both forms of the question answer that eth1
      // is in zone public, matching the saved binding.
      if (!host.failing.contains(l) && l == question) return platform::CommandResult{"public", std::nullopt};
      if (!host.failing.contains(l) && l == overBus)
        return platform::CommandResult{R"({"type":"s","data":["public"]})", std::nullopt};
      return host.run(program, a);
    };
    server.Run = [&](const Context& ctx, const std::string& program, const std::vector<std::string>& a) {
      if (c.bus && program == kFirewallCmd) {
        // firewallRead gets the lapsing runner, so its own bus calls are subject to the same
        // cut-off. When it does not handle the arguments, the command goes on as a plain
        // firewall-cmd call.
        auto fr = firewallRead(ctx, lapsing, a);
        if (fr.handled) return fr.result;
      }
      return lapsing(ctx, program, a);
    };
    auto s = journal();
    ::testing::internal::CaptureStderr();
    server.routingFinish(s.transaction->id, false);
    const std::string log = ::testing::internal::GetCapturedStderr();
    auto after = read();
    ASSERT_TRUE(after.transaction);
    EXPECT_EQ(after.transaction->status, "rolled_back") << log;
    EXPECT_EQ(after.transaction->error, c.wantError);
    // The newline at the end makes this a check of the whole cause: extra words after it would
    // fail the comparison.
    EXPECT_NE(log.find("routing activation failed at revision 1: " + c.wantLog + "\n"), std::string::npos) << log;
    // Works both ways: the cut-off cases must mention the time-out and the refused ones must not,
    // so a refusal cannot pass for lack of time.
    EXPECT_EQ(log.find("ran out of time") != std::string::npos, c.ranOut) << log;
    EXPECT_FALSE(locked());
  }
}

TEST_F(RoutingTransactionTest, ConfirmationNeedsFifteenSecondsLeft) {
  struct Case {
    std::string name;
    bool applied;
    std::chrono::milliseconds left;
    int want;
  };
  // The first two cases sit on either side of the margin: exactly 15 s is enough and 14.9 s is
  // not. The last has plenty of time but nothing applied yet, which gets the same refusal.
  const std::vector<Case> cases = {
      {"15 s left", true, 15000ms, 200},
      {"14.9 s left", true, 14900ms, 409},
      {"past the deadline", true, -1000ms, 409},
      {"not applied yet", false, 60000ms, 409},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.maintenanceHolders.clear();
    auto s = journal(false, c.applied);
    // Places the clock by the time left and not by the time elapsed. 15 s left is kStart + 105 s,
    // and -1 s is kStart + 121 s, past the deadline.
    clock = kStart + 120s - c.left;
    auto [status, refusal] = server.routingConfirm(ctx(), s);
    EXPECT_EQ(status, c.want);
    auto after = read();
    if (c.want == 200) {
      EXPECT_EQ(after.transaction->status, "confirmed");
      EXPECT_EQ(after.active, s.transaction->request);
      EXPECT_FALSE(locked());
    } else {
      EXPECT_EQ(refusal, "activation not ready or deadline too close");
      EXPECT_EQ(after.transaction->status, "pending");
      EXPECT_FALSE(after.active);
      EXPECT_TRUE(locked());
    }
  }
}

TEST_F(RoutingTransactionTest, UnchangedPlanTouchesNoLinkOnApplyOrRollback) {
  auto s = journal();
  // Makes the requested, active and previous records the same and sets the flag by hand, so the
  // task is tested apart from the preparation that normally sets it.
  s.active = s.transaction->request;
  s.transaction->previous = s.active;
  s.transaction->noNetworkChange = true;
  ASSERT_TRUE(server.routingSave(s));
  server.routingFinish(s.transaction->id, false);
  // The transaction is still marked applied, since confirmation asks for that even when there was
  // nothing to do on the host.
  EXPECT_TRUE(read().transaction->applied);
  server.routingFinish(s.transaction->id, true);
  auto after = read();
  EXPECT_EQ(after.transaction->status, "rolled_back");
  EXPECT_EQ(after.active, s.active);
  // Looks at changes and not at calls, so commands that merely read the host are allowed.
  EXPECT_TRUE(host.changes.empty()) << ::testing::PrintToString(host.changes);
}

TEST_F(RoutingTransactionTest, RecoveryMarkStopsThePassButNotTheOwnersRollback) {
  auto s = journal();
  s.recoveryError = "committed or pending routing recovery needs console inspection";
  ASSERT_TRUE(server.routingSave(s));
  // 180 s past the deadline, where a pass would normally roll the transaction back. That it stays
  // pending is therefore due to the recovery mark.
  clock = kStart + 300s;

  auto pass = read();
  auto r = server.routingRefresh(ctx(), pass, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "routing startup recovery is incomplete; restart the root helper to retry");
  EXPECT_EQ(read().transaction->status, "pending");  // expired, yet left to its owner

  // The owner's rollback goes ahead despite the mark, and its success clears the mark as well as
  // the transaction and the lock. Without this way out the mark could be cleared only by a new
  // start.
  server.routingFinish(s.transaction->id, true);
  auto after = read();
  EXPECT_EQ(after.transaction->status, "rolled_back");
  EXPECT_EQ(after.recoveryError, "");
  EXPECT_FALSE(locked());
}

TEST_F(RoutingTransactionTest, StartupRecoveryMarksTheJournalWhenTheRollbackFails) {
  // Applied without commit at once: rolled back at start even before its deadline.
  auto s = journal(false, true);
  // Puts on the host the VRF that the rollback will have to delete, so the injected failure of
  // that delete has something to stop.
  host.links["blue"] = testhost::Link{.name = "blue", .kind = "vrf", .group = "31999",
                                      .alias = "kiv:standalone:v1", .table = 100};
  host.failing.insert("ip link delete dev blue");
  // Recovery reports success to its caller although the rollback failed. The failure is kept in
  // the journal as the mark and the status, and that is where a caller has to look for it.
  ASSERT_TRUE(server.recoverOnce(ctx()));
  auto marked = read();
  EXPECT_EQ(marked.recoveryError, "committed or pending routing recovery needs console inspection");
  EXPECT_EQ(marked.transaction->status, "rollback_failed");

  // The next start gets past it and clears the mark.
  host.failing.clear();
  ASSERT_TRUE(server.recoverOnce(ctx()));
  auto after = read();
  EXPECT_EQ(after.recoveryError, "");
  EXPECT_EQ(after.transaction->status, "rolled_back");
  EXPECT_FALSE(host.links.contains("blue"));
}

// The host as the basic record left it: both VRFs with their ports.
void appliedBasic(Host& host) {
  // Both VRFs carry the group, alias and tables of the basic plan, since recovery compares the
  // host with the record. A difference here would look like drift made by hand.
  for (const auto& [name, table] : {std::pair{"blue", 100u}, std::pair{"red", 200u}})
    host.links[name] = testhost::Link{.name = name, .kind = "vrf", .group = "31999",
                                      .alias = "kiv:standalone:v1", .table = table};
  host.links["eth1"].master = "blue";
  host.links["eth2"].master = "red";
  // Completes the applied state: the ports are already released from NetworkManager, so an
  // unchanged plan finds nothing left to do on them.
  for (const char* port : {"eth1", "eth2"}) host.devices[port]["GENERAL.NM-MANAGED"] = "no";
}

// The counterpart of the rollback at startup: the transaction is just as pending and applied, but
// with commit at once it needs no confirmation, so recovery makes its request the active record.
TEST_F(RoutingTransactionTest, StartupRecoveryCommitsAnAppliedCommitAtOnce) {
  auto s = journal(true, true);
  appliedBasic(host);
  ASSERT_TRUE(server.recoverOnce(ctx()));
  auto after = read();
  EXPECT_EQ(after.transaction->status, "confirmed");
  EXPECT_EQ(after.active, s.transaction->request);
  EXPECT_EQ(after.recoveryError, "");
}

TEST_F(RoutingTransactionTest, StartupRestoresTheCommittedRecordOrStopsAtDrift) {
  struct Case {
    std::string name;
    std::function<void(Host&)> drift;
    std::string wantMark;
    bool wantReplay;
  };
  // Recovery treats the two kinds of drift differently. A VRF that is gone is created again from
  // the record, while one that exists with table 201 instead of 200 is left alone and the journal
  // is marked for inspection.
  const std::vector<Case> cases = {
      {"host as committed", [](Host&) {}, "", false},
      {"owned VRF deleted by hand", [](Host& h) { h.links.erase("red"); }, "", true},
      {"owned VRF table changed by hand", [](Host& h) { h.links["red"].table = 201; },
       "committed or pending routing recovery needs console inspection", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host = Host{};
    for (const char* port : {"eth1", "eth2"}) host.links[port] = testhost::Link{.name = port};
    appliedBasic(host);
    // Applied after appliedBasic, so each case differs from the committed host in exactly the
    // change it names.
    c.drift(host);
    // There is a committed record but no transaction, so recovery has nothing to commit or roll
    // back and just compares the host with the record.
    routingState s{.format = 1, .active = testrecords::record(testplans::basic())};
    ASSERT_TRUE(server.routingSave(s));
    ASSERT_TRUE(server.recoverOnce(ctx()));
    auto after = read();
    EXPECT_EQ(after.recoveryError, c.wantMark);
    EXPECT_EQ(after.active, s.active);
    EXPECT_EQ(host.changed("ip link add name red group 31999 type vrf table 200"), c.wantReplay);
    if (c.wantMark.empty()) {
      EXPECT_EQ(host.links["red"].table, 200u);
    }
    EXPECT_TRUE(server.maintenanceHolders.empty());
  }
}

// On a kernel without TCP-AO a TCP-AO neighbour is refused before anything is
// journaled, and the refusal names that neighbour's authentication.
TEST_F(RoutingTransactionTest, PlatformRefusalOfBGPAuthenticationNamesTheNeighbour) {
  // The refusal depends on the running kernel, so on one that supports TCP-AO there is nothing to
  // check.
  if (bgpTCPAOSupported()) GTEST_SKIP() << "this kernel has TCP-AO";
  server.EnableManagement = true;
  RoutingPlan plan = testplans::basic();
  RoutingBGPNeighbor ao = testplans::neighbor("10.1.0.3", 65002);
  ao.authentication = BGPAuthentication{"tcp-ao", "core"};
  // The neighbour without authentication comes first, so the expected index 1 shows that the
  // refusal points at the offending neighbour and not simply at the first.
  plan.bgp = {RoutingBGP{.backend = "bird", .vrf = "blue", .localAS = 65000, .routerID = "10.1.0.1",
                         .neighbors = {testplans::neighbor("10.1.0.2"), ao}}};
  routingState state{.format = 1};
  auto s = server.routingPrepare(ctx(), state, kOwner, nullptr, testrecords::record(plan));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().field, "routing.bgp[0].neighbors[1].authentication");
  EXPECT_EQ(s.error().message,
            "BGP VRF blue neighbor 10.1.0.3: SHA TCP-AO requires the prepared KIV kernel. Finish the platform "
            "upgrade and restart first.");
  // The refusal has to come before the first side effect: no transaction in the caller's state, no
  // journal file and not a single command, reads included.
  EXPECT_FALSE(state.transaction);
  EXPECT_EQ(file(), "");
  EXPECT_TRUE(host.calls.empty()) << ::testing::PrintToString(host.calls);
}

// ---- The control routes ----

class RoutingRoutesTest : public RoutingTransactionTest {
 protected:
  // Goes through ServeHTTP, so the request passes the server's own dispatch as well as the routing
  // handlers. The owner is passed separately from the body, which lets a test send a valid id
  // under another owner.
  FakeResponse post(const std::string& path, const std::string& body, const std::string& owner = kOwner) {
    FakeRequest req("POST", path, owner, body);
    FakeResponse res;
    server.ServeHTTP(req, res);
    return res;
  }
  FakeResponse get(const std::string& owner = kOwner) {
    FakeRequest req("GET", "/network/routing", owner);
    FakeResponse res;
    server.ServeHTTP(req, res);
    return res;
  }
  static std::string activation(const std::string& extra = "", RoutingPlan plan = testplans::basic()) {
    // The cast to RoutingRequest leaves out what the stored record adds, so the body holds just
    // the members a client sends.
    auto v = toValue(static_cast<const RoutingRequest&>(testrecords::record(std::move(plan))));
    std::string body = platform::json::encode(v);
    // Adds members in front of the closing brace: extra text "extra":1 turns {...} into
    // {...,"extra":1}. The caller supplies the text without the leading comma.
    if (!extra.empty()) body.insert(body.size() - 1, "," + extra);
    return body;
  }
  static std::string idBody(const std::string& id) { return R"({"id":")" + id + R"("})"; }
};

TEST_F(RoutingRoutesTest, RefusesBadRequestsWithoutJournalingOrLocking) {
  const std::string otherOwner(64, 'b');
  struct Case {
    std::string name;
    bool pendingFirst;        // a pending transaction of kOwner is journaled
    std::chrono::seconds elapsed{0};
    std::string path;
    std::string body;
    std::string owner = kOwner;
    int want;
    std::string wantBody;
  };
  // Has to equal the id testrecords gives its transaction. If it did not, the case with too little
  // time left would be refused for a wrong id and never reach the deadline check.
  const std::string id = platform::base64URLEncode(std::string(32, 'x'));
  std::string big = activation();
  // Pads the body to 131073 bytes, one more than 128 * 1024. The inserted member is 19 characters
  // long and spaces make up the rest. The member is a known one and the spaces are valid JSON, so
  // size is the one thing wrong with it.
  big.insert(big.size() - 1, R"(,"restartTLS":false)" + std::string(131073 - big.size() - 19, ' '));
  ASSERT_EQ(big.size(), 131073u);
  RoutingPlan unknownVRF = testplans::basic();
  // The route names VRF green, which the basic plan does not have. This body decodes properly and
  // fails on the plan's content, so its answer names a field.
  unknownVRF.staticRoutes = {RoutingStaticRoute{.vrf = "green", .destination = "198.51.100.0/24",
                                                .nextHop = "10.1.0.9", .metric = 10}};
  const std::string badPlan = activation("", unknownVRF);
  // An empty wantBody selects the check of field and error for the plan error. The elapsed 106 s
  // leave 14 s of the 120, one second too few to confirm.
  const std::vector<Case> cases = {
      {"body over 128 KiB", false, 0s, "/network/routing/activate", big, kOwner, 400,
       R"({"error":"invalid standalone routing request"})"},
      {"undeclared member", false, 0s, "/network/routing/activate", activation(R"("extra":1)"), kOwner, 400,
       R"({"error":"invalid standalone routing request"})"},
      {"two objects", false, 0s, "/network/routing/activate", activation() + "{}", kOwner, 400,
       R"({"error":"one JSON object required"})"},
      {"plan error", false, 0s, "/network/routing/activate", badPlan, kOwner, 400, ""},
      {"second activate", true, 0s, "/network/routing/activate", activation(), kOwner, 409,
       R"({"error":"finish the pending network operation first"})"},
      {"another owner's confirm", true, 0s, "/network/routing/confirm", idBody(id), otherOwner, 409,
       R"({"error":"routing activation is no longer pending"})"},
      {"another owner's rollback", true, 0s, "/network/routing/rollback", idBody(id), otherOwner, 409,
       R"({"error":"routing activation is no longer pending"})"},
      {"confirm of another id", true, 0s, "/network/routing/confirm",
       idBody(platform::base64URLEncode(std::string(32, 'z'))), kOwner, 409,
       R"({"error":"routing activation is no longer pending"})"},
      {"less than 15 s left", true, 106s, "/network/routing/confirm", idBody(id), kOwner, 409,
       R"({"error":"activation not ready or deadline too close"})"},
      {"unknown path", false, 0s, "/network/routing/other", "{}", kOwner, 404,
       R"({"error":"unknown standalone routing operation"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(server.StateDir + "/routing.json");
    server.maintenanceHolders.clear();
    clock = kStart;
    if (c.pendingFirst) {
      auto s = journal(false, true);
      // Cleared again after journal() set it, so the check at the end shows that the refused
      // request took no lock. It also means the second activate is refused because of the
      // journaled transaction and not because of a held lock.
      server.maintenanceHolders.clear();
    }
    const std::string before = file();
    clock = kStart + c.elapsed;
    auto res = post(c.path, c.body, c.owner);
    EXPECT_EQ(res.status, c.want) << res.body;
    if (!c.wantBody.empty()) {
      EXPECT_EQ(res.body, c.wantBody + "\n");
    } else {
      auto v = platform::json::Value::parse(res.body);
      EXPECT_EQ(v["field"], "routing.static_routes[0].vrf") << res.body;
      EXPECT_EQ(v["error"], "Static route 1: choose an existing VRF.") << res.body;
    }
    EXPECT_EQ(file(), before);
    EXPECT_TRUE(server.maintenanceHolders.empty());
    // The host is not reset between cases, so this covers the current request and those before it.
    EXPECT_TRUE(host.changes.empty());
  }
}

// The body kiv-api builds from its saved draft, kept as a fixture both
// programs read: the control socket takes it whole, and writing the decoded
// request back gives the same bytes, so no member was dropped or renamed.
TEST_F(RoutingRoutesTest, TheActivationBodyOfKivApiDecodesWhole) {
  std::ifstream in(std::string(KIV_SOURCE_DIR) + "/internal/hostnetwork/testdata/routing-activation.json");
  std::ostringstream golden;
  golden << in.rdbuf();
  // A fixture that cannot be opened reads as empty. Stopping here reports that directly and not as
  // a puzzling decoding failure.
  ASSERT_FALSE(golden.str().empty());
  FakeRequest req("POST", "/network/routing/activate", kOwner, golden.str());
  FakeResponse res;
  RoutingActivation body;
  ASSERT_TRUE(routingDecode(res, req, body)) << res.body;
  EXPECT_TRUE(body.request.Validate());
  EXPECT_EQ(body.request.ownership, (RoutingOwnership{1, "standalone", "local", body.request.revision}));
  EXPECT_FALSE(body.commitImmediately);
  EXPECT_FALSE(body.restartTLS);
  ASSERT_EQ(body.request.plan.vlans.size(), 1u);
  EXPECT_EQ(body.request.plan.vlans[0].dhcpRouteMetric, 100u);
  ASSERT_EQ(body.request.plan.bgp.size(), 1u);
  EXPECT_EQ(body.request.plan.bgp[0].neighbors.at(0).maximumPrefix, 100u);
  // Compares bytes and not values, so member order and spacing count too. The fixture must be
  // exactly what the encoder writes, without a newline at its end.
  EXPECT_EQ(platform::json::encode(toValue(body)), golden.str());
}

TEST_F(RoutingRoutesTest, RecoveryMarkRefusesActivateAndConfirmButNotTheOwnersRollback) {
  auto s = journal(false, true);
  s.recoveryError = "committed or pending routing recovery needs console inspection";
  ASSERT_TRUE(server.routingSave(s));
  // The transaction is applied and has its full 120 s left, so the confirmation would be accepted
  // without the mark. The 503 is due to the mark alone.
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/network/routing/activate", activation()}, {"/network/routing/confirm", idBody(s.transaction->id)}}) {
    auto res = post(path, body);
    EXPECT_EQ(res.status, 503) << path;
    EXPECT_EQ(res.body, R"({"error":"standalone routing needs recovery before activation or confirmation"})"
                        "\n");
  }
  auto status = platform::json::Value::parse(get().body);
  EXPECT_EQ(status["recoveryError"], s.recoveryError);
  EXPECT_EQ(status["routingBusy"], true);

  auto res = post("/network/routing/rollback", idBody(s.transaction->id));
  EXPECT_EQ(res.status, 202) << res.body;
  // The task runs after the answer; its successful rollback removes the mark.
  routingState after;
  // Waits on the steady clock, because the server's clock stands still in this test. The limit of
  // 20 s keeps a task that does not run from hanging the test.
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    {
      // The task also needs this lock, so it is held just for the read and given up before the
      // sleep. Holding it throughout would keep the task from settling the transaction.
      std::lock_guard held(server.mu);
      after = read();
    }
    // Leaves the loop on whatever status follows pending, including a failed rollback, so a
    // failure is reported at once and not after 20 s.
    if (after.transaction->status != "pending") break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(after.transaction->status, "rolled_back");
  EXPECT_EQ(after.recoveryError, "");
}

TEST_F(RoutingRoutesTest, ActivationOverTheActiveRecordIsAppliedAfterTheAnswerAndConfirmed) {
  struct Case {
    std::string name;
    RoutingPlan plan;
    bool wantNoNetworkChange;
  };
  RoutingPlan moreAddresses = testplans::basic();
  // Adds a second address to eth1, which already belongs to the plan. The VRFs and ports stay the
  // same, yet this has to count as a network change.
  moreAddresses.vrfs[0].addresses.push_back({"eth1", "10.1.1.1/24"});
  const std::vector<Case> cases = {
      {"same plan in another revision", testplans::basic(), true},
      {"another address on a kept port", moreAddresses, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host = Host{};
    appliedBasic(host);
    std::filesystem::remove(server.StateDir + "/routing.json");
    routingState s{.format = 1, .active = testrecords::record(testplans::basic())};
    ASSERT_TRUE(server.routingSave(s));

    // Revision 2 over the active revision 1. In the first case the plan is equal and the revision
    // is the one difference, which must be enough for a new activation.
    routingRecord next = testrecords::record(c.plan, 2);
    FakeRequest req("POST", "/network/routing/activate", kOwner,
                    platform::json::encode(toValue(static_cast<const RoutingRequest&>(next))));
    FakeResponse res;
    {
      // The task waits for the daemon lock, so the answer and the journal it
      // shows come first.
      std::lock_guard held(server.mu);
      // Calls the route directly because the test itself holds the lock here. Once it is released,
      // the waiting task may run and the journal can change.
      server.routingRoute(ctx(), res, req, kOwner, std::nullopt);
      ASSERT_EQ(res.status, 202) << res.body;
      EXPECT_EQ(res.sends, 1);
      auto answer = platform::json::Value::parse(res.body);
      EXPECT_EQ(answer["status"], "pending");
      EXPECT_EQ(answer["applied"], false);
      EXPECT_TRUE(host.changes.empty()) << ::testing::PrintToString(host.changes);
    }
    routingState after;
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      {
        std::lock_guard held(server.mu);
        after = read();
      }
      // If the apply fails, the loop runs to its limit and the check after it prints the
      // transaction's error.
      if (after.transaction->applied) break;
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(after.transaction->applied) << after.transaction->error;
    // Here the server worked out the flag itself by comparing the request with the active record.
    // The host's list of changes must agree with it: empty for the same plan, not empty for the
    // added address.
    EXPECT_EQ(after.transaction->noNetworkChange, c.wantNoNetworkChange);
    EXPECT_EQ(after.transaction->previous, s.active);
    EXPECT_EQ(host.changes.empty(), c.wantNoNetworkChange) << ::testing::PrintToString(host.changes);

    // The clock has not moved since the activation, so the real time spent polling cannot bring
    // the confirmation too close to the deadline.
    auto confirmed = post("/network/routing/confirm", idBody(after.transaction->id));
    ASSERT_EQ(confirmed.status, 200) << confirmed.body;
    EXPECT_EQ(platform::json::Value::parse(confirmed.body)["status"], "confirmed");
    auto done = read();
    // The new revision becomes active even where the host did not change, so the committed record
    // follows the request and not just the network state.
    EXPECT_EQ(done.active->revision, 2);
    EXPECT_EQ(done.active->plan, c.plan);
  }
}

TEST_F(RoutingRoutesTest, ActivationBesideAnUnownedFRRFileIsRefusedUntouched) {
  RoutingPlan bgp = testplans::basic();
  // No backend is named here, unlike the plan that asks for bird, and the activation then checks
  // the FRR files. The neighbour is on blue's own network, so the refusal cannot come from its
  // address.
  bgp.bgp = {RoutingBGP{.vrf = "blue", .localAS = 65000, .routerID = "10.1.0.1",
                        .neighbors = {testplans::neighbor("10.1.0.2")}}};
  appliedBasic(host);
  routingState s{.format = 1, .active = testrecords::record(testplans::basic())};
  ASSERT_TRUE(server.routingSave(s));
  const std::string conf = server.frrDir() + "/bgpd.conf";
  std::filesystem::create_directories(server.frrDir());
  // A file without the product's own content stands where the BGP configuration would go. The
  // activation must refuse and not overwrite it, which the comparison of its text below confirms.
  std::ofstream(conf) << "hostname theirs\n";
  const std::string before = file();
  auto res = post("/network/routing/activate", activation("", bgp));
  EXPECT_EQ(res.status, 409) << res.body;
  EXPECT_EQ(res.body, R"({"error":"refusing unowned FRR configuration"})" "\n");
  EXPECT_EQ(file(), before);
  std::ifstream in(conf);
  std::ostringstream kept;
  kept << in.rdbuf();
  EXPECT_EQ(kept.str(), "hostname theirs\n");
  EXPECT_TRUE(host.changes.empty());
}

// A single-hop neighbour on none of its VRF's networks would get no peer
// rule: the activation names it and leaves the host, the journal and the
// locks alone. An access VLAN of the VRF is one of its networks, and admits
// its own neighbour only.
TEST_F(RoutingRoutesTest, ActivationOfANeighbourOffItsVRFsNetworksIsRefusedByName) {
  RoutingPlan routed = testplans::basic();
  routed.bgp = {RoutingBGP{.vrf = "blue", .localAS = 65000, .routerID = "10.1.0.1",
                           .neighbors = {testplans::neighbor("10.1.0.2"), testplans::neighbor("192.0.2.9")}}};
  RoutingPlan access = routed;
  access.switchVLANs = {RoutingSwitchVLAN{.name = "kivv10", .id = 10, .vrf = "blue", .ports = {"eth5"},
                                          .addresses = {"10.5.0.1/24"}}};
  access.bgp[0].neighbors = {testplans::neighbor("10.1.0.2"), testplans::neighbor("10.5.0.2"),
                             testplans::neighbor("192.0.2.9")};
  struct Case {
    std::string name;
    RoutingPlan plan;
    std::string field;
  };
  const std::vector<Case> cases = {
      {"beside a routed port", routed, "routing.bgp[0].neighbors[1].address"},
      {"beside an access VLAN's neighbour", access, "routing.bgp[0].neighbors[2].address"},
  };
  appliedBasic(host);
  routingState s{.format = 1, .active = testrecords::record(testplans::basic())};
  ASSERT_TRUE(server.routingSave(s));
  const std::string before = file();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The plan passes its own validation, so the refusal comes from the later check of neighbours
    // against connected networks. That also fits the status 409, where an invalid plan gets 400.
    ASSERT_TRUE(c.plan.Validate());
    auto res = post("/network/routing/activate", activation("", c.plan));
    EXPECT_EQ(res.status, 409) << res.body;
    auto v = platform::json::Value::parse(res.body);
    EXPECT_EQ(v["field"], c.field) << res.body;
    EXPECT_EQ(v["error"],
              "BGP VRF blue neighbor 192.0.2.9: a single-hop neighbor must be on a connected network of its VRF. "
              "Move it onto one or enable eBGP multihop.")
        << res.body;
    EXPECT_EQ(file(), before);
    EXPECT_TRUE(server.maintenanceHolders.empty());
    EXPECT_TRUE(host.changes.empty());
    // The FRR directory is not created either, so the neighbour check comes before the candidate
    // configuration is written out for FRR's checkers.
    EXPECT_FALSE(std::filesystem::exists(server.frrDir())) << "no daemon check ran";
  }
}

TEST_F(RoutingRoutesTest, StatusShowsTheActivationOnlyToItsOwner) {
  auto s = journal();
  auto mine = platform::json::Value::parse(get().body);
  EXPECT_EQ(mine["activation"]["id"], s.transaction->id);
  EXPECT_EQ(mine["activation"]["applied"], false);
  EXPECT_EQ(mine["scope"], "standalone-vrf-vlan");
  EXPECT_EQ(mine["limitations"].size(), 4u);
  // Another owner sees that routing is busy but gets null for the activation, so the id needed to
  // confirm or roll back is not shown to it.
  auto theirs = platform::json::Value::parse(get(std::string(64, 'b')).body);
  EXPECT_TRUE(theirs["activation"].is_null());
  EXPECT_EQ(theirs["routingBusy"], true);
  EXPECT_EQ(theirs["recoveryError"], "");
}

}  // namespace
}  // namespace kiv::hostnetwork
