// The end of a DHCP VLAN on the host, and which routes its leases explain in
// an owned table.
#include <algorithm>
#include <set>

#include "hostnetwork/routing_dhcp.h"
#include "hostnetwork/routing_dhcp_preserve.h"
#include "hostnetwork/routing_protocols.h"
#include "hostnetwork/server.h"

namespace kiv::hostnetwork {

using platform::Context;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

// The default route a lease with a router gives a VLAN that routes through
// DHCP, as the lease route installs it.
RoutingStaticRoute leaseDefault(const RoutingVLAN& v, const routingDHCPLease& lease) {
  // A metric of 0 counts as omitted and becomes 100, so a listed default route at metric 0 does
  // not match a lease whose VLAN leaves the metric out. Other values pass through unchanged.
  return {.vrf = v.vrf,
          .interface = v.name,
          .destination = "0.0.0.0/0",
          .nextHop = lease.gateway,
          .metric = v.dhcpRouteMetric == 0 ? 100 : v.dhcpRouteMetric};
}

// Recognises the routes the kernel derives by itself from the leased address. They have no
// gateway, and both protocol and type are accepted by name or by number, because the route listing
// may use either form.
bool kernelOfLease(const routingRouteEntry& route, const RoutingVLAN& v, const routingDHCPLease& lease) {
  static constexpr std::string_view kTypes[] = {"", "unicast", "local", "broadcast", "1", "2", "3"};
  if (!route.gateway.empty() || (route.protocol != "kernel" && route.protocol != "2")) return false;
  if (std::find(std::begin(kTypes), std::end(kTypes), route.type) == std::end(kTypes)) return false;
  std::set<std::string> keys;
  routingAllowedDestinations(keys, v.name, lease.address);
  return keys.contains(route.device + ":" + route.destination);
}

}  // namespace

// One matching lease in one record is enough. Null records are skipped, so a caller can pass an
// optional record without checking it first.
bool routingDHCPOwned(const routingRouteEntry& route, std::uint32_t table,
                      const std::vector<const routingRecord*>& records) {
  for (const routingRecord* r : records) {
    if (!r) continue;
    for (const auto& v : r->plan.vlans) {
      if (v.ipv4Method != "dhcp" || r->plan.table(v.vrf) != table) continue;
      auto it = r->dhcp.find(v.name);
      // A VLAN without a journal entry gets an empty profile. Its lease has no gateway, so it
      // explains no default route.
      const routingDHCPProfile entry = it == r->dhcp.end() ? routingDHCPProfile{} : it->second;
      // Both leases while a change is under way: the old one's routes go last.
      for (const routingDHCPLease* lease : {&entry.lease, entry.previous ? &*entry.previous : nullptr}) {
        if (!lease) continue;
        if (v.dhcpDefaultRoute && !lease->gateway.empty() && routingStaticMatch(route, leaseDefault(v, *lease), {r}))
          return true;
        if (kernelOfLease(route, v, *lease)) return true;
      }
    }
  }
  return false;
}

// Works through the VLANs in plan order and returns at the first error, which leaves the later
// ones untouched. A null keep means that nothing is retained and each DHCP VLAN of the record
// goes.
Status Server::routingDHCPRemove(const Context& ctx, const routingRecord& record, const routingRecord* keep) {
  auto activeHolds = [&](const std::string& uuid) -> Result<bool> {
    auto listed = nm(ctx, {"-g", "UUID", "connection", "show", "--active"});
    if (listed.error) return std::unexpected(*listed.error);
    const auto words = nmcliWords(listed.output);
    return std::find(words.begin(), words.end(), uuid) != words.end();
  };
  for (const auto& v : record.plan.vlans) {
    if (v.ipv4Method != "dhcp") continue;
    // The ownership check comes before the first change, so a profile that was edited by hand
    // stops the removal while its routes and client still stand.
    auto present = routingDHCPGuard(ctx, record, v);
    if (!present) return std::unexpected(present.error());

    if (keep && routingDHCPRetained(&record, keep, v.name)) {
      if (!*present) return fail("retained DHCP profile disappeared");
      auto links = routingLinks(ctx);
      if (!links) return std::unexpected(links.error());
      if (!links->contains(v.name)) continue;
      auto topology = routingDHCPTopologyRead(ctx, record, v, *links, 2);
      if (!topology) return std::unexpected(topology.error());
      continue;
    }

    auto it = record.dhcp.find(v.name);
    const routingDHCPProfile entry = it == record.dhcp.end() ? routingDHCPProfile{} : it->second;
    // The routes are deleted while the client is still up, the current lease's first and then the
    // previous one's.
    KIV_TRY(routingDHCPRoute(ctx, record, v, entry.lease, true));
    if (entry.previous) KIV_TRY(routingDHCPRoute(ctx, record, v, *entry.previous, true));
    // A profile deleted by hand leaves only its routes to remove.
    if (!*present) continue;
    auto active = activeHolds(entry.uuid);
    if (!active) return std::unexpected(active.error());
    if (*active) {
      auto down = nm(ctx, {"--wait", "5", "connection", "down", "uuid", entry.uuid});
      if (down.error) return std::unexpected(*down.error);
    }
    auto deleted = nm(ctx, {"--wait", "5", "connection", "delete", "uuid", entry.uuid});
    if (deleted.error) return std::unexpected(*deleted.error);
    // The active list is read again, because a successful delete is not taken as proof that the
    // client has stopped.
    active = activeHolds(entry.uuid);
    if (!active) return std::unexpected(active.error());
    if (*active) return fail("DHCP client remained active after cleanup");
  }
  return {};
}

}  // namespace kiv::hostnetwork
