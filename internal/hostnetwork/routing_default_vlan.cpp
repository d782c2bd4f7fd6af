// Default VLAN prefix safety and ownership.
#include "hostnetwork/routing_default_vlan.h"

#include <map>
#include <set>

#include "hostnetwork/netaddr.h"
#include "hostnetwork/routing_dhcp.h"
#include "hostnetwork/routing_membership.h"
#include "hostnetwork/routing.h"
#include "hostnetwork/routing_journal.h"
#include "hostnetwork/routing_route_protocol.h"
#include "hostnetwork/server.h"

namespace kiv::hostnetwork {

using platform::Context;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

// Guards VLANs that have no VRF and so share the host's main routing tables. One part checks an
// address prefix against the protected devices and existing routes, before a plan is applied and
// again for recorded VLANs. The other compares what the kernel shows on these VLANs with what the
// journal records explain: it collects names, permitted controllers and owned addresses first,
// then judges links, addresses and routes by them. The first mismatch ends the check with an
// error.
constexpr char kIP[] = "/usr/sbin/ip";

Result<std::vector<routingListedAddress>> listAddresses(Server& server, const Context& ctx,
                                                        const std::string& device) {
  auto r = server.command(ctx, kIP, {"-j", "address", "show", "dev", device});
  if (r.error) return std::unexpected(*r.error);
  return decodeAddressListing(r.output);
}

// The family is compared first, so an IPv4 and an IPv6 prefix never count as overlapping.
bool overlap(const Prefix& a, const Prefix& b) { return a.addr.v6 == b.addr.v6 && a.overlaps(b); }

// The route listings here use -N, which prints protocols as numbers; the name is accepted as well.
bool kernelProtocol(const routingRouteEntry& r) { return r.protocol == "2" || r.protocol == "kernel"; }

bool oneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  for (auto x : set) {
    if (s == x) return true;
  }
  return false;
}

// Tests the ten leading bits of fe80::/10. The second byte of febf::1 is 0xbf, and 0xbf & 0xc0 is
// 0x80, so it matches; fec0::1 gives 0xc0 and does not.
bool linkLocalUnicast(const Addr& a) { return a.v6 && a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80; }

// A kernel IPv6 destination as a prefix: a bare address is a /128; "default"
// and anything else that does not parse is none.
std::optional<Prefix> ipv6Destination(std::string_view dst) {
  if (auto p = parsePrefix(dst)) return p;
  if (auto a = parseAddr(dst)) return Prefix{*a, a->bitLength()};
  return std::nullopt;
}

// Accepts the multicast prefix ff00::/8 and nothing narrower; ff02::/16 already fails on its
// length.
bool ff00(const std::string& dst) {
  auto p = parsePrefix(dst);
  if (!p || !p->addr.v6 || p->bits != 8) return false;
  Addr want{.v6 = true};
  want.bytes[0] = 0xff;
  return p->addr == want;
}

}  // namespace

// An entry without a table counts as main. 254 and 255 are the kernel's numbers for main and
// local, the form -N prints.
bool routingMainOrLocal(const routingRouteEntry& route) {
  return oneOf(route.table, {"", "main", "local", "254", "255"});
}

Result<std::vector<routingRouteEntry>> Server::routingAllIPv4Routes(const Context& ctx) {
  // Asks for all tables, VRF and policy tables included. Callers sort them with
  // routingMainOrLocal, and the ownership check needs the others too.
  auto r = command(ctx, kIP, {"-N", "-4", "-j", "route", "show", "table", "all"});
  if (r.error) return std::unexpected(*r.error);
  return decodeRoutingRoutes(r.output, {});
}

Status Server::routingDefaultPrefixSafe(const Context& ctx, const std::string& device,
                                        const std::string& address, const RoutingPlan& plan,
                                        const std::vector<routingRouteEntry>& routes) {
  auto prefix = parsePrefix(address);
  if (!prefix) return fail("invalid default VLAN address " + address);
  for (const std::string& protectedDevice : {plan.management, plan.wan}) {
    auto listed = listAddresses(*this, ctx, protectedDevice);
    if (!listed) return std::unexpected(listed.error());
    for (const auto& a : *listed) {
      auto local = parseAddr4(a.local);
      if (!local || a.prefixLength < 0 || a.prefixLength > 32) continue;
      if (overlap(Prefix{*local, static_cast<int>(a.prefixLength)}, *prefix))
        return fail("Default VLAN overlaps a protected host network");
    }
  }
  for (const auto& r : routes) {
    // The VLAN's own routes are skipped, otherwise a VLAN that is already up would conflict with
    // itself. Routes in VRF and policy tables do not compete with the main table.
    if (!routingMainOrLocal(r) || r.device == device) continue;
    // The default route contains every prefix, so it would make each VLAN a conflict.
    if (r.destination == "default" || r.destination == "0.0.0.0/0") continue;
    auto dst = parsePrefix(routingRouteDestination(r.destination));
    if (dst && overlap(*dst, *prefix)) return fail("Default VLAN subnet conflicts with an existing host route");
  }
  return {};
}

