// The routing activation as a transaction: prepared and journaled while the
// caller waits, applied by a task after the 202, then confirmed by its owner in
// time, committed at once when asked, or rolled back (on request, at the
// deadline, after a failed apply, or at start-up). Every step writes the
// journal before it returns, so a restart at any point finds a state that the
// start-up refresh knows how to settle.
#include "hostnetwork/routing.h"
#include "hostnetwork/routing_membership.h"
#include "hostnetwork/routing_service_context.h"
#include "hostnetwork/routing_static_profile.h"
#include "hostnetwork/server.h"
#include "hostnetwork/task_limit.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/log.h"

namespace kiv::hostnetwork {

using platform::Context;
using platform::Error;
using platform::fail;
using platform::Status;
using namespace std::chrono_literals;

namespace {

constexpr auto kConfirmWindow = 120s;
constexpr auto kConfirmMargin = 15s;
constexpr auto kTaskDeadline = 90s;
constexpr auto kCommitTaskDeadline = 300s;
// A rollback does about the work of the apply it undoes, and more when the
// SSL VPN is taken off and put back again: on a host slow enough that an
// apply ran out of its limit, the same limit would leave the rollback short
// too, and every retry of it after. It gets the longest limit a task has.
constexpr auto kRollbackDeadline = 300s;
constexpr char kActivationFailed[] = "standalone routing activation failed";
// The operator learns that the host was too slow for the limit, not that
// something refused: the step follows, the details are in the log.
constexpr char kActivationRanOut[] = "standalone routing activation ran out of time during ";
constexpr char kRollbackFailed[] = "routing rollback needs root console recovery";
constexpr char kRecoveryIncomplete[] = "routing startup recovery is incomplete; restart the root helper to retry";

bool unsettled(const routingTransaction& tx) { return tx.status == "pending" || tx.status == "rollback_failed"; }

const routingRecord* activeOf(const routingState& state) { return state.active ? &*state.active : nullptr; }

// Two failures as one: the first message, a line feed, the second; a missing
// one is left out.
Status joined(const Error& first, const Status& second) {
  if (second) return std::unexpected(first);
  return fail(first.message() + "\n" + second.error().message());
}

}  // namespace

// ---- Preparation ----

RoutingStatus Server::routingPrepare(const Context& ctx, routingState& state, const std::string& owner,
                                     const std::map<std::string, bool>* notReady, const RoutingRequest& request) {
  // Host refusals carry no member; the route answers them as they are. The
  // plan's BGP check names the member it refuses.
  auto plain = [](const Status& s) -> RoutingStatus {
    if (!s) return routingPlain(s.error().message());
    return {};
  };
  const routingRecord* active = activeOf(state);
  std::map<std::string, bool> dhcpMap;
  if (notReady) {
    dhcpMap = *notReady;
  } else if (active) {
    for (const auto& [name, profile] : active->dhcp) dhcpMap[name] = !profile.ready;
  }

  if (auto s = plain(routingBGPCurrent(ctx, active)); !s) return s;
  if (auto s = routingBGPValidate(ctx, request.plan); !s) return s;
  if (auto s = plain(routingDefaultVLANPreflight(ctx, request.plan)); !s) return s;
  auto baselines = routingPreflight(ctx, state, request);
  if (!baselines) return routingPlain(baselines.error().message());

  if (active && canonicalPlanEqual(active->plan, request.plan)) {
    // Same host configuration: only the request's identity changes.
    routingRecord next = *active;
    static_cast<RoutingRequest&>(next) = request;
    return plain(routingPrepareTransaction(state, owner, true, nullptr, next));
  }

  auto links = routingLinks(ctx);
  if (!links) return routingPlain(links.error().message());
  auto members = routingMembershipPrepare(*this, ctx, active, *links, request);
  if (!members) return routingPlain(members.error().message());
  if (!members->profiles.empty() || (active && !active->profiles.empty())) {
    if (auto s = plain(routingServiceContextPreflight(*this, ctx, request.plan)); !s) return s;
  }

  routingRecord next;
  static_cast<RoutingRequest&>(next) = request;
  next.baselines = std::move(*baselines);
  next.profiles = std::move(members->profiles);
  next.controllers = std::move(members->controllers);
  next.routeProtocol = 200;
  if (auto s = hostnetwork::routingStaticProfiles(*this, ctx, next, false, {active}); !s) return s;

  auto dhcp = routingDHCPPrepare(ctx, active, next);
  if (!dhcp) return routingPlain(dhcp.error().message());
  next.dhcp = std::move(*dhcp);
  auto allowance = routingDHCPAllowance(ctx, active, next, dhcpMap);
  if (!allowance) return routingPlain(allowance.error().message());
  auto firewall = routingFirewallPrepare(ctx, active, next.plan);
  if (!firewall) return routingPlain(firewall.error().message());
  auto management = routingManagementFirewallPrepare(ctx, active, next.plan);
  if (!management) return routingPlain(management.error().message());
  next.firewall = std::move(*firewall);
  next.managementFirewall = std::move(*management);
  return plain(routingPrepareTransaction(state, owner, false, &*allowance, next));
}

Status Server::routingPrepareTransaction(routingState& state, const std::string& owner, bool noNetworkChange,
                                         const std::map<std::string, std::string>* allowance,
                                         const routingRecord& record) {
  auto id = platform::randomBytes(32);
  if (!id) return std::unexpected(id.error());
  routingTransaction tx;
  tx.id = platform::base64URLEncode(*id);
  tx.owner = owner;
  tx.status = "pending";
  tx.applied = false;
  tx.expiresAt = now() + kConfirmWindow;
  tx.request = record;
  tx.previous = state.active;
  tx.noNetworkChange = noNetworkChange;
  if (allowance) tx.allowUnreadyDHCP = *allowance;
  state.transaction = std::move(tx);
  if (auto w = routingSave(state); !w) {
    state.transaction.reset();
    return w;
  }
  return {};
}

// ---- The task after the answer ----

void Server::routingFinishAfterReply(const std::string& id, bool rollback) {
  tasks.start([this, id, rollback](const Context&) { routingFinish(id, rollback); });
}

void Server::routingFinish(const std::string& id, bool rollback) {
  std::lock_guard held(mu);
  auto state = routingRead(true);
  if (!state || !state->transaction || state->transaction->id != id || !unsettled(*state->transaction)) return;
  routingTransaction& tx = *state->transaction;
  // Fresh limits: the request that started the task has long answered.
  const Context ctx = withTaskLimit(tasks.context(), tx.commitImmediately ? kCommitTaskDeadline : kTaskDeadline);
  const bool expired = !tx.expiresAt || now() >= *tx.expiresAt;
  if (rollback || (!tx.commitImmediately && expired)) {
    (void)routingRollback(withTaskLimit(tasks.context(), kRollbackDeadline), *state);
    return;
  }
  // Only a pending transaction goes live: after the owner's rollback failed,
  // the change the owner asked to undo stays undone.
  if (tx.status != "pending") return;
  if (!tx.applied && !routingApplyPending(ctx, *state)) return;
  if (tx.commitImmediately && tx.applied) {
    if (auto r = routingCommit(ctx, *state); !r)
      platform::logf("routing commit failed: {}", platform::quote(r.error().message(), 1024));
  }
}

// ---- Apply, commit, rollback ----

Status Server::routingApplyPending(const Context& ctx, routingState& state) {
  routingTransaction& tx = *state.transaction;
  const routingRecord* active = activeOf(state);
  TaskSteps step(ctx);
  Status live = [&]() -> Status {
    if (!tx.noNetworkChange) {
      KIV_TRY(step("the SSL VPN suspension", routingTLSSuspend(ctx, tx)));
      KIV_TRY(step("the interface firewall suspension", interfaceFirewallSuspend(ctx)));
      KIV_TRY(step("the VPN profile suspension", vpnProfilesSuspend(ctx)));
      KIV_TRY(step("the host change", routingReconcile(ctx, active, &tx.request, state)));
    }
    return step("the SSL VPN resumption", routingTLSResume(ctx, tx.tlsAfter, &tx.request));
  }();
  if (live) {
    tx.applied = true;
    if (auto w = routingSave(state); !w) return joined(w.error(), routingRollback(ctx, state));
    return {};
  }
  tx.error = step.ranOutIn().empty() ? std::string(kActivationFailed) : kActivationRanOut + step.ranOutIn();
  platform::logf("routing activation failed at revision {}: {}", tx.request.revision,
                 platform::quote(live.error().message(), 1024));
  // The apply may have used up its own limit: the rollback gets a fresh one.
  const Context own = withTaskLimit(tasks.context(), kRollbackDeadline);
  return joined(Error(tx.error), routingRollback(own, state));
}

Status Server::routingCommit(const Context& ctx, routingState& state) {
  routingTransaction& tx = *state.transaction;
  auto remembered = state.active;
  auto allowance = tx.allowUnreadyDHCP;
  state.active = tx.request;
  tx.status = "confirmed";
  tx.commitImmediately = false;
  tx.allowUnreadyDHCP.clear();
  if (auto w = routingSave(state); !w) {
    state.active = std::move(remembered);
    tx.status = "pending";
    tx.commitImmediately = true;
    tx.allowUnreadyDHCP = std::move(allowance);
    return joined(w.error(), routingRollback(ctx, state));
  }
  releaseMaintenance(MaintenanceHolder::routing);
  (void)vpnProfilesRecover(ctx);
  return {};
}

Status Server::routingRollback(const Context& ctx, routingState& state) {
  if (!state.transaction) return {};
  routingTransaction& tx = *state.transaction;
  Status done = [&]() -> Status {
    KIV_TRY(routingDHCPRollbackState(state));
    const routingRecord* previous = tx.previous ? &*tx.previous : nullptr;
    TaskSteps step(ctx);
    Status host = [&]() -> Status {
      if (!tx.noNetworkChange) {
        KIV_TRY(step("the SSL VPN suspension", routingTLSSuspend(ctx, tx)));
        KIV_TRY(step("the host change", routingReconcile(ctx, &tx.request, previous, state)));
      }
      return step("the SSL VPN resumption", routingTLSResume(ctx, tx.tlsBefore, previous));
    }();
    if (!host) {
      // The locks stay held: nothing else may change the host until a rollback succeeds.
      tx.status = "rollback_failed";
      tx.error = kRollbackFailed;
      (void)routingSave(state);
      return host;
    }
    state.active = tx.previous;
    state.recoveryError.clear();
    tx.status = "rolled_back";
    tx.applied = false;
    KIV_TRY(routingSave(state));
    releaseMaintenance(MaintenanceHolder::routing);
    (void)vpnProfilesRecover(ctx);
    return {};
  }();
  // Whoever asked for the rollback (the task, the pass, start-up) keeps only
  // the outcome: the cause is logged here, where it is known.
  if (!done) platform::logf("routing rollback failed: {}", platform::quote(done.error().message(), 1024));
  return done;
}

Status Server::routingReconcile(const Context& ctx, const routingRecord* from, const routingRecord* to,
                                routingState& state) {
  // Management access must survive the change, so its rules come first.
  if (to) KIV_TRY(routingManagementFirewallApply(ctx, *to, false));
  if (from) {
    KIV_TRY(routingRemoveDelta(ctx, *from, to));
    routingRecord leaving;
    const auto kept = to ? to->plan.physical() : std::vector<std::string>{};
    for (const auto& [port, baseline] : from->baselines) {
      if (!contains(kept, port)) leaving.baselines[port] = baseline;
    }
    KIV_TRY(routingRestore(ctx, {&leaving}));
  }
  if (to) KIV_TRY(routingApply(ctx, *to, &state));
  const bool members = (from && !from->profiles.empty()) || (to && !to->profiles.empty());
  if (members) KIV_TRY(routingServiceContext(*this, ctx, to ? &to->plan : nullptr));
  return routingManagementFirewallRemoveChanged(ctx, from, to);
}

Status Server::routingRestore(const Context& ctx, const routingRecordList& records) {
  std::map<std::string, routingBaseline> ports;
  for (const routingRecord* r : records) {
    if (!r) continue;
    for (const auto& [port, baseline] : r->baselines) ports[port] = baseline;
  }
  for (const auto& [port, baseline] : ports) {
    auto managed = nm(ctx, {"device", "set", port, "managed", "yes"});
    if (managed.error) return std::unexpected(*managed.error);
    if (baseline.active) {
      auto up = nm(ctx, {"--wait", "20", "connection", "up", "uuid", baseline.uuid, "ifname", port});
      if (up.error) return std::unexpected(*up.error);
      continue;
    }
    (void)nm(ctx, {"device", "disconnect", port});
    auto link = command(ctx, "/usr/sbin/ip", {"link", "set", "dev", port, baseline.up ? "up" : "down"});
    if (link.error) return std::unexpected(*link.error);
  }
  return {};
}

// ---- Confirmation ----

std::pair<int, std::string> Server::routingConfirm(const Context& ctx, routingState& state) {
  routingTransaction& tx = *state.transaction;
  const auto deadline = tx.expiresAt.value_or(platform::SystemTime{});
  if (tx.status != "pending" || !tx.applied || deadline - now() < kConfirmMargin)
    return {409, "activation not ready or deadline too close"};
  const std::pair<int, std::string> unready{409, "DHCP leases and VRF gateways must be ready before confirmation"};
  // The checks must leave the margin intact.
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now() - kConfirmMargin);
  const Context bounded = ctx.withTimeout(left);
  auto leases = routingDHCPReconcile(bounded, state, tx.request, false);
  if (!leases || !*leases) return unready;
  if (!tx.request.profiles.empty()) {
    auto links = routingLinks(bounded);
    if (!links) return unready;
    auto members = routingMembershipVerify(bounded, tx.request, *links);
    if (!members || !*members) return unready;
  }
  if (deadline - now() < kConfirmMargin) return unready;

