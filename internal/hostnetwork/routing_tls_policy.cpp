// Which active firewalld policies the routing firewall may work beside:
// firewalld's stock IPv6 neighbour policy, and the SSL VPN's own forwarding
// policy while the SSL VPN that fills it is settled and firewalld still holds
// exactly what it put there.
#include "hostnetwork/routing_firewall.h"
#include "hostnetwork/server.h"
#include "hostnetwork/tls_firewall_host.h"

namespace kiv::hostnetwork {

namespace {

bool tlsPolicySound(Server& server, const platform::Context& ctx) {
  auto state = server.tlsLoad();
  if (!state || !state->active) return false;
  if ((state->transaction && tlsUnsettled(*state->transaction)) || !state->recoveryError.empty()) return false;
  if (!tlsFirewallRuntimeTargets(server, ctx)) return false;
  for (const tlsRecord* r : tlsPoolOwners(*state->active)) {
    auto live = tlsFirewallInventory(server, ctx, r->firewall);
    if (!live) return false;
    for (const auto& rule : r->firewall) {
      if (!(*live)[rule.scope()].contains(tlsNormalizeRule(rule.rule))) return false;
    }
    if (!tlsFirewallReplayCheck(server, ctx, *r)) return false;
  }
  return true;
}

}  // namespace

bool routingFirewallPolicyAllowed(Server& server, const platform::Context& ctx, const std::string& policy) {
  if (policy == "allow-host-ipv6") return true;
  return policy == kTLSForwardPolicy && tlsPolicySound(server, ctx);
}

}  // namespace kiv::hostnetwork