Status Server::routingDefaultVLANPreflight(const Context& ctx, const RoutingPlan& plan) {
  // Without a default VLAN the routes are not even listed, so a failing ip command cannot stop
  // such a plan.
  const bool any = std::any_of(plan.vlans.begin(), plan.vlans.end(), [](const RoutingVLAN& v) { return v.vrf.empty(); });
  if (!any) return {};
  auto routes = routingAllIPv4Routes(ctx);
  if (!routes) return std::unexpected(routes.error());
  for (const auto& vlan : plan.vlans) {
    if (!vlan.vrf.empty()) continue;
    // Only configured addresses are known at this point; DHCP leases are checked in
    // routingDefaultVLANOwned.
    for (const auto& address : vlan.addresses) KIV_TRY(routingDefaultPrefixSafe(ctx, vlan.name, address, plan, *routes));
  }
  return {};
}

Status Server::routingDefaultVLANOwned(const Context& ctx, const routingRecordList& records) {
  // One record without a VRF is enough to put a VLAN here, even if another record places it in a
  // VRF. Both states can therefore be met while it moves.
  std::set<std::string, std::less<>> names;
  for (const routingRecord* r : records) {
    if (!r) continue;
    for (const auto& v : r->plan.vlans) {
      if (v.vrf.empty()) names.insert(v.name);
    }
  }
  if (names.empty()) return {};
  auto links = routingLinks(ctx);
  if (!links) return std::unexpected(links.error());
  auto link = [&](const std::string& name) -> const routingLink* {
    auto it = links->find(name);
    return it == links->end() ? nullptr : &it->second;
  };

  // The permitted masters of each VLAN, with the empty name for none. If one record has it as
  // default and another in blue, the set is {"", "blue"}: a link without master or under blue
  // passes, one under any other master fails.
  std::map<std::string, std::set<std::string>, std::less<>> controllers;
  for (const routingRecord* r : records) {
    if (!r) continue;
    for (const auto& v : r->plan.vlans) {
      if (names.contains(v.name)) controllers[v.name].insert(v.vrf);
    }
  }
  for (const auto& name : names) {
    const routingLink* l = link(name);
    if (l && !controllers[name].contains(l->master)) return fail("Default VLAN belongs to an unjournaled controller");
  }

  std::map<std::string, std::set<std::string>, std::less<>> owned;
  std::map<std::string, std::set<std::string>, std::less<>> observed;
  std::set<std::string> allowed;
  // An address becomes owned together with the route destinations it explains, so the address and
  // route checks below cannot disagree.
  auto own = [&](const std::string& name, const std::string& address) {
    owned[name].insert(address);
    routingAllowedDestinations(allowed, name, address);
  };
  for (const routingRecord* r : records) {
    if (!r) continue;
    for (const auto& v : r->plan.vlans) {
      if (!names.contains(v.name)) continue;
      for (const auto& a : v.addresses) {
        if (!a.empty()) own(v.name, a);
      }
      if (v.ipv4Method != "dhcp") continue;
      auto entry = r->dhcp.find(v.name);
      if (entry != r->dhcp.end()) {
        const routingDHCPProfile& p = entry->second;
        // The previous lease counts as well as the current one, since either may still be on the
        // device.
        for (const hostnetwork::routingDHCPLease* l : {&p.lease, p.previous ? &*p.previous : nullptr}) {
          if (l && !l->address.empty()) own(v.name, l->address);
        }
      }
      // What NetworkManager applied from the record's own, unchanged profile
      // is the VLAN's too, once it passes the lease rules.
      auto present = routingDHCPGuard(ctx, *r, v);
      if (!present) return std::unexpected(present.error());
      const routingLink* l = link(v.name);
      if (!*present || !l) continue;
      auto device = routingDHCPDevice(ctx, *r, v);
      if (!device) return std::unexpected(device.error());
      // An address applied from a profile with another UUID is not adopted here. Unless a record
      // explains it otherwise, the address check below refuses it.
      if (entry == r->dhcp.end() || device->uuid != entry->second.uuid) continue;
      auto shown = nm(ctx, {"-g", "IP4.ADDRESS", "device", "show", v.name});
      if (shown.error) return std::unexpected(*shown.error);
      auto values = membershipObservationValues(shown.output);
      if (!values) return std::unexpected(values.error());
      for (const auto& value : *values) {
        KIV_TRY(validateLease(r->plan, v, hostnetwork::routingDHCPLease{value, {}}));
        own(v.name, value);
        // Kept apart from the owned addresses because only a VLAN outside any VRF has to pass the
        // prefix check against main routes later on.
        if (v.vrf.empty() && l->master.empty()) observed[v.name].insert(value);
      }
    }
  }

  for (const auto& name : names) {
    if (!link(name)) continue;
    auto listed = listAddresses(*this, ctx, name);
    if (!listed) return std::unexpected(listed.error());
    for (const auto& a : *listed) {
      if (a.family == "inet") {
        if (!owned[name].contains(a.local + "/" + std::to_string(a.prefixLength)))
          return fail("Default VLAN has an unowned IPv4 address");
      } else if (a.family == "inet6") {
        // The records own no IPv6 addresses, so only link-local ones are accepted.
        auto addr = parseAddr(a.local);
        if (!addr || !linkLocalUnicast(*addr)) return fail("Default VLAN has an unowned IPv6 address");
      }
    }
  }

  auto v4 = routingAllIPv4Routes(ctx);
  if (!v4) return std::unexpected(v4.error());
  for (const auto& r : *v4) {
    if (!names.contains(r.device)) continue;
    if (!routingMainOrLocal(r)) {
      const routingLink* l = link(r.device);
      // A route in another table is explained only while the VLAN has a master, and the controller
      // check above has already limited which master that may be.
      if (!l || l->master.empty()) return fail("Default VLAN has an unowned policy-table route");
      continue;
    }
    if (!kernelProtocol(r) || !r.gateway.empty() || !allowed.contains(r.device + ":" + r.destination) ||
        !oneOf(r.type, {"", "1", "2", "3", "unicast", "local", "broadcast"}))
      return fail("Default VLAN has an unowned main/local route");
  }

  for (const routingRecord* r : records) {
    if (!r) continue;
    for (const auto& v : r->plan.vlans) {
      if (!v.vrf.empty()) continue;
      // A link that is still under a master is skipped, because its addresses do not yet meet the
      // main table.
      if (const routingLink* l = link(v.name); l && !l->master.empty()) continue;
      std::vector<std::string> addresses(v.addresses.begin(), v.addresses.end());
      if (v.ipv4Method == "dhcp") {
        if (auto e = r->dhcp.find(v.name); e != r->dhcp.end()) {
          addresses.push_back(e->second.lease.address);
          if (e->second.previous) addresses.push_back(e->second.previous->address);
        }
        const auto& seen = observed[v.name];
        addresses.insert(addresses.end(), seen.begin(), seen.end());
      }
      for (const auto& a : addresses) {
        // A recorded lease may have no address; parsing the empty text would fail as an invalid
        // VLAN address.
        if (!a.empty()) KIV_TRY(routingDefaultPrefixSafe(ctx, v.name, a, r->plan, *v4));
      }
    }
  }

  auto v6 = command(ctx, kIP, {"-N", "-6", "-j", "route", "show", "table", "all"});
  if (v6.error) return std::unexpected(*v6.error);
  auto routes6 = decodeRoutingRoutes(v6.output, {});
  if (!routes6) return std::unexpected(routes6.error());
  for (const auto& r : *routes6) {
    if (!names.contains(r.device)) continue;
    auto dst = ipv6Destination(r.destination);
    // Accepts fe80::/64 and single link-local addresses as /128, but not the wider fe80::/10.
    // Unlike the IPv4 check, this applies to every table.
    const bool destination =
        dst && dst->addr.v6 && ((linkLocalUnicast(dst->addr) && dst->bits >= 64) || ff00(r.destination));
    if (!kernelProtocol(r) || !r.gateway.empty() || !destination ||
        !oneOf(r.type, {"", "1", "2", "5", "unicast", "local", "multicast"}))
      return fail("Default VLAN has an unowned IPv6 route");
  }
  return {};
}

}  // namespace kiv::hostnetwork
