// The SSL VPN's rich rules derived from a profile plan. The list is the single
// description of what a profile owns in firewalld, so it is computed the same
// way every time: journal checks recompute it and compare entry by entry.
#include "hostnetwork/tls_firewall.h"

#include <array>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "hostnetwork/patterns.h"

namespace kiv::hostnetwork {

namespace json = platform::json;
using platform::Status;

namespace {

// tlsLegacyRuleText tries these one by one. The forward guard's -29999 is not among them, so a
// forward-guard text keeps its priority-first order there.
constexpr std::array<std::string_view, 4> kOwnedPriorities = {"-32768", "-32767", "-32766", "-30000"};

// The last baseline entry of a role gives its zone.
std::string zoneOf(const std::vector<tlsRule>& baseline, std::string_view role) {
  std::string zone;
  for (const auto& r : baseline) {
    if (r.role == role) zone = r.zone;
  }
  return zone;
}

// Texts that parsePrefix rejects are skipped, so two lists overlap only through entries that
// parse, and an empty list on either side gives false.
bool anyOverlap(const std::vector<std::string>& left, const std::vector<std::string>& right) {
  std::vector<Prefix> a, b;
  for (const auto& t : left) {
    if (auto p = parsePrefix(t)) a.push_back(*p);
  }
  for (const auto& t : right) {
    if (auto p = parsePrefix(t)) b.push_back(*p);
  }
  for (const auto& x : a) {
    for (const auto& y : b) {
      if (x.overlaps(y)) return true;
    }
  }
  return false;
}

}  // namespace

std::string tlsRule::scope() const { return (policy ? "--policy=" : "--zone=") + zone; }

std::string tlsNormalizeRule(std::string_view text) {
  auto m = tlsLegacyRulePrefix().search(text);
  if (!m || m->size() != 2) return std::string(text);
  // The length of the old head is found by rebuilding it from the two captures, family then
  // priority. Only the head changes: family="ipv4" priority="-32768" becomes priority="-32768"
  // family="ipv4", and everything after it is kept byte for byte.
  const std::size_t prefix = fmt::format("rule family=\"{}\" priority=\"{}\" ", (*m)[0], (*m)[1]).size();
  return fmt::format("rule priority=\"{}\" family=\"{}\" ", (*m)[1], (*m)[0]) + std::string(text.substr(prefix));
}

std::string tlsLegacyRuleText(std::string_view text) {
  for (auto p : kOwnedPriorities) {
    // Only ipv4 heads match, including the trailing space, so a priority such as "-327670" or
    // another family falls through unchanged.
    const std::string head = fmt::format("rule priority=\"{}\" family=\"ipv4\" ", p);
    if (text.starts_with(head))
      return fmt::format("rule family=\"ipv4\" priority=\"{}\" ", p) + std::string(text.substr(head.size()));
  }
  return std::string(text);
}

// The output order is fixed by the plan: the listener rule once, then one full group of rules for
// each pool prefix, with the lists walked in their given order. Reordering the emits changes the
// result for callers that compare entry by entry.
std::vector<tlsRule> tlsRules(const std::vector<tlsRule>& baseline, const TLSPlan& plan) {
  const auto& g = plan.runtime.Gateway;
  static const std::vector<std::string> none;
  const auto& allowed = g.AllowedNetworks ? *g.AllowedNetworks : none;
  const auto& denied = g.DeniedNetworks ? *g.DeniedNetworks : none;

  std::vector<std::string> management = plan.managementCIDRs ? *plan.managementCIDRs : none;
  // The IPsec pool counts as a management network for the overlap test, even when the plan has no
  // management CIDRs.
  management.push_back(plan.ipsecPool);
  const bool overlap = anyOverlap(management, allowed);
  // firewalld evaluates lower priorities first. Without overlap, ping accepts sit at -32768 and
  // the guard's drop at -32767. With overlap both move one step later, to -32767 and -32766, which
  // leaves -32768 free for drops of denied networks ahead of the ping accepts.
  const std::string_view guardPriority = overlap ? "-32766" : "-32767";
  const std::string_view pingPriority = overlap ? "-32767" : "-32768";

  const std::string wanZone = zoneOf(baseline, "listener");
  const std::string inputZone = zoneOf(baseline, "input-guard");
  const std::string managementZone = zoneOf(baseline, "management-web");
  const std::string tlsZone(kTLSZone);
  const std::string forward(kTLSForwardPolicy);

  const auto [host, port] = tlsListenHostPort(plan.runtime.Listen).value_or(std::pair<std::string, std::string>{});

  std::vector<tlsRule> out;
  // Each rule starts as not preexisting; the baseline pass at the end is what raises the flag.
  auto emit = [&out](std::string_view role, bool policy, const std::string& zone, std::string text) {
    out.push_back(tlsRule{std::string(role), policy, zone, std::move(text), false});
  };
  emit("listener", false, wanZone,
       fmt::format(R"(rule family="ipv4" destination address="{}/32" port port="{}" protocol="tcp" accept)", host,
                   port));
  const std::string probeOwn = plan.probeAddress + "/32";
  for (const auto& prefix : tlsPoolPrefixes(g)) {
    const std::string b = tlsPrefixText(prefix);
    // At -32768 this accept comes before the input guard in either layout, so the probe address
    // still answers ping from the pool.
    const std::string probe = fmt::format(
        R"(rule priority="-32768" family="ipv4" source address="{}" destination address="{}/32" icmp-type name="echo-request" accept)",
        b, plan.probeAddress);
    emit("probe", false, tlsZone, probe);
    emit("probe", false, inputZone, probe);
    if (plan.allowInsidePing) {
      if (overlap) {
        for (const auto& d : denied) {
          const std::string t =
              fmt::format(R"(rule priority="-32768" family="ipv4" source address="{}" destination address="{}" drop)", b, d);
          emit("input-exclusion", false, tlsZone, t);
          emit("input-exclusion", false, inputZone, t);
        }
      }
      for (const auto& a : allowed) {
        // The probe rule above already accepts echo requests to this address. The comparison is
        // textual, so only the exact /32 spelling is skipped.
        if (a == probeOwn) continue;
        const std::string t = fmt::format(
            R"(rule priority="{}" family="ipv4" source address="{}" destination address="{}" icmp-type name="echo-request" accept)",
            pingPriority, b, a);
        emit("inside-ping", false, tlsZone, t);
        emit("inside-ping", false, inputZone, t);
      }
    }
    emit("input-guard", false, inputZone,
         fmt::format(R"(rule priority="{}" family="ipv4" source address="{}" drop)", guardPriority, b));
    if (plan.allowManagementWeb) {
      for (const auto& m : g.ManagementHTTPSAddresses) {
        // The pair works by order: HTTPS to the address is accepted at -32767, then the guard at
        // -32766 drops whatever else the pool sends to it.
        emit("management-web", false, managementZone,
             fmt::format(
                 R"(rule priority="-32767" family="ipv4" source address="{}" destination address="{}/32" port port="443" protocol="tcp" accept)",
                 b, m));
        emit("management-web-guard", false, managementZone,
             fmt::format(R"(rule priority="-32766" family="ipv4" source address="{}" destination address="{}/32" drop)",
                         b, m));
      }
    }
    // Denied networks win over allowed ones because -32768 is evaluated before -30000, so a denied
    // subnet can be cut out of a wider allowed one.
    for (const auto& d : denied)
      emit("deny", true, forward,
           fmt::format(R"(rule priority="-32768" family="ipv4" source address="{}" destination address="{}" drop)", b, d));
    for (const auto& a : allowed)
      emit("forward", true, forward,
           fmt::format(R"(rule priority="-30000" family="ipv4" source address="{}" destination address="{}" accept)", b,
                       a));
    // Without it a pool source that no forward rule admits goes on to the
    // zones, whose own forwarding may accept it; at a later priority than
    // every profile's forward rules, so a pool shared by several profiles
    // still reaches what any of them admits.
    emit("forward-guard", true, forward,
         fmt::format(R"(rule priority="{}" family="ipv4" source address="{}" drop)", kTLSForwardGuardPriority, b));
  }

  if (!baseline.empty()) {
    // The last matching baseline entry decides.
    std::map<std::tuple<bool, std::string_view, std::string>, bool> known;
    // The key borrows the zone from the baseline but owns the normalised text, which is a
    // temporary. Normalising lets a family-first journal entry match the priority-first texts
    // built above. The role is not part of the key.
    for (const auto& r : baseline) known[{r.policy, r.zone, tlsNormalizeRule(r.rule)}] = r.preexisting;
    for (auto& r : out) {
      if (auto it = known.find({r.policy, r.zone, r.rule}); it != known.end()) r.preexisting = it->second;
    }
  }
  return out;
}

// The member names must stay the same as those toValue writes, or stored rules no longer read
// back.
Status decodeValue(const json::Value& v, tlsRule& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("role", out.role), json::member("policy", out.policy),
                           json::member("zone", out.zone), json::member("rule", out.rule),
                           json::member("preexisting", out.preexisting)});
}

json::Value toValue(const tlsRule& r) {
  return json::Value{{"role", r.role}, {"policy", r.policy}, {"zone", r.zone}, {"rule", r.rule},
                     {"preexisting", r.preexisting}};
}

}  // namespace kiv::hostnetwork
