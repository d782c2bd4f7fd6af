// The canonical plan, and host apply and removal of a routing record: the
// VRF and VLAN devices with their ownership marks, the owned blackhole
// defaults, interface addresses, and the order in which the neighbouring
// services (access VLAN bridges, static routes, membership, DHCP, BGP) run.
#include "hostnetwork/routing.h"

#include <algorithm>
#include <map>
#include <set>

#include "hostnetwork/netaddr.h"
#include "hostnetwork/routing_dhcp.h"
#include "hostnetwork/routing_dhcp_preserve.h"
#include "hostnetwork/routing_route_protocol.h"
#include "hostnetwork/routing_switching.h"
#include "hostnetwork/routing_protocols.h"
#include "hostnetwork/server.h"
#include "hostnetwork/routing_record_checks.h"
#include "hostnetwork/transition.h"
#include "platform/text.h"

namespace kiv::hostnetwork {

namespace json = platform::json;
using platform::Context;
using platform::fail;
using platform::Result;
using platform::Status;

Status decodeValue(const json::Value& v, routingListedAddress& out, const json::DecodeOptions& o);

namespace {

constexpr char kIP[] = "/usr/sbin/ip";

// `ip` prints many more members per link and address than are read here, and a strict decode would
// refuse them.
const json::DecodeOptions& lenient() {
  static const json::DecodeOptions o{.refuseUnknown = false};
  return o;
}

// One element of the array that `ip -j address show` prints; only its addr_info list is kept.
struct listedLink {
  std::vector<routingListedAddress> addresses;
};

Status decodeValue(const json::Value& v, listedLink& out, const json::DecodeOptions& o) {
  return json::readObject(v, o, {json::member("addr_info", out.addresses)});
}

// The interface's addresses as `ip` lists them.
Result<std::vector<routingListedAddress>> interfaceAddresses(Server& server, const Context& ctx,
                                                             const std::string& interface) {
  auto r = server.command(ctx, kIP, {"-j", "address", "show", "dev", interface});
  if (r.error) return std::unexpected(*r.error);
  return decodeAddressListing(r.output);
}

// A port's own profile leaves its addresses behind when NetworkManager lets go
// of the port; in a VRF their routes would land in the owned table. An owned
// port carries only what the plan gives it; the hand-back brings the profile's
// addresses back.
Status dropUnplannedAddresses(Server& server, const Context& ctx, const std::string& port, const RoutingPlan& plan) {
  auto listed = interfaceAddresses(server, ctx, port);
  if (!listed) return std::unexpected(listed.error());
  for (const auto& a : *listed) {
    // Link and host scope stay, so the kernel's own link-local addresses are not removed.
    if (a.scope != "global") continue;
    const std::string address = a.local + "/" + std::to_string(a.prefixLength);
    if (routingPlanHasAddress(port, address, plan)) continue;
    auto r = server.command(ctx, kIP, {"address", "delete", address, "dev", port});
    if (r.error) return std::unexpected(*r.error);
  }
  return {};
}

// The listed entry that is `address` (address and prefix length), if any.
Result<std::optional<routingListedAddress>> findAddress(Server& server, const Context& ctx,
                                                 const std::string& interface,
                                                 const std::string& address) {
  auto listed = interfaceAddresses(server, ctx, interface);
  if (!listed) return std::unexpected(listed.error());
  auto p = parsePrefix(address);
  if (!p) return fail("invalid interface address " + address);
  // The wanted address is parsed and printed again, so that it is compared in one normal spelling
  // and not as the caller wrote it.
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

// Marks the list as given, so that an absent list and an empty one compare equal after
// canonicalRoutingPlan.
template <class T>
void present(PlanList<T>& l) {
  l.present = true;
}

}  // namespace

// Works on a copy and removes differences of spelling only: absent against empty lists, the method
// static against an empty method, and an unset DHCP metric against its default. A list added to
// the plan needs its own call here, or two plans with the same meaning may compare as different.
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

Status decodeValue(const json::Value& v, routingListedAddress& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("family", out.family), json::member("local", out.local),
                           json::member("prefixlen", out.prefixLength), json::member("scope", out.scope),
                           json::member("noprefixroute", out.noPrefixRoute)});
}

