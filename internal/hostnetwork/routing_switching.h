#pragma once
// Access VLANs (bridges "kivv<id>") and port modes: the rules that tie them to
// VRF members and 802.1Q VLANs, and the refusal of connected subnets that
// overlap across VRFs.

#include <vector>

#include "hostnetwork/routing_plan.h"

namespace kiv::hostnetwork {

// No error, a RoutingValidationError naming "routing.switch_vlans[i]…" or
// "routing.port_modes[i]", or one of the plain errors "too many VLANs or port
// modes" and "connected addresses overlap across VRFs". Runs inside Validate,
// on plans that passed the structural rules.
RoutingStatus validateSwitching(const RoutingPlan& plan);
// The same with the plan's addresses already parsed (as Validate has them).
RoutingStatus validateSwitching(const RoutingPlan& plan, const ParsedAddresses& parsed);

// The plan's VLANs followed by one entry per switch VLAN (name, id, VRF and
// addresses; no parent, method or DHCP route), so bridges and 802.1Q VLANs can
// be treated alike.
std::vector<RoutingVLAN> routedVLANs(const RoutingPlan& plan);

}  // namespace kiv::hostnetwork
