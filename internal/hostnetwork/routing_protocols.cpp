/*
 * Validates a plan's static routes and BGP instances, picks local addresses for BGP neighbors, and
 * adds or deletes the static routes on the host through ip. Validation stops at the first issue
 * and runs in order: DHCP default routes, static routes, BGP. The gateways set is carried from the
 * first step into the second, so both count towards one default per VRF. Lookups indexes the plan
 * once for these checks and refers into it without copying. On the host, a kernel route is
 * recognised by comparing it with the records, and adding, deleting and ownership all rest on that
 * comparison.
 */
#include "hostnetwork/routing_protocols.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "hostnetwork/bgp_prefix_filter.h"
#include "hostnetwork/patterns.h"
#include "hostnetwork/routing_journal.h"
#include "hostnetwork/routing_route_protocol.h"
#include "hostnetwork/routing_switching.h"
#include "hostnetwork/server.h"

namespace kiv::hostnetwork {
namespace {

using NameSet = std::unordered_set<std::string_view>;

constexpr std::uint32_t kBlackholeMetric = 4278198272u;  // the owned blackhole defaults

// An entry that does not parse is left out of the set and raises no issue here.
PrefixSet4 managementNetworks(const RoutingPlan& plan) {
  std::vector<Prefix4> networks;
  for (const auto& c : plan.managementCIDRs) {
    if (auto p = parsePrefix4(c)) networks.push_back(*p);
  }
  return PrefixSet4(networks);
}

// Takes the optional so that a parse result can be passed straight in; text that did not parse is
// simply not usable.
bool usableAddress(const std::optional<Addr>& a, const PrefixSet4& management) {
  return a && a->is4() && isGlobalUnicast4(a->v4()) && !management.contains(a->v4());
}

bool usablePeer(const Prefix4& n, std::uint32_t a) {
  if (!n.contains(a) || a == n.addr) return false;
  // /31 holds two usable addresses; /32 only its own, refused above.
  return n.bits >= 31 || (a != n.network() && a != n.broadcast());
}

// A set of 64-bit keys by open addressing. The connected prefixes are indexed
// on every validation, where a node-based or sorted container costs more than
// the rules themselves.
class KeySet {
 public:
  // The table does not grow later, so count has to be an upper bound on the keys inserted: both
  // probe loops end only at a match or an empty slot. The capacity is a power of two because
  // slot() and the probing wrap with a mask. For 20 keys, 20 + 10 = 30 gives 32 slots.
  explicit KeySet(std::size_t count) {
    std::size_t capacity = 16;
    while (capacity < count + count / 2) capacity <<= 1;  // at most two thirds full
    slots_.assign(capacity, kEmpty);
  }
  // Steps to the next slot, wrapping at the end, until it finds the key or a free place. Inserting
  // a key twice changes nothing.
  void insert(std::uint64_t key) {
    for (std::size_t i = slot(key);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == key) return;
      if (slots_[i] == kEmpty) {
        slots_[i] = key;
        return;
      }
    }
  }
  // The first empty slot proves the key absent, which holds because keys are never removed. A
  // removal that just emptied a slot would cut off the keys stored behind it.
  bool contains(std::uint64_t key) const {
    for (std::size_t i = slot(key);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == key) return true;
      if (slots_[i] == kEmpty) return false;
    }
  }

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};  // no key comes near it
  // The mask keeps only the low bits, while the VRF id sits at bit 32 and above. Folding the high
  // half down before and after the multiplication lets the same address in two VRFs land in
  // different slots.
  std::size_t slot(std::uint64_t key) const {
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdULL;
    key ^= key >> 33;
    return static_cast<std::size_t>(key) & (slots_.size() - 1);
  }
  std::vector<std::uint64_t> slots_;
};

// The lookups of one validation, built from the plan and dropped with it.
struct Lookups {
  // The names are views and the VRFs pointers into the plan, so the plan must neither change nor
  // go away while a Lookups is in use.
  NameSet vrfNames;
  std::unordered_map<std::string_view, const RoutingVRF*> vrfByName;
  // Maps a port or VLAN name to the VRF it belongs to; a route's interface has to be found here
  // under the route's own VRF. When a name occurs twice, the last one wins.
  std::unordered_map<std::string_view, std::string_view> memberVRF;
  std::unordered_map<std::string_view, std::vector<Prefix4>> memberPrefixes;
  NameSet dhcpVLANs;
  NameSet profileInterfaces;

