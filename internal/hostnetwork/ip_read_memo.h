#pragma once
// One view of the host for a task that only reads it: `ip` listings answered
// from memory within the task (kept beside the nmcli memos in command.cpp).

#include <string>
#include <vector>

#include "hostnetwork/command.h"

namespace kiv::hostnetwork {

inline constexpr char kIPCommand[] = "/usr/sbin/ip";

// A child of `ctx` carrying a read memo for `ip` listings within one task
// that changes nothing on the host (the route protocol inventory): each
// distinct listing (`ip [-N|-d|-j|-4|-6]... <object> show ...`) runs once and
// every later run of the same argument list gets its answer, so the task
// judges one view of the host. A failed listing is not kept. One task per
// memo.
platform::Context withIPReadMemo(const platform::Context& ctx);

// Runs /usr/sbin/ip with `args` through `run`, a listing answered from the
// context's read memo when it carries one.
platform::CommandResult runIP(const platform::Context& ctx, const Runner& run,
                              const std::vector<std::string>& args);

}  // namespace kiv::hostnetwork