// Flattens the addresses of the listed links into one list. The link names are lost, so the result
// means one interface only if the command was limited to one, as interfaceAddresses does with dev.
Result<std::vector<routingListedAddress>> decodeAddressListing(std::string_view listing) {
  auto v = json::parse(listing);
  if (!v) return std::unexpected(v.error());
  std::vector<listedLink> links;
  KIV_TRY(json::decodeValue(*v, links, lenient()));
  std::vector<routingListedAddress> out;
  for (auto& l : links) {
    for (auto& a : l.addresses) out.push_back(std::move(a));
  }
  return out;
}

// Compares text exactly and looks at the switch VLANs, the VRFs' interface addresses and the
// VLANs. A DHCP lease is not part of the plan, so a leased address is not found here.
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

// An address listed with its prefix route costs no further command, one listed without it is
// deleted and added, and a missing one is just added. That makes the call repeatable, which a
// replayed routingApply relies on.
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
  // An address that is already gone counts as success, so a removal that stopped halfway can be
  // run again.
  if (!*found) return {};
  return ip(*this, ctx, {"address", "delete", address, "dev", interface});
}

// Deletes just the blackhole defaults that routingBlackhole accepts for this record; other routes
// in the table are passed over. The family "-6" selects IPv6 both in the listing and in the delete
// command.
Status Server::routingDeleteDefault(const Context& ctx, const routingRecord& record, std::uint32_t table,
                                    std::string_view family) {
  auto routes = routingTableRoutes(ctx, table, family);
  if (!routes) return std::unexpected(routes.error());
  for (const auto& route : *routes) {
    if (!routingBlackhole({&record}, route)) continue;
    std::vector<std::string> args;
    if (family == "-6") args.push_back("-6");
    // The protocol as the kernel lists it: under migration both copies go.
    args.insert(args.end(), {"route", "delete", "blackhole", "default", "metric",
                             std::to_string(kBlackholeMetric), "protocol", route.protocol, "table",
                             std::to_string(table)});
    KIV_TRY(ip(*this, ctx, args));
  }
  return {};
}

Result<std::optional<Roles>> Server::routingRoles(const RoutingPlan& plan) {
  auto installed = roles();
  if (!installed) return std::unexpected(installed.error());
  // Without EnableManagement the roles go back unchecked, and may be empty.
  if (!EnableManagement) return *installed;
  auto id = identity();
  if (!id) return std::unexpected(id.error());
  const auto& r = *installed;
  // Three sources have to agree on the management interface: the roles, the plan and the installed
  // identity. The test of the empty optional comes first, since the later ones read through it.
  if (!r || r->managementInterface != plan.management || id->interface != plan.management ||
      r->wanInterface != plan.wan || r->lanInterfaces.empty())
    return fail("assign matching installed Management, WAN and LAN roles before routing activation");
  for (const auto& port : plan.physical()) {
    if (!contains(r->lanInterfaces, port)) return fail("routing-owned ports must remain assigned LAN roles");
  }
  return *installed;
}

namespace {

// The record the host is leaving when `record` is applied under `state`: the
// other record of the journaled transaction, if `record` is one of its two.
const routingRecord* priorRecord(const routingRecord& record, const routingState* state) {
  if (!state || !state->transaction) return nullptr;
  const routingTransaction& tx = *state->transaction;
  // The address is compared first and the contents second, so a copy of a record is recognised
  // too. Applying the request yields the previous record, or null on a first activation; applying
  // the previous record, as in a rollback, yields the request.
  if (&record == &tx.request || record == tx.request) return tx.previous ? &*tx.previous : nullptr;
  if (tx.previous && (&record == &*tx.previous || record == *tx.previous)) return &tx.request;
  return nullptr;
}

// A DHCP VLAN needs more than an unchanged device: its DHCP state must be retained too, or it is
// set up and removed like a new one.
bool vlanRetained(const routingRecord* from, const routingRecord* to, const RoutingVLAN& vlan) {
  return routingVLANRetained(from, to, vlan.name) &&
         (vlan.ipv4Method != "dhcp" || routingDHCPRetained(from, to, vlan.name));
}

}  // namespace

