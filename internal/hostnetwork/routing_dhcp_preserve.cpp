// VLAN and DHCP profile retention between two routing records, the
// readiness allowance, and the DHCP state carried between the records of a
// pending transaction.
#include "hostnetwork/routing_dhcp_preserve.h"

#include <algorithm>
#include <optional>

#include "hostnetwork/patterns.h"
#include "hostnetwork/routing.h"
#include "hostnetwork/routing_dhcp.h"
#include "hostnetwork/routing_journal.h"
#include "hostnetwork/server.h"

namespace kiv::hostnetwork {
namespace {

// Zero reads as 196, so a record with routeProtocol 0 and one with 196 compare as the same
// protocol.
std::uint8_t protocolOf(const routingRecord& r) { return r.routeProtocol == 0 ? 196 : r.routeProtocol; }

// The pointer goes into the plan's own vector, so it holds only while that plan lives and its VLAN
// list is unchanged.
const RoutingVLAN* findVLAN(const RoutingPlan& plan, std::string_view name) {
  auto it = std::find_if(plan.vlans.begin(), plan.vlans.end(),
                         [&](const RoutingVLAN& v) { return v.name == name; });
  return it == plan.vlans.end() ? nullptr : &*it;
}

// The VRFs and static routes whose change touches the VLAN: every VRF holding
// its parent, whole; the VLAN's own VRF by name and table otherwise; every
// static route through the VLAN or its parent.
struct neighbourhood {
  std::vector<RoutingVRF> vrfs;
  std::vector<RoutingStaticRoute> routes;
  friend bool operator==(const neighbourhood&, const neighbourhood&) = default;
};

neighbourhood around(const RoutingPlan& plan, const RoutingVLAN& vlan) {
  neighbourhood n;
  for (const auto& vrf : plan.vrfs) {
    if (contains(vrf.interfaces, vlan.parent) || contains(vrf.profileInterfaces, vlan.parent)) {
      n.vrfs.push_back(vrf);
    } else if (vrf.name == vlan.vrf) {
      // Only name and table are copied, so a change to the other fields of the VLAN's own VRF,
      // such as another port joining it, leaves the neighbourhood equal.
      n.vrfs.push_back(RoutingVRF{.name = vrf.name, .table = vrf.table});
    }
  }
  for (const auto& r : plan.staticRoutes) {
    if (r.interface == vlan.name || r.interface == vlan.parent) n.routes.push_back(r);
  }
  return n;
}

}  // namespace

// Compares from the cheapest shared settings down to the VLAN's surroundings, and the first
// difference ends it. A missing record or a VLAN absent from either plan counts as not retained.
bool routingVLANRetained(const routingRecord* from, const routingRecord* to, std::string_view name) {
  if (!from || !to) return false;
  if (protocolOf(*from) != protocolOf(*to) || from->routeProtocolMigration != to->routeProtocolMigration)
    return false;
  if (from->plan.management != to->plan.management || from->plan.wan != to->plan.wan) return false;
  if (static_cast<const std::vector<std::string>&>(from->plan.managementCIDRs) !=
      static_cast<const std::vector<std::string>&>(to->plan.managementCIDRs))
    return false;
  // These copies must outlive va and vb, which point into them.
  const RoutingPlan a = canonicalRoutingPlan(from->plan);
  const RoutingPlan b = canonicalRoutingPlan(to->plan);
  const RoutingVLAN* va = findVLAN(a, name);
  const RoutingVLAN* vb = findVLAN(b, name);
  if (!va || !vb || !(*va == *vb)) return false;
  // Equal VLANs only name the same VRF; the table number stands in the plan. If blue moves from
  // table 100 to 200, the VLAN is not retained.
  if (a.table(va->vrf) != b.table(vb->vrf)) return false;
  // A parent without an entry compares as a default-constructed one, so absent and default are the
  // same here and in the profile check below.
  auto baseline = [&](const routingRecord& r) {
    auto it = r.baselines.find(va->parent);
    return it == r.baselines.end() ? routingBaseline{} : it->second;
  };
  if (!(baseline(*from) == baseline(*to))) return false;
  auto profile = [&](const routingRecord& r) {
    auto it = r.profiles.find(va->parent);
    return it == r.profiles.end() ? routingProfileMember{} : it->second;
  };
  if (!(profile(*from) == profile(*to))) return false;
  return around(a, *va) == around(b, *vb);
}

namespace {

const routingDHCPProfile* entryOf(const routingRecord& r, std::string_view name) {
  auto it = r.dhcp.find(std::string(name));
  return it == r.dhcp.end() ? nullptr : &it->second;
}

// Copies the entries of `src` whose profile is retained from `from` to `to`
// (the two records, in either role) into `dst`, replacing what stood there;
// whether any was copied.
bool copyRetained(const routingRecord& src, routingRecord& dst, const routingRecord& from, const routingRecord& to) {
  bool copied = false;
  for (const auto& [name, entry] : src.dhcp) {
    // The test needs an entry with the same UUID in both records, so when dst is one of them the
    // assignment replaces an entry and never inserts one.
    if (!routingDHCPRetained(&from, &to, name)) continue;
    // A deep copy: the previous lease is a value of its own in each record.
    dst.dhcp[name] = routingDHCPProfile(entry);
    copied = true;
  }
  return copied;
}

}  // namespace

// Adds the profile's identity and saved properties to the VLAN check. Lease and readiness are not
// compared directly, so entries that differ in those can still be carried over.
bool routingDHCPRetained(const routingRecord* from, const routingRecord* to, std::string_view name) {
  if (!routingVLANRetained(from, to, name)) return false;
  const RoutingVLAN* va = findVLAN(from->plan, name);
  const RoutingVLAN* vb = findVLAN(to->plan, name);
  if (!va || !vb || va->ipv4Method != "dhcp" || vb->ipv4Method != "dhcp") return false;
  const routingDHCPProfile* ea = entryOf(*from, name);
  const routingDHCPProfile* eb = entryOf(*to, name);
  // Equal UUIDs are not enough: two entries sharing a malformed one are refused.
  if (!ea || !eb || !uuidPattern().matches(ea->uuid) || ea->uuid != eb->uuid) return false;
  return dhcpProfileValues(*from, *va) == dhcpProfileValues(*to, *vb);
}

// An absent transaction or an empty allowance is valid. Otherwise each allowed name must be
// unready in both records, under the allowed UUID, with its profile retained.
platform::Status routingDHCPAllowanceValid(const routingTransaction* tx) {
  if (!tx || tx->allowUnreadyDHCP.empty()) return {};
  if (tx->status != "pending" || !tx->previous || tx->allowUnreadyDHCP.size() > kDHCPAllowanceLimit)
    return platform::fail("invalid preserved DHCP readiness baseline");
  for (const auto& [name, uuid] : tx->allowUnreadyDHCP) {
    const routingDHCPProfile* before = entryOf(*tx->previous, name);
    const routingDHCPProfile* after = entryOf(tx->request, name);
    if (!before || !after || before->ready || after->ready || before->uuid != uuid || after->uuid != uuid ||
        !routingDHCPRetained(&*tx->previous, &tx->request, name))
      return platform::fail("invalid preserved DHCP readiness identity");
  }
  return {};
}

// A record without DHCP entries is ready. An unready entry passes only through the pending
// transaction's allowance, checked again here against the previous record.
bool routingDHCPReady(const routingState& state, const routingRecord& record) {
  const routingTransaction* tx = state.transaction ? &*state.transaction : nullptr;
  for (const auto& [name, entry] : record.dhcp) {
    if (entry.ready) continue;
    // The record is matched by address, so a copy of the request gets no allowance; callers must
    // pass the transaction's own request.
    if (!tx || tx->status != "pending" || &tx->request != &record || !tx->previous) return false;
    auto allowed = tx->allowUnreadyDHCP.find(name);
    // The allowance is tied to the UUID, so a profile recreated under the same VLAN name does not
    // inherit it.
    if (allowed == tx->allowUnreadyDHCP.end() || allowed->second != entry.uuid) return false;
    const routingDHCPProfile* before = entryOf(*tx->previous, name);
    if (!before || before->ready || !routingDHCPRetained(&*tx->previous, &record, name)) return false;
  }
  return true;
}

platform::Status Server::routingDHCPSave(routingState& state, const routingRecord& record) {
  // Also matched by address: what was learned for the previous record reaches the request before
  // both are written in one save. For another record the state is saved as it stands.
  if (state.transaction && state.transaction->previous && &*state.transaction->previous == &record)
    copyRetained(record, state.transaction->request, state.transaction->request, record);
  return routingSave(state);
}

platform::Status Server::routingDHCPRollbackState(routingState& state) {
  if (!state.transaction) return {};
  routingTransaction& tx = *state.transaction;
  // Taken before the clear, since dropping an allowance alone already requires a save.
  bool changed = !tx.allowUnreadyDHCP.empty();
  tx.allowUnreadyDHCP.clear();
  // Here the copy runs the other way, from the request back to the previous record, so the lease
  // state the request holds for retained profiles survives the rollback.
  if (tx.previous && copyRetained(tx.request, *tx.previous, tx.request, *tx.previous)) changed = true;
  if (!changed) return {};
  return routingSave(state);
}

}  // namespace kiv::hostnetwork
