// What a routing change does to the active SSL VPN, and how the SSL VPN leaves
// the host before the routing engine changes it and comes back bound to the
// routing record that holds afterwards.
#include "hostnetwork/routing_tls.h"

#include <algorithm>
#include <vector>

#include "hostnetwork/routing.h"
#include "hostnetwork/server.h"
#include "hostnetwork/tls_profiles.h"

namespace kiv::hostnetwork {

using platform::Context;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

constexpr char kChanged[] = "SSL VPN changed during routing recovery";

// The top-level record first, then its children in order.
std::vector<tlsRecord*> profileRecords(tlsRecord& root) {
  std::vector<tlsRecord*> out{&root};
  for (auto& child : root.profiles) out.push_back(&child);
  return out;
}
std::vector<const tlsRecord*> profileRecords(const tlsRecord& root) {
  std::vector<const tlsRecord*> out{&root};
  for (const auto& child : root.profiles) out.push_back(&child);
  return out;
}

// What of a plan belongs to one VRF: its definition, its VLANs and its access
// VLANs. The SSL VPN sits on all three, so any change among them restarts it.
struct vrfSelection {
  std::vector<RoutingVRF> vrfs;
  std::vector<RoutingVLAN> vlans;
  std::vector<RoutingSwitchVLAN> switchVLANs;
  friend bool operator==(const vrfSelection&, const vrfSelection&) = default;
};

vrfSelection selection(const RoutingPlan& plan, const std::string& vrf) {
  vrfSelection s;
  for (const auto& v : plan.vrfs) {
    if (v.name == vrf) s.vrfs.push_back(v);
  }
  for (const auto& v : plan.vlans) {
    if (v.vrf == vrf) s.vlans.push_back(v);
  }
  for (const auto& v : plan.switchVLANs) {
    if (v.vrf == vrf) s.switchVLANs.push_back(v);
  }
  return s;
}

// The VRF a profile lives in under the new plan: its own name, or the VRF
// that kept its table under another name.
std::string resolvedVRF(const RoutingPlan& next, const tlsRecord& r) {
  if (next.table(r.plan.vrf) != 0) return r.plan.vrf;
  auto it = std::find_if(next.vrfs.begin(), next.vrfs.end(), [&](const RoutingVRF& v) { return v.table == r.table; });
  return it == next.vrfs.end() ? r.plan.vrf : it->name;
}

// Each profile of the tree sits in its VRF by table and on the plan's
// management and WAN interfaces.
bool boundTo(const tlsRecord& root, const RoutingPlan& plan) {
  for (const tlsRecord* r : profileRecords(root)) {
    if (r->table != plan.table(r->plan.vrf) || r->plan.management != plan.management || r->plan.wan != plan.wan)
      return false;
  }
  return true;
}

}  // namespace

bool routingTLSSameVRF(const RoutingPlan& old, const RoutingPlan& next, std::string_view name) {
  const std::string a = old.memberVRF(name);
  const std::string b = next.memberVRF(name);
  if (a == b) return true;
  if (a.empty() || b.empty()) return false;
  return old.table(a) == next.table(b);
}

Status routingTLSJournalValid(const routingTransaction* tx) {
  if (!tx) return {};
  if (tx->tlsBefore.has_value() != tx->tlsAfter.has_value()) return fail("incomplete routing TLS recovery");
  // Validation rewrites rule texts in place; the journal keeps what it read.
  for (const auto* r : {&tx->tlsBefore, &tx->tlsAfter}) {
    if (!*r) continue;
    tlsRecord copy = **r;
    KIV_TRY(validateTLSRecord(&copy));
  }
  if (!tx->tlsBefore) return {};
  if (!tx->previous || tx->noNetworkChange) return fail("invalid routing TLS recovery baseline");
  if (!boundTo(*tx->tlsBefore, tx->previous->plan) || !boundTo(*tx->tlsAfter, tx->request.plan))
    return fail("routing TLS recovery binding mismatch");
  return {};
}

