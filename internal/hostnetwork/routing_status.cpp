// The routing operations of the control socket: the status read, and
// activate, confirm and rollback of the routing transaction. They check,
// decode and answer; the transaction's steps are in routing_transaction.cpp.
#include "hostnetwork/server.h"

namespace kiv::hostnetwork {

using platform::Context;
using platform::Error;
namespace http = platform::http;
namespace json = platform::json;

namespace {

constexpr char kNeedsRecovery[] = "standalone routing needs recovery before activation or confirmation";

// A failed rollback counts as open just like a pending activation: it blocks the next activation,
// and a rollback may still name it. Without a transaction, or with any other status, the answer is
// false.
bool unsettled(const routingState& state) {
  return state.transaction &&
         (state.transaction->status == "pending" || state.transaction->status == "rollback_failed");
}

// The confirm and rollback body.
struct transactionIdBody {
  std::string id;
};

platform::Status decodeValue(const json::Value& v, transactionIdBody& out, const json::DecodeOptions& o) {
  return json::readObject(v, o, {json::member("id", out.id)});
}

json::Value statusView(const routingState& state, const std::string& owner) {
  const routingTransaction* tx = state.transaction ? &*state.transaction : nullptr;
  json::Value v = json::Value::object();
  // Another owner's transaction is shown as null, yet routingBusy below is still true while it is
  // open: a second administrator learns that routing is held up without seeing the transaction
  // itself.
  v["activation"] = tx && tx->owner == owner ? routingPublic(tx) : json::Value(nullptr);
  v["active"] = routingSummary(state.active ? &*state.active : nullptr);
  v["scope"] = "standalone-vrf-vlan";
  v["limitations"] = json::Value::array({
      "Activates standalone VRFs and VLANs, profile-preserving VRF membership for eligible Management, WAN and "
      "other NetworkManager interfaces, static or DHCP IPv4 VLAN addresses, per-VRF default gateways, static "
      "IPv4 routes and explicitly configured filtered BGP with exact peer TCP/179 permissions.",
      "KIV-created DHCP VLANs accept a validated IPv4 address and optionally one on-link router; server DNS and "
      "classless routes are ignored. Preserved profiles retain their saved DHCP, address, gateway, DNS and "
      "metric policy. Lease loss removes dependent defaults and leaves the high-metric blackhole fallback while "
      "reacquisition is attempted.",
      "VPN tunnels, PBR, NAT, general firewall policy and forwarding sysctls are not activated. BGP supports "
      "single-hop and explicitly configured eBGP multihop peers. Multihop peers require a reachable route in "
      "their selected VRF.",
      "Confirmed state is replayed by kiv-network after NetworkManager starts; live Rocky/SELinux/reboot "
      "qualification is required.",
  });
  v["routingBusy"] = unsettled(state);
  v["recoveryError"] = state.recoveryError;
  return v;
}

}  // namespace

// Has none of routingRoute's recovery gate, so recoveryError stays readable here as long as the
// state itself can be read.
void Server::routingStatus(http::Response& res, http::Request&, const std::string& owner) {
  auto state = routingRead(false);
  if (!state) return fail(res, 503, state.error());
  reply(res, 200, statusView(*state, owner));
}

// Reads the state, applies the recovery gate, then picks the operation by method and path; what
// matches none of them ends in 404. Activate and rollback answer 202 first and leave the work to
// routingFinishAfterReply, while confirm works before it answers.
void Server::routingRoute(const Context& ctx, http::Response& res, http::Request& req, const std::string& owner,
                          const std::optional<Transaction>& change) {
  auto read = routingRead(true);
  if (!read) return fail(res, 503, Error("standalone routing recovery unavailable; inspect root helper journal"));
  routingState& state = *read;
  std::map<std::string, bool> notReady;
  if (state.active) {
    // The sense is inverted here: a profile whose ready is false is stored as true.
    for (const auto& [name, profile] : state.active->dhcp) notReady[name] = !profile.ready;
  }

  const std::string_view method = req.method();
  const std::string_view path = req.path();
  // The owner can always undo a pending or failed activation; everything else
  // waits until recovery has put the host and the journal together.
  if (path != "/network/routing" && !path.ends_with("/rollback")) {
    // The plain path is let through as well, so its GET can still report recoveryError. For the
    // rest, a refresh that succeeds is not enough: a recorded recoveryError also refuses.
    if (!routingRefresh(ctx, state, false) || !state.recoveryError.empty())
      return fail(res, 503, Error(kNeedsRecovery));
  }

  if (method == "POST" && path == "/network/routing/activate") {
    // Two kinds of transaction can stand in the way: routing's own, pending or with a failed
    // rollback, and the separate change handed in by the caller, which counts only while pending.
    if (unsettled(state) || (change && change->status == "pending"))
      return fail(res, 409, Error("finish the pending network operation first"));
    RoutingActivation body;
    if (!routingDecode(res, req, body)) return;
    if (auto v = body.request.Validate(); !v) return fail(res, 400, v.error());
    const routingRecord* active = state.active ? &*state.active : nullptr;
    auto tls = routingTLSImpact(ctx, active, body.request.plan);
    if (!tls) return fail(res, 409, tls.error());
    if (tls->before && !body.restartTLS)
      return fail(res, 409,
                  RoutingValidationError{"tlsRestart",
                                         "This routing change requires restarting SSL VPN. Connected devices will "
                                         "disconnect and need to reconnect."});
    // Taken after the checks above so that their refusals have no hold to give back.
    auto took = acquireMaintenance(MaintenanceHolder::routing);
    if (!took) return fail(res, 409, took.error());
    if (auto prepared = routingPrepare(ctx, state, owner, &notReady, body.request); !prepared) {
      // If a failed prepare leaves a transaction open, the hold is kept, because that transaction
      // still has to be settled; otherwise it is given back at once.
      if (!unsettled(state)) releaseMaintenance(MaintenanceHolder::routing);
      return fail(res, 409, prepared.error());
    }
    routingTransaction& tx = *state.transaction;
    tx.tlsBefore = tls->before;
    tx.tlsAfter = tls->after;
    tx.commitImmediately = body.commitImmediately;
    // The TLS impact and the commit choice are set before this save, so the stored record has them
    // by the time the host is changed.
    if (auto w = routingSave(state); !w) {
      (void)routingRollback(ctx, state);
      return fail(res, 503, w.error());
    }
    // The host changes only after the administrator has the answer.
    reply(res, 202, routingPublic(&tx));
    (void)res.send();
    return routingFinishAfterReply(tx.id, false);
  }

  if (method == "POST" && (path == "/network/routing/confirm" || path == "/network/routing/rollback")) {
    transactionIdBody body;
    if (!routingDecode(res, req, body)) return;
    const routingTransaction* tx = state.transaction ? &*state.transaction : nullptr;
    // Four cases share one answer: no transaction, another id, another owner, or one already
    // settled. A rollback_failed transaction passes, so its rollback can be tried again.
    if (!tx || tx->id != body.id || tx->owner != owner || !unsettled(state))
      return fail(res, 409, Error("routing activation is no longer pending"));
    if (path.ends_with("/rollback")) {
      reply(res, 202, routingPublic(tx));
      (void)res.send();
      return routingFinishAfterReply(tx->id, true);
    }
    auto [status, refusal] = routingConfirm(ctx, state);
    if (status != 200) return fail(res, status, Error(refusal));
    // Read from state again because routingConfirm was given state to work on; the answer then
    // shows the transaction as it stands after the confirm.
    return reply(res, 200, routingPublic(&*state.transaction));
  }

  if (method == "GET" && path == "/network/routing") return reply(res, 200, statusView(state, owner));
  fail(res, 404, Error("unknown standalone routing operation"));
}

}  // namespace kiv::hostnetwork
