/*
 * Pins the validation messages, the exact FRR and BIRD text and the accept decisions of
 * received-route filters. Small builders assemble rules and filters, and most tests walk a table
 * of cases and print the case on failure. The rendering and matching tests use the same kinds of
 * range, with lone, double and redundant bounds, so a change in how bounds are completed shows up
 * in more than one place. Rendered text is compared whole, including spaces and line ends.
 */
#include "hostnetwork/bgp_prefix_filter.h"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kiv::hostnetwork {
namespace {

// Fills the ge position when a case sets only le, since the bounds are positional.
std::optional<std::uint8_t> none = std::nullopt;
// The cast keeps eight bits, so v must lie in 0..255; 33 fits and can therefore reach the
// validator as a bad bound.
std::optional<std::uint8_t> len(int v) { return static_cast<std::uint8_t>(v); }

BGPPrefixRule rule(std::string action, std::string prefix, std::optional<std::uint8_t> ge = std::nullopt,
                   std::optional<std::uint8_t> le = std::nullopt) {
  return BGPPrefixRule{std::move(action), std::move(prefix), ge, le};
}

// Passing {} as the rules gives a filter that consists of its default action alone.
BGPImportFilter filter(std::string defaultAction, PlanList<BGPPrefixRule> rules) {
  return BGPImportFilter{std::move(defaultAction), std::move(rules)};
}

// Beyond single faults, some cases carry two at once to fix the order of the checks: default
// action, number of rules, then for each rule its prefix, action and bounds.
TEST(BGPPrefixFilterTest, Validation) {
  struct Case {
    const char* name;
    BGPImportFilter f;
    const char* message;  // empty: valid
  };
  PlanList<BGPPrefixRule> many;
  // These rules are all malformed, so the expected message about the limit proves that the count
  // is checked before any rule is read.
  for (int i = 0; i < 257; ++i) many.push_back(rule("bogus", "bogus"));
  PlanList<BGPPrefixRule> most;
  for (int i = 0; i < 256; ++i) most.push_back(rule("permit", fmt::format("20.{}.0.0/16", i)));
  const Case cases[] = {
      {"absent rules", filter("deny", {}), ""},
      {"no rules", filter("permit", PlanList<BGPPrefixRule>::emptyList()), ""},
      {"default Permit", filter("Permit", {}), "choose permit or deny for the default rule"},
      {"default DENY", filter("DENY", {rule("bogus", "bogus")}), "choose permit or deny for the default rule"},
      {"257 rules", filter("deny", many), "at most 256 received route filters are supported"},
      {"256 rules", filter("deny", most), ""},
      {"0.0.0.0/0", filter("deny", {rule("permit", "0.0.0.0/0", none, len(32))}), ""},
      {"host bits", filter("deny", {rule("permit", "10.0.0.1/8")}), "filter 1 requires a canonical IPv4 CIDR"},
      {"loopback", filter("deny", {rule("permit", "127.0.0.0/8")}), "filter 1 requires a canonical IPv4 CIDR"},
      {"multicast", filter("deny", {rule("permit", "224.0.0.0/4")}), "filter 1 requires a canonical IPv4 CIDR"},
      {"0.0.0.0/8", filter("deny", {rule("permit", "0.0.0.0/8")}), "filter 1 requires a canonical IPv4 CIDR"},
      {"IPv6", filter("deny", {rule("permit", "2001:db8::/32")}), "filter 1 requires a canonical IPv4 CIDR"},
      {"prefix before action", filter("deny", {rule("allow", "10.0.0.1/8")}), "filter 1 requires a canonical IPv4 CIDR"},
      {"Permit in rule 2", filter("deny", {rule("permit", "10.0.0.0/8"), rule("Permit", "10.0.0.0/8")}), "filter 2 requires permit or deny"},
      {"ge below length", filter("deny", {rule("permit", "10.0.0.0/24", len(23))}), "filter 1: require prefix length <= ge <= le <= 32"},
      {"le 33", filter("deny", {rule("permit", "10.0.0.0/24", none, len(33))}), "filter 1: require prefix length <= ge <= le <= 32"},
      {"ge above le", filter("deny", {rule("permit", "10.0.0.0/24", len(28), len(26))}), "filter 1: require prefix length <= ge <= le <= 32"},
      {"le below length", filter("deny", {rule("permit", "10.0.0.0/24", none, len(23))}), "filter 1: require prefix length <= ge <= le <= 32"},
      {"ge 0 on /0", filter("deny", {rule("permit", "0.0.0.0/0", len(0))}), ""},
      {"ge 24 alone", filter("deny", {rule("permit", "10.0.0.0/24", len(24))}), ""},
      {"le 24 alone", filter("deny", {rule("permit", "10.0.0.0/24", none, len(24))}), ""},
  };
  for (const auto& c : cases) {
    const auto s = validateBGPImportFilter(c.f);
    // Wrapped in a string because the message is a character pointer; an empty one marks a valid
    // filter.
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().message();
    } else {
      // ASSERT leaves the test here, so error() below is not asked of a successful status.
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().message(), c.message) << c.name;
    }
  }
  // An absent filter is valid, unlike a present one with a bad default action.
  EXPECT_TRUE(validateBGPImportFilter(std::nullopt));
}

