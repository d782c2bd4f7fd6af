#pragma once
// Static route and BGP rules of a routing plan, and the IPv4 address terms the
// route installer, the BGP backends and the ownership checks share.

#include <string>
#include <string_view>
#include <vector>

#include "hostnetwork/netaddr.h"
#include "hostnetwork/routing_links.h"
#include "hostnetwork/routing_plan.h"

namespace kiv::hostnetwork {

struct routingRecord;

// The static route and BGP rules, first failure returned: a
// RoutingValidationError rooted at "routing.static_routes", "routing.bgp" or
// "routing.vlans[i].dhcp_default_route". Messages count entries from 1 and name
// a BGP instance by its VRF. Validate calls it last, on plans that passed
// every other rule.
RoutingStatus validateProtocols(const RoutingPlan& plan);
// The same with the plan's addresses already parsed (as Validate has them).
RoutingStatus validateProtocols(const RoutingPlan& plan, const ParsedAddresses& parsed);

// Safe prefix (static destinations, advertised networks, policy prefixes): a
// canonical IPv4 prefix, not /0, whose network address is global unicast.
bool routingSafePrefix(std::string_view text);
// Usable address (router IDs, static next hops): an IPv4 global unicast
// address inside none of the plan's management networks.
bool routingUsableAddress(const RoutingPlan& plan, std::string_view text);

// Whether `a` is a usable peer on the interface prefix `n` (address as
// written, not masked): inside the subnet, not n's own address and, below /31,
// neither the network nor the broadcast address. IPv4 only.
bool routingUsablePeer(const Prefix& n, const Addr& a);

// The addresses of a VRF: its own "addresses" entries, then one entry per
// address of each VLAN and access VLAN in it, with the VLAN's name as interface.
std::vector<RoutingAddress> bgpAddresses(const RoutingPlan& plan, std::string_view vrf);
// Whether one of the VRF's addresses is exactly `address` (10.0.0.1 matches 10.0.0.1/24).
bool bgpHasLocalAddress(const RoutingPlan& plan, std::string_view vrf, std::string_view address);
// The source address of the BGP session to n: its own source address, else the
// first VRF address that has the peer as a usable peer, else the router ID when
// it is a local address, else the first VRF address; empty when none.
std::string bgpLocalAddress(const RoutingPlan& plan, const RoutingBGP& b, const RoutingBGPNeighbor& n);
// Whether `gateway` is a usable peer of one of the VRF's addresses.
bool bgpGatewayAllowed(const RoutingPlan& plan, std::string_view vrf, std::string_view gateway);

// The installed form of static routes (the installer is Server::routingStatic).
// The interface a static route of the record leaves through: its own, else the
// interface of the first VRF address, else the first VLAN or access VLAN of the
// VRF, that has the next hop as a usable peer; empty for the kernel's choice.
std::string routingStaticInterface(const routingRecord& record, const RoutingStaticRoute& route);
// Whether a kernel route is the installed form of `route` for one of the
// records (with none: any installed form of protocol 196).
bool routingStaticMatch(const routingRouteEntry& kernel, const RoutingStaticRoute& route,
                        const std::vector<const routingRecord*>& records);
// Whether a route found in `table` belongs to a static route or a BGP instance
// of one of the records.
bool routingProtocolOwned(const routingRouteEntry& kernel, std::uint32_t table,
                          const std::vector<const routingRecord*>& records);

}  // namespace kiv::hostnetwork
