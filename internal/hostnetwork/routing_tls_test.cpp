// What routing changes do to an active SSL VPN, and the check of the SSL VPN
// records a routing transaction journals.
#include "hostnetwork/routing_tls.h"

#include <gtest/gtest.h>

#include <functional>

#include "hostnetwork/routing_journal_testing.h"
#include "hostnetwork/server.h"
#include "hostnetwork/tls_testing.h"
#include "kivtest/assert_ok.h"
#include "kivtest/tempdir.h"

namespace kiv::hostnetwork {
namespace {

// The routing plan the SSL VPN sits on: blue (table 100) holds eth1, the
// profile's inside interface; red (table 200) holds eth2; management and WAN
// stay in the main table.
RoutingPlan routingPlan() {
  RoutingPlan p;
  p.management = "mgmt0";
  p.wan = "wan0";
  // The order matters to the tests: the same two networks the other way round count as a changed
  // management binding.
  p.managementCIDRs = {"10.10.0.0/24", "10.11.0.0/24"};
  // Keep blue first. Several tests remove it with vrfs.begin() or renumber it through vrfs[0].
  p.vrfs = {
      RoutingVRF{.name = "blue", .table = 100, .interfaces = {"eth1"}, .addresses = {{"eth1", "10.20.0.254/24"}}},
      RoutingVRF{.name = "red", .table = 200, .interfaces = {"eth2"}, .addresses = {{"eth2", "10.30.0.1/24"}}},
  };
  // This route names blue, so a plan that renames the VRF has to carry the route along, which
  // rename() does.
  p.staticRoutes = {{.vrf = "blue", .destination = "192.168.1.0/24", .nextHop = "10.20.0.253", .metric = 10}};
  return p;
}

// Only the inside interface is adapted, to the one blue holds in routingPlan(). The VRF,
// management and WAN names of testtls::plan() must already agree with that plan, or every impact
// would be a refusal.
TLSPlan tlsPlan() {
  TLSPlan p = testtls::plan();
  p.insideInterface = "eth1";
  return p;
}

// Table 100 is blue's table in routingPlan(). It is set on the children as well as on the parent,
// because the journal check compares the table of each child with the routing plan too.
tlsRecord tlsActive(TLSPlan p = tlsPlan()) {
  tlsRecord r = testtls::tree(p);
  r.table = 100;
  for (auto& child : r.profiles) child.table = 100;
  return r;
}

// The pointer leads into p.vrfs and is void once that vector grows or shrinks. An unknown name
// gives null, which the callers here do not test for, so they must name a VRF the plan has.
RoutingVRF* vrf(RoutingPlan& p, const std::string& name) {
  for (auto& v : p.vrfs) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

// Table, interfaces and addresses stay as they are, so the result is the same VRF under another
// name. BGP entries keep the old name, which makes this fit only for plans without BGP in that
// VRF.
void rename(RoutingPlan& p, const std::string& from, const std::string& to) {
  vrf(p, from)->name = to;
  for (auto& r : p.staticRoutes) {
    if (r.vrf == from) r.vrf = to;
  }
  for (auto& v : p.vlans) {
    if (v.vrf == from) v.vrf = to;
  }
}

class RoutingTLSImpact : public ::testing::Test {
 protected:
  void SetUp() override { server.StateDir = tree.mkdir("state"); }

  void journal(std::optional<tlsRecord> active, std::string txStatus = "", std::string recoveryError = "") {
    tlsState s;
    s.active = std::move(active);
    // An empty status means no transaction at all. The request is a full record even when active
    // is empty, so a transaction can be journaled with no SSL VPN running.
    if (!txStatus.empty()) {
      tlsTransaction t;
      t.id = platform::base64URLEncode(std::string(32, 'x'));
      t.owner = std::string(64, 'a');
      t.status = txStatus;
      t.expiresAt = platform::SystemTime(std::chrono::seconds(1'900'000'000));
      t.request = tlsActive();
      s.transaction = t;
    }
    s.recoveryError = std::move(recoveryError);
    ASSERT_OK(server.tlsSave(s));
    // Reading the state back proves that the loader accepts it. A refusal seen later then comes
    // from the impact check and not from a journal this helper wrote badly.
    ASSERT_OK(server.tlsLoad());
  }

  // The old plan is wrapped as the active routing record, the baseline against which the next plan
  // is judged. Only the SSL VPN side comes from the journal on disk.
  platform::Result<routingTLSChange> impact(const RoutingPlan& next, const RoutingPlan& old = routingPlan()) {
    const routingRecord active = testrecords::record(old);
    return server.routingTLSImpact(platform::Context::background(), &active, next);
  }

  kivtest::TempTree tree;
  Server server;
};

TEST_F(RoutingTLSImpact, PlanChangesGiveNoEffectRestartOrRefusal) {
  // A marker for the table below, not a message of the server. Any outcome other than this or the
  // empty string is compared word for word with the error.
  constexpr char kRestart[] = "restart";
  struct Case {
    const char* name;
    std::function<void(RoutingPlan&)> change;
    std::string outcome;  // "": no effect; kRestart; otherwise the refusal
  };
  // The changes that restart the SSL VPN touch blue's name, table, addresses or VLANs. Routes and
  // BGP in blue, or a new interface in red, leave it running. Refusals are for changes that would
  // take away the VRF, the inside interface or the management and WAN binding it was set up with.
  const std::vector<Case> cases = {
      {"unchanged", [](RoutingPlan&) {}, ""},
      {"static route added in blue",
       [](RoutingPlan& p) {
         p.staticRoutes.push_back({.vrf = "blue", .destination = "192.168.2.0/24", .nextHop = "10.20.0.253"});
       },
       ""},
      {"BGP neighbour added in blue",
       [](RoutingPlan& p) {
         p.bgp = {RoutingBGP{.vrf = "blue", .localAS = 65000, .routerID = "10.20.0.254",
                             .neighbors = {testplans::neighbor("10.20.0.1")}}};
       },
       ""},
      {"interface added to red", [](RoutingPlan& p) { vrf(p, "red")->interfaces.push_back("eth3"); }, ""},
      {"VLAN added in blue", [](RoutingPlan& p) { p.vlans = {testplans::vlan("eth1.10", "eth1", 10, "blue")}; },
       kRestart},
      {"address added to blue",
       [](RoutingPlan& p) { vrf(p, "blue")->addresses.push_back({"eth1", "10.21.0.1/24"}); }, kRestart},
      {"blue renamed keeping its table", [](RoutingPlan& p) { rename(p, "blue", "green"); }, kRestart},
      {"blue renumbered", [](RoutingPlan& p) { vrf(p, "blue")->table = 300; }, kRestart},
      {"blue removed",
       [](RoutingPlan& p) {
         // Blue is the first VRF of the plan. Its static route goes with it, so that no route is
         // left naming a VRF the plan lacks.
         p.vrfs.erase(p.vrfs.begin());
         p.staticRoutes.clear();
       },
       "This VRF is used by SSL VPN. Reassign its SSL profile before removing it."},
      {"blue renamed and renumbered",
       [](RoutingPlan& p) {
         // A VRF is recognised by its name or by its table. Green with table 100 and blue with
         // table 300 each keep one of the two and only restart; green with table 300 keeps neither
         // and is treated as if blue had been removed.
         rename(p, "blue", "green");
         vrf(p, "green")->table = 300;
       },
       "This VRF is used by SSL VPN. Reassign its SSL profile before removing it."},
      {"inside interface moved to red",
       [](RoutingPlan& p) {
         // Blue stays in the plan with its name, table and address, now on eth3. The VRF is
         // therefore still found, and the refusal is about eth1 having left it.
         vrf(p, "blue")->interfaces = {"eth3"};
         vrf(p, "blue")->addresses = {{"eth3", "10.20.0.254/24"}};
         vrf(p, "red")->interfaces.push_back("eth1");
       },
       "Keep the SSL profile's inside interface in its VRF, or update the SSL profile first."},
      {"WAN changed", [](RoutingPlan& p) { p.wan = "wan1"; },
       "Update SSL VPN before changing its management or WAN binding."},
      {"management changed", [](RoutingPlan& p) { p.management = "mgmt1"; },
       "Update SSL VPN before changing its management or WAN binding."},
      {"management CIDRs reordered",
       [](RoutingPlan& p) { p.managementCIDRs = {"10.11.0.0/24", "10.10.0.0/24"}; },
       "Update SSL VPN before changing its management or WAN binding."},
      {"management moved into red", [](RoutingPlan& p) { vrf(p, "red")->interfaces.push_back("mgmt0"); },
       "Update SSL VPN before changing its management or WAN binding."},
  };
  journal(tlsActive());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoutingPlan next = routingPlan();
    c.change(next);
    auto got = impact(next);
    if (c.outcome.empty() || c.outcome == kRestart) {
      ASSERT_OK(got);
      // The two records come as a pair: both for a restart, neither when the change has no effect.
      // One alone would be refused later by the journal check.
      EXPECT_EQ(got->before.has_value(), c.outcome == kRestart);
      EXPECT_EQ(got->after.has_value(), c.outcome == kRestart);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.outcome);
    }
  }
}

TEST_F(RoutingTLSImpact, ARenamedVRFCarriesEveryProfileToTheNewNameAndSameTable) {
  TLSPlan p = tlsPlan();
  p.name = "main";
  p.profiles = {testtls::child(1, "p1", 1)};
  p.profiles[0].insideInterface = "eth1";
  const tlsRecord active = tlsActive(p);
  journal(active);
  RoutingPlan next = routingPlan();
  rename(next, "blue", "green");
  auto got = impact(next);
  ASSERT_OK(got);
  ASSERT_TRUE(got->before && got->after);
  // The before record must be the active one unchanged, since a rollback resumes the SSL VPN from
  // it.
  EXPECT_EQ(*got->before, active);
  const tlsRecord& after = *got->after;
  EXPECT_EQ(after.plan.vrf, "green");
  EXPECT_EQ(after.table, 100u);
  ASSERT_EQ(after.profiles.size(), 1u);
  EXPECT_EQ(after.profiles[0].plan.vrf, "green");
  EXPECT_EQ(after.profiles[0].table, 100u);
  // A child's plan is held twice, in its own record and in the parent's plan. Both copies have to
  // follow the rename.
  ASSERT_EQ(after.plan.profiles.size(), 1u);
  EXPECT_EQ(after.plan.profiles[0].vrf, "green");
  // Nothing but the binding moved.
  tlsRecord back = after;
  // Undoing the name in the three places that hold it must give back the active record exactly,
  // which shows that no other field was altered.
  back.plan.vrf = "blue";
  back.profiles[0].plan.vrf = "blue";
  back.plan.profiles[0].vrf = "blue";
  EXPECT_EQ(back, active);
}

TEST_F(RoutingTLSImpact, ManagementIngressFollowsTheManagementVRF) {
  TLSPlan p = tlsPlan();
  p.allowManagementWeb = true;
  p.allowManagementNetworks = true;
  p.runtime.Gateway.ManagementHTTPSAddresses = {"192.168.1.5"};
  tlsRecord active = tlsActive(p);
  // The ingress list names the management interface and the VRF it sits in, so the second entry
  // goes stale when that VRF is renamed.
  active.managementIngress = {"mgmt0", "red"};
  journal(active);
  RoutingPlan old = routingPlan();
  // Management is in red in the old plan already. Red becoming crimson with table 200 is then no
  // move, unlike the refused case where mgmt0 goes from the main table into red.
  vrf(old, "red")->interfaces.push_back("mgmt0");

  // Renaming the management VRF keeps the binding but restarts the gateway.
  RoutingPlan next = old;
  rename(next, "red", "crimson");
  auto got = impact(next, old);
  ASSERT_OK(got);
  ASSERT_TRUE(got->after);
  EXPECT_EQ(got->after->managementIngress, (std::vector<std::string>{"mgmt0", "crimson"}));
  // The SSL VPN's own VRF has not changed. The restart is due to the ingress entry alone.
  EXPECT_EQ(got->after->plan.vrf, "blue");
}

TEST_F(RoutingTLSImpact, TheSSLVPNJournalDecidesFirst) {
  RoutingPlan removed = routingPlan();
  // Dropping blue would be refused if an SSL VPN were active. The cases that use this plan and
  // expect no error show that the plan is not held against an SSL VPN that is not there.
  removed.vrfs.erase(removed.vrfs.begin());
  struct Case {
    const char* name;
    std::function<void()> setup;
    const RoutingPlan* plan;
    bool baseline;
    std::string error;  // empty: no effect
  };
  const std::string finish = "Finish pending SSL VPN recovery before applying routing changes.";
  // The unchanged plan has no effect by itself, so an error in a case that uses it can only stem
  // from the journal or the absent baseline.
  const RoutingPlan same = routingPlan();
  const std::vector<Case> cases = {
      {"no journal", [] {}, &removed, true, ""},
      {"finished transaction, nothing active", [&] { journal(std::nullopt, "rolled_back"); }, &removed, true, ""},
      {"unreadable journal", [&] { tree.write("state/tls.json", "{", 0600); }, &same, true,
       "SSL VPN recovery state unavailable"},
      {"journal open to others", [&] { tree.write("state/tls.json", "{\"format\":1}", 0644); }, &same, true,
       "SSL VPN recovery state unavailable"},
      {"pending transaction", [&] { journal(tlsActive(), "pending"); }, &same, true, finish},
      {"failed rollback", [&] { journal(std::nullopt, "rollback_failed"); }, &same, true, finish},
      {"recovery error", [&] { journal(tlsActive(), "confirmed", "needs inspection"); }, &same, true, finish},
      {"no routing baseline", [&] { journal(tlsActive()); }, &same, false,
       "Active SSL VPN requires its routing baseline."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(tree.path("state/tls.json").c_str());
    // The journal was deleted just before, so a case sees only what its own setup writes, with the
    // file mode that setup asks for.
    c.setup();
    // Without a baseline the active routing record is passed as null, which is refused once the
    // journal holds an active SSL VPN.
    auto got = c.baseline ? impact(*c.plan)
                          : server.routingTLSImpact(platform::Context::background(), nullptr, *c.plan);
    if (c.error.empty()) {
      ASSERT_OK(got);
      EXPECT_FALSE(got->before || got->after);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST_F(RoutingTLSImpact, AnAdjustedCopyThatIsNoValidRecordIsRefused) {
  journal(tlsActive());
  RoutingPlan next = routingPlan();
  // Blue keeps its name, so this would be a restart like the change to table 300. The copy made
  // for after takes over table 253, and checking that copy as a record is what fails.
  next.vrfs[0].table = 253;  // allowed by no journal record
  auto got = impact(next);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "invalid TLS table");
}

TEST(RoutingTLSSameVRF, NamesAndTablesAcrossPlans) {
  RoutingPlan old = routingPlan();
  RoutingPlan renamed = old;
  rename(renamed, "blue", "green");
  // Eth1 and eth2 trade places, which takes eth1 from table 100 to table 200. The addresses are
  // emptied because they name the interface they belong to and would no longer fit their VRF.
  RoutingPlan swapped = old;
  vrf(swapped, "blue")->interfaces = {"eth2"};
  vrf(swapped, "blue")->addresses = {};
  vrf(swapped, "red")->interfaces = {"eth1"};
  vrf(swapped, "red")->addresses = {};
  struct Case {
    const char* name;
    // A reference, so the plans have to outlive the table of cases.
    const RoutingPlan& next;
    std::string interface;
    bool same;
  };
  // An interface that no VRF holds counts as being in the main table. That is why eth9, which is
  // in neither plan, is the same both times, just like mgmt0.
  const std::vector<Case> cases = {
      {"main table both times", old, "mgmt0", true},
      {"same VRF", old, "eth1", true},
      {"renamed keeping its table", renamed, "eth1", true},
      {"moved to another table", swapped, "eth1", false},
      {"gone from the plan", old, "eth9", true},
  };
  for (const auto& c : cases) EXPECT_EQ(routingTLSSameVRF(old, c.next, c.interface), c.same) << c.name;
  RoutingPlan into = old;
  vrf(into, "red")->interfaces.push_back("mgmt0");
  // Entering a VRF and leaving one both count as a move: mgmt0 goes from the main table to table
  // 200, and then the other way.
  EXPECT_FALSE(routingTLSSameVRF(old, into, "mgmt0"));
  EXPECT_FALSE(routingTLSSameVRF(into, old, "mgmt0"));
}

TEST_F(RoutingTLSImpact, ARecordReadFromEitherJournalIsTheSame) {
  journal(tlsActive());
  auto tls = server.tlsLoad();
  ASSERT_OK(tls);
  RoutingPlan next = routingPlan();
  rename(next, "blue", "green");
  auto change = impact(next);
  ASSERT_OK(change);
  ASSERT_TRUE(change->before && change->after);
  routingState state;
  state.active = testrecords::record(routingPlan());
  state.transaction = testrecords::transaction(testrecords::record(next, 2), state.active);
  // The pair is the one the impact check produced, as built from the SSL VPN journal, so the
  // comparison at the end spans both files.
  state.transaction->tlsBefore = change->before;
  state.transaction->tlsAfter = change->after;
  // A writer that kept the older rule order in routing.json.
  for (auto& rule : state.transaction->tlsBefore->firewall) rule.rule = tlsLegacyRuleText(rule.rule);
  ASSERT_OK(server.routingSave(state));
  auto back = server.routingRead(false);
  ASSERT_OK(back);
  ASSERT_TRUE(back->transaction && back->transaction->tlsBefore);
  // The rules were saved in the older order, yet the record must equal the one in the SSL VPN
  // journal. Otherwise a rollback would take an untouched SSL VPN for a different one.
  EXPECT_EQ(*back->transaction->tlsBefore, *tls->active);
  EXPECT_EQ(*back->transaction->tlsAfter, *change->after);
}

// ---- The pair check ----

routingTransaction pairTransaction() {
  // The previous plan has blue and the requested one green, both with table 100. The before record
  // is bound to the first and the after record to the second, which gives a valid pair for each
  // case to break.
  RoutingPlan next = routingPlan();
  rename(next, "blue", "green");
  routingTransaction tx = testrecords::transaction(testrecords::record(next, 2), testrecords::record(routingPlan()));
  tx.tlsBefore = tlsActive();
  tlsRecord after = tlsActive();
  after.plan.vrf = "green";
  tx.tlsAfter = after;
  return tx;
}

TEST(RoutingTLSJournalValid, PairsMustBeWholeValidAndBoundToTheirPlans) {
  struct Case {
    const char* name;
    std::function<void(routingTransaction&)> change;
    std::string error;  // empty: valid
  };
  // Each record has to be valid by itself before its binding is compared. Table 254 matches blue's
  // 100 as little as table 300 does, but it is reported as an invalid table and 300 as a binding
  // mismatch.
  const std::vector<Case> cases = {
      {"bound pair", [](routingTransaction&) {}, ""},
      {"neither record",
       [](routingTransaction& t) {
         // The previous routing record is removed along with the pair. It is needed only as the
         // baseline of a pair, so a transaction without one stays valid.
         t.tlsBefore.reset();
         t.tlsAfter.reset();
         t.previous.reset();
       },
       ""},
      {"before alone", [](routingTransaction& t) { t.tlsAfter.reset(); }, "incomplete routing TLS recovery"},
      {"after alone", [](routingTransaction& t) { t.tlsBefore.reset(); }, "incomplete routing TLS recovery"},
      {"invalid after record", [](routingTransaction& t) { t.tlsAfter->table = 254; }, "invalid TLS table"},
      {"invalid before record", [](routingTransaction& t) { t.tlsBefore->routeProtocol = 186; },
       "invalid TLS route protocol identity"},
      {"no previous routing record", [](routingTransaction& t) { t.previous.reset(); },
       "invalid routing TLS recovery baseline"},
      {"no network change", [](routingTransaction& t) { t.noNetworkChange = true; },
       "invalid routing TLS recovery baseline"},
      {"after on another table", [](routingTransaction& t) { t.tlsAfter->table = 300; },
       "routing TLS recovery binding mismatch"},
      {"after on the old VRF name", [](routingTransaction& t) { t.tlsAfter->plan.vrf = "blue"; },
       "routing TLS recovery binding mismatch"},
      {"before on the new plan", [](routingTransaction& t) { t.tlsBefore = t.tlsAfter; },
       "routing TLS recovery binding mismatch"},
      {"new plan moved the WAN", [](routingTransaction& t) { t.request.plan.wan = "wan1"; },
       "routing TLS recovery binding mismatch"},
      {"previous plan had other management", [](routingTransaction& t) { t.previous->plan.management = "mgmt1"; },
       "routing TLS recovery binding mismatch"},
  };
  for (const auto& c : cases) {
    routingTransaction tx = pairTransaction();
    c.change(tx);
    auto got = routingTLSJournalValid(&tx);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
  // No transaction means there is nothing to check, which is valid.
  EXPECT_TRUE(routingTLSJournalValid(nullptr));
}

TEST(RoutingTLSJournalValid, EveryChildIsBound) {
  TLSPlan p = tlsPlan();
  p.name = "main";
  p.profiles = {testtls::child(1, "p1", 1)};
  // The plan is the same before and after, so equal records on both sides form a valid pair and
  // the check passes until the child is altered.
  routingTransaction tx = testrecords::transaction(testrecords::record(routingPlan(), 2),
                                                   testrecords::record(routingPlan()));
  tx.tlsBefore = tlsActive(p);
  tx.tlsAfter = tlsActive(p);
  ASSERT_OK(routingTLSJournalValid(&tx));
  // Table 200 does exist in the plan, but it is red's. The parent still matches, so the refusal
  // shows that a child is checked against its own VRF.
  tx.tlsAfter->profiles[0].table = 200;
  auto got = routingTLSJournalValid(&tx);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "routing TLS recovery binding mismatch");
}

TEST(RoutingTLSJournalValid, RulesInTheOlderOrderPassAndStayAsRead) {
  routingTransaction tx = pairTransaction();
  bool rewritten = false;
  for (auto& rule : tx.tlsBefore->firewall) {
    const std::string older = tlsLegacyRuleText(rule.rule);
    rewritten = rewritten || older != rule.rule;
    rule.rule = older;
  }
  // If the older order changed no rule text, the rest of the test would pass without proving
  // anything.
  ASSERT_TRUE(rewritten);
  const routingTransaction read = tx;
  ASSERT_OK(routingTLSJournalValid(&tx));
  // The serialised form compares the rule texts as written, so this shows that the check did not
  // rewrite them. Record equality accepts either order and would not notice.
  EXPECT_EQ(toValue(tx), toValue(read));
  // ... and the record still equals the one the SSL VPN journal holds.
  EXPECT_EQ(*tx.tlsBefore, tlsActive());
}

}  // namespace
}  // namespace kiv::hostnetwork
