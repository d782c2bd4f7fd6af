/*
 * Runs real system programs through runProcess and startProcess and checks the output, exit status
 * and error that come back. Many cases go through a shell, so a one-line script sets up the
 * streams, signals or descendants a case needs. Deadline and cancel cases compare wall time with
 * bounds well below the sleeps in their scripts, so a run that waited for a sleeping process
 * fails. A started process is normally read to the end of its output and then waited for; one case
 * cancels it while nobody reads. The programs are expected at fixed absolute paths.
 */
#include "platform/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kivtest/tempdir.h"

namespace kiv::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kSh = "/usr/bin/sh";

// The script travels as one argument after -c, so quoting, redirection and background jobs are the
// shell's work and not the runner's.
ProcessResult sh(const Context& ctx, const std::string& script, const ProcessOptions& opts = {}) {
  return runProcess(ctx, kSh, {"-c", script}, opts);
}

struct ExitCase {
  std::string name;
  std::string script;
  std::string output;
  int exitStatus;
  // The whole message, compared for equality; nullopt means the run must succeed.
  std::optional<std::string> error;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ExitCase. Failures then show the case name instead of raw bytes.
void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class ProcessExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ProcessExit, OutputStatusAndError) {
  const auto& c = GetParam();
  auto r = sh(Context::background(), c.script);
  EXPECT_EQ(r.output, c.output);
  EXPECT_EQ(r.exitStatus, c.exitStatus);
  if (c.error) {
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), *c.error);
  } else {
    // The streamed message is evaluated only when the expectation fails, which is when an error is
    // set, so the dereference never meets an empty optional.
    EXPECT_FALSE(r.error) << r.error->message();
  }
}

// In killed_by_signal, $$ is the shell's own pid: it writes its line and then dies from signal 9,
// which gives status -1 while the line is kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessExit,
    ::testing::Values(ExitCase{"success", "echo hello", "hello\n", 0, std::nullopt},
                      ExitCase{"failure_keeps_stderr", "echo 'bad thing' >&2; exit 1",
                               "bad thing\n", 1, "exit status 1"},
                      ExitCase{"status_kept", "printf x; exit 42", "x", 42, "exit status 42"},
                      ExitCase{"merged_in_write_order", "echo a; echo b >&2; echo c; echo d >&2",
                               "a\nb\nc\nd\n", 0, std::nullopt},
                      ExitCase{"killed_by_signal", "echo before; kill -9 $$", "before\n", -1,
                               "signal: killed"},
                      ExitCase{"stdin_is_empty", "cat; echo end", "end\n", 0, std::nullopt}),
    [](const auto& p) { return p.param.name; });

TEST(Process, SeparateStreamsWhenNotMerged) {
  ProcessOptions o;
  o.mergeOutput = false;
  auto r = sh(Context::background(), "echo out; echo err >&2", o);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.output, "out\n");
  EXPECT_EQ(r.errorOutput, "err\n");
}

TEST(Process, StdinIsDevNull) {
  // readlink looks at its own descriptor 0, so it prints what the child was really given. Reading
  // nothing, as in stdin_is_empty, would also fit an empty pipe.
  auto r = runProcess(Context::background(), "/usr/bin/readlink", {"/proc/self/fd/0"});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.output, "/dev/null\n");
}

TEST(Process, InputIsFedWhileOutputIsRead) {
  // Larger than any pipe buffer in both directions: feeding and reading must
  // interleave or the two sides block each other.
  std::string big(3 * 1024 * 1024, 'x');
  // Index 0 gives 'a', 7 gives 'h' and 28 gives 'c' (28 % 26 = 2). The pattern repeats after 182
  // bytes, so data displaced by a 4096-byte page would not compare equal.
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  ProcessOptions o;
  o.input = big;
  // The timeout turns a mutual block into a failed test instead of one that hangs.
  auto r = runProcess(Context::background().withTimeout(20s), "/usr/bin/cat", {}, o);
  ASSERT_FALSE(r.error) << r.error->message();
  // Compared as a bool so that a failure prints the size and not two strings of 3 MiB.
  EXPECT_TRUE(r.output == big) << "output of " << r.output.size() << " bytes differs";
}