  auto remembered = state.active;
  auto allowance = tx.allowUnreadyDHCP;
  state.active = tx.request;
  tx.allowUnreadyDHCP.clear();
  tx.status = "confirmed";
  if (!routingSave(state)) {
    state.active = std::move(remembered);
    tx.allowUnreadyDHCP = std::move(allowance);
    tx.status = "pending";
    return {503, "routing recovery failed; inspect root helper journal"};
  }
  releaseMaintenance(MaintenanceHolder::routing);
  return {200, {}};
}

// ---- The reconciliation pass and the start-up restore ----

Status Server::routingRefresh(const Context& ctx, routingState& state, bool restart) {
  if (!restart) {
    if (!state.recoveryError.empty()) return fail(kRecoveryIncomplete);
    for (const routingRecord* r : routingProtocolRecords(state).first) {
      if (r->routeProtocolMigration) return fail(kRecoveryIncomplete);
    }
  }

  if (state.transaction && unsettled(*state.transaction)) {
    routingTransaction& tx = *state.transaction;
    auto took = acquireMaintenance(MaintenanceHolder::routing);
    if (!took) return std::unexpected(took.error());
    if (restart) {
      KIV_TRY(routingMembershipRecoverControllers(*this, ctx, state));
      KIV_TRY(routingMigrateProtocols(ctx, state));
    }
    if (tx.commitImmediately && tx.applied && tx.status == "pending") {
      KIV_TRY(routingCommit(ctx, state));
      return routingRefresh(ctx, state, restart);
    }
    const bool expired = !tx.expiresAt || now() >= *tx.expiresAt;
    if (restart || tx.status == "rollback_failed" || (!tx.commitImmediately && expired)) {
      const Context own = withTaskLimit(ctx, kRollbackDeadline);
      const bool untouched = tx.noNetworkChange;
      KIV_TRY(routingRollback(own, state));
      // That rollback left the host alone: the active record is restored below.
      if (restart && untouched) return routingRefresh(ctx, state, true);
      return {};
    }
    if (tx.applied) {
      auto leases = routingDHCPReconcile(ctx, state, tx.request, true);
      if (!leases) return std::unexpected(leases.error());
    }
    return {};
  }

  if (!state.active) return {};
  const routingRecord& active = *state.active;
  if (!restart) {
    auto leases = routingDHCPReconcile(ctx, state, active, true);
    if (!leases) return std::unexpected(leases.error());
    return {};
  }

  auto took = acquireMaintenance(MaintenanceHolder::operation);
  if (!took) return std::unexpected(took.error());
  struct Release {
    Server& s;
    bool mine;
    ~Release() {
      if (mine) s.releaseMaintenance(MaintenanceHolder::operation);
    }
  } release{*this, *took};

  auto roles = routingRoles(active.plan);
  if (!roles) return std::unexpected(roles.error());
  KIV_TRY(routingMembershipRecoverControllers(*this, ctx, state));
  KIV_TRY(routingMigrateProtocols(ctx, state));
  auto links = routingLinks(ctx);
  if (!links) return std::unexpected(links.error());
  bool complete = true;
  for (const auto& [name, want] : routingExpected(active.plan)) {
    auto live = links->find(name);
    if (live == links->end()) {
      complete = false;
    } else if (!routingMatches(live->second, want)) {
      return fail("committed routing ownership changed; console recovery required");
    }
  }
  if (complete) {
    auto leases = routingDHCPReconcile(ctx, state, active, true);
    if (!leases) return std::unexpected(leases.error());
    auto fresh = routingLinks(ctx);
    if (!fresh) return std::unexpected(fresh.error());
    auto verified = routingVerify(ctx, active, *fresh);
    if (!verified) return std::unexpected(verified.error());
    complete = *verified;
  }
  if (!complete) return routingReplay(*this, ctx, active, state);
  // Runtime firewalld rules do not survive a restart of firewalld or the host.
  KIV_TRY(routingFirewallApply(ctx, active, false));
  KIV_TRY(routingManagementFirewallApply(ctx, active, false));
  if (!active.profiles.empty()) KIV_TRY(routingServiceContext(*this, ctx, &active.plan));
  return routingBGPStart(ctx, active.plan);
}

}  // namespace kiv::hostnetwork
