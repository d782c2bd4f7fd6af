#pragma once
// Which interfaces an SSL VPN depends on, so that an interface address change
// cannot pull one out from under it. The guard that asks this before
// POST /network/configure is Server::tlsInterfaceBlocked (tls_change_impact.cpp).

#include <string>

#include "hostnetwork/routing_links.h"
#include "hostnetwork/tls_plan.h"
#include "platform/error.h"

namespace kiv::hostnetwork {

// Whether `name` is part of what the plan tree depends on: a profile's
// management, WAN, TUN or VRF device, or a link enslaved to the profile's VRF
// through any chain of masters. Of each link only its master is read.
platform::Result<bool> tlsInterfaceAffectsPlan(const std::string& name, const routingLinkMap& links,
                                               const TLSPlan& plan);

}  // namespace kiv::hostnetwork
