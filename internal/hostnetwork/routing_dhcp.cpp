// DHCP VLAN profiles, their guard and device reads, the lease rules, the
// lease read and the lease default route.
#include "hostnetwork/routing_dhcp.h"

#include <algorithm>
#include <bit>
#include <map>

#include "hostnetwork/netaddr.h"
#include "hostnetwork/patterns.h"
#include "hostnetwork/routing.h"
#include "hostnetwork/routing_protocols.h"
#include "hostnetwork/server.h"
#include "platform/text.h"

namespace kiv::hostnetwork {

using platform::Context;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

// Ties a DHCP VLAN to one NetworkManager profile through the UUID journaled in the record, and
// decides which leases may be used. The guard compares the saved profile with values derived from
// the record, while the lease read takes address and router from the device and puts them through
// the lease rules and the checks against live host state. Answers from nmcli go through the two
// splitters below, one by words and one by lines. The host changes only through the lease default
// route, which is handed to the static route installer as a one-route record.
constexpr char kIP[] = "/usr/sbin/ip";
constexpr std::string_view kSpace = " \t\n\r\v\f";

}  // namespace

// Runs of white space count as one separator, so no word is ever empty and blank input gives an
// empty list.
std::vector<std::string> nmcliWords(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while ((i = s.find_first_not_of(kSpace, i)) != std::string_view::npos) {
    // The last word may have no white space after it; find_first_of then returns npos, which is
    // clamped to the end of the text.
    const auto end = std::min(s.find_first_of(kSpace, i), s.size());
    out.emplace_back(s.substr(i, end - i));
    i = end;
  }
  return out;
}

// Empty lines are kept because an empty property value prints as one, and callers match values by
// position. Empty text gives one empty line, not none.
std::vector<std::string> nmcliLines(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c != '\r') s.push_back(c);
  }
  // Just one line feed goes: "a\n\n" gives "a" and "", so a trailing empty value still counts.
  if (s.ends_with('\n')) s.pop_back();
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t at; (at = s.find('\n', start)) != std::string::npos; start = at + 1)
    out.push_back(s.substr(start, at - start));
  out.push_back(s.substr(start));
  return out;
}

namespace {

// The pointer leads into the record's own map, so it must not outlive the record or the entry.
// Null means the VLAN has no journaled entry.
const routingDHCPProfile* entryOf(const routingRecord& record, std::string_view name) {
  auto it = record.dhcp.find(std::string(name));
  return it == record.dhcp.end() ? nullptr : &it->second;
}

// Gives an empty string when there is no entry. The guard then finds no match, since nmcliWords
// yields no empty words, and reports the profile as not saved.
std::string uuidOf(const routingRecord& record, std::string_view name) {
  const routingDHCPProfile* e = entryOf(record, name);
  return e ? e->uuid : std::string();
}

// Text that does not parse as an IPv4 prefix counts as not overlapping, so this reports no
// malformed input.
bool overlapsText(const Prefix4& lease, std::string_view other) {
  auto p = parsePrefix4(other);
  return p && lease.overlaps(*p);
}

// An IPv4 address as DHCP options give it: dotted quad, or IPv4-mapped IPv6.
std::optional<std::uint32_t> optionAddress(std::string_view text) {
  if (auto a = parseAddr4(text)) return a->v4();
  auto a = parseAddr(text);
  if (!a || !a->v6) return std::nullopt;
  for (int i = 0; i < 10; ++i) {
    if (a->bytes[i] != 0) return std::nullopt;
  }
  if (a->bytes[10] != 0xff || a->bytes[11] != 0xff) return std::nullopt;
  return (std::uint32_t{a->bytes[12]} << 24) | (std::uint32_t{a->bytes[13]} << 16) |
         (std::uint32_t{a->bytes[14]} << 8) | a->bytes[15];
}

}  // namespace

// ---- Profiles ----

const std::vector<std::string>& dhcpProfileKeys() {
  // The guard asks for the properties in this order and compares the answers by position, so a key
  // added, dropped or moved here needs the same change in dhcpProfileValues.
  static const std::vector<std::string> keys = {
      "connection.id",          "connection.uuid",         "connection.type",        "connection.interface-name",
      "connection.autoconnect", "connection.master",       "connection.slave-type",  "vlan.parent",
      "vlan.id",                "ipv4.method",             "ipv4.addresses",         "ipv4.gateway",
      "ipv4.route-table",       "ipv4.route-metric",       "ipv4.ignore-auto-routes", "ipv4.never-default",
      "ipv4.ignore-auto-dns",   "ipv4.dhcp-timeout",       "ipv4.may-fail",          "ipv4.routes",
      "ipv4.routing-rules",     "ipv4.dns",                "ipv4.dns-search",        "ipv6.method",
  };
  return keys;
}

