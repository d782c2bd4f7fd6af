#pragma once
// The SSL VPN's place in a routing change: what a new routing plan does to the
// active SSL VPN (Server::routingTLSImpact), how it leaves the host and comes
// back around the change (routingTLSSuspend, routingTLSResume) and the check
// of the SSL VPN records a routing transaction carries (routingTLSJournalValid,
// declared with routingTLSChange in routing_record_checks.h); all in routing_tls.cpp.

#include <string_view>

#include "hostnetwork/routing_plan.h"
#include "hostnetwork/routing_record_checks.h"

namespace kiv::hostnetwork {

// Whether `name` stays in the same VRF from `old` to `next`: the same VRF
// name, or two named VRFs with one table (a VRF renamed keeping its table).
bool routingTLSSameVRF(const RoutingPlan& old, const RoutingPlan& next, std::string_view name);

}  // namespace kiv::hostnetwork
