/*
 * Pins down which texts the shared patterns accept and what their capture groups return. One test
 * runs a table of whole-text matches, mixing valid names with near misses such as a trailing
 * newline or one character too few. The other runs search on sample BIRD output and firewalld rich
 * rules, comparing the groups in order and checking that slightly different texts give no result.
 */
#include "hostnetwork/patterns.h"

#include <gtest/gtest.h>

namespace kiv::hostnetwork {
namespace {

TEST(Patterns, MatchWholeNames) {
  struct Case {
    // Holds the accessor function, not the Pattern, so the pattern is fetched only when the loop
    // reaches its row.
    const Pattern& (*pattern)();
    std::string text;
    bool match;
  };
  const std::vector<Case> cases = {
      {pciAddressPattern, "0000:03:00.1", true},
      {pciAddressPattern, "0000:03:00.8", false},
      {pciAddressPattern, "0000:03:00.1\n", false},
      {vmwareEthernetLabel, "Ethernet12", true},
      {vmwareEthernetLabel, "ETHERNET0", true},
      {vmwareEthernetLabel, "ethernet1234", false},
      {traceIDPattern, "0123abcd", true},
      {traceIDPattern, "0123abc", false},
      {traceIDPattern, "0123ABCD", false},
      {traceTablePattern, "kiv_trace_0123456789abcdef", true},
      {traceTablePattern, "kiv_trace_0123456789abcde", false},
      {tlsStoreID, "corp-radius", true},
      {tlsStoreID, "Corp", false},
      {tlsStoreID, std::string(33, 'a'), false},
      {tlsMaterialName, "ca.pem", true},
      {tlsMaterialName, ".hidden", false},
      {tlsMaterialName, "a/b", false},
      {tlsUsername, "alice.b", true},
      {tlsUsername, "al", false},
      {tlsUsername, "1alice", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.pattern().matches(c.text), c.match) << c.text;
}

TEST(Patterns, SearchReturnsTheGroupsOfTheFirstMatch) {
  // BIRD pads the label; the filtered count appears only when BIRD keeps them.
  auto counts = birdRouteCounts().search("  Routes:         3 imported, 12 exported, 5 preferred\n");
  ASSERT_TRUE(counts);
  // The filtered group takes no part in this match and comes back as an empty string, so the
  // exported count stays at index 2.
  EXPECT_EQ(*counts, (std::vector<std::string>{"3", "", "12"}));
  counts = birdRouteCounts().search("    Routes: 3 imported, 4 filtered, 12 exported, 0 preferred\n");
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (std::vector<std::string>{"3", "4", "12"}));
  // Padding is accepted after the label, but the label needs a space after it and a doubled space
  // before the exported count is refused.
  EXPECT_FALSE(birdRouteCounts().search("    Routes:3 imported, 12 exported\n"));
  EXPECT_FALSE(birdRouteCounts().search("    Routes: 3 imported,  12 exported\n"));

  auto prio = tlsPriority().search(R"(rule family="ipv4" priority="-32767" source address="10.0.0.0/8" accept)");
  ASSERT_TRUE(prio);
  EXPECT_EQ(*prio, std::vector<std::string>{"-32767"});

  auto legacy = tlsLegacyRulePrefix().search(R"(rule family="ipv4" priority="-30000" service name="ssh" accept)");
  ASSERT_TRUE(legacy);
  EXPECT_EQ(*legacy, (std::vector<std::string>{"ipv4", "-30000"}));
  EXPECT_FALSE(tlsLegacyRulePrefix().search(R"(rule family="ipv4" priority="-1" accept)"));

  const std::string peer =
      R"(rule priority="-32768" family="ipv4" source address="192.0.2.1/32" destination address="192.0.2.2" port port="179" protocol="tcp" accept)";
  auto bgp = tlsPeerBGPInput().search(peer);
  ASSERT_TRUE(bgp);
  EXPECT_EQ(*bgp, (std::vector<std::string>{"192.0.2.1/32", "192.0.2.2"}));
  // Text after the final accept defeats the match, so a peer rule with logging added is not taken
  // for the plain one.
  EXPECT_FALSE(tlsPeerBGPInput().search(peer + " log"));

  auto label = vmwareEthernetLabel().search("EtherNet7");
  // Any letter case matches, and the group holds just the slot digits.
  ASSERT_TRUE(label);
  EXPECT_EQ(*label, std::vector<std::string>{"7"});
  EXPECT_FALSE(ownerPattern().search("x"));
}

}  // namespace
}  // namespace kiv::hostnetwork
