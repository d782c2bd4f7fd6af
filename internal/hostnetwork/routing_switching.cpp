/*
 * Checks the bridge and port-mode part of a routing plan and makes the host's access VLAN bridges
 * match it. Validation collects the names the plan already uses, walks the bridges in plan order,
 * compares the connected subnets of different owners and ends with the port modes; the first
 * broken rule is the one reported. The apply and remove methods compare a record with a map of
 * live links: apply creates or reuses bridges, and remove takes away what the record to keep no
 * longer has.
 */
#include "hostnetwork/routing_switching.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "hostnetwork/netaddr.h"
#include "hostnetwork/patterns.h"
#include "hostnetwork/routing.h"
#include "hostnetwork/routing_journal.h"
#include "hostnetwork/server.h"

namespace kiv::hostnetwork {
namespace {

using NameSet = std::unordered_set<std::string_view>;

// A CIDR that does not parse is left out, so it blocks no address.
PrefixSet4 managementNetworks(const RoutingPlan& plan) {
  std::vector<Prefix4> networks;
  for (const auto& c : plan.managementCIDRs) {
    if (auto p = parsePrefix4(c)) networks.push_back(*p);
  }
  return PrefixSet4(networks);
}

// Connected subnets of different VRFs must not overlap; neither may those of
// two different devices in the main table. Two entries are exempt exactly when
// they share an owner: the same VRF, or no VRF and the same device.
bool connectedOverlap(const RoutingPlan& plan, const ParsedAddresses& parsed) {
  // One number per owner, looked up per VRF or VLAN rather than per address.
  std::unordered_map<std::string_view, std::uint32_t> vrfOwner;
  // VRFs and devices have separate maps but share one counter, so a VRF and a device with the same
  // name still get different numbers.
  std::unordered_map<std::string_view, std::uint32_t> deviceOwner;
  std::uint32_t next = 0;
  // A new name takes next and a known one keeps its number: VRF blue gets 0, a VLAN v5 without a
  // VRF gets 1, and blue asked for again gives 0.
  auto owner = [&](std::string_view vrf, std::string_view device) {
    auto [it, fresh] = vrf.empty() ? deviceOwner.try_emplace(device, next) : vrfOwner.try_emplace(vrf, next);
    if (fresh) ++next;
    return it->second;
  };
  // Sized up front: this is the largest buffer of a validation, and growing it
  // step by step makes the allocator hand memory back and forth to the kernel.
  std::vector<KeyedPrefix> entries;
  entries.reserve(parsed.vrf.size() + parsed.vlan.size() + parsed.access.size());
  // Moves at past an address that did not parse without adding an entry; otherwise the following
  // addresses would be read under the wrong owner.
  auto add = [&](std::uint32_t key, const std::vector<std::optional<Prefix4>>& list, std::size_t& at,
                 std::size_t count) {
    for (std::size_t k = 0; k < count; ++k, ++at) {
      if (const auto& p = list[at]) entries.push_back({p->network(), p->bits, key, 0});
    }
  };
  std::size_t at = 0;
  for (const auto& vrf : plan.vrfs) {
    if (!vrf.name.empty()) {
      add(owner(vrf.name, {}), parsed.vrf, at, vrf.addresses.size());
      continue;
    }
    // Only a plan that skipped the structural rules has a VRF without a name:
    // its addresses then belong to their devices.
    for (const auto& a : vrf.addresses) add(owner({}, a.interface), parsed.vrf, at, 1);
  }
  at = 0;
  for (const auto& vlan : plan.vlans) add(owner(vlan.vrf, vlan.name), parsed.vlan, at, vlan.addresses.size());
  at = 0;
  for (const auto& sw : plan.switchVLANs) add(owner(sw.vrf, sw.name), parsed.access, at, sw.addresses.size());
  return firstOverlapAcrossKeys(std::move(entries)).has_value();
}

}  // namespace

// Returns copies with the plan's own VLANs first: an index below plan.vlans.size() means the same
// VLAN in both.
std::vector<RoutingVLAN> routedVLANs(const RoutingPlan& plan) {
  std::vector<RoutingVLAN> out(plan.vlans.begin(), plan.vlans.end());
  for (const auto& sw : plan.switchVLANs) {
    RoutingVLAN v;
    v.name = sw.name;
    v.id = sw.id;
    v.vrf = sw.vrf;
    v.addresses = sw.addresses;
    out.push_back(std::move(v));
  }
  return out;
}

RoutingStatus validateSwitching(const RoutingPlan& plan) { return validateSwitching(plan, ParsedAddresses(plan)); }

// parsed must come from this same plan, since access addresses are matched to it by position
// alone.
RoutingStatus validateSwitching(const RoutingPlan& plan, const ParsedAddresses& parsed) {
  if (plan.switchVLANs.size() > 64 || plan.portModes.size() > 32 || plan.physical().size() > 32) {
    return routingPlain("too many VLANs or port modes");
  }
  // The sets hold views into plan's strings. A bridge joins names only when its turn comes, as
  // otherwise it would collide with itself.
  NameSet names{plan.management, plan.wan};
  NameSet routed;
  // Has all bridge names before the walk starts, so a port named like a later bridge is refused
  // too.
  NameSet bridges;
  NameSet parents;
  NameSet accessPorts;
  names.reserve(2 + plan.vrfs.size() + plan.vlans.size() + plan.switchVLANs.size());
  routed.reserve(64);
  bridges.reserve(plan.switchVLANs.size());
  parents.reserve(plan.vlans.size());
  for (const auto& vrf : plan.vrfs) {
    names.insert(vrf.name);
    routed.insert(vrf.interfaces.begin(), vrf.interfaces.end());
    routed.insert(vrf.profileInterfaces.begin(), vrf.profileInterfaces.end());
  }
  for (const auto& vlan : plan.vlans) {
    names.insert(vlan.name);
    parents.insert(vlan.parent);
  }
  for (const auto& sw : plan.switchVLANs) {
    bridges.insert(sw.name);
    accessPorts.insert(sw.ports.begin(), sw.ports.end());
  }
  const PrefixSet4 management = managementNetworks(plan);

  std::unordered_set<std::int64_t> ids;
  std::size_t next = 0;  // index of the switch VLAN's first address in parsed.access
  for (std::size_t i = 0; i < plan.switchVLANs.size(); ++i) {
    const auto& sw = plan.switchVLANs[i];
    auto at = [i](std::string_view member) { return fmt::format("routing.switch_vlans[{}]{}", i, member); };
    // The name must be built from the id: id 10 goes with kivv10, and kivv010 or br10 is refused.
    // One message serves every rule in this condition, the list limits of 32 included.
    if (sw.id < 1 || sw.id > 4094 || ids.contains(sw.id) || sw.name != fmt::format("kivv{}", sw.id) ||
        names.contains(sw.name) || routed.contains(sw.name) || sw.ports.size() > 32 ||
        sw.addresses.size() > 32) {
      return routingIssue(at(""), "Access VLAN requires a unique VLAN ID from 1 to 4094.");
    }
    ids.insert(sw.id);
    if (parents.contains(sw.name)) {
      return routingIssue(at(""), "An access VLAN interface cannot be a physical trunk.");
    }
    names.insert(sw.name);
    if (!sw.vrf.empty() && plan.table(sw.vrf) == 0) {
      return routingIssue(at(".vrf"), fmt::format("Select a configured VRF for VLAN {}.", sw.id));
    }
    if (!sw.addresses.empty() && sw.vrf.empty()) {
      return routingIssue(at(".vrf"), "Choose a VRF before assigning a VLAN IP address.");
    }
    for (const auto& port : sw.ports) {
      // routed holds VRF members and also the access ports accepted so far, so a port in two
      // bridges, or twice in one, fails at its second mention.
      if (!routingName().matches(port) || names.contains(port) || bridges.contains(port) ||
          routed.contains(port)) {
        return routingIssue(at(".ports"),
                            fmt::format("Access port {} cannot also be routed, a trunk, or in another VLAN.", port));
      }
      if (parents.contains(port)) {
        return routingIssue(at(".ports"),
                            fmt::format("Remove {}'s subinterfaces before changing it to Layer 2 access.", port));
      }
      routed.insert(port);
    }
    for (std::size_t k = 0; k < sw.addresses.size(); ++k) {
      // next runs on across all bridges and must move once per address: with two addresses on the
      // first bridge, the second bridge starts at parsed.access[2].
      const auto& p = parsed.access[next++];  // IPv6 is no IPv4 prefix and fails here
      if (!p || !isGlobalUnicast4(p->addr)) {
        return routingIssue(at(".addresses"),
                            fmt::format("Enter an IPv4 address with CIDR for VLAN {}.", sw.id));
      }
      if (management.overlaps(*p)) {
        return routingIssue(at(".addresses"), "VLAN addresses must not overlap management.");
      }
    }
  }

  // Comes after the loop so that an error with a field name wins over this plain one.
  if (connectedOverlap(plan, parsed)) return routingPlain("connected addresses overlap across VRFs");

  NameSet seen;
  for (std::size_t i = 0; i < plan.portModes.size(); ++i) {
    const auto& m = plan.portModes[i];
    auto at = [i] { return fmt::format("routing.port_modes[{}]", i); };
    // routed is not asked here, so a trunk or layer3 port may also belong to a VRF.
    if (!routingName().matches(m.interface) || m.interface == plan.management ||
        m.interface == plan.wan || names.contains(m.interface) || seen.contains(m.interface) ||
        (m.mode != "layer3" && m.mode != "trunk" && m.mode != "access")) {
      return routingIssue(at(), "Select a valid physical LAN port and interface mode.");
    }
    seen.insert(m.interface);
    // Mode and membership must agree both ways: access needs a bridge that lists the port, and a
    // listed port may have no other mode. A port without a mode entry is not checked.
    if ((m.mode == "access") != accessPorts.contains(m.interface)) {
      return routingIssue(at(), "Layer 2 access requires exactly one access VLAN.");
    }
    if (m.mode == "layer3" && parents.contains(m.interface)) {
      return routingIssue(at(), "Remove this port's subinterfaces before selecting Layer 3.");
    }
  }
  return {};
}

// ---- Access VLAN bridges on the host ----

namespace {

constexpr char kIP[] = "/usr/sbin/ip";

platform::Status ran(const platform::CommandResult& r) {
  if (r.error) return std::unexpected(*r.error);
  return {};
}

}  // namespace

// Can run again over bridges that exist: their alias, master, ports and addresses are set anew.
// links is not updated on the way, so bridges created here do not appear in it.
platform::Status Server::routingSwitchApply(const platform::Context& ctx, const routingRecord& record,
                                            const routingLinkMap& links) {
  const routingLinkMap expected = routingExpected(record.plan);
  for (const auto& sw : record.plan.switchVLANs) {
    const std::string& b = sw.name;
    auto ip = [&](std::vector<std::string> args) { return ran(command(ctx, kIP, args)); };
    if (auto live = links.find(b); live != links.end()) {
      // A link that has the bridge's name but does not match is left untouched and stops the work.
      // expected needs an entry for each switch VLAN, as at() throws for a missing key.
      if (!routingMatches(live->second, expected.at(b)))
        return platform::fail("access VLAN bridge ownership changed");
    } else {
      KIV_TRY(ip({"link", "add", "name", b, "group", "31999", "type", "bridge", "stp_state", "1"}));
    }
    KIV_TRY(ip({"link", "set", "dev", b, "alias", std::string(kOwnedLinkAlias)}));
    KIV_TRY(ran(nm(ctx, {"device", "set", b, "managed", "no"})));
    if (!sw.vrf.empty()) {
      // The VRF is joined before addresses are added and the link is brought up, so a new bridge's
      // connected routes appear in the VRF's table. The nomaster branch clears a membership left
      // from before.
      KIV_TRY(ip({"link", "set", "dev", b, "master", sw.vrf}));
    } else {
      KIV_TRY(ip({"link", "set", "dev", b, "nomaster"}));
    }
    for (const auto& port : sw.ports) KIV_TRY(ip({"link", "set", "dev", port, "master", b}));
    for (const auto& address : sw.addresses) KIV_TRY(routingEnsureAddress(ctx, b, address));
    KIV_TRY(ip({"link", "set", "dev", b, "up"}));
  }
  return {};
}

// With keep null, the bridges of record go. Otherwise a bridge with the same name and id in keep
// stays, and loses only the ports and addresses that keep does not give it.
platform::Status Server::routingSwitchRemove(const platform::Context& ctx, const routingRecord& record,
                                             const routingRecord* keep, const routingLinkMap& links) {
  for (const auto& sw : record.plan.switchVLANs) {
    const std::string& b = sw.name;
    const bool retained =
        keep && std::any_of(keep->plan.switchVLANs.begin(), keep->plan.switchVLANs.end(),
                            [&](const RoutingSwitchVLAN& k) { return k.name == b && k.id == sw.id; });
    for (const auto& port : sw.ports) {
      if (keep && keep->plan.switchMaster(port) == b) continue;
      auto live = links.find(port);
      // A port an operator moved elsewhere is theirs now.
      if (live == links.end() || live->second.master != b) continue;
      KIV_TRY(ran(command(ctx, kIP, {"link", "set", "dev", port, "nomaster"})));
    }
    if (retained) {
      for (const auto& address : sw.addresses) {
        if (!routingPlanHasAddress(b, address, keep->plan)) KIV_TRY(routingDeleteAddress(ctx, b, address));
      }
    } else if (links.contains(b)) {
      // The kernel drops a bridge's addresses along with it, so they are not deleted singly. A
      // bridge that links lacks is passed over without an error.
      KIV_TRY(ran(command(ctx, kIP, {"link", "delete", "dev", b})));
    }
  }
  return {};
}

}  // namespace kiv::hostnetwork
