/*
 * Tests the read stores, the D-Bus reply parser, the real process runner and the scripted runner
 * the other tests rely on. The store tests queue a fixed series of answers in FakeRunner and make
 * later answers differ from earlier ones, so the text returned shows whether a command ran again
 * or was answered from memory. The process tests start real programs, and one fixture overlays
 * /usr/bin, which needs the right to mount. The last tests turn to FakeRunner itself, because the
 * others depend on it noticing a wrong or missing command.
 */
#include "hostnetwork/command.h"
#include "hostnetwork/ip_read_memo.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kivtest/fake_runner.h"
#include "kivtest/tempdir.h"

namespace kiv::hostnetwork {
namespace {

using kivtest::FakeRunner;
using platform::Context;
using ::testing::HasSubstr;
using ::testing::Not;

using Args = std::vector<std::string>;

// A cacheable list with several fields, used to prime a snapshot and later to see whether it still
// holds its answer.
const Args kConnectionRead = {"-g", "connection.id,connection.uuid", "connection", "show", "id",
                              "X"};

// ---- nmcli read snapshot ------------------------------------------------------

struct SnapshotCase {
  // Becomes the suffix of the generated test name, which googletest limits to letters, digits and
  // underscores.
  std::string name;
  Args args;
  int runsForTwoCalls;  // 1: answered from the snapshot the second time
  bool empties;         // a primed read afterwards runs nmcli again
};

// googletest finds this by overload and prints the name instead of the raw bytes of the struct.
void PrintTo(const SnapshotCase& c, std::ostream* os) { *os << c.name; }

class NMSnapshot : public ::testing::TestWithParam<SnapshotCase> {};

// Each list is asked twice after a cacheable read has been stored, then that
// read is asked again: the number of nmcli runs shows how the list was taken.
TEST_P(NMSnapshot, ListIsClassified) {
  const auto& c = GetParam();
  FakeRunner fake;
  // Expectations are queued in the order the commands must run: the priming read, one or two runs
  // of the list under test, then the priming read again if the snapshot was emptied.
  fake.expect(kNmcli, kConnectionRead).returns("X\nuuid-1\n");
  fake.expect(kNmcli, c.args).returns("first\n");
  // Queued only when a second run is due. If the list were wrongly cached, this expectation would
  // stay unused and be reported.
  if (c.runsForTwoCalls == 2) fake.expect(kNmcli, c.args).returns("second\n");
  // The different uuid tells a fresh run from a stored answer.
  if (c.empties) fake.expect(kNmcli, kConnectionRead).returns("X\nuuid-2\n");

  auto ctx = withNMReadSnapshot(Context::background());
  auto run = fake.runner();
  EXPECT_EQ(runNM(ctx, run, kConnectionRead).output, "X\nuuid-1\n");
  auto a = runNM(ctx, run, c.args);
  auto b = runNM(ctx, run, c.args);
  EXPECT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.output, "first\n");
  EXPECT_EQ(b.output, c.runsForTwoCalls == 1 ? "first\n" : "second\n");
  // Separates a plain read from a possible change: both run twice, but only the change makes this
  // read run again.
  auto again = runNM(ctx, run, kConnectionRead);
  EXPECT_TRUE(again.ok());
  EXPECT_EQ(again.output, c.empties ? "X\nuuid-2\n" : "X\nuuid-1\n");
}

// Covers both accepted argument forms at their shortest and one argument below that, exact and
// inexact device fields, and near misses such as another object, another option first or a verb
// other than show. Near misses count as changes.
INSTANTIATE_TEST_SUITE_P(
    Cases, NMSnapshot,
    ::testing::Values(
        SnapshotCase{"connection_any_fields",
                     {"-g", "ipv4.method", "connection", "show", "uuid", "u-1"},
                     1,
                     false},
        SnapshotCase{
            "connection_shortest", {"-g", "connection.id", "connection", "show"}, 1, false},
        SnapshotCase{"device_con_uuid_escape_form",
                     {"--escape", "no", "-g", "GENERAL.CON-UUID", "device", "show", "eth1"},
                     1,
                     false},
        SnapshotCase{
            "device_nm_managed", {"-g", "GENERAL.NM-MANAGED", "device", "show", "eth1"}, 1, false},
        SnapshotCase{
            "device_other_field", {"-g", "GENERAL.STATE", "device", "show", "eth1"}, 2, false},
        SnapshotCase{"device_field_list_not_exact",
                     {"-g", "GENERAL.CON-UUID,GENERAL.STATE", "device", "show", "eth1"},
                     2,
                     false},
        SnapshotCase{"device_escape_form_other_field",
                     {"--escape", "no", "-g", "IP4.ROUTE", "device", "show", "eth1"},
                     2,
                     false},
        SnapshotCase{"change", {"connection", "modify", "X", "ipv4.method", "manual"}, 2, true},
        SnapshotCase{"three_arguments", {"-g", "A", "connection"}, 2, true},
        SnapshotCase{
            "escape_form_five_arguments", {"--escape", "no", "-g", "A", "connection"}, 2, true},
        SnapshotCase{"escape_yes", {"--escape", "yes", "-g", "A", "connection", "show"}, 2, true},
        SnapshotCase{"not_show", {"-g", "A", "connection", "up", "X"}, 2, true},
        SnapshotCase{"other_object", {"-g", "A", "general", "show"}, 2, true},
        SnapshotCase{"other_option_first", {"-t", "-g", "A", "connection", "show"}, 2, true}),
    [](const auto& p) { return p.param.name; });

// A failure is passed on with its output and error but leaves no entry, so the second read runs
// and its success is what the third one gets.
TEST(NMSnapshotRun, FailedReadIsNotStored) {
  FakeRunner fake;
  fake.expect(kNmcli, kConnectionRead).fails("Error: no such connection\n", "exit status 10");
  fake.expect(kNmcli, kConnectionRead).returns("X\nuuid-1\n");
  auto ctx = withNMReadSnapshot(Context::background());
  auto first = runNM(ctx, fake.runner(), kConnectionRead);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error->message(), "exit status 10");
  EXPECT_EQ(first.output, "Error: no such connection\n");
  EXPECT_EQ(runNM(ctx, fake.runner(), kConnectionRead).output, "X\nuuid-1\n");
  // Now stored: the third read runs nothing.
  EXPECT_EQ(runNM(ctx, fake.runner(), kConnectionRead).output, "X\nuuid-1\n");
}