  // The parsed addresses are flat lists in plan order, read by position. The sum of their sizes
  // bounds the two key sets, because each address adds at most one key to either.
  Lookups(const RoutingPlan& plan, const ParsedAddresses& parsed)
      : own_(parsed.vrf.size() + parsed.vlan.size() + parsed.access.size()),
        nets_(parsed.vrf.size() + parsed.vlan.size() + parsed.access.size()) {
    memberVRF.reserve(64 + plan.vlans.size() + plan.switchVLANs.size());
    memberPrefixes.reserve(64 + plan.vlans.size() + plan.switchVLANs.size());
    std::size_t at = 0;
    for (const auto& vrf : plan.vrfs) {
      vrfNames.insert(vrf.name);
      // On a repeated name the first VRF stays, so vrfByName gives one stable pointer per name.
      // The duplicate check for static routes compares these pointers.
      vrfByName.try_emplace(vrf.name, &vrf);
      for (const auto& n : vrf.interfaces) memberVRF.insert_or_assign(n, vrf.name);
      for (const auto& n : vrf.profileInterfaces) {
        profileInterfaces.insert(n);
        // The management port keeps its own profile and never carries static routes.
        if (n != plan.management) memberVRF.insert_or_assign(n, vrf.name);
      }
      // Registers the VRF even if it has no addresses; lookups then find an id with no prefix
      // lengths set and answer no.
      const std::uint32_t id = vrfID(vrf.name);
      // Addresses of one port often follow each other: look the port up once per run.
      std::string_view port;
      std::vector<Prefix4>* portPrefixes = nullptr;
      for (const auto& a : vrf.addresses) {
        // The position advances before the null test. Skipping it for an address that did not
        // parse would pair all later addresses with the wrong port.
        const auto& p = parsed.vrf[at++];
        if (!p) continue;
        add(id, *p);
        // The pointer is tested as well because an empty interface name would equal the initial
        // empty port.
        if (!portPrefixes || port != a.interface) {
          port = a.interface;
          portPrefixes = &memberPrefixes[port];
        }
        portPrefixes->push_back(*p);
      }
    }
    // The combined VLAN list: 802.1Q VLANs, then access VLANs.
    auto addVLAN = [&](std::string_view name, std::string_view vrf, const std::vector<std::optional<Prefix4>>& list,
                       std::size_t& next, std::size_t count) {
      memberVRF.insert_or_assign(name, vrf);
      const std::uint32_t id = vrfID(vrf);
      auto& own = memberPrefixes[name];
      own.reserve(own.size() + count);
      for (std::size_t k = 0; k < count; ++k) {
        // The position moves on here too, whether or not the entry parsed.
        if (const auto& p = list[next++]) {
          add(id, *p);
          own.push_back(*p);
        }
      }
    };
    at = 0;
    for (const auto& vlan : plan.vlans) {
      addVLAN(vlan.name, vlan.vrf, parsed.vlan, at, vlan.addresses.size());
      if (vlan.ipv4Method == "dhcp") dhcpVLANs.insert(vlan.name);
    }
    // The access VLANs have their own parsed list, so the position starts again at zero.
    at = 0;
    for (const auto& sw : plan.switchVLANs) addVLAN(sw.name, sw.vrf, parsed.access, at, sw.addresses.size());
  }

  // Whether `a` is the own address of one of the VRF's prefixes (its
  // addresses and those of its VLANs and access VLANs).
  bool isOwn(std::string_view vrf, std::uint32_t a) const {
    // A VRF that the plan does not have owns nothing. The key puts the VRF id above the 32 address
    // bits, so equal addresses in different VRFs stay apart.
    auto it = ids_.find(vrf);
    return it != ids_.end() && own_.contains(std::uint64_t{it->second} << 32 | a);
  }