Result<routingTLSChange> Server::routingTLSImpact(const Context&, const routingRecord* active,
                                                  const RoutingPlan& plan) {
  auto state = tlsLoad();
  if (!state) return fail("SSL VPN recovery state unavailable");
  if ((state->transaction && tlsUnsettled(*state->transaction)) || !state->recoveryError.empty())
    return fail("Finish pending SSL VPN recovery before applying routing changes.");
  if (!state->active) return routingTLSChange{};
  if (!active) return fail("Active SSL VPN requires its routing baseline.");

  const RoutingPlan old = canonicalRoutingPlan(active->plan);
  const RoutingPlan next = canonicalRoutingPlan(plan);
  // The listener, the management networks and the ingress guard are rendered
  // from these; a change there needs the SSL VPN's own update, not a restart.
  if (old.management != next.management || old.wan != next.wan ||
      static_cast<const std::vector<std::string>&>(old.managementCIDRs) !=
          static_cast<const std::vector<std::string>&>(next.managementCIDRs) ||
      !routingTLSSameVRF(old, next, old.management) || !routingTLSSameVRF(old, next, old.wan))
    return fail("Update SSL VPN before changing its management or WAN binding.");

  tlsRecord copy;
  KIV_TRY(decodeValue(toValue(*state->active), copy, platform::json::DecodeOptions{}));
  bool restart = old.memberVRF(old.management) != next.memberVRF(next.management) ||
                 old.memberVRF(old.wan) != next.memberVRF(next.wan);
  for (tlsRecord* r : profileRecords(copy)) {
    if (r->plan.allowManagementWeb) {
      r->managementIngress = {next.management};
      if (auto vrf = next.memberVRF(next.management); !vrf.empty()) r->managementIngress.push_back(vrf);
    }
    const std::string vrf = resolvedVRF(next, *r);
    if (next.table(vrf) == 0) return fail("This VRF is used by SSL VPN. Reassign its SSL profile before removing it.");
    if (!r->plan.insideInterface.empty() && next.memberVRF(r->plan.insideInterface) != vrf)
      return fail("Keep the SSL profile's inside interface in its VRF, or update the SSL profile first.");
    if (!restart && selection(old, r->plan.vrf) != selection(next, vrf)) restart = true;
    r->plan.vrf = vrf;
    r->table = next.table(vrf);
  }
  if (!restart) return routingTLSChange{};

  for (std::size_t i = 0; i < copy.profiles.size() && i < copy.plan.profiles.size(); ++i)
    copy.plan.profiles[i] = copy.profiles[i].plan;
  KIV_TRY(validateTLSRecord(&copy));
  return routingTLSChange{std::move(state->active), std::move(copy)};
}

// The journal keeps its active record while the host side is gone: whoever
// resumes, or start-up recovery after a crash, finds what to bring back.
Status Server::routingTLSSuspend(const Context& ctx, const routingTransaction& tx) {
  if (!tx.tlsBefore) return {};
  auto state = tlsLoad();
  if (!state) return std::unexpected(state.error());
  if (state->transaction && tlsUnsettled(*state->transaction)) return fail(kChanged);
  if (!state->active || (*state->active != *tx.tlsBefore && (!tx.tlsAfter || *state->active != *tx.tlsAfter)))
    return fail(kChanged);
  return tlsRemove(ctx, *state->active);
}

Status Server::routingTLSResume(const Context& ctx, const std::optional<tlsRecord>& tls, const routingRecord* bound) {
  if (!tls) return {};
  auto state = tlsLoad();
  if (!state) return std::unexpected(state.error());
  state->active = *tls;
  state->recoveryError.clear();
  KIV_TRY(tlsSave(*state));
  // The routing journal's transaction is still open here, so the drift check
  // takes the routing record this change leaves in force instead.
  return tlsApply(bound ? routingTLSContext(ctx, *bound) : ctx, *tls);
}

}  // namespace kiv::hostnetwork
