// When a failed step is the task's time running out, and which command it ran
// out at.
#include "hostnetwork/task_limit.h"

#include <gtest/gtest.h>

#include <functional>

#include "hostnetwork/command.h"

namespace kiv::hostnetwork {
namespace {

using namespace std::chrono_literals;
using platform::CommandResult;
using platform::Context;
using platform::Error;

// Carries the deadline kind, so it counts as cut off even while the task's clock is still running.
const CommandResult kCutOff{"", Error("context deadline exceeded", platform::kDeadlineExceeded)};
// An ordinary failure: it is noted as a cut-off only if the context's deadline has passed by then.
const CommandResult kRefused{"Error: INVALID_ZONE", Error("exit status 112")};
// The error the step itself fails with. Where no time-out is recognised it must come back word for
// word.
const platform::Status kFirewallSentence = platform::fail("cannot inspect exact TLS firewall scope");

// Each case builds a context, notes its commands under a child of it and then fails one step, so
// the cases differ only in whose time ran out and what was noted.
TEST(TaskSteps, AStepIsATimeOutOnlyWhenTheTasksOwnTimeRanOut) {
  struct Case {
    std::string name;
    std::function<Context()> task;
    std::function<void(const Context&)> commands;  // what the step ran, noted as the server notes it
    std::string want;                               // the step's error
    bool timedOut;
  };
  const std::vector<Case> cases = {
      {"a question cut off by the task's deadline",
       [] { return withTaskLimit(Context::background(), 90s); },
       [](const Context& c) {
         // Two commands are cut off here, and the expected sentence names this one: the first note
         // wins.
         taskLimitNote(c, kFirewallCmd, {"--zone=kiv-tls", "--list-rich-rules"}, kCutOff);
         taskLimitNote(c, kFirewallCmd, {"--get-zones"}, kCutOff);
       },
       "ran out of time (90 s) during the SSL VPN resumption, at /usr/bin/firewall-cmd --zone=kiv-tls "
       "--list-rich-rules",
       true},
      {"a question refused after the task's deadline passed",
       [] { return withTaskLimit(Context::background(), 0s); },
       [](const Context& c) { taskLimitNote(c, kFirewallCmd, {"--get-zones"}, kRefused); },
       "ran out of time (0 s) during the SSL VPN resumption, at /usr/bin/firewall-cmd --get-zones", true},
      {"the task's deadline passed between commands",
       [] { return withTaskLimit(Context::background(), 0s); }, [](const Context&) {},
       "ran out of time (0 s) during the SSL VPN resumption", true},
      {"a work's own deadline passed without a task limit",
       [] { return Context::background().withTimeout(0s); }, [](const Context&) {},
       "ran out of time during the SSL VPN resumption", true},
      {"a question refused while time is left",
       [] { return withTaskLimit(Context::background(), 90s); },
       [](const Context& c) { taskLimitNote(c, kFirewallCmd, {"--get-zones"}, kRefused); },
       "cannot inspect exact TLS firewall scope", false},
      {"a shorter limit of the step's own ran out inside the task",
       [] { return withTaskLimit(Context::background(), 90s); },
       [](const Context& c) { taskLimitNote(c.withTimeout(2s), kBusctl, {"--system", "call"}, kCutOff); },
       "cannot inspect exact TLS firewall scope", false},
      {"the task was canceled, not out of time",
       [] {
         // A canceled context has ended too, but not with the deadline error, so the refused
         // command must not be noted.
         const Context daemon = Context::background().withCancel();
         auto c = withTaskLimit(daemon, 90s);
         daemon.cancel();
         return c;
       },
       [](const Context& c) { taskLimitNote(c, kFirewallCmd, {"--get-zones"}, kRefused); },
       "cannot inspect exact TLS firewall scope", false},
      {"a command cut off outside any task",
       [] { return Context::background().withTimeout(90s); },
       [](const Context& c) { taskLimitNote(c, kFirewallCmd, {"--get-zones"}, kCutOff); },
       "cannot inspect exact TLS firewall scope", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Context task = c.task();
    // The child adds a value under a key of its own. The note has to find the task's record
    // through the parent chain, and the step, which holds the parent, has to see it.
    c.commands(task.withValue(&c, nullptr));  // a child the step derived
    TaskSteps step(task);
    auto s = step("the SSL VPN resumption", kFirewallSentence);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want);
    EXPECT_EQ(s.error().is(platform::kDeadlineExceeded), c.timedOut);
    // The step name is recorded only for a time-out, since callers choose their message by whether
    // it is empty.
    EXPECT_EQ(step.ranOutIn(), c.timedOut ? "the SSL VPN resumption" : "");
  }
}

TEST(TaskSteps, ASucceededStepAndALongCommandLine) {
  const Context task = withTaskLimit(Context::background(), 300s);
  TaskSteps step(task);
  // A step that succeeds passes through unchanged and leaves no trace of having run out of time.
  EXPECT_TRUE(step("the host change", {}));
  EXPECT_TRUE(step.ranOutIn().empty());

  // A succeeded command is no cut-off, a long line is named in part.
  taskLimitNote(task, kFirewallCmd, {"--get-zones"}, CommandResult{"public", std::nullopt});
  // This is the first failing command, so it is the one remembered. Its line is far longer than
  // the 256 characters kept and is cut and ended with three dots.
  taskLimitNote(task, kFirewallCmd, {"--zone=kiv-tls", "--add-rich-rule=" + std::string(1000, 'r')}, kCutOff);
  auto s = step("the host change", platform::fail("cannot read live firewall settings"));
  ASSERT_FALSE(s);
  const std::string prefix = "ran out of time (300 s) during the host change, at /usr/bin/firewall-cmd --zone=kiv-tls ";
  EXPECT_TRUE(s.error().message().starts_with(prefix)) << s.error().message();
  EXPECT_TRUE(s.error().message().ends_with("rrr...")) << s.error().message();
  // The prefix already contains the start of the command line, so what follows is at most 256
  // characters and the dots, well below 300.
  EXPECT_LT(s.error().message().size(), prefix.size() + 300);
}

}  // namespace
}  // namespace kiv::hostnetwork
