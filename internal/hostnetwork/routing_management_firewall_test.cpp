/*
 * Checks the management rules from their text through journal validation to prepare, apply and
 * removal. Validation is driven by a table of altered rule lists, while the Server calls run
 * against a FakeRunner scripted with the firewall-cmd calls and their replies. The fixture writes
 * a management identity for mgmt0 and scripts the shared pre-flight, which ends with trusted as
 * the input zone. Each scenario installs a new runner in server.Run before its calls, so the
 * scripted commands of one do not carry over into the next.
 */
#include "hostnetwork/routing_management_firewall.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "hostnetwork/command.h"
#include "hostnetwork/routing_journal_testing.h"
#include "hostnetwork/routing_plan_testing.h"
#include "hostnetwork/server.h"
#include "hostnetwork/tls.h"
#include "hostnetwork/tls_testing.h"
#include "kivtest/assert_ok.h"
#include "kivtest/fake_runner.h"
#include "kivtest/tempdir.h"

namespace kiv::hostnetwork {
namespace {

using kivtest::FakeRunner;

// mgmt0 inside the VRF blue, with two management networks.
RoutingPlan managementPlan() {
  RoutingPlan p = testplans::basic();
  p.managementCIDRs = {"10.0.0.0/24", "192.168.5.0/24"};
  // The management port keeps its own profile inside blue.
  p.vrfs[0].profileInterfaces = {"mgmt0"};
  return p;
}

// The order is the one prepare produces, prefix by prefix with 22 before 443, and the tests rely
// on it: they compare whole lists and pick entries by index. Entries 0 and 1 belong to the first
// network, 2 and 3 to the second.
std::vector<routingManagementFirewallRule> fourRules(const std::string& zone = "public") {
  return {{zone, "10.0.0.0/24", "192.0.2.10", 22, false},
          {zone, "10.0.0.0/24", "192.0.2.10", 443, false},
          {zone, "192.168.5.0/24", "192.0.2.10", 22, false},
          {zone, "192.168.5.0/24", "192.0.2.10", 443, false}};
}

// The text is written out in full rather than built, so that any change of wording in the rule
// shows up here.
TEST(RoutingManagementFirewallRule, TextAndKey) {
  const routingManagementFirewallRule r{"public", "10.0.0.0/24", "192.0.2.10", 443, false};
  const std::string text =
      R"(rule family="ipv4" source address="10.0.0.0/24" destination address="192.0.2.10" port port="443" protocol="tcp" accept)";
  EXPECT_EQ(rule(r), text);
  EXPECT_EQ(key(r), std::string("public") + '\0' + text);
}

TEST(RoutingManagementFirewallValidate, JournaledRulesMustMatchTheirPlan) {
  using Rules = std::vector<routingManagementFirewallRule>;
  // Each case alters its own copy of the four valid rules, so the rest of the list stays valid.
  auto changed = [](std::function<void(Rules&)> change) {
    Rules r = fourRules();
    change(r);
    return r;
  };
  // With its profile interfaces cleared, blue no longer holds mgmt0, so memberVRF finds no VRF for
  // management.
  RoutingPlan outside = managementPlan();
  outside.vrfs[0].profileInterfaces.clear();
  struct Case {
    std::string name;
    RoutingPlan plan;
    Rules rules;
    std::string error;
  };
  // The 65 equal entries are one over the limit of 64, and size is checked before duplicates.
  // Repeating a rule keeps the count at four, so only the key set can catch it. The bad address
  // and bad zone go into all four entries; otherwise the comparison with the first entry would
  // refuse them before their form mattered. The other zone goes into the second entry because the
  // first is the reference.
  const std::vector<Case> cases = {
      {"none", managementPlan(), {}, ""},
      {"two a network", managementPlan(), fourRules(), ""},
      {"preexisting ones too", managementPlan(), changed([](Rules& r) { r[1].preexisting = true; }), ""},
      {"65 entries", managementPlan(), Rules(65, fourRules()[0]), "oversized management firewall recovery"},
      {"management outside every VRF", outside, fourRules(), "incomplete management firewall recovery"},
      {"one short", managementPlan(), changed([](Rules& r) { r.pop_back(); }), "incomplete management firewall recovery"},
      {"second entry in another zone", managementPlan(), changed([](Rules& r) { r[1].zone = "internal"; }),
       "invalid management firewall recovery"},
      {"a rule twice", managementPlan(), changed([](Rules& r) { r[3] = r[2]; }), "invalid management firewall recovery"},
      {"another address", managementPlan(), changed([](Rules& r) { r[2].address = "192.0.2.11"; }),
       "invalid management firewall recovery"},
      {"bad address", managementPlan(),
       changed([](Rules& r) { for (auto& e : r) e.address = "0.0.0.0"; }), "invalid management firewall recovery"},
      {"bad zone", managementPlan(), changed([](Rules& r) { for (auto& e : r) e.zone = "a b"; }),
       "invalid management firewall recovery"},
      {"another port", managementPlan(), changed([](Rules& r) { r[1].port = 80; }), "invalid management firewall recovery"},
      {"host bits", managementPlan(), changed([](Rules& r) { r[0].source = "10.0.0.1/24"; }),
       "invalid management firewall recovery"},
      {"a network not planned", managementPlan(), changed([](Rules& r) { r[0].source = "10.0.1.0/24"; }),
       "invalid management firewall recovery"},
  };
  for (const auto& c : cases) {
    routingRecord r = testrecords::record(c.plan);
    r.managementFirewall = c.rules;
    auto v = routingManagementFirewallValidate(&r);
    // Success is mapped to an empty string, so passing and failing cases share one comparison.
    EXPECT_EQ(v ? "" : v.error().message(), c.error) << c.name;
  }
  EXPECT_TRUE(routingManagementFirewallValidate(nullptr));
}

// Holds a server with management enabled and its state in a temporary tree. The identity file,
// however, lies at a fixed path under /etc, so the tests need write access there and cannot run
// side by side with others that change it.
class ManagementFirewallPrepare : public ::testing::Test {
 public:
  void SetUp() override {
    server.StateDir = tree.mkdir("state");
    server.EnableManagement = true;
    std::filesystem::create_directories("/etc/kiv/identity");
    // Rewritten before every test, which undoes the eth9 identity one of them leaves behind. The
    // temporary stream closes at the end of this statement, so the content is on file before the
    // chmod.
    std::ofstream("/etc/kiv/identity/management.json") << R"({"interface":"mgmt0","address":"192.0.2.10"})";
    ASSERT_EQ(::chmod("/etc/kiv/identity/management.json", 0644), 0);
  }

