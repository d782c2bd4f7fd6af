// The routes NetworkManager installs into a VRF table for the profile-preserved
// members of that VRF, read from what it reports for each active member, and
// the test of a live route against them.
#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

#include "hostnetwork/netaddr.h"
#include "hostnetwork/routing_journal.h"
#include "hostnetwork/routing_membership.h"
#include "hostnetwork/server.h"
#include "platform/text.h"

namespace kiv::hostnetwork {

using platform::Context;
using platform::fail;
using platform::Result;

namespace {

// Accepts digits only, so signs, blanks and an empty text are refused. The number is read into 64
// bits first: "4294967296" parses but exceeds the 32-bit maximum, and a text too long even for 64
// bits fails through ec.
std::optional<std::uint32_t> decimal32(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n > std::numeric_limits<std::uint32_t>::max())
    return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

bool unspecified(const Addr& a) {
  for (std::size_t i = 0; i < (a.v6 ? 16u : 4u); ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return true;
}

}  // namespace

// Splits a reported list at newlines and at '|' alike, so "a\nb | c" gives a, b and c. Blank input
// is an empty list, but an empty entry within the text, as in "a || b" or "a |", is an error.
Result<std::vector<std::string>> membershipObservationValues(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (c != '\r') s += c;
  }
  std::string trimmed(platform::trimSpace(s));
  std::vector<std::string> out;
  if (trimmed.empty()) return out;
  std::replace(trimmed.begin(), trimmed.end(), '\n', '|');
  for (std::size_t b = 0;;) {
    const std::size_t e = trimmed.find('|', b);
    const std::string_view piece = platform::trimSpace(
        std::string_view(trimmed).substr(b, e == std::string::npos ? std::string::npos : e - b));
    if (piece.empty()) return fail("empty NetworkManager observation array entry");
    out.emplace_back(piece);
    if (e == std::string::npos) break;
    b = e + 1;
  }
  return out;
}

// Parses one reported route, with or without braces around it. dst, nh and mt are required and
// table is optional. out is written only on success, so a caller's entry stays untouched when
// false is returned.
bool membershipObservedRoute(std::string_view entry, routingRouteEntry& out) {
  std::string_view text = platform::trimSpace(entry);
  const bool opens = text.starts_with('{');
  const bool closes = text.ends_with('}');
  // A brace on one side only points to a truncated entry.
  if (opens != closes) return false;
  if (opens) {
    if (text.size() < 2) return false;
    text = platform::trimSpace(text.substr(1, text.size() - 2));
  }
  routingRouteEntry r;
  std::set<std::string> seen;
  for (std::size_t b = 0;;) {
    const std::size_t e = text.find(',', b);
    const std::string_view part = text.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view name = platform::trimSpace(part.substr(0, eq));
    const std::string_view value = platform::trimSpace(part.substr(eq + 1));
    std::string key;
    if (name == "dst" || name == "ip") key = "dst";
    else if (name == "nh" || name == "next-hop") key = "nh";
    else if (name == "mt" || name == "metric") key = "mt";
    else if (name == "table") key = "table";
    else return false;
    // Both spellings of a name map to one key, so "mt = 100, metric = 100" is refused as a
    // duplicate even though the values agree.
    if (!seen.insert(key).second) return false;
    if (key == "mt") {
      auto n = decimal32(value);
      if (!n) return false;
      r.metric = *n;
    } else if (key == "nh") {
      auto a = parseAddr(value);
      if (!a) return false;
      // The gateway stays empty for an unspecified next hop, which lets the entry match a live
      // route that has none.
      if (!unspecified(*a)) r.gateway = toString(*a);
    } else if (key == "table") {
      auto n = decimal32(value);
      // Rewriting the number drops leading zeros, so that the table can later be compared as text.
      if (!n || *n == 0) return false;
      r.table = std::to_string(*n);
    } else {
      if (value != "default") {
        auto p = parsePrefix(value);
        if (!p || p->masked() != *p) return false;
      }
      // Kept as written. membershipRouteAllowed brings both sides to one form when it compares
      // them.
      r.destination = std::string(value);
    }
    if (e == std::string_view::npos) break;
    b = e + 1;
  }
  if (!seen.contains("dst") || !seen.contains("nh") || !seen.contains("mt")) return false;
  out = std::move(r);
  return true;
}

std::string membershipRouteDestination(std::string_view destination) {
  if (destination == "default") return "default";
  // Any prefix of length 0 is a default however it is written ("1::/0" too), so
  // that the canonical form reads back as itself.
  if (auto p = parsePrefix(destination)) return p->bits == 0 ? "default" : toString(p->masked());
  // The zone is cut off before parsing, so "fe80::1%lan5" becomes fe80::1/128. A text that is
  // neither prefix nor address is returned unchanged.
  std::string_view bare = destination.substr(0, destination.find('%'));
  if (auto a = parseAddr(bare)) return toString(*a) + (a->v6 ? "/128" : "/32");
  return std::string(destination);
}

// The route's protocol and type must be in the two lists, whatever was observed. After that,
// device, gateway and canonical destination have to agree with one observed entry.
bool membershipRouteAllowed(const std::vector<routingRouteEntry>& observed, const routingRouteEntry& route) {
  static const std::set<std::string, std::less<>> protocols = {"2", "kernel", "3",  "boot", "4",
                                                               "static", "9", "ra", "16", "dhcp"};
  static const std::set<std::string, std::less<>> types = {"", "1", "2", "3", "unicast", "local", "broadcast"};
  if (!protocols.contains(route.protocol) || !types.contains(route.type)) return false;
  const std::string destination = membershipRouteDestination(route.destination);
  for (const auto& e : observed) {
    if (e.device != route.device || e.gateway != route.gateway ||
        membershipRouteDestination(e.destination) != destination)
      continue;
    // Connected entries carry no metric from NetworkManager, so they are matched by the kernel
    // protocol instead. For a reported route the metric decides: one observed with metric 20 does
    // not cover a live route with 21.
    if (e.protocol == "kernel") {
      if (route.protocol == "2" || route.protocol == "kernel") return true;
    } else if (e.metric == route.metric) {
      return true;
    }
  }
  return false;
}

Result<std::vector<routingRouteEntry>> Server::routingMembershipRoutes(const Context& ctx,
                                                                       std::uint32_t table,
                                                                       std::string_view family,
                                                                       const routingRecordList& records) {
  // A name enters this set only once its member is known to be active and in the VRF. A record
  // that fails those tests does not keep a later record from supplying the same member.
  std::set<std::string> seen;
  std::vector<routingRouteEntry> out;
  const std::string p = family == "-6" ? "IP6" : "IP4";
  for (const routingRecord* r : records) {
    if (!r) continue;
    for (const auto& name : r->plan.profileMembers()) {
      const std::string vrf = r->plan.memberVRF(name);
      if (r->plan.table(vrf) != table || seen.contains(name)) continue;
      auto m = r->profiles.find(name);
      if (m == r->profiles.end()) return fail("incomplete preserved-profile recovery journal");
      // Runs before anything is read from the device, so a drifted profile fails the whole call
      // instead of adding its routes.
      auto got = routingMembershipGuard(*this, ctx, name, records, m->second);
      if (!got) return std::unexpected(got.error());
      auto current = membershipDeviceField(*this, ctx, "GENERAL.CON-UUID", name);
      if (!current) return std::unexpected(current.error());
      // The device may be running another profile, or none. Its routes are then not those of the
      // journaled member.
      if (*current != m->second.uuid) continue;
      auto links = routingLinks(ctx);
      if (!links) return std::unexpected(links.error());
      auto link = links->find(name);
      // An active profile is not enough: until the link is enslaved to this VRF, the member
      // contributes nothing.
      if (link == links->end() || link->second.master != vrf) continue;
      seen.insert(name);

      // Without "--escape no" nmcli puts a backslash before each colon, and IPv6 addresses would
      // no longer parse.
      auto routes = nm(ctx, {"--escape", "no", "-g", p + ".ROUTE", "device", "show", name});
      if (routes.error) return std::unexpected(*routes.error);
      auto entries = membershipObservationValues(routes.output);
      if (!entries) return std::unexpected(entries.error());
      for (const auto& e : *entries) {
        routingRouteEntry route;
        if (!membershipObservedRoute(e, route)) return fail("cannot interpret NetworkManager installed route observation");
        // A route reported without a table is accepted as one of this table. One that names
        // another table is left out.
        if (!route.table.empty() && route.table != std::to_string(table)) continue;
        route.device = name;
        out.push_back(std::move(route));
      }

      auto addresses = nm(ctx, {"--escape", "no", "-g", p + ".ADDRESS", "device", "show", name});
      if (addresses.error) return std::unexpected(*addresses.error);
      auto values = membershipObservationValues(addresses.output);
      if (!values) return std::unexpected(values.error());
      for (const auto& v : *values) {
        auto prefix = parsePrefix(v);
        if (!prefix) return fail("invalid NetworkManager address " + v);
        std::set<std::string> keys;
        // For 2001:db8::5/64 on lan5 this gives the network 2001:db8::/64 and the address itself,
        // once bare and once as /128.
        if (family == "-6") {
          const std::string own = toString(prefix->addr);
          keys = {name + ":" + toString(prefix->masked()), name + ":" + own, name + ":" + own + "/128"};
        } else {
          routingAllowedDestinations(keys, name, v);
        }
        for (const auto& k : keys) {
          routingRouteEntry connected;
          connected.device = name;
          // Cuts the "lan5:" in front of the destination. Only the known length of the name is
          // used, as an IPv6 destination has colons of its own.
          connected.destination = k.substr(name.size() + 1);
          connected.protocol = "kernel";
          out.push_back(std::move(connected));
        }
      }
    }
  }
  return out;
}

}  // namespace kiv::hostnetwork
