#include "hostnetwork/tls_firewall.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "hostnetwork/netaddr.h"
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
  EXPECT_EQ(roles(rules), (std::vector<std::string>{"listener", "probe", "probe", "input-guard", "deny", "forward",
                                                    "forward", "forward-guard"}));
  kivtest::expectGolden(render(rules), "internal/hostnetwork/testdata/tls-rules-plain.txt");
}

TEST(TLSRules, InsidePingWithoutOverlapHasNoExclusions) {
  TLSPlan p = small();
  p.allowInsidePing = true;
  const auto rules = tlsRules(testtls::baseline(p), p);
  EXPECT_EQ(roles(rules), (std::vector<std::string>{"listener", "probe", "probe", "inside-ping", "inside-ping",
                                                    "inside-ping", "inside-ping", "input-guard", "deny", "forward",
                                                    "forward", "forward-guard"}));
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
                                      "forward", "forward-guard"}));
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
  std::size_t pings = 0, forwards = 0, guards = 0, web = 0;
  for (const auto& r : rules) {
    pings += r.role == "inside-ping";
    forwards += r.role == "forward";
    guards += r.role == "forward-guard";
    web += r.role == "management-web" || r.role == "management-web-guard";
    if (r.role == "management-web") {
      EXPECT_EQ(r.zone, "internal");
    }
  }
  EXPECT_EQ(pings, 4u * 2);
  EXPECT_EQ(forwards, 4u * 2);
  EXPECT_EQ(guards, 4u);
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

// What firewalld does with a forwarded packet in the policy kiv-tls-forward:
// rules in order of priority (the order of the list within one), the first
// whose source and destination hold the packet's addresses decides; none
// matching hands the packet on to the zones ("continue").
std::string policyVerdict(const std::vector<tlsRule>& rules, const std::string& from, const std::string& to) {
  // The value of `name="..."` in a rule text, or none.
  auto attribute = [](const std::string& text, const std::string& name) -> std::optional<std::string> {
    const std::string head = " " + name + "=\"";
    const auto at = text.find(head);
    if (at == std::string::npos) return std::nullopt;
    const auto start = at + head.size();
    return text.substr(start, text.find('"', start) - start);
  };
  struct Parsed {
    int priority;
    Prefix source;
    std::optional<Prefix> destination;
    std::string action;
  };
  std::vector<Parsed> parsed;
  for (const auto& r : rules) {
    if (!r.policy) continue;
    EXPECT_EQ(r.zone, "kiv-tls-forward");
    const auto priority = attribute(r.rule, "priority");
    const auto source = attribute(r.rule, "address");
    const auto destination = attribute(r.rule, "destination address");
    const std::string action = r.rule.substr(r.rule.rfind(' ') + 1);
    auto sourcePrefix = source ? parsePrefix(*source) : std::nullopt;
    if (!r.rule.starts_with("rule priority=") || !sourcePrefix || (action != "accept" && action != "drop")) {
      ADD_FAILURE() << "unexpected policy rule " << r.rule;
      continue;
    }
    std::optional<Prefix> destinationPrefix;
    if (destination) destinationPrefix = parsePrefix(*destination);
    parsed.push_back({std::stoi(*priority), *sourcePrefix, destinationPrefix, action});
  }
  std::stable_sort(parsed.begin(), parsed.end(), [](const Parsed& a, const Parsed& b) { return a.priority < b.priority; });
  const Addr src = parsePrefix(from + "/32")->addr, dst = parsePrefix(to + "/32")->addr;
  for (const auto& p : parsed) {
    if (p.source.contains(src) && (!p.destination || p.destination->contains(dst))) return p.action;
  }
  return "continue";
}

// The policy alone decides every forwarded packet of the pool: what a forward
// rule admits passes, a denied network and everything else is dropped, even
// when the forward rule is gone, and even when the zones would forward it.
// Sources outside the pool are none of its business.
TEST(TLSRules, ThePolicyDropsEveryPoolSourceNoForwardRuleAdmits) {
  TLSPlan one = testtls::plan();  // pool 10.20.0.10-20, allowed 10.20.0.0/24 and 192.168.1.0/24
  TLSPlan two = testtls::plan(1);  // the same pool shared, admitting 172.16.0.0/16 besides
  two.runtime.Gateway.AllowedNetworks = std::vector<std::string>{"172.16.0.0/16"};
  auto both = tlsRules(testtls::baseline(one), one);
  for (auto& r : tlsRules(testtls::baseline(two), two)) both.push_back(r);
  auto withoutForward = tlsRules(testtls::baseline(one), one);
  std::erase_if(withoutForward, [](const tlsRule& r) { return r.rule.find("192.168.1.0/24\" accept") != std::string::npos; });
  ASSERT_EQ(withoutForward.size() + 4, tlsRules(testtls::baseline(one), one).size());

  struct Case {
    const char* name;
    const std::vector<tlsRule>& rules;
    std::string from, to, verdict;
  };
  const auto plain = tlsRules(testtls::baseline(one), one);
  const Case cases[] = {
      {"allowed network", plain, "10.20.0.10", "192.168.1.7", "accept"},
      {"allowed network from the last block", plain, "10.20.0.20", "10.20.0.5", "accept"},
      {"denied network", plain, "10.20.0.12", "10.99.0.5", "drop"},
      {"outside every list", plain, "10.20.0.12", "10.30.0.5", "drop"},
      {"allowed by the other profile only", plain, "10.20.0.12", "172.16.3.3", "drop"},
      {"forward rule removed", withoutForward, "10.20.0.12", "192.168.1.7", "drop"},
      {"the other rule still admits", withoutForward, "10.20.0.12", "10.20.0.5", "accept"},
      {"shared pool: either profile's forward rule", both, "10.20.0.12", "172.16.3.3", "accept"},
      {"shared pool: first profile's", both, "10.20.0.12", "192.168.1.7", "accept"},
      {"shared pool: neither", both, "10.20.0.12", "10.30.0.5", "drop"},
      {"not from the pool", plain, "10.20.0.30", "10.30.0.5", "continue"},
  };
  for (const auto& c : cases) EXPECT_EQ(policyVerdict(c.rules, c.from, c.to), c.verdict) << c.name;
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