  FakeRunner::Expectation& fw(FakeRunner& f, std::vector<std::string> args) {
    return f.expect(kFirewallCmd, std::move(args));
  }

  // The pre-flight over public and trusted; the VRF device has no zone.
  void preflight(FakeRunner& f, const std::string& richRules) {
    // Only the rich rules vary between callers. The active policy in the reply is one the
    // pre-flight has to let through.
    fw(f, {"--get-zones"}).returns("public trusted\n");
    fw(f, {"--zone=public", "--list-sources"});
    fw(f, {"--zone=trusted", "--list-sources"}).returns("\n");
    fw(f, {"--direct", "--get-all-rules"});
    fw(f, {"--get-active-policies"}).returns("allow-host-ipv6\n  ingress-zones: ANY\n  egress-zones: HOST\n");
    // The failing status together with "no zone" drives prepare into its default-zone fallback.
    // That is why the prepared entries are expected in trusted and not in public.
    fw(f, {"--get-zone-of-interface=blue"}).fails("no zone\n", "exit status 2");
    fw(f, {"--get-default-zone"}).returns("trusted\n");
    fw(f, {"--zone=trusted", "--list-rich-rules"}).returns(richRules);
  }

  platform::Context ctx = platform::Context::background();
  kivtest::TempTree tree;
  Server server;
};

// The runner has no commands scripted, so each call must finish without one. The last two calls
// use a record whose plan does put management in blue: a list without entries is valid there too
// and leaves nothing to loop over.
TEST_F(ManagementFirewallPrepare, OutsideAVRFOrWithoutSafeguardsNothingIsAsked) {
  FakeRunner none;
  server.Run = none.runner();
  RoutingPlan outside = managementPlan();
  outside.vrfs[0].profileInterfaces.clear();
  auto a = server.routingManagementFirewallPrepare(ctx, nullptr, outside);
  ASSERT_OK(a);
  EXPECT_TRUE(a->empty());
  server.EnableManagement = false;
  auto b = server.routingManagementFirewallPrepare(ctx, nullptr, managementPlan());
  ASSERT_OK(b);
  EXPECT_TRUE(b->empty());
  routingRecord empty = testrecords::record(managementPlan());
  ASSERT_OK(server.routingManagementFirewallApply(ctx, empty, false));
  ASSERT_OK(server.routingManagementFirewallRemoveChanged(ctx, &empty, nullptr));
}

TEST_F(ManagementFirewallPrepare, TheSSLVPNsOwnDropRulesDoNotBlockOthersDo) {
  // The SSL VPN journals its input guard in trusted, family first as older
  // journals wrote it; firewalld lists it priority first.
  tlsState s;
  s.active = testtls::record(testtls::plan());
  std::string guard;
  // The journal gets the older wording while guard keeps the normalized one, so a match depends on
  // prepare normalizing both sides.
  for (auto& r : s.active->firewall) {
    if (r.role == "input-guard" && r.zone == "trusted") {
      r.rule = tlsLegacyRuleText(r.rule);
      guard = tlsNormalizeRule(r.rule);
    }
  }
  // Without a guard in the test plan the listing would hold no drop rule of the SSL VPN, and the
  // test would pass without proving anything.
  ASSERT_FALSE(guard.empty());
  ASSERT_OK(server.tlsSave(s));

  // The accept rule is not in the SSL VPN's journal either, yet it must not block, since only drop
  // and reject restrict. Its text has no zone in it, so the public variant serves for trusted as
  // well.
  const std::string listing = guard + "\n" + rule(fourRules()[0]) + "\n";
  FakeRunner f;
  server.Run = f.runner();
  preflight(f, listing);
  const auto want = fourRules("trusted");
  for (std::size_t i = 0; i < want.size(); ++i) {
    auto& q = fw(f, {"--zone=trusted", "--query-rich-rule=" + rule(want[i])});
    if (i == 0) q.returns("yes\n");  // stood before and not owned: preexisting
    else q.fails("no\n");
  }
  auto rules = server.routingManagementFirewallPrepare(ctx, nullptr, managementPlan());
  ASSERT_OK(rules);
  // Only the entry firewalld already had may differ from the plain list; the three absent ones
  // stay unmarked.
  auto expected = want;
  expected[0].preexisting = true;
  EXPECT_EQ(*rules, expected);

  // The guard is listed ahead of each foreign rule, so the refusal has to come from the foreign
  // one. It comes before the permission queries, hence none are scripted.
  for (const char* line : {R"(rule family="ipv4" source address="203.0.113.0/24" drop)",
                           R"(rule priority="-1" family="ipv4" source address="203.0.113.0/24" reject type="icmp-port-unreachable")"}) {
    SCOPED_TRACE(line);
    FakeRunner g;
    server.Run = g.runner();
    preflight(g, guard + "\n" + line + "\n");
    auto refused = server.routingManagementFirewallPrepare(ctx, nullptr, managementPlan());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "management VRF input restrictions require console reconciliation");
  }
}

TEST_F(ManagementFirewallPrepare, AnotherManagementInterfaceInTheIdentityIsRefused) {
  // Opening the stream truncates what SetUp wrote. The full pre-flight is still scripted because
  // prepare reads the identity only after the zone's rich rules.
  std::ofstream("/etc/kiv/identity/management.json") << R"({"interface":"eth9","address":"192.0.2.10"})";
  FakeRunner f;
  server.Run = f.runner();
  preflight(f, "");
  auto rules = server.routingManagementFirewallPrepare(ctx, nullptr, managementPlan());
  ASSERT_FALSE(rules);
  EXPECT_EQ(rules.error().message(), "management identity unavailable");
}

TEST_F(ManagementFirewallPrepare, ApplyAndRemoveChangedActOnlyOnWhatIsMissingOrSurplus) {
  routingRecord from = testrecords::record(managementPlan());
  from.managementFirewall = fourRules();
  from.managementFirewall[3].preexisting = true;
  FakeRunner f;
  server.Run = f.runner();
  // Entries 0 and 2 are missing, so each is queried and then added. Entries 1 and 3 are present
  // and only queried; 3 is preexisting, which is fine as long as it is there.
  for (std::size_t i = 0; i < 4; ++i) {
    const std::string text = rule(from.managementFirewall[i]);
    if (i == 1 || i == 3) {
      fw(f, {"--zone=public", "--query-rich-rule=" + text}).returns("yes\n");
    } else {
      fw(f, {"--zone=public", "--query-rich-rule=" + text}).fails("no\n");
      fw(f, {"--zone=public", "--add-rich-rule=" + text}).returns("success\n");
    }
  }
  ASSERT_OK(server.routingManagementFirewallApply(ctx, from, false));
  ASSERT_TRUE(f.verify());

  // To no record: every owned rule still there goes, the preexisting one stays.
  FakeRunner g;
  server.Run = g.runner();
  // The loop stops at 3 because the preexisting entry is skipped before any query. Entry 2 is
  // already gone, so no removal follows its query.
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string text = rule(from.managementFirewall[i]);
    if (i == 2) {
      fw(g, {"--zone=public", "--query-rich-rule=" + text}).fails("no\n");
      continue;
    }
    fw(g, {"--zone=public", "--query-rich-rule=" + text}).returns("yes\n");
    fw(g, {"--zone=public", "--remove-rich-rule=" + text}).returns("success\n");
  }
  ASSERT_OK(server.routingManagementFirewallRemoveChanged(ctx, &from, nullptr));
  ASSERT_TRUE(g.verify());