// An empty answer counts as an answer. With one expectation queued, a second run would fail the
// test.
TEST(NMSnapshotRun, EmptyOutputIsStored) {
  FakeRunner fake;
  fake.expect(kNmcli, kConnectionRead).returns("");
  auto ctx = withNMReadSnapshot(Context::background());
  for (int i = 0; i < 2; ++i) {
    auto r = runNM(ctx, fake.runner(), kConnectionRead);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.output, "");
  }
}

// Different answers for the same list show that nothing is kept between calls when the context
// carries no store.
TEST(NMSnapshotRun, WithoutSnapshotEveryReadRuns) {
  FakeRunner fake;
  fake.expect(kNmcli, kConnectionRead).returns("a");
  fake.expect(kNmcli, kConnectionRead).returns("b");
  EXPECT_EQ(runNM(Context::background(), fake.runner(), kConnectionRead).output, "a");
  EXPECT_EQ(runNM(Context::background(), fake.runner(), kConnectionRead).output, "b");
}

// The snapshot is reached through the context, so a derived context sees it while a second
// snapshot made from the same root does not.
TEST(NMSnapshotRun, SnapshotBelongsToItsContextAndItsChildren) {
  FakeRunner fake;
  fake.expect(kNmcli, kConnectionRead).returns("one");
  fake.expect(kNmcli, kConnectionRead).returns("two");
  auto root = Context::background();
  auto first = withNMReadSnapshot(root);
  EXPECT_EQ(runNM(first, fake.runner(), kConnectionRead).output, "one");
  // A context derived from it shares the snapshot.
  EXPECT_EQ(runNM(first.withTimeout(std::chrono::hours(1)), fake.runner(), kConnectionRead).output,
            "one");
  // A fresh snapshot starts empty.
  auto second = withNMReadSnapshot(root);
  EXPECT_EQ(runNM(second, fake.runner(), kConnectionRead).output, "two");
}

