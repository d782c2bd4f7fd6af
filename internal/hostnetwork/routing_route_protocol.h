#pragma once
// Which routes of an owned VRF table are the system's: the route protocol that
// names a journaled record, the owned blackhole defaults, the kernel's IPv6
// routes on the table's devices, the routes a BGP instance may install, and the
// refusal of a route nothing explains. The start-up move of owned routes from
// 196 to 200 (Server::routingMigrateProtocols) lives beside them.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hostnetwork/routing_links.h"
#include "hostnetwork/routing_plan.h"
#include "platform/error.h"

namespace kiv::hostnetwork {

struct routingRecord;
struct routingState;

// The records whose routes count; an absent one is a null pointer and skipped.
using routingRecordList = std::vector<const routingRecord*>;

// One owned route that still carries 196, as listed: its family ("-4" or
// "-6") and table.
struct routingProtocolTuple {
  std::string family;
  std::uint32_t table = 0;
  routingRouteEntry route;
};

// Whether the record's identity is one of the three a journal may hold:
// 0 or 196, 200, or 200 under migration.
bool routingProtocolIdentityValid(const routingRecord& record);

// The record's route protocol in decimal: "196" for a record that carries 0.
std::string routeProtocolString(const routingRecord& record);

// Whether the route's protocol is that of one of the records, or 196 for a
// record under migration; with no records only 196.
bool routingRouteProtocolMatches(const routingRecordList& records, const routingRouteEntry& route);

// Whether the route is the owned blackhole default of `table`, judged against
// each record that has a VRF with that table.
bool routingBlackholeForTable(std::uint32_t table, const routingRecordList& records,
                              const routingRouteEntry& route);

// The refusal for a route of an owned table that no rule explains.
platform::Error routingUnownedRoute(std::uint32_t table, std::string_view family,
                                    const routingRouteEntry& route);

// Whether a gateway-less kernel IPv6 link-local or multicast route leaves
// through the table's VRF, one of its interfaces or profile interfaces, or a
// VLAN or access VLAN of that VRF.
bool routingKernelIPv6Owned(std::uint32_t table, const routingRecordList& records,
                            const routingRouteEntry& route);

// Every record of the journal (active, the transaction's request, its previous
// record), and the live ones (the active record, plus the transaction's two
// while it is pending or its rollback failed); each record at most once.
std::pair<routingRecordList, routingRecordList> routingProtocolRecords(const routingState& state);

// A kernel destination in the plan's notation: "default" is "0.0.0.0/0", a
// bare IPv4 address gets "/32"; anything else is returned as it is.
std::string routingRouteDestination(std::string_view destination);

// Whether a route in the table of the instance's VRF is one the instance may
// have installed: unicast, at most 64 paths, and each path admitted by a
// neighbour's import policy through that neighbour (or, multihop, through a
// gateway on the VRF's subnets).
bool bgpOwnedRoute(const RoutingPlan& plan, const RoutingBGP& bgp, const routingRouteEntry& route);

// Whether a multipath hop leaves through an interface of the VRF whose BGP
// address has the hop's gateway as a usable peer.
bool bgpHopDevice(std::string_view vrf, const routingNextHop& hop, const RoutingPlan& plan);

}  // namespace kiv::hostnetwork