TEST(Process, InputNotReadByChildIsNoFailure) {
  ProcessOptions o;
  o.input = std::string(1024 * 1024, 'x');
  // The shell closes descriptor 0 without reading any of the 1 MiB. The run must still succeed and
  // keep its output.
  auto r = sh(Context::background(), "exec 0<&-; echo done", o);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.output, "done\n");
}

TEST(Process, AddedEnvironmentWinsOverInherited) {
  // These go into the test's own environment, which the child inherits. They are removed before
  // the first assertion on the result, so an early return leaves nothing behind for later tests.
  ASSERT_EQ(::setenv("LC_ALL", "de_DE.UTF-8", 1), 0);
  ASSERT_EQ(::setenv("KIV_PROCESS_TEST_KEEP", "kept", 1), 0);
  ProcessOptions o;
  // Two kinds of duplicates: LC_ALL clashes with an inherited entry, KIV_ADDED with an earlier
  // entry of this same list. In both the later value must survive alone.
  o.addEnv = {"LC_ALL=C", "KIV_ADDED=1", "KIV_ADDED=2"};
  auto r = runProcess(Context::background(), "/usr/bin/env", {}, o);
  ::unsetenv("LC_ALL");
  ::unsetenv("KIV_PROCESS_TEST_KEEP");
  ASSERT_FALSE(r.error);
  EXPECT_THAT(r.output, HasSubstr("KIV_PROCESS_TEST_KEEP=kept\n"));
  EXPECT_THAT(r.output, Not(HasSubstr("de_DE")));
  EXPECT_THAT(r.output, Not(HasSubstr("KIV_ADDED=1")));
  // The added entries come last, in order, once each.
  EXPECT_TRUE(r.output.ends_with("LC_ALL=C\nKIV_ADDED=2\n")) << r.output;
}

TEST(Process, OutputBeyondLimitIsDropped) {
  ProcessOptions o;
  o.outputLimit = 1000;
  // head must still write the remaining 999,000 bytes and exit with status 0, which it could not
  // do if reading stopped at the limit.
  auto r = runProcess(Context::background(), "/usr/bin/head", {"-c", "1000000", "/dev/zero"}, o);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.output.size(), 1000u);
}

struct KillCase {
  std::string name;
  std::string script;
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class ProcessDeadline : public ::testing::TestWithParam<KillCase> {};

// The deadline kills the whole process group, keeps what was written and does
// not wait for descendants that still hold the output pipe.
TEST_P(ProcessDeadline, KilledQuicklyWithPartialOutput) {
  auto start = std::chrono::steady_clock::now();
  // Long enough for the shell to start and write on a loaded machine.
  auto r = sh(Context::background().withTimeout(1s), GetParam().script);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 8s);  // far below the 20 s and 30 s the processes would take
  EXPECT_EQ(r.output, "partial\n");
  ASSERT_TRUE(r.error);
  // The run ends by a kill, yet the error must name the deadline and not the signal.
  EXPECT_TRUE(r.error->is(kDeadlineExceeded)) << r.error->message();
  EXPECT_EQ(r.exitStatus, -1);
}

// exec makes sleep take over the shell's pid, so "direct" has a single process to kill; the other
// two add a background descendant.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessDeadline,
    ::testing::Values(KillCase{"direct", "echo partial; exec sleep 30"},
                      KillCase{"grandchild_in_group", "sleep 30 & echo partial; exec sleep 30"},
                      // setsid leaves the group: the kill cannot reach it, and it
                      // keeps the pipe open.
                      KillCase{"grandchild_outside_group",
                               "/usr/bin/setsid sleep 20 & echo partial; exec sleep 30"}),
    [](const auto& p) { return p.param.name; });