TEST(NMSnapshotRun, EndedContextRunsNothing) {
  FakeRunner fake;  // any call would fail the test
  // The snapshot is there but empty, and the context is cancelled on top of it, so the refusal has
  // to come from the context check.
  auto ctx = withNMReadSnapshot(Context::background()).withCancel();
  ctx.cancel();
  // Takes a read and a change, since the two follow different paths once the context check has
  // passed.
  for (const auto& args : {kConnectionRead, Args{"connection", "up", "X"}}) {
    auto r = runNM(ctx, fake.runner(), args);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error->is(platform::kCanceled));
  }
  EXPECT_TRUE(fake.calls().empty());
}

// ---- ip read memo -----------------------------------------------------------

constexpr char kIPProgram[] = "/usr/sbin/ip";

// Unlike nmcli, a list that is not a listing leaves the stored ip answers alone, so one flag
// describes each case.
struct IPMemoCase {
  std::string name;
  Args args;
  bool memoized;  // the second run of the same list is answered from memory
};

void PrintTo(const IPMemoCase& c, std::ostream* os) { *os << c.name; }

class IPMemo : public ::testing::TestWithParam<IPMemoCase> {};

TEST_P(IPMemo, ListIsClassified) {
  const auto& c = GetParam();
  FakeRunner fake;
  fake.expect(kIPProgram, c.args).returns("first\n");
  // Without this second answer a list that is run again would fail as an unexpected command.
  if (!c.memoized) fake.expect(kIPProgram, c.args).returns("second\n");
  auto ctx = withIPReadMemo(Context::background());
  EXPECT_EQ(runIP(ctx, fake.runner(), c.args).output, "first\n");
  auto again = runIP(ctx, fake.runner(), c.args);
  EXPECT_TRUE(again.ok());
  EXPECT_EQ(again.output, c.memoized ? "first\n" : "second\n");
}

// The refused lists each miss one condition: an unknown option (-b, -n, -all), a word other than
// show straight after the object, or nothing after the object at all. "-all" shows that options
// are compared whole and not by their first letters.
INSTANTIATE_TEST_SUITE_P(
    Cases, IPMemo,
    ::testing::Values(IPMemoCase{"routes", {"-N", "-4", "-j", "route", "show", "table", "all"}, true},
                      IPMemoCase{"links", {"-N", "-d", "-j", "link", "show"}, true},
                      IPMemoCase{"rules", {"-N", "-j", "rule", "show"}, true},
                      IPMemoCase{"no_options", {"route", "show"}, true},
                      IPMemoCase{"replace", {"-4", "route", "replace", "blackhole", "default", "table", "100"}, false},
                      IPMemoCase{"flush_then_show_word", {"route", "flush", "show"}, false},
                      IPMemoCase{"batch", {"-b", "file", "show"}, false},
                      IPMemoCase{"namespace", {"-n", "other", "route", "show"}, false},
                      IPMemoCase{"all_namespaces", {"-all", "-n", "route", "show"}, false},
                      IPMemoCase{"object_only", {"-j", "route"}, false},
                      IPMemoCase{"only_options", {"-N", "-j"}, false}),
    [](const auto& p) { return p.param.name; });

// Four queued answers are used up in order: a failure that is not kept, the first memo's answer, a
// new memo's answer and a run without any memo.
TEST(IPMemoRun, EachMemoIsItsOwnViewAndAFailedListingIsNotKept) {
  const Args routes = {"-N", "-4", "-j", "route", "show", "table", "all"};
  FakeRunner fake;
  // The listing fails after printing something; the output must still reach the caller.
  fake.expect(kIPProgram, routes).fails("Dump terminated\n", "exit status 2");
  fake.expect(kIPProgram, routes).returns("[1]");
  fake.expect(kIPProgram, routes).returns("[2]");
  fake.expect(kIPProgram, routes).returns("[3]");
  auto first = withIPReadMemo(Context::background());
  auto failed = runIP(first, fake.runner(), routes);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.output, "Dump terminated\n");
  EXPECT_EQ(runIP(first, fake.runner(), routes).output, "[1]");
  // Children of the context share its memo.
  EXPECT_EQ(runIP(first.withTimeout(std::chrono::hours(1)), fake.runner(), routes).output, "[1]");
  // A new memo reads the host again, and without one every listing runs.
  EXPECT_EQ(runIP(withIPReadMemo(Context::background()), fake.runner(), routes).output, "[2]");
  // Takes the last queued answer, which also shows that the memos above did not run more often
  // than expected.
  EXPECT_EQ(runIP(Context::background(), fake.runner(), routes).output, "[3]");
}