// Builds from the bottom up: ports, VRFs with their blackhole defaults, memberships, VLANs,
// switching, DHCP, static routes, firewall, then BGP. A step that fails returns at once and undoes
// nothing. The steps are written to be replayed over a partly built host: a device that exists and
// matches is adopted, and one that does not match is refused.
Status Server::routingApply(const Context& ctx, const routingRecord& record, routingState* state) {
  const RoutingPlan& plan = record.plan;
  const routingRecord* prior = priorRecord(record, state);
  // Read once, before the first change. A device found in this map existed when the call began;
  // the ones made below do not appear in it.
  auto links = routingLinks(ctx);
  if (!links) return std::unexpected(links.error());
  const routingLinkMap expected = routingExpected(plan);
  const std::string protocol = routeProtocolString(record);
  const std::string alias(kOwnedLinkAlias);

  for (const auto& port : plan.physical()) {
    // NetworkManager lets go of the port before the addresses are dropped, so it is no longer
    // managing the port while they are deleted.
    auto r = nm(ctx, {"device", "set", port, "managed", "no"});
    if (r.error) return std::unexpected(*r.error);
    KIV_TRY(dropUnplannedAddresses(*this, ctx, port, plan));
    KIV_TRY(ip(*this, ctx, {"link", "set", "dev", port, "up"}));
  }

  for (const auto& vrf : plan.vrfs) {
    const std::string table = std::to_string(vrf.table);
    if (auto live = links->find(vrf.name); live != links->end()) {
      // A device with the plan's name but another identity belongs to someone else, so it is
      // neither changed nor replaced.
      if (!routingMatches(live->second, expected.at(vrf.name)))
        return fail("refusing VRF identity collision during replay");
    } else {
      KIV_TRY(ip(*this, ctx, {"link", "add", "name", vrf.name, "group", "31999", "type", "vrf", "table", table}));
    }
    KIV_TRY(ip(*this, ctx, {"link", "set", "dev", vrf.name, "alias", alias}));
    KIV_TRY(ip(*this, ctx, {"link", "set", "dev", vrf.name, "up"}));
    // An empty family means IPv4 and adds no argument. Replace, unlike add, succeeds when the
    // route is already there. The defaults go in before ports join: a VRF lookup that finds no
    // route would otherwise go on to the next policy rule and could leave through the main table.
    for (const char* family : {"", "-6"}) {
      std::vector<std::string> args;
      if (*family) args.push_back(family);
      args.insert(args.end(), {"route", "replace", "blackhole", "default", "metric",
                               std::to_string(kBlackholeMetric), "protocol", protocol, "table", table});
      KIV_TRY(ip(*this, ctx, args));
    }
    // Ports join before their addresses are added, so that the kernel puts the connected routes in
    // the VRF's table and not in the main one.
    for (const auto& port : vrf.interfaces) KIV_TRY(ip(*this, ctx, {"link", "set", "dev", port, "master", vrf.name}));
    for (const auto& a : vrf.addresses) KIV_TRY(routingEnsureAddress(ctx, a.interface, a.address));
  }

  // During a transaction the host may carry parts of either record, so both are handed on. The
  // previous one may be a null entry.
  routingRecordList further;
  if (state && state->transaction) {
    further.push_back(&state->transaction->request);
    further.push_back(state->transaction->previous ? &*state->transaction->previous : nullptr);
  }
  KIV_TRY(routingMembershipApply(ctx, record, further));

  for (const auto& vlan : plan.vlans) {
    auto live = links->find(vlan.name);
    // A retained VLAN is only checked and then left alone, so its addresses and lease carry on
    // across the change. If its device is missing, the code falls through and creates it again.
    if (vlanRetained(prior, &record, vlan) && live != links->end()) {
      if (!routingMatches(live->second, expected.at(vlan.name))) return fail("retained VLAN ownership changed");
      // NetworkManager may hold a DHCP VLAN's device outside its VRF while
      // its client restarts; the topology read tells that from a foreign change.
      if (vlan.ipv4Method == "dhcp") {
        // Only the error counts here: a device that is detached for the moment is accepted, and
        // its value goes unused. routingVerify uses the same read to adjust the master it expects.
        auto detached = routingDHCPTopologyRead(ctx, record, vlan, *links, 2);
        if (!detached) return std::unexpected(detached.error());
        continue;
      }
      if (live->second.master != vlan.vrf) return fail("retained VLAN membership changed");
      continue;
    }
    if (live != links->end()) {
      if (!routingMatches(live->second, expected.at(vlan.name)))
        return fail("refusing VLAN identity collision during replay");
    } else {
      KIV_TRY(ip(*this, ctx, {"link", "add", "link", vlan.parent, "name", vlan.name, "group", "31999",
                              "type", "vlan", "id", std::to_string(vlan.id)}));
    }
    KIV_TRY(ip(*this, ctx, {"link", "set", "dev", vlan.name, "alias", alias}));
    if (!vlan.vrf.empty()) {
      KIV_TRY(ip(*this, ctx, {"link", "set", "dev", vlan.name, "master", vlan.vrf}));
    } else {
      // An adopted device may still sit in the VRF of an earlier plan, so a VLAN without a VRF is
      // detached explicitly.
      KIV_TRY(ip(*this, ctx, {"link", "set", "dev", vlan.name, "nomaster"}));
    }
    for (const auto& a : vlan.addresses) KIV_TRY(routingEnsureAddress(ctx, vlan.name, a));
    // The link comes up last, when its master and addresses are in place.
    KIV_TRY(ip(*this, ctx, {"link", "set", "dev", vlan.name, "up"}));
  }

  KIV_TRY(routingSwitchApply(ctx, record, *links));

  // DHCP progress is kept in the state, so a record with DHCP VLANs cannot be applied without one.
  if (!record.dhcp.empty()) {
    if (!state) return fail("DHCP requires its durable recovery state");
    KIV_TRY(routingDHCPStart(ctx, record, prior));
    const routingTransaction* tx = state->transaction ? &*state->transaction : nullptr;
    // The request is recognised by address alone, unlike in priorRecord. A caller applying a
    // pending change has to pass the state's own request object; an equal copy would take the
    // reconcile branch and not wait for the leases.
    if (tx && tx->status == "pending" && &tx->request == &record) {
      KIV_TRY(routingDHCPWait(ctx, *state, record));
    } else {
      auto leases = routingDHCPReconcile(ctx, *state, record, false);
      if (!leases) return std::unexpected(leases.error());
    }
  }

  // Static routes may leave through a DHCP VLAN, so they follow the DHCP step. The false here and
  // on the firewall call asks for installation; routingRemoveDelta passes true to remove.
  KIV_TRY(routingStatic(ctx, record, false));
  KIV_TRY(routingFirewallApply(ctx, record, false));
  return routingBGPStart(ctx, plan);
}

