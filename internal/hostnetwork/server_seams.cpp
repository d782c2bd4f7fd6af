// Stand-ins for what later work reads and settles: each answers as if nothing
// were recorded, so the dispatcher and the passes can run their whole walk now.
#include "hostnetwork/routing_firewall.h"
#include "hostnetwork/server.h"

namespace kiv::hostnetwork {

using platform::Context;
using platform::Result;
using platform::fail;
using platform::Status;

// No routing change restarts the SSL VPN yet, so no transaction carries its records.
Status routingTLSJournalValid(const routingTransaction* tx) {
  if (!tx || (!tx->tlsBefore && !tx->tlsAfter)) return {};
  if (!tx->tlsBefore || !tx->tlsAfter) return fail("incomplete routing TLS recovery");
  return fail("invalid routing TLS recovery baseline");
}

// The SSL VPN is not kept yet: no routing change restarts it, and no
// transaction carries its records (routingTLSJournalValid refuses them).
Result<routingTLSChange> Server::routingTLSImpact(const Context&, const routingRecord*, const RoutingPlan&) {
  return routingTLSChange{};
}
Status Server::routingTLSSuspend(const Context&, const routingTransaction& tx) {
  if (tx.tlsBefore) return fail("invalid routing TLS recovery baseline");
  return {};
}
Status Server::routingTLSResume(const Context&, const std::optional<tlsRecord>& tls, const routingRecord*) {
  if (tls) return fail("invalid routing TLS recovery baseline");
  return {};
}

// The SSL VPN is not kept yet, so of the policies it would vouch for only
// firewalld's stock IPv6 neighbour policy is known to leave the rules sound.
bool routingFirewallPolicyAllowed(Server&, const Context&, const std::string& policy) {
  return policy == "allow-host-ipv6";
}

// The SSL VPN is not kept yet: no active gateway depends on any interface.
platform::Result<bool> Server::tlsInterfaceBlocked(const Context&, const std::string&) {
  return false;
}

}  // namespace kiv::hostnetwork