// ---- busctl ---------------------------------------------------------------------

TEST(NMReadMemo, ConcurrentIdenticalReadsRunOnceAndShareTheAnswer) {
  // Atomic because the runner is called from several threads at once.
  std::atomic<int> runs{0};
  Runner slow = [&](const Context&, const std::string&, const Args& args) {
    ++runs;
    // Keeps the first run of a list open long enough for the other threads to arrive while it is
    // still unanswered.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The failing list shows that an error is shared among the waiting callers, unlike in the
    // snapshot, where a failure is run again.
    if (args.back() == "broken") return platform::CommandResult{"partial", platform::Error("exit status 8")};
    return platform::CommandResult{"answer " + args.back(), std::nullopt};
  };
  const Context memo = withNMReadMemo(Context::background());
  // Sized before the threads start, so each one writes its own element and the vector never moves.
  std::vector<platform::CommandResult> got(12);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] {
      // Changes are not told apart from reads: the memo serves only work that
      // changes nothing.
      const std::string which = i % 3 == 0 ? "a" : i % 3 == 1 ? "b" : "broken";
      got[i] = runNM(memo, slow, {"device", "status", which});
    });
  // All results must be written before they are read below, and a thread that is still joinable
  // may not be destroyed.
  for (auto& t : threads) t.join();
  // Twelve calls over three lists, four callers each, give one run per list.
  EXPECT_EQ(runs, 3);
  for (std::size_t i = 0; i < got.size(); ++i) {
    // The index modulo 3 picks the same list as in the threads above, so the remainder 2 is the
    // failing one.
    if (i % 3 == 2) {
      ASSERT_TRUE(got[i].error);
      EXPECT_EQ(got[i].error->message(), "exit status 8");
      EXPECT_EQ(got[i].output, "partial");
    } else {
      EXPECT_EQ(got[i].output, i % 3 == 0 ? "answer a" : "answer b");
      EXPECT_FALSE(got[i].error);
    }
  }
  // Another run's memo, or none, asks again.
  (void)runNM(withNMReadMemo(Context::background()), slow, {"device", "status", "a"});
  (void)runNM(Context::background(), slow, {"device", "status", "a"});
  // The three runs above plus one for the new memo and one without a memo.
  EXPECT_EQ(runs, 5);
}

// The fixed part of the call comes first, then method, signature and arguments, each as an
// argument of its own.
TEST(Bus, RunsBusctlOnTheManagerObject) {
  FakeRunner fake;
  fake.expect(kBusctl, {"--system", "call", "org.freedesktop.NetworkManager",
                        "/org/freedesktop/NetworkManager", "org.freedesktop.NetworkManager",
                        "GetDeviceByIpIface", "s", "eth1"})
      .returns("o \"/org/freedesktop/NetworkManager/Devices/3\"\n");
  auto r = runBus(Context::background(), fake.runner(), "GetDeviceByIpIface", "s", {"eth1"});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output, "o \"/org/freedesktop/NetworkManager/Devices/3\"\n");
}

struct BusObjectCase {
  std::string name;
  std::string output;
  // Holds either kind of expected text, so ok has to be read first to know what it means.
  std::string result;  // the path, or the error message
  bool ok;
};

void PrintTo(const BusObjectCase& c, std::ostream* os) { *os << c.name; }

class BusObject : public ::testing::TestWithParam<BusObjectCase> {};

TEST_P(BusObject, Parses) {
  const auto& c = GetParam();
  // The prefix ends in a slash and names devices, so a well-formed path below Settings is still
  // refused.
  auto r = busObject(c.output, "/org/freedesktop/NetworkManager/Devices/");
  if (c.ok) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.result);
  } else {
    // Streams the unexpected path, which is only evaluated when the assertion fails and a value is
    // there.
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error().message(), c.result);
  }
}