std::vector<std::string> dhcpProfileValues(const routingRecord& record, const RoutingVLAN& vlan) {
  // An empty VRF name means the main table: master and slave type then stay empty, and the route
  // table is whatever the plan gives for the empty name.
  const bool enslaved = !vlan.vrf.empty();
  return {
      "kiv-routing-dhcp-" + vlan.name,
      uuidOf(record, vlan.name),
      "vlan",
      vlan.name,
      "no",
      vlan.vrf,
      enslaved ? "vrf" : "",
      vlan.parent,
      std::to_string(vlan.id),
      "auto",
      "",
      "",
      std::to_string(record.plan.table(vlan.vrf)),
      // The lease default route is the system's own, with the VLAN's metric;
      // NetworkManager installs none.
      "100",
      "yes",
      "yes",
      "yes",
      "20",
      "no",
      "",
      "",
      "",
      "",
      "disabled",
  };
}

// ---- Lease rules ----

Status validateLease(const RoutingPlan& plan, const RoutingVLAN& vlan, const routingDHCPLease& lease) {
  // A prefix length of 0 is refused along with unparsable text, as such a lease would cover the
  // whole address space.
  auto p = parsePrefix4(lease.address);
  if (!p || p->bits < 1 || !isGlobalUnicast4(p->addr)) return fail("unsafe DHCP IPv4 lease");
  const Prefix network{Addr::fromV4(p->network()), p->bits};
  if (p->bits <= 30 && !routingUsablePeer(network, Addr::fromV4(p->addr)))
    return fail("DHCP leased a network or broadcast address");
  for (const auto& cidr : plan.managementCIDRs) {
    if (overlapsText(*p, cidr)) return fail("DHCP lease overlaps management");
  }
  // The addresses of all VRFs in the plan are compared, not just those of the VLAN's own.
  for (const auto& vrf : plan.vrfs) {
    for (const auto& a : vrf.addresses) {
      if (overlapsText(*p, a.address)) return fail("DHCP lease overlaps another data interface in the VRF");
    }
  }
  // This covers addresses written in the plan. Leases of other DHCP VLANs are compared in
  // routingDHCPLease, which has the journaled entries.
  for (const auto& other : plan.vlans) {
    if (other.name == vlan.name) continue;
    for (const auto& a : other.addresses) {
      if (overlapsText(*p, a)) return fail("DHCP lease overlaps another data VLAN in the VRF");
    }
  }
  // A missing router passes here, and readiness is judged elsewhere. A router that is present
  // needs a VLAN that wants the default route, and must be a usable peer within the lease's own
  // prefix.
  if (!lease.gateway.empty()) {
    auto gw = parseAddr4(lease.gateway);
    if (!vlan.dhcpDefaultRoute || !gw || !gw->isGlobalUnicast() || !routingUsablePeer(p->toPrefix(), *gw))
      return fail("unsafe DHCP router");
  }
  return {};
}

Status validateDHCP(const routingRecord& record) {
  std::set<std::string> seen;
  std::size_t count = 0;
  for (const auto& vlan : record.plan.vlans) {
    if (vlan.ipv4Method != "dhcp") continue;
    ++count;
    const routingDHCPProfile* e = entryOf(record, vlan.name);
    // The set insert fails on a UUID already seen, so two DHCP VLANs cannot share a profile.
    if (!e || !uuidPattern().matches(e->uuid) || !seen.insert(e->uuid).second)
      return fail("incomplete DHCP recovery identity");
    if (e->ready && (e->lease.address.empty() || (vlan.dhcpDefaultRoute && e->lease.gateway.empty())))
      return fail("invalid ready DHCP recovery state");
    // The previous lease must pass the same rules as the current one. An empty lease is allowed as
    // long as it names no gateway.
    for (const routingDHCPLease* l : {&e->lease, e->previous ? &*e->previous : nullptr}) {
      if (!l) continue;
      if (!l->address.empty()) {
        KIV_TRY(validateLease(record.plan, vlan, *l));
      } else if (!l->gateway.empty()) {
        return fail("DHCP recovery gateway without lease");
      }
    }
  }
  // By now each DHCP VLAN has found its entry, so a differing size means an entry that belongs to
  // none of them.
  if (record.dhcp.size() != count) return fail("unowned DHCP recovery resource");
  return {};
}

// ---- NetworkManager reads ----

