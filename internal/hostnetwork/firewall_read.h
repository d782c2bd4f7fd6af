#pragma once
// Read-only firewall-cmd questions answered over firewalld's D-Bus interface:
// one busctl call in place of a firewall-cmd start (a Python interpreter each),
// with the answer in the words firewall-cmd prints.

#include <string>
#include <vector>

#include "hostnetwork/command.h"
#include "platform/context.h"
#include "platform/process.h"

namespace kiv::hostnetwork {

// The largest busctl reply read.
inline constexpr std::size_t kFirewallReadLimit = 1048576;

struct FirewallRead {
  platform::CommandResult result;
  bool handled = false;
};

// Answers a read-only firewall-cmd invocation (`args` without the program) over
// firewalld's D-Bus interface, with busctl run through `run`. Not handled (empty
// result): the caller runs firewall-cmd itself. Handled: the result stands for
// firewall-cmd's output and failure; the output never ends with a line feed.
FirewallRead firewallRead(const platform::Context& ctx, const Runner& run, const std::vector<std::string>& args);

}  // namespace kiv::hostnetwork