  // Whether `a` is a usable peer of one of the VRF's prefixes, for an `a` that
  // is no prefix's own address (the callers refuse those first, so the
  // own-address part of the usable-peer test holds already and /32 never
  // qualifies). Only the prefix lengths the VRF has are looked at.
  bool hasPeer(std::string_view vrf, std::uint32_t a) const {
    auto it = ids_.find(vrf);
    if (it == ids_.end()) return false;
    const std::uint32_t id = it->second;
    for (int bits = 0; bits <= 31; ++bits) {
      if ((lengths_[id] >> bits & 1) == 0) continue;
      const Prefix4 p{a, bits};
      if (!nets_.contains(netKey(id, p))) continue;
      if (bits == 31 || (a != p.network() && a != p.broadcast())) return true;
    }
    return false;
  }

 private:
  static std::uint64_t netKey(std::uint32_t id, const Prefix4& p) {
    return std::uint64_t{id} << 38 | std::uint64_t(p.bits) << 32 | p.network();
  }
  // Ids count up from 0 in the order names are first seen, and lengths_ grows by one entry with
  // each, so lengths_[id] exists for every id handed out.
  std::uint32_t vrfID(std::string_view vrf) {
    auto [it, fresh] = ids_.try_emplace(vrf, static_cast<std::uint32_t>(ids_.size()));
    if (fresh) lengths_.push_back(0);
    return it->second;
  }
  // The one place that writes the two sets and the length bits. hasPeer() skips a length whose bit
  // is missing, so the three have to be updated together.
  void add(std::uint32_t id, const Prefix4& p) {
    own_.insert(std::uint64_t{id} << 32 | p.addr);
    nets_.insert(netKey(id, p));
    lengths_[id] |= std::uint64_t{1} << p.bits;
  }

  // Every connected prefix as (VRF, own address) and (VRF, length, network):
  // one flat index instead of a container per VRF.
  std::unordered_map<std::string_view, std::uint32_t> ids_;
  std::vector<std::uint64_t> lengths_;  // per VRF: bit n set when it has a /n
  KeySet own_;
  KeySet nets_;
};

