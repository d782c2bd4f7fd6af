// Stand-ins for what later work reads and settles: each answers as if nothing
// were recorded, so the dispatcher and the passes can run their whole walk now.
#include "hostnetwork/server.h"

namespace kiv::hostnetwork {

using platform::Context;
using platform::Status;

// Settling a pending interface change comes with its transaction: nothing to settle.
Status Server::refresh(const Context&, std::optional<Transaction>&) { return {}; }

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

}  // namespace kiv::hostnetwork