// Covers which bounds are written. A range of 8..8 on a /8 prints none, 8..32 prints only "le 32",
// 16..32 prints only "ge 16", and 16..24 prints both.
TEST(BGPPrefixFilterTest, FRRLines) {
  struct Case {
    BGPPrefixRule r;
    const char* line;
  };
  const Case cases[] = {
      {rule("permit", "10.0.0.0/8"), "ip prefix-list N seq 5 permit 10.0.0.0/8"},
      {rule("permit", "10.0.0.0/8", len(16), len(24)), "ip prefix-list N seq 5 permit 10.0.0.0/8 ge 16 le 24"},
      {rule("deny", "10.0.0.0/8", len(16)), "ip prefix-list N seq 5 deny 10.0.0.0/8 ge 16"},
      {rule("permit", "10.0.0.0/8", none, len(24)), "ip prefix-list N seq 5 permit 10.0.0.0/8 le 24"},
      {rule("permit", "10.0.0.0/8", len(8), len(32)), "ip prefix-list N seq 5 permit 10.0.0.0/8 le 32"},
      {rule("permit", "0.0.0.0/0", none, len(32)), "ip prefix-list N seq 5 permit 0.0.0.0/0 le 32"},
      {rule("permit", "10.0.0.0/8", len(8), len(8)), "ip prefix-list N seq 5 permit 10.0.0.0/8"},
      {rule("permit", "10.0.0.0/8", len(16), len(32)), "ip prefix-list N seq 5 permit 10.0.0.0/8 ge 16"},
      {rule("permit", "10.0.0.0/8", none, len(8)), "ip prefix-list N seq 5 permit 10.0.0.0/8"},
  };
  for (const auto& c : cases) {
    RoutingBGPNeighbor n;
    n.importFilter = filter("deny", {c.r});
    // The closing default line is part of each expectation, so a missing line break after the rule
    // would fail too.
    EXPECT_EQ(bgpFRRImport(n, "N"), std::string(c.line) + "\nip prefix-list N seq 2147483647 deny any\n") << c.line;
  }
}

// One neighbour is changed step by step: allow list, filter beside that list, then a filter
// without rules. Sequence numbers rise by 5 from 5 in both forms.
TEST(BGPPrefixFilterTest, FRRLists) {
  RoutingBGPNeighbor n;
  n.importPrefixes = {"10.0.0.0/8", "192.0.2.0/24"};
  EXPECT_EQ(bgpFRRImport(n, "KIV1_2_0"),
            "ip prefix-list KIV1_2_0 seq 5 permit 10.0.0.0/8\n"
            "ip prefix-list KIV1_2_0 seq 10 permit 192.0.2.0/24\n"
            "ip prefix-list KIV1_2_0 seq 2147483647 deny any\n");
  // A filter replaces the import prefixes entirely.
  n.importFilter = filter("permit", {rule("deny", "10.0.0.0/8"), rule("permit", "20.0.0.0/8", len(16))});
  EXPECT_EQ(bgpFRRImport(n, "N"),
            "ip prefix-list N seq 5 deny 10.0.0.0/8\n"
            "ip prefix-list N seq 10 permit 20.0.0.0/8 ge 16\n"
            "ip prefix-list N seq 2147483647 permit any\n");
  // No rule lines remain, only the default. The old import prefixes are still set and must not
  // reappear.
  n.importFilter = filter("deny", {});
  EXPECT_EQ(bgpFRRImport(n, "N"), "ip prefix-list N seq 2147483647 deny any\n");
  // With neither filter nor prefixes the list permits everything.
  EXPECT_EQ(bgpFRRImport(RoutingBGPNeighbor{}, "N"), "ip prefix-list N seq 2147483647 permit any\n");
}

