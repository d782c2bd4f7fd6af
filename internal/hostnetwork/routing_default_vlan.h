#pragma once
// Default VLANs, the VLANs of a routing plan outside any VRF: their addresses
// and routes live in the host's main table, so their prefixes must keep clear
// of the management and WAN networks and of other devices' routes, and all the
// host shows on them must be accounted for by a journaled record. The checks
// are methods of Server (routing_default_vlan.cpp); this is the pure part.

#include "hostnetwork/routing_links.h"

namespace kiv::hostnetwork {

// Whether a route is in the main or the local table: no table printed, or
// "main", "local", "254" or "255".
bool routingMainOrLocal(const routingRouteEntry& route);

}  // namespace kiv::hostnetwork