// Accepts ASCII from space to tilde. Bytes of other encodings fail whether char is signed or not:
// they are either below 0x20 as negative values or above 0x7E. An empty string passes.
bool printable(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// The next hop is judged first but reported only after the VRF and the destination, so the user
// hears about the more basic mistake first. gateways arrives with the VRFs that already have a
// DHCP default route and gains one entry for each static default.
RoutingStatus validateStaticRoutes(const RoutingPlan& plan, const Lookups& look,
                                   const PrefixSet4& management, NameSet& gateways) {
  // Accepted (VRF, destination, metric) triples. Destinations that pass are
  // strict canonical text, so equal text is equal prefix.
  struct Triple {
    const RoutingVRF* vrf;
    Prefix4 destination;
    std::uint32_t metric;
    bool operator==(const Triple&) const = default;
  };
  std::vector<Triple> recorded;
  for (std::size_t i = 0; i < plan.staticRoutes.size(); ++i) {
    const auto& r = plan.staticRoutes[i];
    const std::size_t n = i + 1;
    // Fields are made only for the answer: most plans pass.
    auto at = [i](std::string_view member) { return fmt::format("routing.static_routes[{}]{}", i, member); };
    const bool isDefault = r.destination == "0.0.0.0/0";

    const auto hop = parseAddr4(r.nextHop);
    const bool usable = usableAddress(hop, management);
    const bool own = hop && look.isOwn(r.vrf, hop->v4());
    bool accepted = false;
    if (r.interface.empty()) {
      // The order of the conditions matters: usable guarantees that hop has a value, and !own is
      // what hasPeer() requires of its argument.
      accepted = usable && !own && look.hasPeer(r.vrf, hop->v4());
    } else {
      auto m = look.memberVRF.find(r.interface);
      // DHCP VLANs and profile-preserved ports take their addresses from outside
      // the plan; the installer checks their next hop against what it finds.
      const bool outside = look.dhcpVLANs.contains(r.interface) || look.profileInterfaces.contains(r.interface);
      bool peer = false;
      if (!outside && usable) {
        if (auto mp = look.memberPrefixes.find(r.interface); mp != look.memberPrefixes.end()) {
          peer = std::any_of(mp->second.begin(), mp->second.end(),
                             [&](const Prefix4& p) { return usablePeer(p, hop->v4()); });
        }
      }
      // own covers every address of the VRF and not just those of the chosen interface. For an
      // outside interface the subnet test is waived, but the hop must still be a usable address
      // and the interface still belong to the route's VRF.
      accepted = m != look.memberVRF.end() && m->second == r.vrf && usable && (outside || peer) && !own;
    }

    // Must come before the two vrfByName.at() calls below, which throw for a name that is not
    // there.
    if (!look.vrfNames.contains(r.vrf)) {
      return routingIssue(at(".vrf"), fmt::format("Static route {}: choose an existing VRF.", n));
    }
    const auto destination = parsePrefix4(r.destination);
    const bool safe = destination && destination->canonical() && destination->bits != 0 &&
                      isGlobalUnicast4(destination->addr) && !management.overlaps(*destination);
    if (!isDefault && !safe) {
      return routingIssue(at(".destination"),
                          fmt::format("Static route {}: destination {} must be a canonical IPv4 CIDR "
                                      "outside management networks.",
                                      n, r.destination));
    }
    // Profile ports have addresses that the plan does not know, so the hop may be reachable after
    // all. Naming an interface settles that, which is why this answer comes before the one about
    // the next hop.
    if (!accepted && r.interface.empty() && !look.vrfByName.at(r.vrf)->profileInterfaces.empty()) {
      return routingIssue(at(".interface"),
                          fmt::format("Choose a route interface in VRF {} so its saved IP settings can be checked.", r.vrf));
    }
    if (!accepted) {
      return routingIssue(at(".next_hop"),
                          fmt::format("Static route {} in VRF {}: next hop {} must be directly connected on "
                                      "the selected interface and outside management networks.",
                                      n, r.vrf, r.nextHop));
    }
    // A default route must stay ahead of the VRF's blackhole default.
    if (r.metric == 0 || (isDefault && r.metric >= kBlackholeMetric)) {
      return routingIssue(at(".metric"), fmt::format("Static route {}: enter a supported nonzero metric.", n));
    }
    // destination has a value by now: the default's text parses, and anything else had to pass the
    // test for safe, which includes it.
    const Triple triple{look.vrfByName.at(r.vrf), *destination, r.metric};
    // The same destination with another metric is allowed. Because this comes before the gateway
    // check, a default repeated with the same metric is reported as a duplicate.
    if (std::find(recorded.begin(), recorded.end(), triple) != recorded.end()) {
      return routingIssue(at(".destination"),
                          fmt::format("Static route {}: destination and metric duplicate another route in VRF {}.", n, r.vrf));
    }
    if (isDefault && r.interface.empty()) {
      return routingIssue(at(".interface"),
                          fmt::format("Static route {}: choose an interface for the default gateway.", n));
    }
    // Catches a second static default with another metric as well as a static default beside a
    // DHCP VLAN that brings its own.
    if (isDefault && gateways.contains(r.vrf)) {
      return routingIssue(at(".destination"),
                          fmt::format("Static route {}: only one default gateway is supported in VRF {}.", n, r.vrf));
    }
    recorded.push_back(triple);
    if (isDefault) gateways.insert(r.vrf);
  }
  return {};
}

RoutingStatus validateNeighbors(const Lookups& look, const RoutingBGP& b, std::size_t i) {
  // Addresses that parse strictly are equal as text exactly when equal as numbers.
  std::vector<std::uint32_t> addresses;
  for (std::size_t j = 0; j < b.neighbors.size(); ++j) {
    const auto& nb = b.neighbors[j];
    const std::size_t m = j + 1;
    auto at = [i, j](std::string_view member) {
      return fmt::format("routing.bgp[{}].neighbors[{}]{}", i, j, member);
    };
    const auto peer = parseAddr4(nb.address);
    if (!peer || !peer->isGlobalUnicast()) {
      return routingIssue(at(".address"), fmt::format("BGP VRF {} neighbor {}: enter an IPv4 unicast address.", b.vrf, m));
    }
    if (nb.name.size() > 64 || !printable(nb.name)) {
      return routingIssue(at(".name"), "Neighbor names require at most 64 printable characters.");
    }
    // 0 is the unset value and means single-hop, so it passes.
    if (nb.multihopTTL == 1) {
      return routingIssue(at(".ebgp_multihop"), "Multihop hop limit must be from 2 to 255; omit for single-hop.");
    }
    if (!nb.sourceAddress.empty()) {
      // A VRF address matches only when its text is exactly the source address,
      // which for strictly parsed IPv4 is equality of the parsed addresses.
      const auto source = parseAddr4(nb.sourceAddress);
      if (!source || !look.isOwn(b.vrf, source->v4())) {
        return routingIssue(at(".source_address"),
                            fmt::format("Choose a local source address configured in VRF {}.", b.vrf));
      }
    }
    if (nb.remoteAS == 0) {
      return routingIssue(at(".remote_as"), fmt::format("BGP {} neighbor {}: enter a nonzero remote ASN.", b.vrf, m));
    }
    // The address is recorded only further down, after the neighbor's other checks, so a neighbor
    // is not compared with itself.
    if (std::find(addresses.begin(), addresses.end(), peer->v4()) != addresses.end()) {
      return routingIssue(at(".address"), fmt::format("BGP {} neighbor {}: address {} duplicates another neighbor.",
                                                      b.vrf, m, nb.address));
    }
    if (nb.maximumPrefix == 0 || nb.maximumPrefix > 1000000) {
      return routingIssue(at(".maximum_prefix"),
                          fmt::format("BGP {} neighbor {}: maximum prefixes must be from 1 to 1000000.", b.vrf, m));
    }
    // The sizes are checked before the prefixes are parsed one by one. The issue points at the
    // neighbor as a whole because either list may be the long one.
    if (nb.importPrefixes.size() > 256 || nb.exportPrefixes.size() > 256) {
      return routingIssue(at(""), fmt::format("BGP {} neighbor {}: at most 256 prefixes per route filter are supported.",
                                         b.vrf, m));
    }
    if (auto f = validateBGPImportFilter(nb.importFilter); !f) {
      return routingIssue(at(".import_filter"),
                          fmt::format("BGP {} neighbor {}: {}", b.vrf, m, f.error().message()));
    }
    addresses.push_back(peer->v4());
    // Iterating over pointers lets the message tell by identity which of the two lists the bad
    // prefix came from.
    for (const auto* list : {&nb.importPrefixes, &nb.exportPrefixes}) {
      for (const auto& p : *list) {
        if (!routingSafePrefix(p)) {
          return routingIssue(at(list == &nb.importPrefixes ? ".import_prefixes" : ".export_prefixes"),
                              fmt::format("BGP {} neighbor {}: policy prefix {} must be a canonical IPv4 CIDR; "
                                          "default routes are unsupported.",
                                          b.vrf, m, p));
        }
      }
    }
  }
  return {};
}

RoutingStatus validateBGP(const RoutingPlan& plan, const Lookups& look, const PrefixSet4& management) {
  NameSet withBGP;
  for (std::size_t i = 0; i < plan.bgp.size(); ++i) {
    const auto& b = plan.bgp[i];
    auto at = [i](std::string_view member) { return fmt::format("routing.bgp[{}]{}", i, member); };
    // An empty backend is accepted, but authentication below needs the exact name "bird", so keys
    // with an empty backend are refused.
    if (b.backend != "" && b.backend != "frr" && b.backend != "bird") {
      return routingIssue(at(".backend"), "Unsupported BGP backend.");
    }
    // Only the BIRD backend manages TCP keys.
    for (std::size_t j = 0; j < b.neighbors.size(); ++j) {
      const auto& auth = b.neighbors[j].authentication;
      if (auth && (b.backend != "bird" || !auth->Validate())) {
        return routingIssue(fmt::format("routing.bgp[{}].neighbors[{}].authentication", i, j),
                            "BGP authentication requires the BIRD backend and a valid keychain.");
      }
    }
    // withBGP holds the VRFs of the instances before this one, so the second instance of a VRF is
    // the one reported.
    if (!look.vrfNames.contains(b.vrf) || withBGP.contains(b.vrf)) {
      return routingIssue(at(".vrf"), fmt::format("BGP {}: choose an existing VRF with no other BGP instance.", b.vrf));
    }
    if (b.localAS == 0) {
      return routingIssue(at(".local_as"), fmt::format("BGP {}: enter a nonzero local ASN.", b.vrf));
    }
    // The router ID need not be an address of the VRF. bgpLocalAddress() uses it as a local
    // address only when it is one.
    if (!usableAddress(parseAddr4(b.routerID), management)) {
      return routingIssue(at(".router_id"),
                          fmt::format("BGP {}: router ID {} must be an IPv4 unicast address outside management networks.",
                                      b.vrf, b.routerID));
    }
    if (b.networks.size() > 256) {
      return routingIssue(at(".networks"), fmt::format("BGP {}: at most 256 advertised networks are supported.", b.vrf));
    }
    if (b.neighbors.empty() || b.neighbors.size() > 64) {
      return routingIssue(at(".neighbors"), fmt::format("BGP {}: configure between 1 and 64 neighbors.", b.vrf));
    }
    withBGP.insert(b.vrf);
    for (const auto& net : b.networks) {
      if (!routingSafePrefix(net)) {
        return routingIssue(at(".networks"),
                            fmt::format("BGP {}: advertised network {} must be a canonical IPv4 CIDR; default "
                                        "routes are unsupported.",
                                        b.vrf, net));
      }
    }
    if (auto s = validateNeighbors(look, b, i); !s) return s;
  }
  return {};
}

}  // namespace

