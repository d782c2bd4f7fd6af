// Stand-ins for what later work reads and settles: each answers as if nothing
// were recorded, so the dispatcher and the passes can run their whole walk now.
#include "hostnetwork/server.h"

namespace kiv::hostnetwork {

using platform::Context;
using platform::Status;

// The routing journal is not read yet: no journal, so an empty state.
platform::Result<routingState> Server::routingRead(bool) { return routingState{}; }

// The routing journal is not written yet.
Status Server::routingSave(const routingState&) { return {}; }

// Routing transactions are not kept yet: nothing to commit, roll back or watch.
Status Server::routingRefresh(const Context&, routingState&, bool) { return {}; }

// VPN profiles are not staged yet: no change is pending.
bool Server::vpnProfilesPending() { return false; }

// Packet traces are not recorded yet: no expired trace to clean up.
Status Server::traceCleanup(const Context&) { return {}; }

// Remote logging is not kept yet: no interrupted change to recover.
Status Server::remoteLogRecover(const Context&) { return {}; }

// VPN profiles are not staged yet: nothing to suspend.
Status Server::vpnProfilesSuspend(const Context&) { return {}; }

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

// VRF member profiles are not kept yet: the interface is no member, so no baseline.
platform::Result<std::optional<profilePolicyEdit>> Server::prepareProfilePolicyEdit(
    const Context&, const std::string&, const std::string&) {
  return std::nullopt;
}

// No record carries a policy edit yet: nothing to commit or put back.
Status Server::updateProfilePolicy(const Context&, Transaction&, bool) { return {}; }

}  // namespace kiv::hostnetwork