// Reported when the reply is not exactly the type letter o and one more field.
const std::string kObject = "invalid NetworkManager object";
// Reported when that field is not a quoted string, has a bad escape, or decodes to a path with
// another prefix or a forbidden character.
const std::string kPath = "invalid NetworkManager path";

// In the decoded case \x34 is the character 4 and \062 is 2, so the path ends in 42. The \n case
// decodes properly and is refused only afterwards, by the check on the allowed characters.
INSTANTIATE_TEST_SUITE_P(
    Cases, BusObject,
    ::testing::Values(
        BusObjectCase{"device_path", "o \"/org/freedesktop/NetworkManager/Devices/3\"\n",
                      "/org/freedesktop/NetworkManager/Devices/3", true},
        BusObjectCase{"escape_decoded", "o \"/org/freedesktop/NetworkManager/Devices/\\x34\\062\"",
                      "/org/freedesktop/NetworkManager/Devices/42", true},
        BusObjectCase{"array_of_paths", "ao 1 \"/org/freedesktop/NetworkManager/Devices/3\"\n",
                      kObject, false},
        BusObjectCase{"empty", "", kObject, false},
        BusObjectCase{"wrong_type", "s \"/org/freedesktop/NetworkManager/Devices/3\"", kObject,
                      false},
        BusObjectCase{"hyphen", "o \"/org/freedesktop/NetworkManager/Devices/eth-1\"", kPath,
                      false},
        BusObjectCase{"other_prefix", "o \"/org/freedesktop/NetworkManager/Settings/3\"", kPath,
                      false},
        BusObjectCase{"not_quoted", "o /org/freedesktop/NetworkManager/Devices/3", kPath, false},
        BusObjectCase{"escape_makes_bad_byte", "o \"/org/freedesktop/NetworkManager/Devices/3\\n\"",
                      kPath, false},
        BusObjectCase{"bad_escape", "o \"/org/freedesktop/NetworkManager/Devices/\\q\"", kPath,
                      false}),
    [](const auto& p) { return p.param.name; });

// ---- real processes --------------------------------------------------------------

TEST(CommandProcess, IpLinkShowsLoopback) {
  // The time limit keeps a hanging program from blocking the test run.
  auto r = commandProcess(Context::background().withTimeout(std::chrono::seconds(10)),
                          "/usr/sbin/ip", {"-N", "-d", "-j", "link", "show"});
  ASSERT_TRUE(r.ok()) << r.error->message() << ": " << r.output;
  // With exceptions turned off, bad JSON gives a discarded value that is no array, so the next
  // line reports it together with the text received.
  auto links = nlohmann::json::parse(r.output, nullptr, false);
  ASSERT_TRUE(links.is_array()) << r.output;
  bool lo = false;
  // value() falls back to an empty name for an entry without "ifname" and does not throw.
  for (const auto& l : links) lo = lo || l.value("ifname", "") == "lo";
  EXPECT_TRUE(lo) << r.output;
}