// The mode is compared exactly, in lower case.
platform::Status BGPAuthentication::Validate() const {
  if ((mode != "md5" && mode != "tcp-ao") || !bgpChainName().matches(keychain)) {
    return platform::fail("choose MD5 or TCP-AO and a valid keychain");
  }
  return {};
}

bool routingSafePrefix(std::string_view text) {
  auto p = parsePrefix4(text);
  return p && p->canonical() && p->bits != 0 && isGlobalUnicast4(p->addr);
}

// Parses the management networks on each call. The validation above builds that set once and uses
// usableAddress() directly.
bool routingUsableAddress(const RoutingPlan& plan, std::string_view text) {
  return usableAddress(parseAddr4(text), managementNetworks(plan));
}

// Both sides are tested for IPv4 before v4() is taken, so an IPv6 prefix or address gives false.
bool routingUsablePeer(const Prefix& n, const Addr& a) {
  return n.addr.is4() && a.is4() && usablePeer(Prefix4{n.addr.v4(), n.bits}, a.v4());
}

// The temporary lives until the inner call has returned, which is as long as the lookups read it.
RoutingStatus validateProtocols(const RoutingPlan& plan) { return validateProtocols(plan, ParsedAddresses(plan)); }

// parsed has to come from this same plan, because its entries are matched to the plan's addresses
// by position. The limits come first and keep the linear duplicate searches short.
RoutingStatus validateProtocols(const RoutingPlan& plan, const ParsedAddresses& parsed) {
  if (plan.staticRoutes.size() > 256) {
    return routingIssue("routing.static_routes", "At most 256 static routes are supported.");
  }
  if (plan.bgp.size() > 16) return routingIssue("routing.bgp", "At most 16 BGP instances are supported.");

  // VRFs with a default gateway: a DHCP lease's default route counts first.
  NameSet gateways;
  for (std::size_t k = 0; k < plan.vlans.size(); ++k) {
    const auto& vlan = plan.vlans[k];
    // Two VLANs in one VRF that both take the lease's default route are refused here, even if the
    // plan has no static routes.
    if (!vlan.dhcpDefaultRoute) continue;
    if (!gateways.insert(vlan.vrf).second) {
      return routingIssue(fmt::format("routing.vlans[{}].dhcp_default_route", k),
                          fmt::format("VLAN {}: only one default gateway is supported in VRF {}.", vlan.name, vlan.vrf));
    }
  }
  // Spares the common plan without routes or BGP the cost of building the lookups. It has to stay
  // below the DHCP check, which applies to such plans too.
  if (plan.staticRoutes.empty() && plan.bgp.empty()) return {};
  const Lookups look(plan, parsed);
  const PrefixSet4 management = managementNetworks(plan);
  if (auto s = validateStaticRoutes(plan, look, management, gateways); !s) return s;
  return validateBGP(plan, look, management);
}

