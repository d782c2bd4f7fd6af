// The BGP peer rules: the endpoints of a plan, the pre-flight over firewalld
// that both routing firewalls share, prepare, apply and the journal check.
#include "hostnetwork/routing_firewall.h"

#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "hostnetwork/netaddr.h"
#include "hostnetwork/patterns.h"
#include "hostnetwork/routing_protocols.h"
#include "hostnetwork/routing_switching.h"
#include "hostnetwork/server.h"
#include "platform/text.h"

namespace kiv::hostnetwork {

using platform::Context;
using platform::fail;
using platform::Result;
using platform::Status;

// The words are views into `text`, so the buffer behind it must outlive them. Blank input gives an
// empty list.
std::vector<std::string_view> firewallWords(std::string_view text) {
  std::vector<std::string_view> words;
  // The trim has to strip at least the characters searched for below: a leading one left in place
  // would give an empty word and the loop would not advance.
  while (!(text = platform::trimSpace(text)).empty()) {
    const auto stop = text.find_first_of(" \t\n\v\f\r");
    words.push_back(text.substr(0, stop));
    text = stop == std::string_view::npos ? std::string_view{} : text.substr(stop);
  }
  return words;
}

// The same text serves to query, add and remove a permission. Changing it would strand rules
// already added, since neither the query nor the removal would match them any more. The source is
// the peer and the destination the local address, so it admits connections the peer opens to port
// 179.
std::string rule(const routingFirewallRule& r) {
  return fmt::format(
      R"(rule family="ipv4" priority="-32768" source address="{}/32" destination address="{}/32" port port="179" protocol="tcp" accept)",
      r.source, r.destination);
}

std::string key(const routingFirewallRule& r) { return r.zone + "/" + r.source + "/" + r.destination; }

// Works in two passes: the first pairs each neighbor with the local addresses it may talk to, the
// second repeats the multihop pairs for the other devices of the VRF. The second pass adds devices
// but no new address pairs, and it can repeat an endpoint, so callers remove duplicates
// themselves.
std::vector<routingPeerEndpoint> routingPeerEndpoints(const RoutingPlan& p) {
  std::vector<routingPeerEndpoint> out;
  for (const auto& bgp : p.bgp) {
    // The local addresses the BGP daemons may bind for the instance, access
    // VLANs included, each with the device that holds it.
    const std::vector<RoutingAddress> candidates = bgpAddresses(p, bgp.vrf);
    for (const auto& n : bgp.neighbors) {
      auto peer = parseAddr4(n.address);
      // A neighbor whose address does not parse gets no endpoint, and `routingPeersReachable` then
      // reports it.
      if (!peer) continue;
      for (const auto& c : candidates) {
        auto local = parsePrefix(c.address);
        if (!local) continue;
        const std::string destination = toString(local->addr);
        // Without a source address, a local address counts if the peer is usable on its network or
        // the session is multihop. With one, only the address of the same text counts, so both
        // must be written in the same form.
        const bool taken = n.sourceAddress.empty()
                               ? routingUsablePeer(*local, *peer) || n.multihopTTL > 1
                               : n.sourceAddress == destination;
        if (taken) out.push_back({n.address, destination, c.interface, bgp.vrf});
      }
    }
  }
  // A multihop session can come in through any device of its VRF, an access
  // VLAN's bridge as much as a routed port.
  const std::vector<RoutingVLAN> vlans = routedVLANs(p);
  // The loop appends to the list it reads. Without the fixed bound it would widen its own
  // additions, which are multihop too, and not end.
  const std::size_t found = out.size();
  for (std::size_t i = 0; i < found; ++i) {
    // A copy, because the appends below may reallocate the vector and would leave a reference
    // dangling.
    const routingPeerEndpoint e = out[i];
    // Endpoints do not carry the TTL, so it is looked up again by VRF and neighbor address.
    bool multihop = false;
    for (const auto& bgp : p.bgp) {
      if (bgp.vrf != e.vrf) continue;
      for (const auto& n : bgp.neighbors) multihop = multihop || (n.address == e.source && n.multihopTTL > 1);
    }
    if (!multihop) continue;
    for (const auto& vrf : p.vrfs) {
      if (vrf.name != e.vrf) continue;
      for (const auto& d : vrf.interfaces) out.push_back({e.source, e.destination, d, e.vrf});
      for (const auto& d : vrf.profileInterfaces) out.push_back({e.source, e.destination, d, e.vrf});
    }
    for (const auto& vlan : vlans) {
      if (vlan.vrf == e.vrf) out.push_back({e.source, e.destination, vlan.name, e.vrf});
    }
  }
  return out;
}

// Reports the first neighbor, in plan order, that got no endpoint; an empty status means each one
// has a local address to be reached on.
RoutingStatus routingPeersReachable(const RoutingPlan& p) {
  std::set<std::pair<std::string, std::string>> reached;  // VRF, neighbour address
  // The VRF belongs to the key because two VRFs may use the same neighbor address, and reaching it
  // in one says nothing about the other.
  for (const auto& e : routingPeerEndpoints(p)) reached.emplace(e.vrf, e.source);
  for (std::size_t i = 0; i < p.bgp.size(); ++i) {
    const auto& b = p.bgp[i];
    for (std::size_t j = 0; j < b.neighbors.size(); ++j) {
      const auto& n = b.neighbors[j];
      if (reached.contains({b.vrf, n.address})) continue;
      // Indexes count from zero, so the second neighbor of the first instance is
      // routing.bgp[0].neighbors[1]. The single-hop issue points at the address field, the
      // multihop one at the neighbor as a whole.
      const std::string q = fmt::format("routing.bgp[{}].neighbors[{}]", i, j);
      if (n.multihopTTL > 1)
        return routingIssue(q, fmt::format("BGP VRF {} neighbor {}: the VRF has no local address for a multihop "
                                           "session. Add an address to VRF {}.",
                                           b.vrf, n.address, b.vrf));
      return routingIssue(q + ".address",
                          fmt::format("BGP VRF {} neighbor {}: a single-hop neighbor must be on a connected network "
                                      "of its VRF. Move it onto one or enable eBGP multihop.",
                                      b.vrf, n.address));
    }
  }
  return {};
}

namespace {

// Drops device and VRF: a stored rule names a zone instead, so the address pair is what plan and
// record can be compared by without asking firewalld.
std::set<std::pair<std::string, std::string>> endpointPairs(const RoutingPlan& p) {
  std::set<std::pair<std::string, std::string>> pairs;
  for (const auto& e : routingPeerEndpoints(p)) pairs.emplace(e.source, e.destination);
  return pairs;
}

// The pairs the peer rules had before access VLANs counted as local addresses
// of their VRF: those of the same plan without them.
std::set<std::pair<std::string, std::string>> pairsWithoutAccessVLANs(RoutingPlan p) {
  // The plan was passed by value, so the caller's keeps its access VLANs.
  p.switchVLANs.clear();
  return endpointPairs(p);
}

}  // namespace

// Checks a stored rule list against its own plan without running a command. Each entry must have a
// well-formed zone, a pair the plan calls for and a key of its own; together the entries must
// cover the expected pairs.
Status validateFirewall(const routingRecord& record) {
  const auto pairs = endpointPairs(record.plan);
  if (record.firewall.size() > kRoutingFirewallLimit) return fail("oversized BGP firewall baseline");
  std::set<std::string> keys;
  std::set<std::pair<std::string, std::string>> covered;
  for (const auto& r : record.firewall) {
    if (!routingZone().matches(r.zone) || !pairs.contains({r.source, r.destination}) || !keys.insert(key(r)).second)
      return fail("invalid BGP firewall recovery baseline");
    // One pair may stand in several zones: entries for "public" and "internal" are two keys but a
    // single covered pair.
    covered.emplace(r.source, r.destination);
  }
  // The comparison below cannot catch this when the plan yields no pairs, because an empty list
  // would equal an empty set. Without BGP the list has to be empty, as no entry passes the pair
  // check above.
  if (!record.plan.bgp.empty() && record.firewall.empty()) return fail("missing BGP firewall recovery baseline");
  // A list journaled before access VLANs counted covers the pairs it had then,
  // all of them: it is read as it stands, and the next activation that
  // prepares the rules afresh adds the access VLANs' own.
  if (covered != pairs && covered != pairsWithoutAccessVLANs(record.plan))
    return fail("incomplete BGP firewall baseline");
  return {};
}

// Reads an unindented line as a policy name and the indented lines after it as its zone bindings:
// "p1", then "  ingress-zones: internal", gives just p1. A line that fits neither form is an error
// and is not skipped, so no active policy goes unnoticed. Empty output gives an empty list.
Result<std::vector<std::string>> routingActivePolicyNames(std::string_view output) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  std::set<std::string> bindings;  // binding words of the current policy
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
    // A carriage return before the line feed belongs to the line break.
    if (line.ends_with('\r') && end != std::string_view::npos) line.remove_suffix(1);
    if (platform::trimSpace(line).empty()) continue;
    if (line.starts_with(' ') || line.starts_with('\t')) {
      const auto words = firewallWords(line);
      // Refuses a binding before any name, a label without zones, an unknown label and a label
      // repeated within one policy.
      if (names.empty() || words.size() < 2 || (words[0] != "ingress-zones:" && words[0] != "egress-zones:") ||
          !bindings.insert(std::string(words[0])).second)
        return fail("unsupported active firewall policy inventory");
      for (std::size_t i = 1; i < words.size(); ++i) {
        if (!routingZone().matches(words[i])) return fail("unsupported active firewall policy binding");
      }
      continue;
    }
    if (!routingZone().matches(line) || !seen.insert(std::string(line)).second)
      return fail("unsupported active firewall policy name");
    names.emplace_back(line);
    // Labels are unique per policy only, so the next one may list its ingress and egress zones
    // again.
    bindings.clear();
  }
  return names;
}