// The shell writes to standard error only, so finding the text in output also proves that the two
// streams are merged.
TEST(CommandProcess, FailureKeepsWhatWasWritten) {
  auto r = commandProcess(Context::background(), "/usr/bin/sh",
                          {"-c", "echo 'cannot do that' >&2; exit 1"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->message(), "exit status 1");
  EXPECT_EQ(r.output, "cannot do that\n");
}

TEST(CommandProcess, ChildSeesLcAllC) {
  // Gives the parent another locale, so the child's LC_ALL=C cannot simply be inherited.
  ASSERT_EQ(::setenv("LC_ALL", "de_DE.UTF-8", 1), 0);
  // The program is not firewall-cmd, so this goes straight to the process runner. The variable is
  // removed before the assertions, so that a failing one cannot leave it set for later tests.
  auto r = Command(Context::background(), "/usr/bin/env", {});
  ::unsetenv("LC_ALL");
  ASSERT_TRUE(r.ok());
  EXPECT_THAT(r.output, HasSubstr("LC_ALL=C\n"));
  EXPECT_THAT(r.output, Not(HasSubstr("de_DE")));
}

// Puts a stand-in firewall-cmd into /usr/bin through an overlay that exists only
// in this test's private mount namespace.
class FakeFirewallCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The overlay puts upper on top of the real directory, so the other programs stay reachable;
    // work is the scratch directory overlayfs requires on the same file system as upper.
    tree_.mkdir("upper", 0755);
    tree_.mkdir("work");
    // The script prints its arguments and then its environment, so a test can check both from one
    // output. It must be executable, hence the mode.
    tree_.write("upper/firewall-cmd", "#!/usr/bin/sh\necho \"firewall-cmd $*\"\n/usr/bin/env\n",
                0755);
    std::string opts =
        "lowerdir=/usr/bin,upperdir=" + tree_.path("upper") + ",workdir=" + tree_.path("work");
    // A fatal assertion, so without the right to mount the fixture stops here and the test body
    // does not run.
    ASSERT_EQ(::mount("kiv-test-bin", "/usr/bin", "overlay", 0, opts.c_str()), 0)
        << std::strerror(errno);
    mounted_ = true;
  }
  // googletest calls this even after a fatal failure in SetUp, so the flag prevents unmounting
  // something that was never mounted. The detached unmount also works while files there are still
  // in use.
  void TearDown() override {
    if (mounted_) ::umount2("/usr/bin", MNT_DETACH);
  }
  kivtest::TempTree tree_;
  bool mounted_ = false;
};

// The echoed arguments show that a reload reaches the real program path and is not answered as a
// query.
TEST_F(FakeFirewallCmd, ChangeRunsFirewallCmdWithLcAllC) {
  auto r = Command(Context::background(), kFirewallCmd, {"--reload"});
  ASSERT_TRUE(r.ok()) << r.error->message() << ": " << r.output;
  EXPECT_TRUE(r.output.starts_with("firewall-cmd --reload\n")) << r.output;
  EXPECT_THAT(r.output, HasSubstr("\nLC_ALL=C\n"));
}

// ---- the scripted runner itself ------------------------------------------------

TEST(FakeRunnerSelf, MismatchFailsTheTestWithTheWholeVector) {
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter spy(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    // Lives in the inner block, so its destructor runs while the reporter above still catches
    // failures.
    FakeRunner fake;
    fake.expect(kNmcli, {"connection", "up", "X"}).returns("done");
    // The vectors differ only by a space in the last argument, which a comparison of joined
    // command lines would show less clearly.
    auto r = fake(Context::background(), kNmcli, {"connection", "up", "X Y"});
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.output, "");
  }
  // One failure for the mismatching call and one for the expectation left over at destruction.
  ASSERT_EQ(failures.size(), 2);
  EXPECT_THAT(failures.GetTestPartResult(0).message(),
              HasSubstr("expected: [\"/usr/bin/nmcli\", \"connection\", \"up\", \"X\"]\n"
                        "    actual: [\"/usr/bin/nmcli\", \"connection\", \"up\", \"X Y\"]"));
  // The unmatched expectation is still reported when the runner goes away.
  EXPECT_THAT(
      failures.GetTestPartResult(1).message(),
      HasSubstr("expected command never ran: [\"/usr/bin/nmcli\", \"connection\", \"up\", \"X\"]"));
}

// The calls come in the reverse of the order queued, and each must get the answer that belongs to
// its own arguments.
TEST(FakeRunnerSelf, AnyOrderTakesTheMatchingExpectation) {
  FakeRunner fake(FakeRunner::Order::kAnyOrder);
  fake.expect("/p", {"a"}).returns("A");
  // exits gives output together with a status, and the status appears in the error as "exit status
  // 3".
  fake.expect("/p", {"b"}).exits(3, "B");
  auto b = fake(Context::background(), "/p", {"b"});
  EXPECT_EQ(b.output, "B");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error->message(), "exit status 3");
  EXPECT_EQ(fake(Context::background(), "/p", {"a"}).output, "A");
  // True once both expectations have been used.
  EXPECT_TRUE(fake.verify());
}

}  // namespace
}  // namespace kiv::hostnetwork
