// VLAN retention between two routing records.
#include "hostnetwork/routing_dhcp_preserve.h"

#include <algorithm>
#include <optional>

#include "hostnetwork/routing.h"
#include "hostnetwork/routing_journal.h"

namespace kiv::hostnetwork {
namespace {

std::uint8_t protocolOf(const routingRecord& r) { return r.routeProtocol == 0 ? 196 : r.routeProtocol; }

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
      n.vrfs.push_back(RoutingVRF{.name = vrf.name, .table = vrf.table});
    }
  }
  for (const auto& r : plan.staticRoutes) {
    if (r.interface == vlan.name || r.interface == vlan.parent) n.routes.push_back(r);
  }
  return n;
}

}  // namespace

bool routingVLANRetained(const routingRecord* from, const routingRecord* to, std::string_view name) {
  if (!from || !to) return false;
  if (protocolOf(*from) != protocolOf(*to) || from->routeProtocolMigration != to->routeProtocolMigration)
    return false;
  if (from->plan.management != to->plan.management || from->plan.wan != to->plan.wan) return false;
  if (static_cast<const std::vector<std::string>&>(from->plan.managementCIDRs) !=
      static_cast<const std::vector<std::string>&>(to->plan.managementCIDRs))
    return false;
  const RoutingPlan a = canonicalRoutingPlan(from->plan);
  const RoutingPlan b = canonicalRoutingPlan(to->plan);
  const RoutingVLAN* va = findVLAN(a, name);
  const RoutingVLAN* vb = findVLAN(b, name);
  if (!va || !vb || !(*va == *vb)) return false;
  if (a.table(va->vrf) != b.table(vb->vrf)) return false;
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

}  // namespace kiv::hostnetwork