// Text and exit status must agree: "yes" with success, "no" with failure. Anything else is an
// error, so a query that failed for another reason is not taken for an absent rule.
Result<bool> routingFirewallRuleQuery(Server& server, const Context& ctx, const std::string& zone,
                                      const std::string& ruleText, const char* refusal) {
  auto r = server.command(ctx, kFirewallCmd, {"--zone=" + zone, "--query-rich-rule=" + ruleText});
  const std::string_view text = platform::trimSpace(r.output);
  if (r.ok() && text == "yes") return true;
  if (!r.ok() && text == "no") return false;
  return fail(refusal);
}

// Only reads from firewalld, and stops at the first finding it cannot work with, using the
// caller's wording. It returns the known zones and those bound to sources.
Result<routingFirewallInventory> routingFirewallPreflight(Server& server, const Context& ctx,
                                                          const routingFirewallRefusals& say) {
  auto zones = server.command(ctx, kFirewallCmd, {"--get-zones"});
  if (!zones.ok()) return fail(say.notRunning);
  routingFirewallInventory inv;
  for (const std::string_view word : firewallWords(zones.output)) {
    const std::string zone(word);
    if (!routingZone().matches(zone)) return fail(say.badZone);
    inv.known.insert(zone);
    auto sources = server.command(ctx, kFirewallCmd, {"--zone=" + zone, "--list-sources"});
    if (!sources.ok()) return fail(say.sources);
    if (!platform::trimSpace(sources.output).empty()) {
      // A null message here means the caller accepts zones bound to sources and wants them listed;
      // otherwise the first one ends the check.
      if (say.sourcesBound) return fail(say.sourcesBound);
      inv.sourceZones.push_back(zone);
    }
  }
  auto direct = server.command(ctx, kFirewallCmd, {"--direct", "--get-all-rules"});
  if (!direct.ok() || !platform::trimSpace(direct.output).empty()) return fail(say.direct);
  auto policies = server.command(ctx, kFirewallCmd, {"--get-active-policies"});
  if (!policies.ok()) return std::unexpected(*policies.error);
  auto names = routingActivePolicyNames(platform::trimSpace(policies.output));
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    if (!routingFirewallPolicyAllowed(server, ctx, name)) return fail(say.policies);
  }
  return inv;
}

