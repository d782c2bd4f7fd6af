#pragma once
// The time limit of work that changes the host in steps (a routing apply or
// rollback, an SSL VPN activation), so that a step which failed because that
// limit ran out says so. Every outside question turns its own failure into a
// sentence about what it asked (a firewalld question into a firewall the
// product cannot handle), also when it was only cut off by the task's end; the
// step names the time-out instead, and the command it happened at.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/process.h"

namespace kiv::hostnetwork {

// A child of `parent` that ends `limit` from now (or at the parent's earlier
// deadline) and remembers the first outside command that the end cut off.
platform::Context withTaskLimit(const platform::Context& parent, platform::Context::Clock::duration limit);

// Called with every failed outside command: the first one that ran out of the
// task's time (its context ended at the task's deadline, or the runner failed
// it with kDeadlineExceeded under that deadline) is remembered. A shorter limit
// of the caller's own inside the task is no time-out of the task.
void taskLimitNote(const platform::Context& ctx, const std::string& program, const std::vector<std::string>& args,
                   const platform::CommandResult& result);

// The steps of one task. A failed step whose task ran out of time becomes the
// time-out (kDeadlineExceeded): "ran out of time (90 s) during <step>, at
// <command>"; a step that failed while the task still had time keeps its error.
class TaskSteps {
 public:
  explicit TaskSteps(platform::Context ctx) : ctx_(std::move(ctx)) {}

  platform::Status operator()(std::string_view step, platform::Status result);

  // The step the task ran out of time in; empty while none did.
  const std::string& ranOutIn() const { return ranOutIn_; }

 private:
  platform::Context ctx_;
  std::string ranOutIn_;
};

}  // namespace kiv::hostnetwork