  FakeRunner h;
  server.Run = h.runner();
  // The first three entries are present so that apply gets as far as the fourth, whose absence is
  // the error. No add is scripted for it.
  fw(h, {"--zone=public", "--query-rich-rule=" + rule(from.managementFirewall[0])}).returns("yes\n");
  fw(h, {"--zone=public", "--query-rich-rule=" + rule(from.managementFirewall[1])}).returns("yes\n");
  fw(h, {"--zone=public", "--query-rich-rule=" + rule(from.managementFirewall[2])}).returns("yes\n");
  fw(h, {"--zone=public", "--query-rich-rule=" + rule(from.managementFirewall[3])}).fails("no\n");
  auto gone = server.routingManagementFirewallApply(ctx, from, false);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "preexisting management permission disappeared");

  // A bad journal is refused before firewalld is asked anything.
  routingRecord bad = from;
  // One entry in a zone other than the first's is enough to make the list invalid.
  bad.managementFirewall[1].zone = "internal";
  FakeRunner none;
  server.Run = none.runner();
  auto refused = server.routingManagementFirewallApply(ctx, bad, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid management firewall recovery");
  // Here the starting record is valid and only the target is bad, which shows that the target too
  // is checked before the first query.
  auto refusedToo = server.routingManagementFirewallRemoveChanged(ctx, &from, &bad);
  ASSERT_FALSE(refusedToo);
  EXPECT_EQ(refusedToo.error().message(), "invalid management firewall recovery");
}

}  // namespace
}  // namespace kiv::hostnetwork