// The VRF's own addresses come first, then those of its VLANs under the VLAN's name.
// bgpLocalAddress() takes the first match, so this order decides between candidates. Only
// addresses written in the plan appear, not leased ones.
std::vector<RoutingAddress> bgpAddresses(const RoutingPlan& plan, std::string_view vrf) {
  std::vector<RoutingAddress> out;
  for (const auto& v : plan.vrfs) {
    if (v.name == vrf) out.insert(out.end(), v.addresses.begin(), v.addresses.end());
  }
  for (const auto& vlan : routedVLANs(plan)) {
    if (vlan.vrf != vrf) continue;
    for (const auto& a : vlan.addresses) out.push_back({vlan.name, a});
  }
  return out;
}

bool bgpHasLocalAddress(const RoutingPlan& plan, std::string_view vrf, std::string_view address) {
  for (const auto& a : bgpAddresses(plan, vrf)) {
    auto p = parsePrefix(a.address);
    if (p && toString(p->addr) == address) return true;
  }
  return false;
}

std::string bgpLocalAddress(const RoutingPlan& plan, const RoutingBGP& b, const RoutingBGPNeighbor& n) {
  if (!n.sourceAddress.empty()) return n.sourceAddress;
  const auto entries = bgpAddresses(plan, b.vrf);
  if (auto peer = parseAddr(n.address)) {
    for (const auto& a : entries) {
      auto p = parsePrefix(a.address);
      if (p && routingUsablePeer(*p, *peer)) return toString(p->addr);
    }
  }
  if (bgpHasLocalAddress(plan, b.vrf, b.routerID)) return b.routerID;
  for (const auto& a : entries) {
    if (auto p = parsePrefix(a.address)) return toString(p->addr);
  }
  return {};
}