Result<bool> Server::routingDHCPGuard(const Context& ctx, const routingRecord& record, const RoutingVLAN& vlan) {
  // There are three outcomes: false when no saved connection has the UUID, true when the saved
  // profile matches the record in full, and an error when it exists but differs or cannot be read.
  const std::string uuid = uuidOf(record, vlan.name);
  auto saved = nm(ctx, {"-g", "UUID", "connection", "show"});
  if (saved.error) return std::unexpected(*saved.error);
  const auto all = nmcliWords(saved.output);
  if (std::find(all.begin(), all.end(), uuid) == all.end()) return false;

  const auto& keys = dhcpProfileKeys();
  std::string fields;
  for (const auto& k : keys) fields += (fields.empty() ? "" : ",") + k;
  auto shown = nm(ctx, {"-g", fields, "connection", "show", "uuid", uuid});
  if (shown.error) return std::unexpected(*shown.error);
  const auto got = nmcliLines(shown.output);
  const auto want = dhcpProfileValues(record, vlan);
  // The line count is compared first, so an answer of another shape gets its own error rather than
  // passing for a changed value.
  if (got.size() != want.size()) return fail("DHCP profile shape changed; console reconciliation required");
  if (got != want) return fail("DHCP profile ownership changed; console reconciliation required");
  return true;
}

Result<routingDHCPIdentity> Server::routingDHCPDeviceUUIDs(const Context& ctx, const std::string& device,
                                                           const std::set<std::string>& owned) {
  auto shown = nm(ctx, {"-g", "GENERAL.CON-UUID,GENERAL.STATE", "device", "show", device});
  if (shown.error) return std::unexpected(*shown.error);
  const auto lines = nmcliLines(shown.output);
  // One line per requested field is expected. An empty connection line still counts, because
  // nmcliLines keeps it.
  if (lines.size() != 2) return fail("invalid DHCP device identity");
  const auto state = nmcliWords(lines[1]);
  if (state.empty()) return fail("invalid DHCP device identity");
  // The state prints as a number with a text, so "100 (connected)" is reduced to "100".
  routingDHCPIdentity id{std::string(platform::trimSpace(lines[0])), state[0]};
  // A device without a connection is a valid answer, and the caller decides what it means. A
  // connection outside the owned set fails with the dedicated error kind, which callers can tell
  // from a failed read.
  if (id.uuid.empty() || id.uuid == "--" || owned.contains(id.uuid)) return id;
  return fail(platform::Error(std::string(errRoutingDHCPOwnership.name), errRoutingDHCPOwnership));
}

Result<routingDHCPIdentity> Server::routingDHCPDevice(const Context& ctx, const routingRecord& record,
                                                      const RoutingVLAN& vlan) {
  return routingDHCPDeviceUUIDs(ctx, vlan.name, {uuidOf(record, vlan.name)});
}