// A process's state letter from /proc, 0 once it is gone.
char procState(const std::string& pid) {
  std::ifstream f("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(f, line)) return 0;
  // The program name stands in parentheses and may itself contain spaces or parentheses, so the
  // last one is searched for. In "42 (sleep) S 1" it is at index 9 and the state letter at index
  // 11.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

TEST(Process, DeadlineKillReachesTheWholeGroup) {
  // $! is the pid of the background sleep, printed as the first line of output so the test can
  // look it up afterwards.
  auto r = sh(Context::background().withTimeout(1s), "sleep 30 & echo $!; exec sleep 30");
  ASSERT_TRUE(r.error);
  ASSERT_FALSE(r.output.empty());
  std::string pid = r.output.substr(0, r.output.find('\n'));
  // A killed grandchild may take a moment to disappear, and its new parent has to reap it. Hence
  // the polling, and hence a zombie ('Z') counts as dead.
  auto until = std::chrono::steady_clock::now() + 2s;
  char state = procState(pid);
  while (state != 0 && state != 'Z' && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
    state = procState(pid);
  }
  EXPECT_TRUE(state == 0 || state == 'Z') << "grandchild " << pid << " still in state " << state;
}

TEST(Process, CancelFromAnotherThreadKills) {
  kivtest::TempTree tree;
  auto ready = tree.path("ready");
  auto ctx = Context::background().withCancel();
  std::thread canceler([&] {
    // Cancel once the child has written, however slow the machine is.
    struct stat st;
    auto until = std::chrono::steady_clock::now() + 20s;
    while (::stat(ready.c_str(), &st) != 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    ctx.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // The ready file is created after the echo, so once the canceler sees it the output has already
  // been written.
  auto r = sh(ctx, "echo partial; : >" + ready + "; exec sleep 30");
  auto took = std::chrono::steady_clock::now() - start;
  // Joined before any assertion can return: destroying a joinable std::thread terminates the
  // program.
  canceler.join();
  EXPECT_LT(took, 20s);
  EXPECT_EQ(r.output, "partial\n");
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->is(kCanceled)) << r.error->message();
}

TEST(Process, ExitedChildWhoseDescendantHoldsThePipe) {
  auto start = std::chrono::steady_clock::now();
  // The shell exits at once, but the background sleep inherits its standard output and holds it
  // for 20 s. The run must therefore end with the program and not wait for the end of output.
  auto r = sh(Context::background(), "echo done; sleep 20 &");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.output, "done\n");
}

TEST(Process, EndedContextStartsNothing) {
  const std::string marker = "/run/kiv-process-test-marker";
  auto ctx = Context::background().withCancel();
  ctx.cancel();
  auto r = runProcess(ctx, "/usr/bin/touch", {marker});
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->is(kCanceled));
  struct stat st;
  // A failing stat shows that touch never ran.
  EXPECT_NE(::stat(marker.c_str(), &st), 0);
}

TEST(Process, StartFailures) {
  auto r = runProcess(Context::background(), "/nonexistent/program", {"a"});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "fork/exec /nonexistent/program: No such file or directory");
  EXPECT_TRUE(r.error->is(kNotFound));
  EXPECT_EQ(r.output, "");

  kivtest::TempTree tree;
  // Mode 0644 has no execute bit, so the kernel refuses the file even for root.
  auto plain = tree.write("not-executable", "#!/usr/bin/sh\necho ran\n", 0644);
  r = runProcess(Context::background(), plain, {});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "fork/exec " + plain + ": Permission denied");
  EXPECT_EQ(r.output, "");

  r = runProcess(Context::background(), "sh", {"-c", "true"});
  ASSERT_TRUE(r.error);
  EXPECT_THAT(r.error->message(), HasSubstr("not absolute"));
}

TEST(Process, ConcurrentRunsKeepTheirOwnOutput) {
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread changes only its own element, so no lock is
  // needed.
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 10; ++i) {
        // A text unique to the run, such as "3-7", exposes output that strayed from another one.
        std::string want = std::to_string(t) + "-" + std::to_string(i);
        auto r = runProcess(Context::background(), "/usr/bin/echo", {want});
        if (r.error || r.output != want + "\n") ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_THAT(wrong, ::testing::Each(0));
}