// A gateway has to be directly reachable: inside a connected prefix of the VRF and not the
// machine's own, network or broadcast address in it. Text that does not parse is refused.
bool bgpGatewayAllowed(const RoutingPlan& plan, std::string_view vrf, std::string_view gateway) {
  auto g = parseAddr(gateway);
  if (!g) return false;
  for (const auto& a : bgpAddresses(plan, vrf)) {
    auto p = parsePrefix(a.address);
    if (p && routingUsablePeer(*p, *g)) return true;
  }
  return false;
}

// ---- Static routes on the host ----

namespace {

bool peerOfAny(const std::vector<std::string>& addresses, const Addr& hop) {
  return std::any_of(addresses.begin(), addresses.end(), [&](const std::string& a) {
    auto p = parsePrefix(a);
    return p && routingUsablePeer(*p, hop);
  });
}

// The lease of a DHCP VLAN the route leaves through, when it has one: a route
// through such a VLAN waits for a lease whose subnet holds its next hop.
bool dhcpRouteWaiting(const routingRecord& record, const RoutingStaticRoute& route) {
  const auto& vlans = record.plan.vlans;
  auto v = std::find_if(vlans.begin(), vlans.end(), [&](const RoutingVLAN& x) {
    return x.name == route.interface && x.ipv4Method == "dhcp";
  });
  // A route without an interface, or through something other than a DHCP VLAN, has no lease to
  // wait for.
  if (route.interface.empty() || v == vlans.end()) return false;
  auto entry = record.dhcp.find(route.interface);
  if (entry == record.dhcp.end()) return true;
  auto lease = parsePrefix(entry->second.lease.address);
  auto hop = parseAddr(route.nextHop);
  return !lease || !hop || !routingUsablePeer(*lease, *hop);
}

}  // namespace

// An explicit interface is returned as it stands. Otherwise the next hop picks the first port,
// then the first VLAN, whose subnet holds it. An empty result makes routingStatic() leave out the
// dev argument.
std::string routingStaticInterface(const routingRecord& record, const RoutingStaticRoute& route) {
  if (!route.interface.empty()) return route.interface;
  auto hop = parseAddr4(route.nextHop);
  if (!hop) return {};
  for (const auto& vrf : record.plan.vrfs) {
    if (vrf.name != route.vrf) continue;
    for (const auto& a : vrf.addresses) {
      auto p = parsePrefix(a.address);
      if (p && routingUsablePeer(*p, *hop)) return a.interface;
    }
  }
  for (const auto& v : routedVLANs(record.plan)) {
    if (v.vrf == route.vrf && peerOfAny(v.addresses, *hop)) return v.name;
  }
  return {};
}

