// The interface change guard: an active SSL VPN, or one whose transaction or
// recovery is unsettled, keeps the interfaces it depends on from changing.
#include "hostnetwork/tls_change_impact.h"

#include <set>

#include "hostnetwork/server.h"

namespace kiv::hostnetwork {

using platform::fail;
using platform::Result;

Result<bool> tlsInterfaceAffectsPlan(const std::string& name, const routingLinkMap& links, const TLSPlan& plan) {
  for (const auto& child : plan.profiles) {
    auto affects = tlsInterfaceAffectsPlan(name, links, child);
    if (!affects || *affects) return affects;
  }
  if (name == plan.management || name == plan.wan || name == plan.runtime.TunInterface || name == plan.vrf)
    return true;
  std::set<std::string> seen;
  for (std::string at = name; !at.empty();) {
    if (!seen.insert(at).second) return fail("Invalid interface membership");
    auto link = links.find(at);
    if (link == links.end()) return fail("Interface membership unavailable");
    if (at == plan.vrf) return true;
    at = link->second.master;
  }
  return false;
}

Result<bool> Server::tlsInterfaceBlocked(const platform::Context& ctx, const std::string& interface) {
  auto state = tlsLoad();
  if (!state) return std::unexpected(state.error());
  if ((state->transaction && tlsUnsettled(*state->transaction)) || !state->recoveryError.empty()) return true;
  if (!state->active) return false;
  auto links = routingLinks(ctx);
  if (!links) return std::unexpected(links.error());
  auto affects = tlsInterfaceAffectsPlan(interface, *links, state->active->plan);
  if (!affects || *affects) return affects;
  // The interface firewall binds zones by interface; while it is in use its
  // rules may meet the SSL VPN's anywhere, so no address change is let through.
  auto firewall = interfaceFirewallLoad();
  if (!firewall) return std::unexpected(firewall.error());
  return firewall->pending.has_value() || !firewall->error.empty() || !firewall->config.Interfaces.empty();
}

}  // namespace kiv::hostnetwork