// An inactive profile gives an empty reading that is not ready, without an error. Errors are kept
// for failed reads, a foreign connection, and leases that are ambiguous or break a rule.
Result<routingDHCPReading> Server::routingDHCPLease(const Context& ctx, const routingRecord& record,
                                                    const RoutingVLAN& vlan) {
  const std::string uuid = uuidOf(record, vlan.name);
  auto active = [&]() -> Result<bool> {
    auto id = routingDHCPDevice(ctx, record, vlan);
    if (!id) return std::unexpected(id.error());
    return id->uuid == uuid && id->state == "100";
  };
  auto before = active();
  if (!before) return std::unexpected(before.error());
  if (!*before) return routingDHCPReading{};

  auto listed = nm(ctx, {"-g", "IP4.ADDRESS", "device", "show", vlan.name});
  if (listed.error) return std::unexpected(*listed.error);
  const auto addresses = nmcliWords(listed.output);
  if (addresses.size() != 1) return fail("DHCP requires exactly one IPv4 lease");
  hostnetwork::routingDHCPLease lease{addresses[0], {}};

  auto shown = nm(ctx, {"-g", "DHCP4.OPTION", "device", "show", vlan.name});
  if (shown.error) return std::unexpected(*shown.error);
  std::map<std::string, std::string, std::less<>> options;
  std::string_view rest = shown.output;
  while (!rest.empty()) {
    const auto cut = std::min(rest.find_first_of("\n|"), rest.size());
    const std::string_view piece = rest.substr(0, cut);
    rest.remove_prefix(std::min(cut + 1, rest.size()));
    const auto eq = piece.find(" = ");
    if (eq == std::string_view::npos) continue;
    const std::string_view name = platform::trimSpace(piece.substr(0, eq));
    // Other options are dropped before the duplicate test, so a repeat among them does no harm,
    // while a repeat of these three makes the lease ambiguous.
    if (name != "routers" && name != "ip_address" && name != "subnet_mask") continue;
    if (!options.emplace(name, platform::trimSpace(piece.substr(eq + 3))).second) return fail("ambiguous DHCP options");
  }

  auto prefix = parsePrefix(lease.address);
  auto mask = options.contains("subnet_mask") ? optionAddress(options["subnet_mask"]) : std::nullopt;
  if (!prefix || !mask) return fail("DHCP lease metadata is unavailable");
  const bool contiguous = (~*mask & (~*mask + 1)) == 0;
  if (!contiguous || std::popcount(*mask) != prefix->bits || !prefix->addr.is4() ||
      options["ip_address"] != toString(prefix->addr))
    return fail("DHCP lease does not match the active address");

  // The router is read only for a VLAN that wants the default route, since validateLease refuses a
  // gateway on any other. Without one the lease is still returned, but not as ready.
  if (vlan.dhcpDefaultRoute && !options["routers"].empty()) {
    const auto routers = nmcliWords(options["routers"]);
    if (routers.size() != 1) return fail("DHCP requires one unambiguous router");
    lease.gateway = routers[0];
  }
  KIV_TRY(validateLease(record.plan, vlan, lease));

  // A VLAN outside any VRF shares the host's main table, so its lease must also keep clear of the
  // routes already there.
  if (vlan.vrf.empty()) {
    auto routes = routingAllIPv4Routes(ctx);
    if (!routes) return std::unexpected(routes.error());
    KIV_TRY(routingDefaultPrefixSafe(ctx, vlan.name, lease.address, record.plan, *routes));
  }
  const Prefix4 network{prefix->addr.v4(), prefix->bits};
  for (const auto& other : record.plan.vlans) {
    if (other.ipv4Method != "dhcp" || other.name == vlan.name) continue;
    const routingDHCPProfile* e = entryOf(record, other.name);
    if (e && overlapsText(network, e->lease.address)) return fail("DHCP leases overlap within a data VRF");
  }
  // The live addresses of both ports are read as well, since the plan's management prefixes need
  // not cover what the ports carry now.
  for (const std::string& device : {record.plan.management, record.plan.wan}) {
    auto r = command(ctx, kIP, {"-j", "address", "show", "dev", device});
    if (r.error) return std::unexpected(*r.error);
    auto listing = decodeAddressListing(r.output);
    if (!listing) return std::unexpected(listing.error());
    for (const auto& a : *listing) {
      auto local = parseAddr4(a.local);
      // Entries that are not IPv4 or have an impossible prefix length are skipped before the
      // length is narrowed to int.
      if (!local || a.prefixLength < 0 || a.prefixLength > 32) continue;
      if (network.overlaps(Prefix4{local->v4(), static_cast<int>(a.prefixLength)}))
        return fail("DHCP lease overlaps a protected host network");
    }
  }

  // The device may have moved to another lease or connection while it was read.
  auto after = active();
  if (!after) return std::unexpected(after.error());
  if (!*after) return routingDHCPReading{};
  // This is the rule validateDHCP holds a ready entry to: an address, plus a gateway where the
  // default route is wanted.
  const bool ready = !vlan.dhcpDefaultRoute || !lease.gateway.empty();
  return routingDHCPReading{std::move(lease), ready};
}

// ---- Lease default route ----

Status Server::routingDHCPRoute(const Context& ctx, const routingRecord& record, const RoutingVLAN& vlan,
                                const hostnetwork::routingDHCPLease& lease, bool remove) {
  // With no default route wanted or no router known there is nothing to add or remove, and that
  // counts as success.
  if (!vlan.dhcpDefaultRoute || lease.gateway.empty()) return {};
  const RoutingStaticRoute route{.vrf = vlan.vrf,
                                 .interface = vlan.name,
                                 .destination = "0.0.0.0/0",
                                 .nextHop = lease.gateway,
                                 .metric = vlan.dhcpRouteMetric == 0 ? 100 : vlan.dhcpRouteMetric};
  // A matching route already in the table ends an install early, so repeating the call is
  // harmless. Removal skips this look.
  if (!remove) {
    auto routes = routingTableRoutes(ctx, record.plan.table(vlan.vrf));
    if (!routes) return std::unexpected(routes.error());
    for (const auto& k : *routes) {
      if (routingStaticMatch(k, route, {&record})) return {};
    }
  }
  // The work is done on a copy whose static routes are replaced by this one, so routingStatic
  // leaves the plan's other routes alone and the caller's record stays unchanged.
  routingRecord only = record;
  only.plan.staticRoutes = {route};
  // The installer holds back a route through a DHCP VLAN until the journaled
  // lease carries its router; this is that lease, maybe not journaled yet.
  only.dhcp[vlan.name].lease = lease;
  return routingStatic(ctx, only, remove);
}

}  // namespace kiv::hostnetwork