// ---- started processes ----

// Everything a started process writes, read in small pieces as it arrives.
std::string readAll(StartedProcess& p) {
  std::string all;
  // Deliberately small, so longer output takes several reads.
  char buf[7];
  for (;;) {
    auto n = p.read(buf, sizeof buf);
    // A failed read ends the loop just like the end of output; callers learn of failures from
    // wait().
    if (!n || *n == 0) return all;
    all.append(buf, *n);
  }
}

TEST(StartedProcess, OutputIsReadWhileItRuns) {
  kivtest::TempTree tree;
  auto go = tree.path("go");
  // The program waits for a file the test makes only after reading the first line.
  auto p = startProcess(Context::background().withTimeout(20s), kSh,
                        {"-c", "echo first; while [ ! -e " + go + " ]; do sleep 0.01; done; echo second; echo err >&2; exit 3"},
                        {.addEnv = {}, .mergeOutput = false});
  ASSERT_TRUE(p) << p.error().message();
  char buf[64];
  // The script cannot go on until the go file exists, so this read can return nothing beyond the
  // first line.
  auto n = p->read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "first\n");
  tree.write("go", "");
  EXPECT_EQ(readAll(*p), "second\n");  // standard error dropped
  auto err = p->wait();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "exit status 3");
}

TEST(StartedProcess, EnvironmentAndMergedErrors) {
  auto p = startProcess(Context::background().withTimeout(20s), kSh, {"-c", "echo $LC_ALL; echo oops >&2"},
                        {.addEnv = {"LC_ALL=C"}});
  ASSERT_TRUE(p);
  EXPECT_EQ(readAll(*p), "C\noops\n");
  EXPECT_FALSE(p->wait());
}

TEST(StartedProcess, ContextEndKillsTheGroupAndKeepsWhatWasWritten) {
  auto ctx = Context::background().withTimeout(500ms);
  auto start = std::chrono::steady_clock::now();
  auto p = startProcess(ctx, kSh, {"-c", "echo $$; sleep 30 & exec sleep 30"});
  ASSERT_TRUE(p);
  // Both sleeps hold the output open, so this returns only after the deadline has ended them;
  // wait() then reports the cause.
  auto out = readAll(*p);
  auto err = p->wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(out.empty());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->is(kDeadlineExceeded)) << err->message();
}

TEST(StartedProcess, CancelledWhileNobodyReads) {
  auto ctx = Context::background().withCancel();
  auto p = startProcess(ctx, kSh, {"-c", "exec sleep 30"});
  ASSERT_TRUE(p);
  std::thread canceler([&] {
    // Gives wait() time to block before the cancel arrives.
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  auto err = p->wait();
  canceler.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->is(kCanceled));
  char buf[8];
  // Reading after wait() stays valid and reports the end of output, not the context's error.
  auto n = p->read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

TEST(StartedProcess, ProgramThatEndedBeforeTheContextKeepsItsStatus) {
  auto ctx = Context::background().withCancel();
  auto p = startProcess(ctx, "/usr/bin/true", {});
  ASSERT_TRUE(p);
  EXPECT_EQ(readAll(*p), "");
  // The output can end slightly before the process has exited; the pause lets it finish before the
  // cancel. Its own success must then win over the cancelled context.
  std::this_thread::sleep_for(50ms);
  ctx.cancel();
  EXPECT_FALSE(p->wait());
}

TEST(StartedProcess, StartFailures) {
  auto p = startProcess(Context::background(), "/nonexistent/program", {});
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().is(kNotFound));
  auto ctx = Context::background().withCancel();
  ctx.cancel();
  p = startProcess(ctx, "/usr/bin/true", {});
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().is(kCanceled));
}

}  // namespace
}  // namespace kiv::platform
