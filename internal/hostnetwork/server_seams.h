#pragma once
// The checks and records that the dispatcher, the passes and the routing
// journal rely on while the code that keeps them is still to come. Each is
// replaced by its own when that lands; the stand-ins are in server_seams.cpp.

#include <optional>
#include <string>
#include <vector>

#include "hostnetwork/routing_dhcp_preserve.h"
#include "hostnetwork/routing_journal.h"
#include "hostnetwork/routing_links.h"
#include "hostnetwork/transaction.h"

namespace kiv::hostnetwork {

// The checks of what a routing record journals for its BGP peer and
// management firewall rules (routing_firewall.cpp, routing_management_firewall.cpp).
platform::Status validateFirewall(const routingRecord& record);
platform::Status routingManagementFirewallValidate(const routingRecord* record);

// The check of what a routing transaction journals for its SSL VPN baselines.
// No part of the system writes such entries yet, so a transaction without them
// passes and one with any is refused; it is replaced by its own when the work
// that writes the entries lands.
platform::Status routingTLSJournalValid(const routingTransaction* tx);

// What a routing change does to the active SSL VPN: the record in force and
// its copy adjusted to the new plan, both absent when it need not restart.
struct routingTLSChange {
  std::optional<tlsRecord> before;
  std::optional<tlsRecord> after;
};

}  // namespace kiv::hostnetwork