// Takes away what `removed` put on the host and `keep` does not also claim; with a null `keep`
// everything of the record goes. BGP and the firewall part stop first, ownership is then checked
// before ports, routes or devices are touched, and the VRF devices go last because the others
// depend on them.
Status Server::routingRemoveDelta(const Context& ctx, const routingRecord& removed, const routingRecord* keep) {
  const routingRecord& r = removed;
  KIV_TRY(routingBGPStop(ctx, r.plan));
  KIV_TRY(routingFirewallApply(ctx, r, true));
  auto read = routingLinks(ctx);
  if (!read) return std::unexpected(read.error());
  // The working copy shrinks as devices go or turn out to belong to `keep`. Later steps treat a
  // name missing from it as nothing left to delete.
  routingLinkMap working = std::move(*read);
  routingRecordList alternates;
  if (keep) alternates.push_back(keep);
  KIV_TRY(routingOwnedTables(ctx, r, alternates));

  const routingLinkMap mine = routingExpected(r.plan);
  const routingLinkMap theirs = keep ? routingExpected(keep->plan) : routingLinkMap{};
  auto keptBy = [&](const routingLink& live) {
    auto k = theirs.find(live.name);
    return k != theirs.end() && routingMatches(live, k->second);
  };
  // Both records may use one name for different devices. If the live one already has the identity
  // `keep` wants, it drops out of the working copy and survives; if it fits neither record, the
  // removal stops.
  for (const auto& [name, want] : mine) {
    auto live = working.find(name);
    if (live == working.end() || routingMatches(live->second, want)) continue;
    if (!keptBy(live->second)) return fail("refusing to remove an interface whose ownership changed");
    working.erase(live);
  }
  for (const auto& [port, baseline] : r.baselines) {
    auto live = working.find(port);
    // A port that is gone or has no master needs no detaching. A master known to neither plan
    // means somebody else has taken the port.
    if (live == working.end() || live->second.master.empty()) continue;
    if (!mine.contains(live->second.master) && !theirs.contains(live->second.master))
      return fail("refusing to detach a LAN port from an unrelated master");
  }

  KIV_TRY(routingMembershipRelease(ctx, r, keep));

  // A copy of the record whose static routes are cut down to those that must go, so that
  // routingStatic can be used unchanged for the removal.
  routingRecord gone = r;
  gone.plan.staticRoutes.clear();
  for (const auto& route : r.plan.staticRoutes) {
    const std::string dev = routingStaticInterface(r, route);
    // A route stays only if its text, protocol, table number and resolved device are the same on
    // both sides. If blue moves from table 1001 to 1002, an identical entry is still deleted,
    // because the installed route sits in 1001. An unresolved, empty device never counts as a
    // match.
    const bool retained =
        keep && routeProtocolString(r) == routeProtocolString(*keep) &&
        r.plan.table(route.vrf) == keep->plan.table(route.vrf) &&
        std::find(keep->plan.staticRoutes.begin(), keep->plan.staticRoutes.end(), route) !=
            keep->plan.staticRoutes.end() &&
        !dev.empty() && dev == routingStaticInterface(*keep, route);
    if (!retained) gone.plan.staticRoutes.push_back(route);
  }
  KIV_TRY(routingStatic(ctx, gone, true));

  KIV_TRY(routingDHCPRemove(ctx, r, keep));
  // Removing DHCP can change or delete links, so the map is brought up to date. Only names still
  // in it are refreshed; a device set aside above for `keep` does not come back.
  if (!r.dhcp.empty()) {
    auto fresh = routingLinks(ctx);
    if (!fresh) return std::unexpected(fresh.error());
    for (auto it = working.begin(); it != working.end();) {
      auto now = fresh->find(it->first);
      if (now == fresh->end()) {
        it = working.erase(it);
        continue;
      }
      auto want = mine.find(it->first);
      if (want != mine.end() && !routingMatches(now->second, want->second))
        return fail("interface changed during DHCP cleanup");
      it->second = now->second;
      ++it;
    }
  }

  for (const auto& vrf : r.plan.vrfs) {
    for (const auto& a : vrf.addresses) {
      // An address that `keep` also plans for this interface stays, so traffic on it is not
      // interrupted.
      if (keep && routingPlanHasAddress(a.interface, a.address, keep->plan)) continue;
      KIV_TRY(routingDeleteAddress(ctx, a.interface, a.address));
    }
    // A VRF that keeps its name and table also keeps its blackhole defaults. With a changed table
    // number the old table loses both defaults, IPv4 and IPv6.
    if (keep && keep->plan.table(vrf.name) == vrf.table) continue;
    KIV_TRY(routingDeleteDefault(ctx, r, vrf.table));
    KIV_TRY(routingDeleteDefault(ctx, r, vrf.table, "-6"));
  }

  for (const auto& vlan : r.plan.vlans) {
    // Retention is judged here by the same rule as in routingApply, seen from the other side: what
    // is kept here is what the next apply expects to find.
    if (vlanRetained(&r, keep, vlan) || !working.contains(vlan.name)) continue;
    KIV_TRY(ip(*this, ctx, {"link", "delete", "dev", vlan.name}));
  }

  KIV_TRY(routingSwitchRemove(ctx, r, keep, working));
  KIV_TRY(routingControllerRemove(ctx, r, keep));
  // Controller removal may have taken devices with it, so the links are read anew. This map is
  // complete again and can hold a VRF that was set aside for `keep`, which is why keptBy is asked
  // once more below.
  if (!r.controllers.empty()) {
    auto fresh = routingLinks(ctx);
    if (!fresh) return std::unexpected(fresh.error());
    working = std::move(*fresh);
  }

  for (const auto& vrf : r.plan.vrfs) {
    if (keep && keep->plan.table(vrf.name) == vrf.table) continue;
    auto live = working.find(vrf.name);
    if (live == working.end()) continue;
    if (routingMatches(live->second, mine.at(vrf.name))) {
      KIV_TRY(ip(*this, ctx, {"link", "delete", "dev", vrf.name}));
    } else if (!keptBy(live->second)) {
      return fail("VRF identity changed during removal");
    }
  }
  return {};
}