// The cheap field comparisons come first. Afterwards at least one record has to explain both the
// protocol and the device, which matters for a route without an interface: its device follows from
// that record's addresses.
bool routingStaticMatch(const routingRouteEntry& kernel, const RoutingStaticRoute& route,
                        const std::vector<const routingRecord*>& records) {
  if (routingRouteDestination(kernel.destination) != route.destination) return false;
  if (kernel.gateway != route.nextHop) return false;
  if (!route.interface.empty() && kernel.device != route.interface) return false;
  if (kernel.metric != route.metric) return false;
  if (!routingRouteProtocolMatches(records, kernel)) return false;
  // An empty type, the word and the number 1 all mean unicast, so a blackhole with the same
  // destination does not match.
  if (!kernel.type.empty() && kernel.type != "unicast" && kernel.type != "1") return false;
  bool any = false;
  for (const routingRecord* r : records) {
    if (!r) continue;
    any = true;
    // The protocol is tested again for this record alone, so that one record cannot supply the
    // protocol and another the device.
    if (routingRouteProtocolMatches({r}, kernel) && routingStaticInterface(*r, route) == kernel.device)
      return true;
  }
  // With no record to ask, null entries included, the field comparison alone decides; with at
  // least one, none of them explained the route.
  return !any;
}

// Each record is tried on its own, and only through a VRF that uses this table. Static routes and
// BGP of that VRF can both claim the entry.
bool routingProtocolOwned(const routingRouteEntry& kernel, std::uint32_t table,
                          const std::vector<const routingRecord*>& records) {
  for (const routingRecord* r : records) {
    if (!r) continue;
    for (const auto& vrf : r->plan.vrfs) {
      if (vrf.table != table) continue;
      for (const auto& route : r->plan.staticRoutes) {
        if (route.vrf == vrf.name && routingStaticMatch(kernel, route, {r})) return true;
      }
      for (const auto& bgp : r->plan.bgp) {
        if (bgp.vrf != vrf.name) continue;
        // The protocol appears as a number or a name depending on how the routes were listed, so
        // both are accepted. For BIRD the metric must be 32 as well; FRR and an empty backend
        // share the other branch. This only preselects, and bgpOwnedRoute() decides.
        const bool candidate = bgp.backend == "bird"
                                   ? (kernel.protocol == "12" || kernel.protocol == "bird") && kernel.metric == 32
                                   : kernel.protocol == "186" || kernel.protocol == "bgp";
        if (candidate && bgpOwnedRoute(r->plan, bgp, kernel)) return true;
      }
    }
  }
  return false;
}

platform::Status Server::routingStatic(const platform::Context& ctx, const routingRecord& record,
                                       bool remove) {
  // Done before the first route is touched, so an error here leaves the routes alone. Removal
  // skips it and can go ahead whatever state the profiles are in.
  if (!remove) KIV_TRY(routingStaticProfiles(ctx, record, true, {}));
  const std::string protocol = routeProtocolString(record);
  for (const auto& route : record.plan.staticRoutes) {
    // A route waiting for its lease is passed over without an error and can be added by a later
    // call. Removal does not skip it, since the route may have been installed under an earlier
    // lease.
    if (!remove && dhcpRouteWaiting(record, route)) continue;
    const std::uint32_t table = record.plan.table(route.vrf);
    // Read afresh for each route, so the listing includes what earlier rounds of this loop changed
    // in the same table.
    auto routes = routingTableRoutes(ctx, table);
    if (!routes) return std::unexpected(routes.error());
    const std::string dev = routingStaticInterface(record, route);
    auto run = [&](const char* verb, const std::string& proto) -> platform::Status {
      std::vector<std::string> args = {"route", verb, route.destination, "via", route.nextHop,
                                       "metric", std::to_string(route.metric), "protocol", proto,
                                       "table", std::to_string(table)};
      if (!dev.empty()) {
        args.push_back("dev");
        args.push_back(dev);
      }
      auto r = command(ctx, "/usr/sbin/ip", args);
      if (r.error) return std::unexpected(*r.error);
      return {};
    };
    std::vector<std::string> found;
    for (const auto& k : *routes) {
      if (routingStaticMatch(k, route, {&record})) found.push_back(k.protocol);
    }
    if (!remove) {
      // A route that is already there is left alone, so after a failure halfway the whole call can
      // be repeated and adds only what is missing.
      if (found.empty()) KIV_TRY(run("add", protocol));
      continue;
    }
    // Deletes with the protocol the kernel showed, which need not be the text in protocol, as the
    // match decides what it accepts. If nothing was found no command runs, so removing an absent
    // route is no error.
    for (const auto& proto : found) KIV_TRY(run("delete", proto));
  }
  return {};
}

}  // namespace kiv::hostnetwork
