// The canonical plan, and host apply and removal of a routing record: the
// VRF and VLAN devices with their ownership marks, the owned blackhole
// defaults, interface addresses, and the order in which the neighbouring
// services (access VLAN bridges, static routes, membership, DHCP, BGP) run.
#include "hostnetwork/routing.h"

#include <algorithm>

#include "hostnetwork/netaddr.h"
#include "hostnetwork/server.h"

namespace kiv::hostnetwork {

namespace json = platform::json;
using platform::Context;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

constexpr char kIP[] = "/usr/sbin/ip";

// One address of an `ip -j address show` listing.
struct listedAddress {
  std::string local;
  std::int64_t prefixLength = 0;
  bool noPrefixRoute = false;
};

const json::DecodeOptions& lenient() {
  static const json::DecodeOptions o{.refuseUnknown = false};
  return o;
}

Status decodeValue(const json::Value& v, listedAddress& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("local", out.local), json::member("prefixlen", out.prefixLength),
                           json::member("noprefixroute", out.noPrefixRoute)});
}

struct listedLink {
  std::vector<listedAddress> addresses;
};

Status decodeValue(const json::Value& v, listedLink& out, const json::DecodeOptions& o) {
  return json::readObject(v, o, {json::member("addr_info", out.addresses)});
}

// The interface's addresses as `ip` lists them.
Result<std::vector<listedAddress>> interfaceAddresses(Server& server, const Context& ctx,
                                                      const std::string& interface) {
  auto r = server.command(ctx, kIP, {"-j", "address", "show", "dev", interface});
  if (r.error) return std::unexpected(*r.error);
  auto v = json::parse(r.output);
  if (!v) return std::unexpected(v.error());
  std::vector<listedLink> links;
  KIV_TRY(json::decodeValue(*v, links, lenient()));
  std::vector<listedAddress> out;
  for (auto& l : links) {
    for (auto& a : l.addresses) out.push_back(std::move(a));
  }
  return out;
}

// The listed entry that is `address` (address and prefix length), if any.
Result<std::optional<listedAddress>> findAddress(Server& server, const Context& ctx,
                                                 const std::string& interface,
                                                 const std::string& address) {
  auto listed = interfaceAddresses(server, ctx, interface);
  if (!listed) return std::unexpected(listed.error());
  auto p = parsePrefix(address);
  if (!p) return fail("invalid interface address " + address);
  const std::string local = toString(p->addr);
  for (const auto& a : *listed) {
    if (a.local == local && a.prefixLength == p->bits) return a;
  }
  return std::nullopt;
}

Status ip(Server& server, const Context& ctx, const std::vector<std::string>& args) {
  auto r = server.command(ctx, kIP, args);
  if (r.error) return std::unexpected(*r.error);
  return {};
}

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

bool routingPlanHasAddress(std::string_view interface, std::string_view address,
                           const RoutingPlan& plan) {
  for (const auto& sw : plan.switchVLANs) {
    if (sw.name == interface && contains(sw.addresses, address)) return true;
  }
  for (const auto& vrf : plan.vrfs) {
    for (const auto& a : vrf.addresses) {
      if (a.interface == interface && a.address == address) return true;
    }
  }
  for (const auto& vlan : plan.vlans) {
    if (vlan.name == interface && contains(vlan.addresses, address)) return true;
  }
  return false;
}

Status Server::routingEnsureAddress(const Context& ctx, const std::string& interface,
                                    const std::string& address) {
  auto found = findAddress(*this, ctx, interface, address);
  if (!found) return std::unexpected(found.error());
  if (*found && !(*found)->noPrefixRoute) return {};
  // NetworkManager adds its addresses without the prefix route; a VRF table
  // needs the kernel's own, so such an address is added again.
  if (*found) KIV_TRY(ip(*this, ctx, {"address", "delete", address, "dev", interface}));
  return ip(*this, ctx, {"address", "add", address, "dev", interface});
}

Status Server::routingDeleteAddress(const Context& ctx, const std::string& interface,
                                    const std::string& address) {
  auto found = findAddress(*this, ctx, interface, address);
  if (!found) return std::unexpected(found.error());
  if (!*found) return {};
  return ip(*this, ctx, {"address", "delete", address, "dev", interface});
}

}  // namespace kiv::hostnetwork
