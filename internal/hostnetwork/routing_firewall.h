#pragma once
// firewalld as kiv-network sees it.

#include <string>
#include <vector>

#include "hostnetwork/command.h"
#include "platform/context.h"
#include "platform/process.h"

namespace kiv::hostnetwork {

struct FirewallRead {
  platform::CommandResult result;
  bool handled = false;
};

// Answers a read-only firewall-cmd query over firewalld's D-Bus interface, with
// busctl run through `run`, instead of starting firewall-cmd. Not handled: the
// caller runs firewall-cmd itself.
FirewallRead firewallRead(const platform::Context& ctx, const Runner& run,
                          const std::vector<std::string>& args);

}  // namespace kiv::hostnetwork
