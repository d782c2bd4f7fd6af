/*
 * Checks a neighbour's received-route filter and turns it into FRR prefix-list lines, BIRD
 * statements or a yes/no answer for one route. Validation, both renderings and the matcher take a
 * rule's length bounds from lengthRange, so they agree on what an absent ge or le means. When
 * importFilter is set, importPrefixes is not looked at; without it the prefixes are the allow
 * list, and an empty list admits everything. The renderers print action and prefix as given, so
 * validateBGPImportFilter has to pass first.
 */
#include "hostnetwork/bgp_prefix_filter.h"

#include <fmt/format.h>

#include "hostnetwork/netaddr.h"

namespace kiv::hostnetwork {
namespace {

// Both ends are inclusive.
struct Range {
  int low = 0;
  int high = 0;
};

// The prefix lengths a rule matches, from the length L of its prefix: exact
// without bounds, ge alone runs to 32, le alone starts at L.
Range lengthRange(const BGPPrefixRule& r, int length) {
  return Range{r.ge ? int{*r.ge} : length, r.le ? int{*r.le} : (r.ge ? 32 : length)};
}

bool isAction(std::string_view a) { return a == "permit" || a == "deny"; }

// Canonical IPv4 prefix: host bits zero.
std::optional<Prefix4> canonicalPrefix(std::string_view text) {
  auto p = parsePrefix4(text);
  if (!p || !p->canonical()) return std::nullopt;
  return p;
}

}  // namespace

platform::Status validateBGPImportFilter(const std::optional<BGPImportFilter>& f) {
  if (!f) return {};
  if (!isAction(f->defaultAction)) return platform::fail("choose permit or deny for the default rule");
  if (f->rules.size() > 256) return platform::fail("at most 256 received route filters are supported");
  for (std::size_t i = 0; i < f->rules.size(); ++i) {
    const auto& r = f->rules[i];
    const std::size_t k = i + 1;
    auto p = canonicalPrefix(r.prefix);
    if (!p || (p->bits != 0 && !isGlobalUnicast4(p->addr))) {
      return platform::fail(fmt::format("filter {} requires a canonical IPv4 CIDR", k));
    }
    if (!isAction(r.action)) return platform::fail(fmt::format("filter {} requires permit or deny", k));
    const Range range = lengthRange(r, p->bits);
    // Testing the completed range covers lone bounds too: le 23 on a /24 becomes 24..23 and fails
    // at low <= high.
    if (!(p->bits <= range.low && range.low <= range.high && range.high <= 32)) {
      return platform::fail(fmt::format("filter {}: require prefix length <= ge <= le <= 32", k));
    }
  }
  return {};
}

std::string bgpFRRImport(const RoutingBGPNeighbor& n, std::string_view name) {
  std::string out;
  if (n.importFilter) {
    const auto& rules = n.importFilter->rules;
    for (std::size_t j = 0; j < rules.size(); ++j) {
      const auto& r = rules[j];
      const auto p = parsePrefix4(r.prefix);
      const int length = p ? p->bits : 0;
      const Range range = lengthRange(r, length);
      out += fmt::format("ip prefix-list {} seq {} {} {}", name, 5 * j + 5, r.action, r.prefix);
      // FRR reads a lone "le" as starting at the prefix length and a lone "ge"
      // as running to 32, so only the bounds that say more are written.
      if (range.low > length) out += fmt::format(" ge {}", range.low);
      // After a written "ge", 32 is implied, so 16..32 on a /8 needs no "le"; 8..32 does, or the
      // line would match the /8 alone.
      if (range.high > length && (range.low == length || range.high < 32)) {
        out += fmt::format(" le {}", range.high);
      }
      out += '\n';
    }
    // The large number keeps the default behind the rules, whose own numbers end at 1280 for the
    // permitted 256.
    out += fmt::format("ip prefix-list {} seq 2147483647 {} any\n", name, n.importFilter->defaultAction);
    return out;
  }
  for (std::size_t j = 0; j < n.importPrefixes.size(); ++j) {
    out += fmt::format("ip prefix-list {} seq {} permit {}\n", name, 5 * j + 5, n.importPrefixes[j]);
  }
  out += fmt::format("ip prefix-list {} seq 2147483647 {} any\n", name,
                     n.importPrefixes.empty() ? "permit" : "deny");
  return out;
}

std::string bgpBIRDImport(const RoutingBGPNeighbor& n) {
  if (n.importFilter) {
    std::string out;
    for (const auto& r : n.importFilter->rules) {
      const auto p = parsePrefix4(r.prefix);
      const Range range = lengthRange(r, p ? p->bits : 0);
      // A matching statement ends the BIRD filter, which gives first-match order. Both bounds are
      // written even when equal, as in {24,24}.
      out += fmt::format("if net ~ [{}{{{},{}}}] then {}; ", r.prefix, range.low, range.high,
                         r.action == "deny" ? "reject" : "accept");
    }
    out += n.importFilter->defaultAction == "deny" ? "reject;" : "accept;";
    return out;
  }
  if (!n.importPrefixes.empty()) {
    return fmt::format("if net ~ [{}] then accept; reject;", fmt::join(n.importPrefixes, ", "));
  }
  return "accept;";
}

bool bgpImportAccepts(const RoutingBGPNeighbor& n, std::string_view destination) {
  const auto route = canonicalPrefix(destination);
  if (!route) return false;
  if (!n.importFilter) {
    return n.importPrefixes.empty() || contains(n.importPrefixes, destination);
  }
  for (const auto& r : n.importFilter->rules) {
    const auto p = parsePrefix4(r.prefix);
    // A rule that cannot be parsed matches nothing, and the search goes on with the next one.
    if (!p) continue;
    const Range range = lengthRange(r, p->bits);
    if (p->contains(route->addr) && route->bits >= range.low && route->bits <= range.high) {
      return r.action == "permit";
    }
  }
  return n.importFilter->defaultAction == "permit";
}

}  // namespace kiv::hostnetwork