namespace {

// A member `ip` prints as text or as a number, as its text.
std::string printed(const json::Value& v) {
  // A string is taken as it is because dump would put quotes around it: the text "1001" and the
  // number 1001 both come out as 1001 and compare equal.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  return v.dump();
}

// Adds the destinations of the addresses a plan gives the devices of the VRF
// named `vrf`: its own addresses and those of its VLANs and access VLANs.
void allowVRF(std::set<std::string>& allowed, const RoutingPlan& plan, const RoutingVRF& vrf) {
  for (const auto& a : vrf.addresses) routingAllowedDestinations(allowed, a.interface, a.address);
  for (const auto& v : routedVLANs(plan)) {
    if (v.vrf != vrf.name) continue;
    for (const auto& a : v.addresses) routingAllowedDestinations(allowed, v.name, a);
  }
}

// Adds the destinations of the addresses NetworkManager reports on a DHCP
// VLAN whose saved profile still stands. A device that has gone explains
// nothing, so a route it left behind stays unexplained.
Status allowDHCP(Server& server, const Context& ctx, std::set<std::string>& allowed, const routingRecord& record,
                 const RoutingVLAN& v) {
  auto present = server.routingDHCPGuard(ctx, record, v);
  if (!present) return std::unexpected(present.error());
  // Without a standing profile no address is allowed, so a leftover connected route will be
  // refused by the caller.
  if (!*present) return {};
  auto shown = server.nm(ctx, {"-g", "IP4.ADDRESS", "device", "show", v.name});
  if (shown.error) {
    // A failed nmcli call can mean that the device has just gone or that the read itself broke.
    // The kernel's list decides: a device still present makes it an error.
    auto links = server.routingLinks(ctx);
    if (!links) return std::unexpected(links.error());
    if (links->contains(v.name)) return std::unexpected(*shown.error);
    return {};
  }
  for (const auto& a : nmcliWords(shown.output)) routingAllowedDestinations(allowed, v.name, a);
  return {};
}

}  // namespace

