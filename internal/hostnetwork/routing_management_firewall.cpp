// The management access rules: prepare after the shared pre-flight, apply,
// removal of what the next record lacks, and the journal check.
#include "hostnetwork/routing_management_firewall.h"

#include <algorithm>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "hostnetwork/netaddr.h"
#include "hostnetwork/patterns.h"
#include "hostnetwork/request.h"
#include "hostnetwork/routing_firewall.h"
#include "hostnetwork/server.h"
#include "hostnetwork/tls_firewall.h"
#include "hostnetwork/transition.h"
#include "platform/text.h"

namespace kiv::hostnetwork {

using platform::Context;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

// Validation repeats these two ports and the factor of 2 that follows from them. A third port
// added here alone would make it refuse every non-empty list that prepare builds.
constexpr std::uint16_t kPorts[] = {22, 443};

// The action counts wherever the word stands in the rule, so `... reject
// type="icmp-port-unreachable"` is a restriction just as a rule ending in drop is.
bool restricts(std::string_view line) {
  const auto words = firewallWords(line);
  return std::find(words.begin(), words.end(), "drop") != words.end() ||
         std::find(words.begin(), words.end(), "reject") != words.end();
}

}  // namespace

// Query, add and remove all pass this same text, so they agree on which rule is meant. The
// preexisting flag is not part of it.
std::string rule(const routingManagementFirewallRule& r) {
  return fmt::format(
      R"(rule family="ipv4" source address="{}" destination address="{}" port port="{}" protocol="tcp" accept)",
      r.source, r.address, r.port);
}

// The NUL has to be appended as a char: the string literal "\0" would add nothing and let zone and
// text run together.
std::string key(const routingManagementFirewallRule& r) { return r.zone + '\0' + rule(r); }

// An empty list passes before the plan is looked at, because prepare returns one when management
// is in no VRF or EnableManagement is off.
Status routingManagementFirewallValidate(const routingRecord* record) {
  if (!record) return {};
  const auto& rules = record->managementFirewall;
  if (rules.size() > kRoutingManagementFirewallLimit) return fail("oversized management firewall recovery");
  if (rules.empty()) return {};
  const RoutingPlan& plan = record->plan;
  if (plan.memberVRF(plan.management).empty() || rules.size() != 2 * plan.managementCIDRs.size())
    return fail("incomplete management firewall recovery");
  // With the count fixed at two per prefix, refusing duplicates also proves completeness. For two
  // prefixes, four distinct entries limited to planned sources, two ports, one zone and one
  // address must be all four combinations.
  std::set<std::string> keys;
  for (const auto& r : rules) {
    auto source = parsePrefix4(r.source);
    const bool planned =
        std::find(plan.managementCIDRs.begin(), plan.managementCIDRs.end(), r.source) != plan.managementCIDRs.end();
    if (!source || !source->canonical() || !planned || !validIPv4(r.address) || !routingZone().matches(r.zone) ||
        (r.port != 22 && r.port != 443) || r.zone != rules.front().zone || r.address != rules.front().address ||
        !keys.insert(key(r)).second)
      return fail("invalid management firewall recovery");
  }
  return {};
}

Result<bool> routingManagementFirewallQuery(Server& server, const Context& ctx,
                                            const routingManagementFirewallRule& r) {
  return routingFirewallRuleQuery(server, ctx, r.zone, rule(r), "cannot inspect management firewall permission");
}

