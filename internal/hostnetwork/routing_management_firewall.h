#pragma once
// The firewalld rules that keep SSH and the web front reachable while a routing
// plan puts the management interface inside a VRF: each management source
// prefix to ports 22 and 443 of the management address, in the VRF's input
// zone. The Server side (prepare, apply, remove, query) is declared in server.h;
// here the check of a journaled list.

#include <string>

#include "hostnetwork/routing_journal.h"
#include "platform/context.h"
#include "platform/error.h"

namespace kiv::hostnetwork {

struct Server;

// More journaled entries than this are refused.
inline constexpr std::size_t kRoutingManagementFirewallLimit = 64;

// The rich rule text of a management rule, and its identity: zone, NUL, rule text.
std::string rule(const routingManagementFirewallRule& r);
std::string key(const routingManagementFirewallRule& r);

// Whether firewalld holds the management rule.
platform::Result<bool> routingManagementFirewallQuery(Server& server, const platform::Context& ctx,
                                                      const routingManagementFirewallRule& r);

// The journaled management rules against the record's own plan: none, or two
// per management prefix, all in one zone and to one address, none twice. An
// absent record passes.
platform::Status routingManagementFirewallValidate(const routingRecord* record);

}  // namespace kiv::hostnetwork
