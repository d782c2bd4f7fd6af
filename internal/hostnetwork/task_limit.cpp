/*
 * Gives a task a deadline and finds out which command was running when it struck. withTaskLimit
 * attaches a shared record to the context, taskLimitNote fills it from the contexts derived from
 * that one, and TaskSteps reads it to reword a failed step. The record's mutex guards the command
 * text, while its limit and deadline are set before it is shared.
 */
#include "hostnetwork/task_limit.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>

namespace kiv::hostnetwork {

using platform::Context;
using platform::Status;

namespace {

// The address is the key; the value is not read.
constexpr char taskLimitKey = 0;
// A command line is named in the log only; its arguments are the product's own,
// but a rich rule or a profile's settings can be long.
constexpr std::size_t kCommandText = 256;

struct TaskLimit {
  Context::Clock::duration limit{};
  Context::Clock::time_point deadline;
  std::mutex mu;
  std::string cutOff;  // the first command the task's end cut off
};

std::shared_ptr<TaskLimit> taskLimit(const Context& ctx) {
  return std::static_pointer_cast<TaskLimit>(ctx.value(&taskLimitKey));
}

bool deadlinePassed(const Context& ctx) {
  auto e = ctx.err();
  return e && e->is(platform::kDeadlineExceeded);
}

}  // namespace

Context withTaskLimit(const Context& parent, Context::Clock::duration limit) {
  const auto start = Context::Clock::now();
  const Context bounded = parent.withDeadline(start + limit);
  auto t = std::make_shared<TaskLimit>();
  t->deadline = *bounded.deadline();
  // Measured from the effective deadline: a 90 s limit under a parent with 30 s left is reported
  // as 30 s.
  t->limit = t->deadline - start;
  return bounded.withValue(&taskLimitKey, std::move(t));
}

void taskLimitNote(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                   const platform::CommandResult& result) {
  if (!result.error) return;
  auto t = taskLimit(ctx);
  // A child with a shorter deadline differs here, so its time-out is not charged to the task.
  if (!t || ctx.deadline() != t->deadline) return;
  if (!result.error->is(platform::kDeadlineExceeded) && !deadlinePassed(ctx)) return;
  std::string line = program;
  for (const auto& a : args) {
    if (line.size() >= kCommandText) break;
    line += ' ';
    line += a;
  }
  if (line.size() > kCommandText) {
    line.resize(kCommandText);
    line += "...";
  }
  std::lock_guard held(t->mu);
  if (t->cutOff.empty()) t->cutOff = std::move(line);
}

Status TaskSteps::operator()(std::string_view step, Status result) {
  if (result) return result;
  auto t = taskLimit(ctx_);
  std::string at;
  if (t) {
    std::lock_guard held(t->mu);
    at = t->cutOff;
  }
  if (at.empty() && !deadlinePassed(ctx_)) return result;
  ranOutIn_ = step;
  std::string sentence = "ran out of time";
  // Rounded up, so 29.2 s reads as 30 s.
  if (t) sentence += fmt::format(" ({} s)", std::chrono::ceil<std::chrono::seconds>(t->limit).count());
  sentence += fmt::format(" during {}", step);
  if (!at.empty()) sentence += ", at " + at;
  return platform::fail(std::move(sentence), platform::kDeadlineExceeded);
}

}  // namespace kiv::hostnetwork
