// Stand-ins for what later work reads and settles: each answers as if nothing
// were recorded, so the dispatcher and the passes can run their whole walk now.
#include "hostnetwork/server.h"

#include <algorithm>

#include "hostnetwork/routing_bgp_peer.h"

namespace kiv::hostnetwork {

using platform::Context;
using platform::Result;
using platform::fail;
using platform::Status;

// BGP peer firewall rules are not journaled yet.
Status validateFirewall(const routingRecord& record) {
  if (!record.firewall.empty()) return fail("invalid BGP firewall recovery baseline");
  return {};
}

// DHCP VLAN profiles are not journaled yet.
Status validateDHCP(const routingRecord& record) {
  if (!record.dhcp.empty()) return fail("unowned DHCP recovery resource");
  return {};
}

// Management firewall rules are not journaled yet.
Status routingManagementFirewallValidate(const routingRecord* record) {
  if (record && !record->managementFirewall.empty()) return fail("invalid management firewall recovery");
  return {};
}

// No DHCP VLAN is allowed to stay unready yet.
Status routingDHCPAllowanceValid(const routingTransaction* tx) {
  if (tx && !tx->allowUnreadyDHCP.empty()) return fail("invalid preserved DHCP readiness baseline");
  return {};
}

// No routing change restarts the SSL VPN yet, so no transaction carries its records.
Status routingTLSJournalValid(const routingTransaction* tx) {
  if (!tx || (!tx->tlsBefore && !tx->tlsAfter)) return {};
  if (!tx->tlsBefore || !tx->tlsAfter) return fail("incomplete routing TLS recovery");
  return fail("invalid routing TLS recovery baseline");
}

Status routingServicesReady(const routingRecord& record) {
  if (!record.plan.bgp.empty() || !record.firewall.empty())
    return fail("routing records with BGP cannot be applied yet");
  for (const auto& v : record.plan.vlans) {
    if (v.ipv4Method == "dhcp") return fail("routing records with DHCP VLANs cannot be applied yet");
  }
  if (!record.dhcp.empty()) return fail("routing records with DHCP VLANs cannot be applied yet");
  return {};
}

bool routingDHCPRetained(const routingRecord*, const routingRecord*, std::string_view) { return false; }

// The SSL VPN keeps no address pools or probes yet, so no IPv4 route is one of them.
bool Server::tlsOwnedRoute(const Context&, std::uint32_t, const routingRecordList&, const routingRouteEntry&) {
  return false;
}

// BGP instances run under FRR unless their backend is "bird"; the BIRD
// backend is still to come, so a plan or record with a BIRD instance is
// refused where its daemon would be checked, started or stopped.
namespace {
bool hasBIRD(const RoutingPlan& plan) {
  return std::any_of(plan.bgp.begin(), plan.bgp.end(), [](const RoutingBGP& b) { return b.backend == "bird"; });
}
Status birdUnavailable(const RoutingPlan& plan) {
  if (hasBIRD(plan)) return fail("BGP routing is not available yet");
  return {};
}
}  // namespace

Status Server::routingBGPStart(const Context& ctx, const RoutingPlan& plan) {
  KIV_TRY(routingFRRStart(ctx, routingFRRPlan(plan)));
  return birdUnavailable(plan);
}
// BIRD first: when its daemon cannot be stopped, FRR is left running too.
Status Server::routingBGPStop(const Context& ctx, const RoutingPlan& plan) {
  KIV_TRY(birdUnavailable(plan));
  return routingFRRStop(ctx, routingFRRPlan(plan));
}

// Peer firewall rules and DHCP VLAN profiles are still to come: a record
// without them has nothing for them (routingServicesReady refuses the others
// before any host change).
Status Server::routingFirewallApply(const Context&, const routingRecord& record, bool) {
  if (!record.firewall.empty()) return fail("routing records with BGP cannot be applied yet");
  return {};
}
Status Server::routingDHCPRemove(const Context&, const routingRecord& record, const routingRecord*) {
  if (!record.dhcp.empty()) return fail("routing records with DHCP VLANs cannot be applied yet");
  return {};
}

// Management firewall rules are not journaled yet (routingManagementFirewallValidate
// refuses a record with any), so there is nothing to put in place or take away.
Status Server::routingManagementFirewallApply(const Context&, const routingRecord& record, bool) {
  if (!record.managementFirewall.empty()) return fail("invalid management firewall recovery");
  return {};
}

// The SSL VPN keeps no TUN devices yet, so no kernel route belongs to one.
bool Server::tlsOwnedKernelIPv6Route(const Context&, std::uint32_t, const routingRecordList&,
                                     const routingRouteEntry&) {
  return false;
}

// The active record's daemon files must still be what it rendered, and the
// candidate must pass the daemons' own checks, before anything is journaled.
Status Server::routingBGPCurrent(const Context&, const routingRecord* active) {
  if (!active) return {};
  routingRecord frr = *active;
  frr.plan = routingFRRPlan(std::move(frr.plan));
  KIV_TRY(routingFRRCurrent(&frr));
  return birdUnavailable(active->plan);
}
Status Server::routingBGPValidate(const Context& ctx, const RoutingPlan& plan) {
  KIV_TRY(routingFRRValidate(ctx, routingFRRPlan(plan)));
  return birdUnavailable(plan);
}

// DHCP VLANs are not kept yet: a plan without them has no profiles to prepare,
// no lease to watch and no allowance to give; one with them is refused. The
// DHCP work replaces these with the owned profiles and their leases.
Result<std::map<std::string, routingDHCPProfile>> Server::routingDHCPPrepare(const Context&, const routingRecord*,
                                                                             const routingRecord& next) {
  for (const auto& v : next.plan.vlans) {
    if (v.ipv4Method == "dhcp") return fail("DHCP VLAN addresses are not available yet");
  }
  return std::map<std::string, routingDHCPProfile>{};
}
Result<std::map<std::string, std::string>> Server::routingDHCPAllowance(const routingRecord*, const routingRecord& next,
                                                                        const std::map<std::string, bool>&) {
  if (!next.dhcp.empty()) return fail("DHCP VLAN addresses are not available yet");
  return std::map<std::string, std::string>{};
}
Result<bool> Server::routingDHCPReconcile(const Context&, const routingRecord& record, bool) {
  if (!record.dhcp.empty()) return fail("DHCP VLAN addresses are not available yet");
  return true;
}
// Without DHCP profiles only the allowance is left to drop.
Status Server::routingDHCPRollbackState(routingState& state) {
  if (!state.transaction || state.transaction->allowUnreadyDHCP.empty()) return {};
  state.transaction->allowUnreadyDHCP.clear();
  return routingSave(state);
}

// BGP peer rules follow BGP, which is refused above: none to prepare.
Result<std::vector<routingFirewallRule>> Server::routingFirewallPrepare(const Context&, const routingRecord*,
                                                                        const RoutingPlan& plan) {
  if (!plan.bgp.empty()) return fail("BGP routing is not available yet");
  return std::vector<routingFirewallRule>{};
}
// Management rules are needed only while management sits inside a VRF under
// the appliance's safeguards; that move is refused until the management
// firewall lands.
Result<std::vector<routingManagementFirewallRule>> Server::routingManagementFirewallPrepare(
    const Context&, const routingRecord*, const RoutingPlan& plan) {
  if (EnableManagement && !plan.management.empty() && !plan.memberVRF(plan.management).empty())
    return fail("moving management into a VRF is not available yet: its management firewall is still to come");
  return std::vector<routingManagementFirewallRule>{};
}
Status Server::routingManagementFirewallRemoveChanged(const Context&, const routingRecord* from,
                                                      const routingRecord* to) {
  if ((from && !from->managementFirewall.empty()) || (to && !to->managementFirewall.empty()))
    return fail("invalid management firewall recovery");
  return {};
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

// Records are written with route protocol 200 from the start; a legacy record
// under migration waits for the BGP work that moves its routes.
Status Server::routingMigrateProtocols(const Context&, routingState& state) {
  auto [all, live] = routingProtocolRecords(state);
  for (const routingRecord* r : all) {
    if (r->routeProtocolMigration) return fail("route protocol migration is not available yet");
  }
  return {};
}

// Remote logging is not kept yet: no interrupted change to recover.
Status Server::remoteLogRecover(const Context&) { return {}; }

// The interface firewall is not kept yet: no bindings to suspend.
Status Server::interfaceFirewallSuspend(const Context&) { return {}; }

// The interface firewall is not kept yet: nothing configured to re-apply.
Status Server::interfaceFirewallReconcile(const Context&, bool) { return {}; }

// The SSL VPN is not kept yet: no active gateway depends on any interface.
platform::Result<bool> Server::tlsInterfaceBlocked(const Context&, const std::string&) {
  return false;
}

}  // namespace kiv::hostnetwork
