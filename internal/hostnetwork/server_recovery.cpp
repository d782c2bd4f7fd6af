// Start-up recovery and the once-a-second reconciliation pass: they bring the
// journals and the host together, each step the work of the journal it names.
#include "hostnetwork/server.h"
#include "platform/log.h"

namespace kiv::hostnetwork {

using platform::Context;
using platform::Status;
using namespace std::chrono_literals;

namespace {

// An absent transaction counts as settled. Only "pending" counts here, while the routing overload
// below also counts "rollback_failed".
bool unsettled(const std::optional<Transaction>& tx) { return tx && tx->status == "pending"; }

bool unsettled(const routingState& state) {
  return state.transaction &&
         (state.transaction->status == "pending" || state.transaction->status == "rollback_failed");
}

}  // namespace

Status Server::Recover(const Context& ctx) {
  bool waiting = false;
  // Only lock contention is retried, with a second between attempts; success and other errors go
  // straight back to the caller. Each retry runs recoverOnce from its first step, so those steps
  // must bear being repeated.
  for (;;) {
    if (auto e = ctx.err()) return std::unexpected(*e);
    auto r = recoverOnce(ctx);
    if (r || !maintenanceContention(r.error())) return r;
    // An outside maintenance service holds the locks: wait for it, saying so once.
    if (!waiting) platform::logf("network startup recovery waiting: {}", r.error().message());
    waiting = true;
    KIV_TRY(ctx.sleep(1s));
  }
}

Status Server::recoverOnce(const Context& ctx) {
  // The lock lasts for one attempt, so other work can take it while Recover sleeps.
  std::lock_guard held(mu);

  vpnProfilesRemoveLeftovers();
  if (!traceCleanup(ctx)) platform::logf("Expired packet trace cleanup requires inspection");
  if (auto r = remoteLogRecover(ctx); !r) {
    if (maintenanceContention(r.error())) return r;
    platform::logf("Remote logging recovery requires inspection");
  }
  KIV_TRY(vpnProfilesSuspend(ctx));
  KIV_TRY(interfaceFirewallSuspend(ctx));

  auto tx = load();
  if (!tx) return std::unexpected(tx.error());
  if (unsettled(*tx)) {
    KIV_TRY(acquireMaintenance(MaintenanceHolder::interfaceChange));
    // The refresh may settle the change itself, which is why unsettled is asked again before an
    // outcome is chosen.
    KIV_TRY(refresh(ctx, *tx));
    // Nobody is left to confirm it: only a change that asked to be kept at once
    // and went live is kept.
    if (unsettled(*tx)) {
      Transaction& change = **tx;
      // Both flags must be true to confirm: with commitImmediately set but applied false, the
      // change is rolled back.
      KIV_TRY(change.request.commitImmediately && change.applied ? confirm(ctx, change)
                                                                 : rollback(ctx, change));
    }
  }

  auto routing = routingRead(true);
  if (!routing) return std::unexpected(routing.error());
  KIV_TRY(bgpKeysRecover(ctx, *routing));

  if (auto r = routingRefresh(ctx, *routing, true); !r) {
    if (maintenanceContention(r.error())) return r;
    // A cancelled context can make the refresh fail too; returning here keeps a shutdown from
    // being journaled as a recovery failure.
    if (auto e = ctx.err()) return std::unexpected(*e);
    platform::logf("routing startup recovery needs console inspection: {}",
                   platform::quote(r.error().message(), 1024));
    // The failure is kept in the journal, and a successful save makes the whole recovery succeed.
    // Start-up then goes on, but the TLS, interface firewall and VPN steps below are skipped.
    routing->recoveryError = "committed or pending routing recovery needs console inspection";
    return routingSave(*routing);
  }
  if (auto e = ctx.err()) return std::unexpected(*e);
  routing->recoveryError.clear();
  KIV_TRY(routingSave(*routing));

  auto tls = tlsLoad();
  if (!tls) return std::unexpected(tls.error());
  if (auto r = tlsRefresh(ctx, *tls, true); !r) {
    if (maintenanceContention(r.error())) return r;
    if (auto e = ctx.err()) return std::unexpected(*e);
    platform::logf("TLS startup recovery needs console inspection: {}", platform::quote(r.error().message(), 1024));
    // As with routing, a saved error ends the pass as a success, here without the firewall and VPN
    // steps.
    tls->recoveryError = "confirmed or pending TLS recovery needs console inspection";
    return tlsSave(*tls);
  }

  KIV_TRY(interfaceFirewallReconcile(ctx, true));
  if (!vpnProfilesRecover(ctx)) platform::logf("VPN startup recovery requires inspection");
  return {};
}

Status Server::Reconcile(const Context& ctx) {
  std::lock_guard held(mu);

  auto tx = load();
  if (!tx) return std::unexpected(tx.error());
  // Unlike start-up, this pass ends at the first failing step and returns its error; it sets no
  // recoveryError itself.
  KIV_TRY(refresh(ctx, *tx));
  auto routing = routingRead(true);
  if (!routing) return std::unexpected(routing.error());
  KIV_TRY(routingRefresh(ctx, *routing, false));
  auto tls = tlsLoad();
  if (!tls) return std::unexpected(tls.error());
  KIV_TRY(tlsRefresh(ctx, *tls, false));

  // Pending work owns the host until it is settled.
  if (unsettled(*routing) || unsettled(*tx) || (tls->transaction && tlsUnsettled(*tls->transaction))) return {};
  KIV_TRY(interfaceFirewallReconcile(ctx, false));
  return vpnProfilesRecover(ctx);
}

}  // namespace kiv::hostnetwork
