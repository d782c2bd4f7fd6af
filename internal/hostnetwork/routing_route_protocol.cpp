// Route ownership in the VRF tables the routing engine owns: route protocol
// identity, blackhole defaults, kernel IPv6 routes and BGP routes; and the
// start-up move of the owned routes that still carry 196 to 200, with the
// check and stop of the BGP daemons that comes first.
#include "hostnetwork/routing_route_protocol.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>

#include "hostnetwork/bgp_prefix_filter.h"
#include "hostnetwork/ip_read_memo.h"
#include "hostnetwork/netaddr.h"
#include "hostnetwork/routing_bgp_peer.h"
#include "hostnetwork/routing_bird.h"
#include "hostnetwork/routing_dhcp.h"
#include "hostnetwork/routing_journal.h"
#include "hostnetwork/routing_protocols.h"
#include "hostnetwork/safety.h"
#include "hostnetwork/server.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/text.h"

namespace kiv::hostnetwork {

using platform::Context;
using platform::Error;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

// The old number is text because it is compared with the protocol field of listed routes. The new
// one is a number because records store it in routeProtocol and it is formatted on use.
constexpr std::string_view kLegacyProtocol = "196";
constexpr std::uint8_t kProtocol = 200;
constexpr char kIP[] = "/usr/sbin/ip";
constexpr char kSystemctl[] = "/usr/bin/systemctl";
constexpr std::size_t kMaxBGPPaths = 64;

// Tests for fe80::/10: the mask keeps the top two bits of the second byte, so fe80 to febf match
// and fec0 does not.
bool isLinkLocal(const Addr& a) { return a.v6 && a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80; }

// Matches the whole ff00::/8 block alone. A narrower multicast prefix such as ff02::/16 fails on
// its length.
bool isMulticastBlock(const Prefix& p) {
  Addr ff00{.v6 = true};
  ff00.bytes[0] = 0xff;
  return p.bits == 8 && p.addr == ff00;
}

// The kernel destination as a prefix: a prefix as written, else a single
// address as a full-length prefix.
std::optional<Prefix> destinationPrefix(std::string_view dst) {
  // "fe80::/64" is taken as it stands, while a bare IPv6 address becomes a /128 and a bare IPv4
  // address a /32. Text that is neither gives nullopt, which the caller treats as not owned.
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

// Duplicates are found by pointer, not by content, so two equal records held in different places
// both stay in the list. A null record is dropped here.
void addOnce(routingRecordList& list, const routingRecord* r) {
  if (r && std::find(list.begin(), list.end(), r) == list.end()) list.push_back(r);
}

}  // namespace

// Accepts 0 or 196 without the migration flag, and 200 with or without it. 196 with the flag set
// is refused, because the migration sets number and flag together and so does not produce that
// pair.
bool routingProtocolIdentityValid(const routingRecord& record) {
  const bool legacy = (record.routeProtocol == 0 || record.routeProtocol == 196) && !record.routeProtocolMigration;
  return legacy || record.routeProtocol == kProtocol;
}

// A record whose number is 0 counts as holding 196, so both read as "196" when compared with a
// listed route.
std::string routeProtocolString(const routingRecord& record) {
  return record.routeProtocol == 0 ? std::string(kLegacyProtocol) : std::to_string(record.routeProtocol);
}

// One matching record is enough. A record at 200 with the migration flag set accepts routes at 200
// and at 196, since an interrupted move leaves some of each; once the flag is cleared it accepts
// 200 alone.
bool routingRouteProtocolMatches(const routingRecordList& records, const routingRouteEntry& route) {
  bool any = false;
  for (const routingRecord* r : records) {
    if (!r) continue;
    any = true;
    if (route.protocol == routeProtocolString(*r)) return true;
    if (r->routeProtocolMigration && route.protocol == kLegacyProtocol) return true;
  }
  // With an empty list, or one of nulls alone, there is no identity to compare, and 196 is the
  // single number accepted.
  return !any && route.protocol == kLegacyProtocol;
}

bool routingBlackholeForTable(std::uint32_t table, const routingRecordList& records,
                              const routingRouteEntry& route) {
  for (const routingRecord* r : records) {
    if (!r) continue;
    for (const auto& vrf : r->plan.vrfs) {
      // The record is passed on its own, so the route must match the same record whose plan uses
      // this table. Another record's protocol number can't vouch for it.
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
  // The protocol and the type may be listed by number or by name, so both spellings are accepted.
  // A route with a gateway is not one the kernel makes for an interface by itself.
  if ((route.protocol != "2" && route.protocol != "kernel") || !route.gateway.empty()) return false;
  static constexpr std::string_view kTypes[] = {"", "1", "2", "5", "unicast", "local", "multicast"};
  if (std::find(std::begin(kTypes), std::end(kTypes), route.type) == std::end(kTypes)) return false;
  auto dst = destinationPrefix(route.destination);
  // The unspecified address is refused at every prefix length, so an IPv6 default route can't pass
  // as a kernel route.
  if (!dst || !dst->addr.v6 || dst->addr == Addr{.v6 = true}) return false;
  const bool multicast = route.type == "5" || route.type == "multicast";
  // Link-local destinations need at least 64 bits: fe80::/64 and a /128 host route pass, fe80::/10
  // does not. ff00::/8 passes if its type says multicast; an empty type, which is enough for
  // link-local, is not enough here.
  if (!(isLinkLocal(dst->addr) && dst->bits >= 64) && !(isMulticastBlock(*dst) && multicast))
    return false;
  for (const routingRecord* r : records) {
    if (!r) continue;
    for (const auto& vrf : r->plan.vrfs) {
      // Table and device are matched within one record's plan, so a device that sits in another
      // VRF of the plan does not make the route owned.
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
  // A route needs one of four reasons to be there: interface membership, a blackhole of this
  // table, the kernel's own interface routes, or the SSL VPN. The first route with none ends the
  // check with an error that describes it.
  for (const auto& route : *routes) {
    if (membershipRouteAllowed(*members, route) || routingBlackholeForTable(table, records, route) ||
        routingKernelIPv6Owned(table, records, route) ||
        tlsOwnedKernelIPv6Route(ctx, table, records, route))
      continue;
    return std::unexpected(routingUnownedRoute(table, "-6", route));
  }
  return {};
}

// Returns two lists of pointers into `state`: every record it holds, and those that may be in
// force on the host. Both are valid as long as `state` lives and its active record and transaction
// are not replaced.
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
    // In these two states the host may carry parts of the request, of the previous record, or of
    // both, so both count as live. In other states the active record stands alone.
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
  // A multipath route carries its gateways and devices in its next hops, so a gateway or device on
  // the route itself refuses it. 64 paths pass and 65 do not.
  if (multipath && (route.nextHops.size() > kMaxBGPPaths || !route.gateway.empty() ||
                    !route.device.empty()))
    return false;
  // A route with one path is wrapped as a list of one, so the loop below judges both forms.
  const std::vector<routingNextHop> single = {{route.gateway, route.device}};
  const auto& paths = multipath ? route.nextHops : single;
  const std::string destination = routingRouteDestination(route.destination);
  for (const auto& path : paths) {
    if (multipath && !bgpHopDevice(bgp.vrf, path, plan)) return false;
    // One neighbour must meet both conditions: its import rules accept the destination, and the
    // gateway is its address or, with a multihop TTL above 1, a permitted gateway. Different paths
    // may be accepted by different neighbours, but one unaccepted path refuses the whole route.
    const bool accepted = std::any_of(bgp.neighbors.begin(), bgp.neighbors.end(), [&](const auto& n) {
      return bgpImportAccepts(n, destination) &&
             (path.gateway == n.address ||
              (n.multihopTTL > 1 && bgpGatewayAllowed(plan, bgp.vrf, path.gateway)));
    });
    if (!accepted) return false;
  }
  return true;
}

// A hop fits when the VRF has an address on the hop's own device whose prefix makes the gateway a
// usable peer. A hop without a device or with an unreadable gateway fails, and an interface
// address that does not parse is passed over.
bool bgpHopDevice(std::string_view vrf, const routingNextHop& hop, const RoutingPlan& plan) {
  auto gateway = parseAddr(hop.gateway);
  if (!gateway || hop.device.empty()) return false;
  for (const auto& a : bgpAddresses(plan, vrf)) {
    if (a.interface != hop.device) continue;
    if (auto p = parsePrefix(a.address); p && routingUsablePeer(*p, *gateway)) return true;
  }
  return false;
}

// ---- Start-up migration of the owned routes from 196 to 200 ----

namespace {

// Name and VRF must come from the same VLAN entry. This lets linksStillOwned accept a VLAN found
// under the VRF that another record gives it.
bool hasVLAN(const routingRecordList& records, std::string_view name, std::string_view vrf) {
  return std::any_of(records.begin(), records.end(), [&](const routingRecord* r) {
    return r && std::any_of(r->plan.vlans.begin(), r->plan.vlans.end(),
                            [&](const RoutingVLAN& v) { return v.name == name && v.vrf == vrf; });
  });
}

// The VRF that lists the interface must be the one named as its master; finding the two in
// separate VRFs of a plan does not count.
bool hasMember(const routingRecordList& records, std::string_view vrf, std::string_view interface) {
  return std::any_of(records.begin(), records.end(), [&](const routingRecord* r) {
    return r && std::any_of(r->plan.vrfs.begin(), r->plan.vrfs.end(), [&](const RoutingVRF& v) {
             return v.name == vrf && contains(v.interfaces, interface);
           });
  });
}

// The links, VLAN masters and VRF members of one record as the host shows
// them: each either the record's own or another record's.
Status linksStillOwned(const routingRecord& record, const routingRecordList& records,
                       const std::vector<routingLinkMap>& expected,
                       const routingLinkMap& links) {
  // Gives null for a link the host does not have. Each of the three checks below passes over such
  // a link, so an absent interface is not a change of ownership.
  auto live = [&](std::string_view name) -> const routingLink* {
    auto it = links.find(name);
    return it == links.end() ? nullptr : &it->second;
  };
  for (const auto& [name, want] : routingExpected(record.plan)) {
    const routingLink* l = live(name);
    if (!l || routingMatches(*l, want)) continue;
    // A change that stopped halfway can leave a link in the form of the other plan. If the active
    // plan expects one form and the pending request another, either is accepted, and a third form
    // fails.
    const bool other = std::any_of(expected.begin(), expected.end(), [&](const auto& e) {
      auto it = e.find(name);
      return it != e.end() && routingMatches(*l, it->second);
    });
    if (!other) return fail("routing protocol migration interface ownership changed");
  }
  for (const auto& v : record.plan.vlans) {
    const routingLink* l = live(v.name);
    // A link with no master is accepted, as is one under this record's VRF. If this record says
    // "red" and the link is under "blue", another record must place the same VLAN in "blue".
    if (!l || l->master.empty() || l->master == v.vrf) continue;
    if (!hasVLAN(records, v.name, l->master)) return fail("routing protocol migration VLAN master changed");
  }
  for (const auto& vrf : record.plan.vrfs) {
    for (const auto& interface : vrf.interfaces) {
      const routingLink* l = live(interface);
      if (!l || l->master.empty() || l->master == vrf.name) continue;
      if (!hasMember(records, l->master, interface))
        return fail("routing protocol migration physical interface master changed");
    }
  }
  return {};
}

// `ip route replace` of one listed route with protocol 200, in place: the
// kernel matches it by destination, metric and table.
std::vector<std::string> moveArguments(const routingProtocolTuple& t) {
  const routingRouteEntry& r = t.route;
  std::vector<std::string> args = {t.family, "route", "replace"};
  // The type may be listed as a name or as its number. A blackhole has no gateway or device, so it
  // takes the short form; the other routes the inventory lists are rebuilt with their gateway.
  if (r.type == "blackhole" || r.type == "6") {
    args.insert(args.end(), {"blackhole", "default"});
  } else {
    args.insert(args.end(), {routingRouteDestination(r.destination), "via", r.gateway});
    if (!r.device.empty()) args.insert(args.end(), {"dev", r.device});
  }
  // Metric and table are spelled out even when the metric is 0. Without the table, ip would write
  // to the main table; without the metric, an IPv6 route would get the default of 1024, and a
  // second route would appear beside the old one.
  args.insert(args.end(), {"metric", std::to_string(r.metric), "protocol", std::to_string(kProtocol), "table",
                           std::to_string(t.table)});
  return args;
}

// The same two states that make routingProtocolRecords count the transaction's records as live;
// the two tests must agree.
bool unsettledStatus(const routingState& state) {
  return state.transaction &&
         (state.transaction->status == "pending" || state.transaction->status == "rollback_failed");
}

// The nearest of `dir` and the directories above it that exists, for the
// root-path check of a directory that need not be there yet.
std::string nearestExisting(const std::string& dir) {
  std::filesystem::path p(dir);
  // Climbs one level per turn and ends at the root, whose parent is itself. If only /a of /a/b/c
  // exists, the result is /a. An error other than not found also ends the climb, so the caller's
  // check meets that path.
  while (p.has_parent_path() && p != p.parent_path()) {
    auto info = platform::lstatPath(p.string());
    if (info || !info.error().is(platform::kNotFound)) break;
    p = p.parent_path();
  }
  return p.string();
}

}  // namespace

Status Server::routingMigrateProtocols(const Context& ctx, routingState& state) {
  auto [every, live] = routingProtocolRecords(state);
  for (const routingRecord* r : every) {
    // An unknown identity ends the start before any daemon is stopped or route touched.
    if (!routingProtocolIdentityValid(*r)) return fail("invalid routing protocol recovery identity");
  }
  // A record at 200 that still has the flag counts as unfinished, which is how a start after an
  // interrupted move takes it up again.
  const bool needed = std::any_of(every.begin(), every.end(), [](const routingRecord* r) {
    return r->routeProtocol != kProtocol || r->routeProtocolMigration;
  });
  // The daemons stop at every such start, so that none adds or withdraws a
  // route while the owned routes are read and moved.
  KIV_TRY(routingFRRRecoveryStop(ctx, state, live));
  if (!needed) return {};
  // This inventory is read for its checks, and its entries are not used. If ownership does not
  // hold, the function returns before the journal or a route has changed.
  auto first = routingProtocolInventory(ctx, live);
  if (!first) return std::unexpected(first.error());

  // The lists point into `state`, which the caller gave us to change.
  std::vector<routingRecord*> records;
  std::vector<std::pair<std::uint8_t, bool>> prior;
  for (const routingRecord* r : every) {
    records.push_back(const_cast<routingRecord*>(r));
    prior.emplace_back(r->routeProtocol, r->routeProtocolMigration);
  }
  auto migrated = [](const std::pair<std::uint8_t, bool>& id) { return id.first == kProtocol && !id.second; };
  // Journaled before the first move: both numbers count as owned from here
  // on, so a start that ends halfway finds a host it can explain.
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Records already settled at 200 keep their identity. They don't take the flag, so they don't
    // start to accept routes at 196 again.
    if (migrated(prior[i])) continue;
    records[i]->routeProtocol = kProtocol;
    records[i]->routeProtocolMigration = true;
  }
  // If the save fails, no route has moved yet, so the old identities go back into memory and the
  // caller's state is as it was on entry.
  if (auto saved = routingSave(state); !saved) {
    for (std::size_t i = 0; i < records.size(); ++i) {
      records[i]->routeProtocol = prior[i].first;
      records[i]->routeProtocolMigration = prior[i].second;
    }
    return saved;
  }

  // One route per turn, each on a fresh inventory, so no route is moved on a
  // view older than the last move.
  std::optional<std::size_t> last;
  for (;;) {
    // An early return from this loop leaves the flag set in memory and in the journal, so routes
    // at both numbers stay owned until a later start finishes.
    if (auto e = ctx.err()) return std::unexpected(*e);
    auto inventory = routingProtocolInventory(ctx, live);
    if (!inventory) return std::unexpected(inventory.error());
    if (inventory->empty()) break;
    // Each move must shorten the list. After 5 entries the next turn may find 4; finding 5 again
    // means the replace left the old route in place, and the loop would otherwise not end.
    if (last && inventory->size() >= *last) return fail("routing protocol migration did not make progress");
    last = inventory->size();
    auto moved = command(ctx, kIP, moveArguments(inventory->front()));
    if (moved.error) return std::unexpected(std::move(*moved.error));
  }

  // The flag goes once an inventory has come back empty. From then on these records no longer
  // accept 196, so clearing it earlier would turn the routes still waiting into unowned ones.
  for (routingRecord* r : records) r->routeProtocolMigration = false;
  if (auto saved = routingSave(state); !saved) {
    for (std::size_t i = 0; i < records.size(); ++i) {
      // Puts the flag back on the records this call changed and leaves their number at 200, which
      // is what the first save wrote. The next start sees the flag and repeats the check.
      if (!migrated(prior[i])) records[i]->routeProtocolMigration = true;
    }
    return saved;
  }
  return {};
}

Result<std::vector<routingProtocolTuple>> Server::routingProtocolInventory(const Context& parent,
                                                                            const routingRecordList& records) {
  // Each owned-table check and the listing of the entries would read the same
  // tables again; one view of the host serves the whole inventory, and each
  // turn of the migration takes a new one.
  const Context ctx = withIPReadMemo(parent);
  auto links = routingLinks(ctx);
  if (!links) return std::unexpected(links.error());

  // The profiles each DHCP VLAN may run: those of the records that are in place.
  std::map<std::string, std::set<std::string>> profiles;
  for (const routingRecord* r : records) {
    if (!r) continue;
    for (const auto& v : r->plan.vlans) {
      if (v.ipv4Method != "dhcp") continue;
      // The entry is made even when no profile turns out to be in place. The device is then
      // checked against an empty set instead of being left out, and records that share a VLAN name
      // add to one set.
      auto& owned = profiles[v.name];
      auto present = routingDHCPGuard(ctx, *r, v);
      if (!present) return std::unexpected(present.error());
      auto entry = r->dhcp.find(v.name);
      if (*present && entry != r->dhcp.end()) owned.insert(entry->second.uuid);
    }
  }
  auto devicesOwned = [&]() -> Status {
    for (const auto& [name, owned] : profiles) {
      // A VLAN that has no link on the host has no device to ask about.
      if (!links->contains(name)) continue;
      auto id = routingDHCPDeviceUUIDs(ctx, name, owned);
      if (!id) return std::unexpected(id.error());
    }
    return {};
  };
  KIV_TRY(devicesOwned());

  // The expected links of all records are built before any record is checked, because
  // linksStillOwned compares a link with the other records' plans too.
  std::vector<routingLinkMap> expected;
  for (const routingRecord* r : records) {
    if (r) expected.push_back(routingExpected(r->plan));
  }
  for (const routingRecord* r : records) {
    if (!r) continue;
    KIV_TRY(linksStillOwned(*r, records, expected, *links));
    KIV_TRY(routingOwnedTables(ctx, *r, records));
  }

  std::vector<routingProtocolTuple> entries;
  std::set<std::uint32_t> tables;
  for (const routingRecord* r : records) {
    if (!r) continue;
    for (const auto& vrf : r->plan.vrfs) {
      // The active record and a pending one often name the same table. It is read once, since
      // listing it twice would enter each route twice.
      if (!tables.insert(vrf.table).second) continue;
      for (const char* family : {"-4", "-6"}) {
        auto routes = routingTableRoutes(ctx, vrf.table, family);
        if (!routes) return std::unexpected(routes.error());
        const bool v4 = family == std::string_view("-4");
        for (auto& route : *routes) {
          // Routes already at 200 are left out, so each successful move takes one entry off the
          // next inventory.
          if (route.protocol != kLegacyProtocol) continue;
          // Blackholes are taken from both families, routes with a gateway from IPv4 alone. A
          // route at 196 that no record accounts for is not listed, so the migration does not
          // rewrite it.
          if (routingBlackholeForTable(vrf.table, records, route) ||
              (v4 && (routingProtocolOwned(route, vrf.table, records) || routingDHCPOwned(route, vrf.table, records))))
            entries.push_back({family, vrf.table, std::move(route)});
        }
      }
    }
  }
  // The profiles once more: a device that changed hands while the tables were
  // read would make the listing stale.
  KIV_TRY(devicesOwned());
  return entries;
}

Status Server::routingFRRRecoveryStop(const Context& ctx, const routingState& state, const routingRecordList& live) {
  bool birdInUse = false, birdMatched = false;
  for (const routingRecord* r : live) {
    if (!r || !hasBIRD(r->plan)) continue;
    birdInUse = true;
    // One live record that matches is enough, since the files on the host can follow only one of
    // the plans of an unfinished change.
    if (birdCurrent(r)) birdMatched = true;
  }
  if (birdInUse) {
    auto info = platform::lstatPath(birdDir() + "/bird.conf");
    // With no configuration file there is nothing to compare, so the daemon must not be running.
    // If it is, the start fails and leaves it untouched.
    if (!info && info.error().is(platform::kNotFound)) {
      auto active = command(ctx, kSystemctl, {"is-active", kBIRDUnit});
      if (active.ok() || platform::trimSpace(active.output) == "active")
        return fail("BIRD is active without journaled configuration");
    } else {
      // The configuration has to match a live record before the unit is stopped, so a BIRD set up
      // by someone else is not taken down.
      if (!birdMatched) return fail("journaled BIRD configuration changed outside KIV");
      auto stopped = command(ctx, kSystemctl, {"stop", kBIRDUnit});
      if (stopped.error) return std::unexpected(std::move(*stopped.error));
    }
  }

  // FRR judges copies that hold its own instances only.
  auto frrOnly = [](routingRecord& r) { r.plan = routingFRRPlan(std::move(r.plan)); };
  // frrOnly overwrites the plan, so it works on copies. The caller goes on to save the original
  // state, which must keep its BIRD instances.
  routingState copy;
  copy.active = state.active;
  copy.transaction = state.transaction;
  if (copy.active) frrOnly(*copy.active);
  if (copy.transaction) {
    frrOnly(copy.transaction->request);
    if (copy.transaction->previous) frrOnly(*copy.transaction->previous);
  }
  std::vector<routingRecord> records;
  // `copied` holds the addresses of these elements. Room for all of them is reserved first,
  // because a growing vector would move them and leave those pointers dangling.
  records.reserve(live.size());
  routingRecordList copied;
  for (const routingRecord* r : live) {
    if (!r) continue;
    records.push_back(*r);
    frrOnly(records.back());
    copied.push_back(&records.back());
  }
  return routingFRRRecoveryStopLegacy(ctx, copy, copied);
}

Status Server::routingFRRRecoveryStopLegacy(const Context& ctx, const routingState& state,
                                            const routingRecordList& live) {
  std::vector<const RoutingPlan*> plans;
  for (const routingRecord* r : live) {
    if (r && !r->plan.bgp.empty()) plans.push_back(&r->plan);
  }
  if (plans.empty()) return {};
  // The files must exist if the active record, or the previous one of an unsettled transaction,
  // has BGP. When only the pending request has it, the change may have stopped before writing
  // them, so their absence is accepted.
  const bool required = (state.active && !state.active->plan.bgp.empty()) ||
                        (unsettledStatus(state) && state.transaction->previous &&
                         !state.transaction->previous->plan.bgp.empty());
  const std::string dir = frrDir();
  if (EnableManagement) KIV_TRY(CheckRootPath(required ? dir : nearestExisting(dir), false));

  std::vector<std::string> renderings;
  for (const RoutingPlan* p : plans) {
    // Each live plan adds its current rendering and, where there is one, its legacy one, so
    // bgpd.conf may match any of them after an unfinished change.
    renderings.push_back(routingBGPConfigVersion(false, *p));
    // Empty when the plan was never written in the legacy form.
    if (auto legacy = routingBGPConfigLegacy(*p); !legacy.empty()) renderings.push_back(std::move(legacy));
  }
  const Error missing("journaled KIV FRR configuration is missing; console reconciliation required");
  const Error drift("journaled KIV FRR configuration drift requires console reconciliation");
  // The bgpd.conf entry holds views into `renderings`, which must therefore be complete by now and
  // stay unchanged until the loop ends.
  const std::pair<const char*, std::vector<std::string_view>> files[] = {
      {"bgpd.conf", {renderings.begin(), renderings.end()}},
      {"zebra.conf", {kFRRZebraConf}},
      {"vtysh.conf", {kFRRVtyshConf}},
  };
  for (const auto& [name, accepted] : files) {
    const std::string path = dir + "/" + name;
    KIV_TRY(routingFRRGuard(path));
    auto info = platform::lstatPath(path);
    if (!info && info.error().is(platform::kNotFound) && !required) continue;
    if (!info) return std::unexpected(missing);
    auto fd = platform::openExamined(path, *info, missing);
    if (!fd) return std::unexpected(missing);
    std::size_t limit = 0;
    for (auto a : accepted) limit = std::max(limit, a.size());
    // No accepted text is longer than the limit, so a longer file differs.
    auto bytes = platform::readBounded(fd->get(), limit, "FRR configuration");
    // A file that is too long has been altered and is reported as drift. Other read errors are
    // reported as missing, like a file that can't be opened.
    if (!bytes) return std::unexpected(bytes.error().is(platform::kTooLarge) ? drift : missing);
    if (std::find(accepted.begin(), accepted.end(), *bytes) == accepted.end()) return std::unexpected(drift);
  }
  // Reached when every file that exists equals an accepted text. A failure above returns first and
  // leaves the daemons running.
  return routingFRRStop(ctx, *plans.front());
}

}  // namespace kiv::hostnetwork