// Walks through the forms in turn: nothing configured, allow list, and filters with both kinds of
// default.
TEST(BGPPrefixFilterTest, BIRDStatements) {
  RoutingBGPNeighbor n;
  EXPECT_EQ(bgpBIRDImport(n), "accept;");
  n.importPrefixes = {"10.0.0.0/8", "192.0.2.0/24"};
  EXPECT_EQ(bgpBIRDImport(n), "if net ~ [10.0.0.0/8, 192.0.2.0/24] then accept; reject;");
  // The second rule has no bounds and still prints its range, {24,24}.
  n.importFilter = filter("deny", {rule("permit", "10.0.0.0/8", len(16), len(24)), rule("deny", "192.0.2.0/24")});
  EXPECT_EQ(bgpBIRDImport(n),
            "if net ~ [10.0.0.0/8{16,24}] then accept; if net ~ [192.0.2.0/24{24,24}] then reject; reject;");
  // Lone bounds on a /8 are completed: ge 12 gives {12,32} and le 12 gives {8,12}.
  n.importFilter = filter("permit", {rule("permit", "10.0.0.0/8", len(12)), rule("deny", "20.0.0.0/8", none, len(12))});
  EXPECT_EQ(bgpBIRDImport(n),
            "if net ~ [10.0.0.0/8{12,32}] then accept; if net ~ [20.0.0.0/8{8,12}] then reject; accept;");
  n.importFilter = filter("deny", {});
  EXPECT_EQ(bgpBIRDImport(n), "reject;");
}

// Uses five neighbours: unrestricted, allow list, ordered filter, a filter that denies everything
// by rule, and one with a default only.
TEST(BGPPrefixFilterTest, Matching) {
  RoutingBGPNeighbor open;
  RoutingBGPNeighbor list;
  list.importPrefixes = {"10.0.0.0/8"};
  RoutingBGPNeighbor filtered;
  filtered.importPrefixes = {"10.0.0.0/8"};  // ignored beside a filter
  filtered.importFilter = filter("deny", {rule("permit", "bogus"), rule("deny", "10.1.0.0/16", none, len(32)),
                                          rule("permit", "10.0.0.0/8", len(16), len(24)), rule("permit", "0.0.0.0/0")});
  RoutingBGPNeighbor permissive;
  permissive.importFilter = filter("permit", {rule("deny", "0.0.0.0/0", none, len(32))});
  RoutingBGPNeighbor defaultOnly;
  defaultOnly.importFilter = filter("permit", {});
  struct Case {
    const RoutingBGPNeighbor* n;
    const char* destination;
    bool accepted;
  };
  const Case cases[] = {
      {&open, "20.0.0.0/8", true},          {&open, "10.0.0.1/8", false},       {&open, "2001:db8::/32", false},
      {&open, "default", false},            {&list, "10.0.0.0/8", true},        {&list, "10.1.0.0/16", false},
      {&filtered, "10.1.2.0/24", false},    {&filtered, "10.1.0.0/16", false},  {&filtered, "10.2.0.0/16", true},
      {&filtered, "10.2.3.0/24", true},     {&filtered, "10.2.3.0/25", false},  {&filtered, "10.0.0.0/8", false},
      {&filtered, "0.0.0.0/0", true},       {&filtered, "20.0.0.0/8", false},   {&permissive, "20.1.0.0/16", false},
      {&defaultOnly, "20.1.0.0/16", true},  {&defaultOnly, "20.1.0.1/16", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bgpImportAccepts(*c.n, c.destination), c.accepted) << c.destination;
}

}  // namespace
}  // namespace kiv::hostnetwork
