#pragma once
// The checks of what a routing record or transaction journals for its
// neighbouring services, which routing.json's reader applies on every read,
// and the SSL VPN's part in a routing change. They sit apart from routing_tls.h
// and the firewall headers so that the journal reader and server.h can name
// them without those headers' dependencies.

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

// The check of the SSL VPN records a routing transaction carries
// ("tlsBefore", "tlsAfter"; routing_tls.cpp).
platform::Status routingTLSJournalValid(const routingTransaction* tx);

// What a routing change does to the active SSL VPN: the record in force and
// its copy adjusted to the new plan, both absent when it need not restart.
struct routingTLSChange {
  std::optional<tlsRecord> before;
  std::optional<tlsRecord> after;
};

}  // namespace kiv::hostnetwork