// Works out the entries to journal and changes nothing in firewalld itself; apply adds what is
// missing later. Any check that fails refuses the whole list.
Result<std::vector<routingManagementFirewallRule>> Server::routingManagementFirewallPrepare(
    const Context& ctx, const routingRecord* active, const RoutingPlan& plan) {
  std::vector<routingManagementFirewallRule> rules;
  const std::string vrf = plan.memberVRF(plan.management);
  if (vrf.empty() || !EnableManagement) return rules;
  const char* bound = "management VRF cannot reconcile firewall source bindings";
  auto inv = routingFirewallPreflight(*this, ctx,
                                      {.notRunning = "management VRF requires running firewalld",
                                       .badZone = "invalid management firewall zone",
                                       .sources = bound,
                                       .sourcesBound = bound,
                                       .direct = "management VRF cannot reconcile direct firewall rules",
                                       .policies = "management VRF cannot reconcile active firewall policies"});
  if (!inv) return std::unexpected(inv.error());

  auto input = command(ctx, kFirewallCmd, {"--get-zone-of-interface=" + vrf});
  std::string zone(platform::trimSpace(input.output));
  // firewall-cmd may exit with an error while printing "no zone", so the status is not tested
  // until after this fallback. By then input holds whichever reply supplied the zone.
  if (zone == "no zone" || zone.empty()) {
    input = command(ctx, kFirewallCmd, {"--get-default-zone"});
    zone = platform::trimSpace(input.output);
  }
  if (!input.ok() || !inv->known.contains(zone)) return fail("unknown management VRF input zone");

  auto listing = command(ctx, kFirewallCmd, {"--zone=" + zone, "--list-rich-rules"});
  if (!listing.ok()) return std::unexpected(*listing.error);
  // The SSL VPN's own drop and reject rules in that zone are journaled and
  // kept by it; any other restriction might cut management off.
  std::set<std::string> known;
  // Rules marked preexisting or belonging to a policy are left out, so a drop among them still
  // blocks. Both sides are normalized because the journal may order the words differently from
  // firewalld's listing.
  for (const auto& r : tlsJournalRules()) {
    if (!r.policy && !r.preexisting && r.zone == zone) known.insert(tlsNormalizeRule(r.rule));
  }
  for (std::string_view rest = listing.output; !rest.empty();) {
    const auto end = rest.find('\n');
    const std::string line = tlsNormalizeRule(platform::trimSpace(rest.substr(0, end)));
    // A last line without a newline gives npos, which empties rest and ends the loop.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (known.contains(line)) continue;
    if (restricts(line)) return fail("management VRF input restrictions require console reconciliation");
  }

  // The address in the identity becomes the destination of every rule, so it must belong to the
  // interface the plan calls management.
  auto id = identity();
  if (!id || id->interface != plan.management) return fail("management identity unavailable");

  // Rules added under the active record are found present on the next prepare. Without this set
  // they would be marked preexisting, and removal would then skip them for good.
  std::set<std::string> owned;
  if (active) {
    for (const auto& r : active->managementFirewall) {
      if (!r.preexisting) owned.insert(key(r));
    }
  }
  for (const auto& cidr : plan.managementCIDRs) {
    auto prefix = parsePrefix(cidr);
    if (!prefix || !prefix->addr.is4()) return fail("management VRF requires IPv4 management source prefixes");
    const std::string source = toString(prefix->masked());
    for (std::uint16_t port : kPorts) {
      routingManagementFirewallRule entry{zone, source, id->address, port, false};
      auto present = routingManagementFirewallQuery(*this, ctx, entry);
      if (!present) return std::unexpected(present.error());
      // Present and not owned gives true; present but owned, or absent, gives false. The key
      // includes the zone, so a rule owned in another zone does not count as owned here.
      entry.preexisting = *present && !owned.contains(key(entry));
      rules.push_back(std::move(entry));
    }
  }
  return rules;
}

// A failure leaves the rules added so far in place. Running it again is fine, since entries
// already present are skipped.
Status Server::routingManagementFirewallApply(const Context& ctx, const routingRecord& record, bool remove) {
  if (remove) return routingManagementFirewallRemoveChanged(ctx, &record, nullptr);
  KIV_TRY(routingManagementFirewallValidate(&record));
  for (const auto& entry : record.managementFirewall) {
    auto present = routingManagementFirewallQuery(*this, ctx, entry);
    if (!present) return std::unexpected(present.error());
    if (*present) continue;
    // A rule that stood before is not this code's to create, so its absence stops the apply.
    if (entry.preexisting) return fail("preexisting management permission disappeared");
    auto r = command(ctx, kFirewallCmd, {"--zone=" + entry.zone, "--add-rich-rule=" + rule(entry)});
    if (!r.ok()) return std::unexpected(*r.error);
  }
  return {};
}

// Both records are validated before the first command, so a bad target record leaves the firewall
// as it was. Without a target, every entry not marked preexisting goes.
Status Server::routingManagementFirewallRemoveChanged(const Context& ctx, const routingRecord* from,
                                                      const routingRecord* to) {
  if (!from) return {};
  KIV_TRY(routingManagementFirewallValidate(from));
  KIV_TRY(routingManagementFirewallValidate(to));
  std::set<std::string> keep;
  if (to) {
    for (const auto& r : to->managementFirewall) keep.insert(key(r));
  }
  for (const auto& entry : from->managementFirewall) {
    if (entry.preexisting || keep.contains(key(entry))) continue;
    auto present = routingManagementFirewallQuery(*this, ctx, entry);
    if (!present) return std::unexpected(present.error());
    // A rule already gone counts as removed, which lets an interrupted removal be repeated.
    if (!*present) continue;
    auto r = command(ctx, kFirewallCmd, {"--zone=" + entry.zone, "--remove-rich-rule=" + rule(entry)});
    if (!r.ok()) return std::unexpected(*r.error);
  }
  return {};
}

}  // namespace kiv::hostnetwork