Result<bool> routingFirewallQuery(Server& server, const Context& ctx, const routingFirewallRule& r) {
  return routingFirewallRuleQuery(server, ctx, r.zone, rule(r), "cannot inspect BGP peer firewall permission");
}

// Works out the rules a plan needs and records which were there already, without changing the
// firewall; `routingFirewallApply` makes the changes. A plan without BGP returns before the first
// command, so it does not need firewalld running.
Result<std::vector<routingFirewallRule>> Server::routingFirewallPrepare(const Context& ctx,
                                                                        const routingRecord* active,
                                                                        const RoutingPlan& plan) {
  std::vector<routingFirewallRule> rules;
  if (plan.bgp.empty()) return rules;
  auto inv = routingFirewallPreflight(*this, ctx,
                                      {.notRunning = "BGP requires running firewalld",
                                       .badZone = "unsupported firewall zone",
                                       .sources = "Cannot inspect BGP firewall source classification",
                                       .sourcesBound = nullptr,
                                       .direct = "BGP activation cannot reconcile direct firewall rules",
                                       .policies = "BGP activation cannot reconcile active firewall policies"});
  if (!inv) return std::unexpected(inv.error());
  auto fallback = command(ctx, kFirewallCmd, {"--get-default-zone"});
  const std::string defaultZone(platform::trimSpace(fallback.output));
  if (!fallback.ok() || !inv->known.contains(defaultZone)) return fail("unknown default firewall zone");

  std::set<std::string> owned;
  if (active) {
    for (const auto& r : active->firewall) {
      // Rules added by the active record are present too, but they are ours. Without this set a
      // new activation would mark them as preexisting, and they would be left behind on removal.
      if (!r.preexisting) owned.insert(key(r));
    }
  }
  // Endpoints share devices and VRFs, and firewalld does not change under the
  // routing lock: each name is asked about once.
  std::map<std::string, std::string> zonesOf;
  auto zoneOf = [&](const std::string& name) -> Result<std::string> {
    if (auto known = zonesOf.find(name); known != zonesOf.end()) return known->second;
    auto r = command(ctx, kFirewallCmd, {"--get-zone-of-interface=" + name});
    std::string zone(platform::trimSpace(r.output));
    // Tested before the exit status, because firewall-cmd reports an interface without a zone as a
    // failure; such traffic falls to the default zone.
    if (zone == "no zone") zone = defaultZone;
    else if (!r.ok()) return fail("cannot resolve BGP firewall zone");
    if (!inv->known.contains(zone)) return fail("unknown BGP LAN firewall zone");
    zonesOf[name] = zone;
    return zone;
  };
  std::set<std::string> produced;
  for (const auto& e : routingPeerEndpoints(plan)) {
    auto device = zoneOf(e.device);
    if (!device) return std::unexpected(device.error());
    auto vrf = zoneOf(e.vrf);
    if (!vrf) return std::unexpected(vrf.error());
    // firewalld can classify a packet by its source before its interface, so each zone with
    // sources needs the rule as well. With one such zone, a device in "internal" and a VRF in
    // "public", one endpoint can yield three entries.
    std::vector<std::string> zones = inv->sourceZones;
    zones.push_back(*device);
    zones.push_back(*vrf);
    for (const auto& zone : zones) {
      routingFirewallRule entry{zone, e.source, e.destination, false};
      // Skipping repeats before the limit check means only distinct rules count towards it.
      if (!produced.insert(key(entry)).second) continue;
      // Every further rule is refused anyway: no need to ask firewalld about it.
      if (rules.size() == kRoutingFirewallLimit) return fail("too many BGP peer firewall permissions");
      auto present = routingFirewallQuery(*this, ctx, entry);
      if (!present) return std::unexpected(present.error());
      // Present and not ours means someone else's rule, which must survive removal. Present and
      // ours, or absent, gives false, so removal will take it out.
      entry.preexisting = *present && !owned.contains(key(entry));
      rules.push_back(std::move(entry));
    }
  }
  return rules;
}

// Asks about each rule before touching it, so a repeated run makes only the changes still
// outstanding. An error returns at once and leaves the earlier changes in place.
Status Server::routingFirewallApply(const Context& ctx, const routingRecord& record, bool remove) {
  for (const auto& entry : record.firewall) {
    auto present = routingFirewallQuery(*this, ctx, entry);
    if (!present) return std::unexpected(present.error());
    if (entry.preexisting) {
      // A rule counted on but gone would leave the peer blocked, so applying fails; on removal its
      // absence does not matter.
      if (!*present && !remove) return fail("preexisting BGP peer firewall permission disappeared");
      continue;
    }
    // Work is due only when the two are equal: absent while adding, or present while removing.
    if (*present != remove) continue;
    const char* change = remove ? "--remove-rich-rule=" : "--add-rich-rule=";
    // Without `--permanent` this changes the running firewall only, and a firewalld reload drops
    // added rules.
    auto r = command(ctx, kFirewallCmd, {"--zone=" + entry.zone, change + rule(entry)});
    if (!r.ok()) return std::unexpected(*r.error);
  }
  return {};
}

}  // namespace kiv::hostnetwork