// Demands an explanation for each IPv4 route in the tables of `record`, and fails on the first
// that has none; IPv6 is checked by routingOwnedIPv6. The alternates widen what is accepted, since
// during a change routes of another record may still be in place. Alternates may contain null
// entries, which the loops here skip.
Status Server::routingOwnedTables(const Context& ctx, const routingRecord& record,
                                  const routingRecordList& alternates) {
  routingRecordList set = {&record};
  set.insert(set.end(), alternates.begin(), alternates.end());
  KIV_TRY(routingDefaultVLANOwned(ctx, set));
  for (const auto& vrf : record.plan.vrfs) {
    const std::uint32_t table = vrf.table;
    auto routes = routingTableRoutes(ctx, table);
    if (!routes) return std::unexpected(routes.error());
    auto members = routingMembershipRoutes(ctx, table, "-4", set);
    if (!members) return std::unexpected(members.error());

    std::set<std::string> allowed;
    allowVRF(allowed, record.plan, vrf);
    for (const routingRecord* alt : alternates) {
      if (!alt) continue;
      for (const auto& other : alt->plan.vrfs) {
        // Matched by table number and not by name, so a VRF that was renamed but kept its table is
        // still recognised.
        if (other.table == table) allowVRF(allowed, alt->plan, other);
      }
    }
    for (const routingRecord* r : set) {
      if (!r) continue;
      for (const auto& v : r->plan.vlans) {
        if (v.ipv4Method != "dhcp" || r->plan.table(v.vrf) != table) continue;
        KIV_TRY(allowDHCP(*this, ctx, allowed, *r, v));
      }
    }

    for (const auto& route : *routes) {
      // Routes put there by the product's own parts are accepted first; what remains can only be a
      // route the kernel derived from an address.
      if (membershipRouteAllowed(*members, route) || tlsOwnedRoute(ctx, table, set, route) ||
          routingBlackholeForTable(table, set, route) || routingProtocolOwned(route, table, set) ||
          routingDHCPOwned(route, table, set))
        continue;
      const bool kernel = (route.protocol == "kernel" || route.protocol == "2") && route.gateway.empty() &&
                          allowed.contains(route.device + ":" + route.destination);
      // The types 1, 2 and 3 are the numeric forms of unicast, local and broadcast; the empty
      // entry covers a listing without a type. A kernel route of another type is refused.
      static constexpr std::string_view kTypes[] = {"", "1", "2", "3", "unicast", "local", "broadcast"};
      if (kernel && std::find(std::begin(kTypes), std::end(kTypes), route.type) != std::end(kTypes)) continue;
      return std::unexpected(routingUnownedRoute(table, "-4", route));
    }
    KIV_TRY(routingOwnedIPv6(ctx, table, set));

    // Numeric output: a table named in rt_tables would otherwise print by its
    // name and a rule into it would pass unseen.
    auto rules = command(ctx, kIP, {"-N", "-j", "rule", "show"});
    if (rules.error) return std::unexpected(*rules.error);
    auto v = json::parse(rules.output);
    if (!v) return std::unexpected(v.error());
    if (!v->is_array()) return fail("policy rule listing is not a JSON array");
    const std::string want = std::to_string(table);
    for (const auto& rule : *v) {
      // An unexpected shape is an error and is not skipped, since a rule that cannot be read might
      // point at the table.
      if (!rule.is_object()) return fail("policy rule listing holds a non-object");
      auto t = rule.find("table");
      if (t != rule.end() && printed(*t) == want)
        return fail("owned table has an external policy rule; console reconciliation required");
    }
  }
  return {};
}

