#include "hostnetwork/routing.h"

namespace kiv::hostnetwork {
namespace {

template <class T>
void present(PlanList<T>& l) {
  l.present = true;
}

}  // namespace

RoutingPlan canonicalRoutingPlan(const RoutingPlan& plan) {
  RoutingPlan c = plan;
  present(c.switchVLANs);
  for (auto& sw : c.switchVLANs) {
    present(sw.ports);
    present(sw.addresses);
  }
  present(c.portModes);
  present(c.staticRoutes);
  present(c.bgp);
  for (auto& b : c.bgp) {
    present(b.networks);
    present(b.neighbors);
    for (auto& n : b.neighbors) {
      present(n.importPrefixes);
      present(n.exportPrefixes);
    }
  }
  present(c.vrfs);
  present(c.vlans);
  for (auto& vrf : c.vrfs) {
    present(vrf.interfaces);
    present(vrf.profileInterfaces);
    present(vrf.addresses);
  }
  for (auto& vlan : c.vlans) {
    present(vlan.addresses);
    if (vlan.ipv4Method == "static") vlan.ipv4Method.clear();
    // 100 is the metric NetworkManager gives the lease's default route anyway.
    if (vlan.dhcpDefaultRoute && vlan.dhcpRouteMetric == 0) vlan.dhcpRouteMetric = 100;
  }
  return c;
}

bool canonicalPlanEqual(const RoutingPlan& a, const RoutingPlan& b) {
  return canonicalRoutingPlan(a) == canonicalRoutingPlan(b);
}

}  // namespace kiv::hostnetwork
