#include "hostnetwork/tls_firewall.h"

#include <gtest/gtest.h>

#include "hostnetwork/tls_testing.h"
#include "kivtest/golden.h"

namespace kiv::hostnetwork {
namespace {

// One line per rule: scope, role, "preexisting" when it is, then the text.
std::string render(const std::vector<tlsRule>& rules) {
  std::string out;
  for (const auto& r : rules)
    out += r.scope() + " " + r.role + (r.preexisting ? " preexisting" : "") + "\n    " + r.rule + "\n";
  return out;
}

std::vector<std::string> roles(const std::vector<tlsRule>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(r.role);
  return out;
}

// One pool block (10.20.0.16/30), two allowed networks and one denied, neither
// ping nor management web.
TLSPlan small() {
  TLSPlan p = testtls::plan();
  auto& g = p.runtime.Gateway;
  g.PoolStart = "10.20.0.16";
  g.PoolEnd = "10.20.0.19";
  g.DeniedNetworks = std::vector<std::string>{"10.99.0.0/24"};
  return p;
}

TEST(TLSRules, APlainPlanGivesListenerProbesGuardDenyAndForwards) {
  const TLSPlan p = small();
  const auto rules = tlsRules(testtls::baseline(p), p);
  EXPECT_EQ(roles(rules),
            (std::vector<std::string>{"listener", "probe", "probe", "input-guard", "deny", "forward", "forward"}));
  kivtest::expectGolden(render(rules), "internal/hostnetwork/testdata/tls-rules-plain.txt");
}

TEST(TLSRules, InsidePingWithoutOverlapHasNoExclusions) {
  TLSPlan p = small();
  p.allowInsidePing = true;
  const auto rules = tlsRules(testtls::baseline(p), p);
  EXPECT_EQ(roles(rules), (std::vector<std::string>{"listener", "probe", "probe", "inside-ping", "inside-ping",
                                                    "inside-ping", "inside-ping", "input-guard", "deny", "forward",
                                                    "forward"}));
  kivtest::expectGolden(render(rules), "internal/hostnetwork/testdata/tls-rules-ping.txt");
}

// A management network inside an allowed one raises the ping and guard
// priorities and puts the input exclusions before the ping rules.
TEST(TLSRules, AnOverlappingManagementNetworkAddsExclusionsFirstAndRaisesPriorities) {
  TLSPlan p = small();
  p.allowInsidePing = true;
  p.managementCIDRs = std::vector<std::string>{"192.168.1.128/25"};
  p.runtime.Gateway.DeniedNetworks = std::vector<std::string>{"10.99.0.0/24", "192.168.1.128/25"};
  const auto rules = tlsRules(testtls::baseline(p), p);
  EXPECT_EQ(roles(rules),
            (std::vector<std::string>{"listener", "probe", "probe", "input-exclusion", "input-exclusion",
                                      "input-exclusion", "input-exclusion", "inside-ping", "inside-ping",
                                      "inside-ping", "inside-ping", "input-guard", "deny", "deny", "forward",
                                      "forward"}));
  kivtest::expectGolden(render(rules), "internal/hostnetwork/testdata/tls-rules-overlap.txt");
  for (const auto& r : rules) {
    if (r.role == "inside-ping") {
      EXPECT_TRUE(r.rule.starts_with("rule priority=\"-32767\" ")) << r.rule;
    }
    if (r.role == "input-guard") {
      EXPECT_TRUE(r.rule.starts_with("rule priority=\"-32766\" ")) << r.rule;
    }
  }
  // The IPsec pool alone overlapping counts the same.
  TLSPlan ipsec = small();
  ipsec.allowInsidePing = true;
  ipsec.ipsecPool = "10.20.0.0/16";
  const auto other = tlsRules(testtls::baseline(ipsec), ipsec);
  EXPECT_EQ(other[3].role, "input-exclusion");
}

TEST(TLSRules, ManyBlocksRepeatTheGroupAndManagementWebAddsPairs) {
  TLSPlan p = testtls::plan();  // 10.20.0.10 to 10.20.0.20: four blocks
  p.allowInsidePing = true;
  p.allowManagementWeb = true;
  p.allowManagementNetworks = true;
  p.runtime.Gateway.ManagementHTTPSAddresses = {"192.168.1.5", "192.168.1.6"};
  // The probe's own /32 gets no ping rule but keeps its forward rule.
  p.runtime.Gateway.AllowedNetworks = std::vector<std::string>{"10.20.0.1/32", "192.168.1.0/24"};
  const auto rules = tlsRules(testtls::baseline(p), p);
  kivtest::expectGolden(render(rules), "internal/hostnetwork/testdata/tls-rules-blocks.txt");
  std::size_t pings = 0, forwards = 0, web = 0;
  for (const auto& r : rules) {
    pings += r.role == "inside-ping";
    forwards += r.role == "forward";
    web += r.role == "management-web" || r.role == "management-web-guard";
    if (r.role == "management-web") {
      EXPECT_EQ(r.zone, "internal");
    }
  }
  EXPECT_EQ(pings, 4u * 2);
  EXPECT_EQ(forwards, 4u * 2);
  EXPECT_EQ(web, 4u * 4);

  p.runtime.Gateway.ManagementHTTPSAddresses.clear();
  for (const auto& r : tlsRules(testtls::baseline(p), p))
    EXPECT_NE(r.role.substr(0, 14), "management-web") << r.rule;
}

TEST(TLSRules, ZonesComeFromTheLastBaselineEntryOfEachRole) {
  const TLSPlan p = small();
  std::vector<tlsRule> base = {{"listener", false, "first", "", false},
                               {"listener", false, "public", "", false},
                               {"input-guard", false, "vrfzone", "", false}};
  const auto rules = tlsRules(base, p);
  EXPECT_EQ(rules[0].scope(), "--zone=public");
  EXPECT_EQ(rules[1].scope(), "--zone=kiv-tls");
  EXPECT_EQ(rules[2].scope(), "--zone=vrfzone");
  EXPECT_EQ(rules[4].scope(), "--policy=kiv-tls-forward");
  // No baseline: empty zone names, nothing preexisting.
  for (const auto& r : tlsRules({}, p)) {
    if (r.role == "listener" || r.role == "input-guard") {
      EXPECT_EQ(r.zone, "");
    }
    EXPECT_FALSE(r.preexisting);
  }
  // A listener that does not split gives an empty host and port.
  TLSPlan odd = p;
  odd.runtime.Listen = "nowhere";
  EXPECT_EQ(tlsRules({}, odd)[0].rule,
            R"(rule family="ipv4" destination address="/32" port port="" protocol="tcp" accept)");
}

TEST(TLSRules, PreexistingNeedsPolicyZoneAndNormalisedTextToMatch) {
  const TLSPlan p = small();
  auto rules = tlsRules(testtls::baseline(p), p);
  const tlsRule forward = rules[5];
  const tlsRule guard = rules[3];
  std::vector<tlsRule> base = testtls::baseline(p);
  // The forward rule in its family-first form, marked preexisting, then again not.
  tlsRule legacy = forward;
  legacy.rule = tlsLegacyRuleText(forward.rule);
  ASSERT_NE(legacy.rule, forward.rule);
  legacy.preexisting = true;
  base.push_back(legacy);
  // The guard's text in another zone, and as a policy rule: neither matches.
  tlsRule elsewhere = guard;
  elsewhere.zone = "other";
  elsewhere.preexisting = true;
  base.push_back(elsewhere);
  tlsRule asPolicy = guard;
  asPolicy.policy = true;
  asPolicy.preexisting = true;
  base.push_back(asPolicy);
  auto marked = tlsRules(base, p);
  EXPECT_TRUE(marked[5].preexisting);
  EXPECT_FALSE(marked[3].preexisting);
  // The last matching entry wins.
  tlsRule undo = forward;
  undo.preexisting = false;
  base.push_back(undo);
  EXPECT_FALSE(tlsRules(base, p)[5].preexisting);
  // The same inputs always give the same list.
  EXPECT_EQ(tlsRules(base, p), tlsRules(base, p));
}

TEST(TLSRuleText, LegacyOrderBothWaysOnlyAtTheOwnedPriorities) {
  struct Case {
    std::string stored, normalised;
  };
  const Case cases[] = {
      {R"(rule family="ipv4" priority="-30000" source address="a" accept)",
       R"(rule priority="-30000" family="ipv4" source address="a" accept)"},
      {R"(rule family="ipv4" priority="-32768" drop)", R"(rule priority="-32768" family="ipv4" drop)"},
      {R"(rule family="ipv4" priority="-32767" drop)", R"(rule priority="-32767" family="ipv4" drop)"},
      {R"(rule family="ipv4" priority="-32766" drop)", R"(rule priority="-32766" family="ipv4" drop)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tlsNormalizeRule(c.stored), c.normalised);
    EXPECT_EQ(tlsLegacyRuleText(c.normalised), c.stored);
    EXPECT_EQ(tlsNormalizeRule(c.normalised), c.normalised);
  }
  for (const char* same : {R"(rule family="ipv4" priority="-100" drop)", R"(rule priority="-100" family="ipv4" drop)",
                           R"(rule family="ipv6" priority="-30000" drop)",
                           R"(rule family="ipv4" destination address="1.2.3.4/32" port port="443" protocol="tcp" accept)",
                           R"(rule family="ipv4" priority="-30000"drop)"}) {
    EXPECT_EQ(tlsNormalizeRule(same), same);
    EXPECT_EQ(tlsLegacyRuleText(same), same);
  }
}

}  // namespace
}  // namespace kiv::hostnetwork