// Has three answers. True means the record is fully in place; false means that something planned
// is missing or not up yet; an error means something foreign was found or a read failed. Missing
// parts only clear `complete`, so the checks go on and a foreign route, master or address further
// down is still reported.
Result<bool> Server::routingVerify(const Context& parent, const routingRecord& record, const routingLinkMap& read) {
  const Context ctx = withNMReadSnapshot(parent);
  // The DHCP topology reads refresh what they look at.
  routingLinkMap links = read;
  const RoutingPlan& plan = record.plan;
  KIV_TRY(routingOwnedTables(ctx, record, {}));
  auto dhcpVLAN = [&](std::string_view name) -> const RoutingVLAN* {
    for (const auto& v : plan.vlans) {
      if (v.name == name && v.ipv4Method == "dhcp") return &v;
    }
    return nullptr;
  };
  // A DHCP VLAN that is not ready yet is excused below for its static routes and for not being up,
  // so waiting for a lease does not make the record incomplete.
  auto dhcpReady = [&](std::string_view name) {
    auto it = record.dhcp.find(std::string(name));
    return it != record.dhcp.end() && it->second.ready;
  };
  auto up = [](const routingLink* l) {
    return l && std::find(l->flags.begin(), l->flags.end(), "UP") != l->flags.end();
  };
  auto find = [&](std::string_view name) -> const routingLink* {
    auto it = links.find(name);
    return it == links.end() ? nullptr : &it->second;
  };

  bool complete = true;
  for (const auto& vrf : plan.vrfs) {
    if (!up(find(vrf.name))) complete = false;
    for (const char* family : {"-4", "-6"}) {
      auto routes = routingTableRoutes(ctx, vrf.table, family);
      if (!routes) return std::unexpected(routes.error());
      if (std::none_of(routes->begin(), routes->end(),
                       [&](const routingRouteEntry& r) { return routingBlackhole({&record}, r); }))
        complete = false;
      // The plan's static routes are looked for in the IPv4 listing only; the IPv6 pass ends with
      // the blackhole default.
      if (std::string_view(family) != "-4") continue;
      for (const auto& s : plan.staticRoutes) {
        if (s.vrf != vrf.name) continue;
        if (dhcpVLAN(s.interface) && !dhcpReady(s.interface)) continue;
        if (std::none_of(routes->begin(), routes->end(),
                         [&](const routingRouteEntry& r) { return routingStaticMatch(r, s, {&record}); }))
          complete = false;
      }
    }
  }

  // Collects the master and addresses wanted for each data device. Later entries overwrite earlier
  // ones: a port gets its switch first, and a port listed directly in a VRF ends with that VRF as
  // master.
  std::map<std::string, std::string, std::less<>> masters;
  std::map<std::string, std::vector<std::string>, std::less<>> addresses;
  for (const auto& sw : plan.switchVLANs) {
    masters[sw.name] = sw.vrf;
    addresses[sw.name].assign(sw.addresses.begin(), sw.addresses.end());
    for (const auto& p : sw.ports) masters[p] = sw.name;
  }
  for (const auto& p : plan.physical()) {
    masters[p] = plan.switchMaster(p);
    // Gives a port without planned addresses an empty list, so that a global IPv4 address found on
    // it counts as unowned.
    addresses[p].clear();
  }
  for (const auto& vrf : plan.vrfs) {
    for (const auto& i : vrf.interfaces) masters[i] = vrf.name;
    for (const auto& a : vrf.addresses) addresses[a.interface].push_back(a.address);
  }
  for (const auto& v : plan.vlans) {
    masters[v.name] = v.vrf;
    addresses[v.name].assign(v.addresses.begin(), v.addresses.end());
    if (v.ipv4Method != "dhcp") continue;
    // NetworkManager may hold the device outside its VRF while its client
    // restarts; the committed address is whatever the lease gives.
    auto detached = routingDHCPTopologyRead(ctx, record, v, links, 2);
    if (!detached) return std::unexpected(detached.error());
    // While the device is detached, having no master is the expected state and not a sign of an
    // incomplete record.
    if (*detached) masters[v.name].clear();
    auto lease = routingDHCPLease(ctx, record, v);
    if (!lease) return std::unexpected(lease.error());
    // A known lease replaces the planned list. Without one the list stays as planned, and an
    // address that turns up anyway is refused below.
    if (!lease->lease.address.empty()) addresses[v.name] = {lease->lease.address};
  }

  const routingLinkMap expected = routingExpected(plan);
  // Name order, so the first error reported is always the same.
  for (const auto& [port, master] : masters) {
    const routingLink* l = find(port);
    if (!l) return fail("committed data port disappeared");
    if (l->master != master) {
      // A master from this same plan, or none at all, can be put right by applying again, so it is
      // only incomplete. A master outside the plan is an error.
      if (!l->master.empty() && !expected.contains(l->master))
        return fail("committed data port belongs to another master");
      complete = false;
    }
    if (!up(l) && !(dhcpVLAN(port) && !dhcpReady(port))) complete = false;
    // Checks the release made by routingApply: an owned port that NetworkManager manages again
    // could be reconfigured by it.
    if (plan.owns(port)) {
      auto r = nm(ctx, {"-g", "GENERAL.NM-MANAGED", "device", "show", port});
      if (r.error) return std::unexpected(*r.error);
      if (platform::trimSpace(r.output) != "no") complete = false;
    }
    auto listed = interfaceAddresses(*this, ctx, port);
    if (!listed) return std::unexpected(listed.error());
    const auto& want = addresses[port];
    std::set<std::string> seen;
    for (const auto& a : *listed) {
      if (a.family != "inet" || a.scope != "global") continue;
      std::string text = a.local + "/" + std::to_string(a.prefixLength);
      // An extra address is an error, while a planned one that is missing only makes the record
      // incomplete. Entries other than global IPv4 are passed over above.
      if (std::find(want.begin(), want.end(), text) == want.end())
        return fail("committed data port has an unowned IPv4 address");
      seen.insert(std::move(text));
    }
    for (const auto& w : want) {
      if (!seen.contains(w)) complete = false;
    }
  }

  // Gets the local copy of the links, with whatever the DHCP topology reads refreshed, and not the
  // map the caller passed in.
  auto members = routingMembershipVerify(ctx, record, links);
  if (!members) return std::unexpected(members.error());
  return complete && *members;
}

}  // namespace kiv::hostnetwork
