// Stand-ins for what later work reads and settles: each answers as if nothing
// were recorded, so the dispatcher and the passes can run their whole walk now.
#include "hostnetwork/server.h"

namespace kiv::hostnetwork {

using platform::Context;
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

// The BGP daemons, their peer firewall rules and DHCP VLAN profiles are still
// to come: a record without BGP, peer rules or DHCP VLANs has nothing for them
// (routingServicesReady refuses the others before any host change).
Status Server::routingBGPStart(const Context&, const RoutingPlan& plan) {
  if (!plan.bgp.empty()) return fail("routing records with BGP cannot be applied yet");
  return {};
}
Status Server::routingBGPStop(const Context&, const RoutingPlan& plan) {
  if (!plan.bgp.empty()) return fail("routing records with BGP cannot be applied yet");
  return {};
}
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

// Routing transactions are not kept yet: nothing to commit, roll back or watch.
Status Server::routingRefresh(const Context&, routingState&, bool) { return {}; }

// The SSL VPN journal is not kept yet: nothing recorded.
platform::Result<tlsState> Server::tlsLoad() { return tlsState{}; }

// VPN profiles are not staged yet: no change is pending.
bool Server::vpnProfilesPending() { return false; }

// Packet traces are not recorded yet: no expired trace to clean up.
Status Server::traceCleanup(const Context&) { return {}; }

// Remote logging is not kept yet: no interrupted change to recover.
Status Server::remoteLogRecover(const Context&) { return {}; }

// VPN profiles are not staged yet: nothing to suspend.
Status Server::vpnProfilesSuspend(const Context&) { return {}; }

// The interface firewall is not kept yet: nothing recorded, so nothing pending.
// Its record, read from interface-firewall.json under the root path checks,
// replaces this with the interface firewall's own work.
platform::Result<interfaceFirewallRecord> Server::interfaceFirewallLoad() {
  return interfaceFirewallRecord{};
}

// The interface firewall is not kept yet: no bindings to suspend.
Status Server::interfaceFirewallSuspend(const Context&) { return {}; }

// The interface firewall is not kept yet: nothing configured to re-apply.
Status Server::interfaceFirewallReconcile(const Context&, bool) { return {}; }

// VPN profiles are not staged yet: nothing to recover.
Status Server::vpnProfilesRecover(const Context&) { return {}; }

// The SSL VPN is not kept yet: no active gateway depends on any interface.
platform::Result<bool> Server::tlsInterfaceBlocked(const Context&, const std::string&) {
  return false;
}

}  // namespace kiv::hostnetwork
