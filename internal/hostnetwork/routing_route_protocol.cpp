// Route ownership in the VRF tables the routing engine owns: route protocol
// identity, blackhole defaults, kernel IPv6 routes and BGP routes.
#include "hostnetwork/routing_route_protocol.h"

#include <algorithm>

#include <fmt/format.h>

#include "hostnetwork/bgp_prefix_filter.h"
#include "hostnetwork/netaddr.h"
#include "hostnetwork/routing_journal.h"
#include "hostnetwork/routing_protocols.h"
#include "hostnetwork/server.h"
#include "platform/log.h"

namespace kiv::hostnetwork {

using platform::Context;
using platform::Status;

namespace {

constexpr std::string_view kLegacyProtocol = "196";
constexpr std::size_t kMaxBGPPaths = 64;

bool isLinkLocal(const Addr& a) { return a.v6 && a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80; }

bool isMulticastBlock(const Prefix& p) {
  Addr ff00{.v6 = true};
  ff00.bytes[0] = 0xff;
  return p.bits == 8 && p.addr == ff00;
}

// The kernel destination as a prefix: a prefix as written, else a single
// address as a full-length prefix.
std::optional<Prefix> destinationPrefix(std::string_view dst) {
  if (auto p = parsePrefix(dst)) return p;
  if (auto a = parseAddr(dst)) return Prefix{*a, a->bitLength()};
  return std::nullopt;
}

// The VRF's own device, its (profile) interfaces, and its VLANs and access VLANs.
bool vrfDevice(const RoutingPlan& plan, const RoutingVRF& vrf, std::string_view dev) {
  if (dev == vrf.name || contains(vrf.interfaces, dev) || contains(vrf.profileInterfaces, dev))
    return true;
  for (const auto& vlan : plan.vlans) {
    if (vlan.vrf == vrf.name && vlan.name == dev) return true;
  }
  // An access VLAN bridge in the VRF gets the kernel's link-local, local and
  // multicast routes in the VRF's table just as an 802.1Q VLAN does.
  for (const auto& sw : plan.switchVLANs) {
    if (sw.vrf == vrf.name && sw.name == dev) return true;
  }
  return false;
}

void addOnce(routingRecordList& list, const routingRecord* r) {
  if (r && std::find(list.begin(), list.end(), r) == list.end()) list.push_back(r);
}

}  // namespace

std::string routeProtocolString(const routingRecord& record) {
  return record.routeProtocol == 0 ? std::string(kLegacyProtocol) : std::to_string(record.routeProtocol);
}

bool routingRouteProtocolMatches(const routingRecordList& records, const routingRouteEntry& route) {
  bool any = false;
  for (const routingRecord* r : records) {
    if (!r) continue;
    any = true;
    if (route.protocol == routeProtocolString(*r)) return true;
    if (r->routeProtocolMigration && route.protocol == kLegacyProtocol) return true;
  }
  return !any && route.protocol == kLegacyProtocol;
}

bool routingBlackholeForTable(std::uint32_t table, const routingRecordList& records,
                              const routingRouteEntry& route) {
  for (const routingRecord* r : records) {
    if (!r) continue;
    for (const auto& vrf : r->plan.vrfs) {
      if (vrf.table == table && routingBlackhole({r}, route)) return true;
    }
  }
  return false;
}

platform::Error routingUnownedRoute(std::uint32_t table, std::string_view family,
                                    const routingRouteEntry& route) {
  return platform::Error(fmt::format(
      "owned routing table contains an unowned route; console reconciliation required: table={} "
      "family={} dst={} protocol={} type={} gateway={} dev={} metric={}",
      table, family, platform::quote(route.destination), platform::quote(route.protocol),
      platform::quote(route.type), platform::quote(route.gateway), platform::quote(route.device),
      route.metric));
}

bool routingKernelIPv6Owned(std::uint32_t table, const routingRecordList& records,
                            const routingRouteEntry& route) {
  if ((route.protocol != "2" && route.protocol != "kernel") || !route.gateway.empty()) return false;
  static constexpr std::string_view kTypes[] = {"", "1", "2", "5", "unicast", "local", "multicast"};
  if (std::find(std::begin(kTypes), std::end(kTypes), route.type) == std::end(kTypes)) return false;
  auto dst = destinationPrefix(route.destination);
  if (!dst || !dst->addr.v6 || dst->addr == Addr{.v6 = true}) return false;
  const bool multicast = route.type == "5" || route.type == "multicast";
  if (!(isLinkLocal(dst->addr) && dst->bits >= 64) && !(isMulticastBlock(*dst) && multicast))
    return false;
  for (const routingRecord* r : records) {
    if (!r) continue;
    for (const auto& vrf : r->plan.vrfs) {
      if (vrf.table == table && vrfDevice(r->plan, vrf, route.device)) return true;
    }
  }
  return false;
}

Status Server::routingOwnedIPv6(const Context& ctx, std::uint32_t table,
                                const routingRecordList& records) {
  auto routes = routingTableRoutes(ctx, table, "-6");
  if (!routes) return std::unexpected(routes.error());
  auto members = routingMembershipRoutes(ctx, table, "-6", records);
  if (!members) return std::unexpected(members.error());
  for (const auto& route : *routes) {
    if (membershipRouteAllowed(*members, route) || routingBlackholeForTable(table, records, route) ||
        routingKernelIPv6Owned(table, records, route) ||
        tlsOwnedKernelIPv6Route(ctx, table, records, route))
      continue;
    return std::unexpected(routingUnownedRoute(table, "-6", route));
  }
  return {};
}

std::pair<routingRecordList, routingRecordList> routingProtocolRecords(const routingState& state) {
  routingRecordList every, live;
  if (state.active) {
    addOnce(every, &*state.active);
    addOnce(live, &*state.active);
  }
  if (const auto& tx = state.transaction) {
    const routingRecord* previous = tx->previous ? &*tx->previous : nullptr;
    addOnce(every, &tx->request);
    addOnce(every, previous);
    if (tx->status == "pending" || tx->status == "rollback_failed") {
      addOnce(live, &tx->request);
      addOnce(live, previous);
    }
  }
  return {std::move(every), std::move(live)};
}

std::string routingRouteDestination(std::string_view destination) {
  if (destination == "default") return "0.0.0.0/0";
  if (parseAddr4(destination)) return std::string(destination) + "/32";
  return std::string(destination);
}

bool bgpOwnedRoute(const RoutingPlan& plan, const RoutingBGP& bgp, const routingRouteEntry& route) {
  if (!route.type.empty() && route.type != "unicast" && route.type != "1") return false;
  const bool multipath = !route.nextHops.empty();
  if (multipath && (route.nextHops.size() > kMaxBGPPaths || !route.gateway.empty() ||
                    !route.device.empty()))
    return false;
  const std::vector<routingNextHop> single = {{route.gateway, route.device}};
  const auto& paths = multipath ? route.nextHops : single;
  const std::string destination = routingRouteDestination(route.destination);
  for (const auto& path : paths) {
    if (multipath && !bgpHopDevice(bgp.vrf, path, plan)) return false;
    const bool accepted = std::any_of(bgp.neighbors.begin(), bgp.neighbors.end(), [&](const auto& n) {
      return bgpImportAccepts(n, destination) &&
             (path.gateway == n.address ||
              (n.multihopTTL > 1 && bgpGatewayAllowed(plan, bgp.vrf, path.gateway)));
    });
    if (!accepted) return false;
  }
  return true;
}

bool bgpHopDevice(std::string_view vrf, const routingNextHop& hop, const RoutingPlan& plan) {
  auto gateway = parseAddr(hop.gateway);
  if (!gateway || hop.device.empty()) return false;
  for (const auto& a : bgpAddresses(plan, vrf)) {
    if (a.interface != hop.device) continue;
    if (auto p = parsePrefix(a.address); p && routingUsablePeer(*p, *gateway)) return true;
  }
  return false;
}

}  // namespace kiv::hostnetwork
