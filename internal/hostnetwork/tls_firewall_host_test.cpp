// The SSL VPN firewall's preflight, apply, removal and replay check against a
// simulated firewalld and nft behind the runner seam.
#include "hostnetwork/tls_firewall_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "hostnetwork/server.h"
#include "hostnetwork/tls_firewall_testing.h"
#include "hostnetwork/tls_testing.h"
#include "hostnetwork/tls_vrf_firewall.h"
#include "kivtest/assert_ok.h"
#include "kivtest/fake_runner.h"
#include "kivtest/tempdir.h"

namespace kiv::hostnetwork {
namespace {

using ::testing::ElementsAre;
using testtls::FakeFirewalld;

// Stands for a rule of somebody else. It has no priority, so it is not an early conflict, and it
// has to survive applying and removal wherever a test puts it.
constexpr char kForeign[] = R"(rule family="ipv4" source address="192.0.2.0/24" service name="ssh" accept)";
// Sits exactly on the inclusive limit of -32766 and is no BGP permission, so it is the mildest
// priority that still conflicts.
constexpr char kEarlyDrop[] = R"(rule priority="-32766" family="ipv4" source address="198.51.100.0/24" drop)";

// Ties a server to a simulated firewalld, whose starting state passes the preflight. The
// simulation keeps zones, policies and nft tables as plain data, records commands in `calls` and
// the altering ones in `changes`, and lets a test alter the state between steps.
class TLSFirewallHost : public ::testing::Test {
 public:
  void SetUp() override {
    // A scratch directory, because applying the ingress protection writes its nft input under
    // StateDir and the journal tests save their state through the server.
    server.StateDir = tree.mkdir("state");
    server.Run = fw.runner();
  }

  // Carries no answer store, so a preflight run with it asks the simulation each time. Tests about
  // caching build their own activation context.
  platform::Context ctx() { return platform::Context::background(); }

  // A profile as the host preflight hands it over: VRF protection on, no rules yet.
  static tlsRecord fresh(const TLSPlan& p = testtls::plan()) {
    tlsRecord r = testtls::record(p);
    // The helper's record comes with rules; they are dropped so that what a test finds afterwards
    // was made by the preflight.
    r.firewall.clear();
    r.vrfFirewall = true;
    return r;
  }

  // The record preflight makes against the fake's starting state.
  tlsRecord prepared(const TLSPlan& p = testtls::plan()) {
    tlsRecord r = fresh(p);
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and cannot stand in a
    // function that returns a record.
    EXPECT_OK(tlsFirewallPreflight(server, ctx(), r));
    return r;
  }

  // Indexing creates a zone that does not exist, so a misspelled name yields an empty list and not
  // an error.
  std::vector<std::string> rich(const std::string& zone) { return fw.zones[zone].rich; }
  // Takes a copy and orders it, for comparisons where the order of a listing does not matter.
  std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  // The texts of the record's rules in one scope.
  static std::vector<std::string> texts(const tlsRecord& r, const std::string& scope) {
    std::vector<std::string> out;
    // Collects the texts as the record holds them, without normalising. Comparing them with the
    // live lists therefore also shows that the record's rules are already in normalised form.
    for (const auto& rule : r.firewall) {
      if (rule.scope() == scope) out.push_back(rule.rule);
    }
    return out;
  }

  kivtest::TempTree tree;
  FakeFirewalld fw;
  Server server;
};

// ---- readers of firewalld's answers ----

// The pool 10.20.0.16/30.
const std::vector<Prefix4> kPool = {Prefix4{0x0a140010, 30}};

TEST(TLSEarlyInputConflict, OnlyEarlyRulesThatNobodyOwnsConflict) {
  // Early and aimed at the pool itself, so nothing but ownership can excuse it.
  const std::string owned = R"(rule priority="-32767" family="ipv4" source address="10.20.0.16/30" drop)";
  struct Case {
    const char* name;
    std::string rules;
    bool conflict;
  };
  // The cases walk both sides of the limit, -32765 and -32766, then numbers outside the usual
  // range. Twenty digits do not fit 64 bits and conflict with either sign. In the log prefix case
  // the priority read is 5, not the -32768 quoted later in the line.
  const std::vector<Case> cases = {
      {"empty", "", false},
      {"blank lines", "\n  \n\t\n", false},
      {"no priority", R"(rule family="ipv4" source address="10.0.0.0/8" drop)", false},
      {"-32765", R"(rule priority="-32765" family="ipv4" source address="10.0.0.0/8" drop)", false},
      {"-32766", R"(rule priority="-32766" family="ipv4" source address="10.0.0.0/8" drop)", true},
      {"-32768 family first", R"(rule family="ipv4" priority="-32768" source address="10.0.0.0/8" accept)", true},
      {"below -32768", R"(rule priority="-40000" family="ipv4" drop)", true},
      {"beyond 64 bits", R"(rule priority="-99999999999999999999" family="ipv4" drop)", true},
      {"positive beyond 64 bits", R"(rule priority="99999999999999999999" family="ipv4" drop)", true},
      {"first priority counts", R"(rule priority="5" family="ipv4" log prefix="priority=\"-32768\"" accept)", false},
      {"owned, family first", R"(rule family="ipv4" priority="-32767" source address="10.20.0.16/30" drop)", false},
      {"owned among others", "  " + owned + "\r\n" + R"(rule priority="-32766" family="ipv4" drop)", true},
      {"BGP peer outside the pool",
       R"(rule family="ipv4" priority="-32768" source address="10.1.0.2/32" destination address="10.1.0.1/32" port port="179" protocol="tcp" accept)",
       false},
      {"BGP peer inside the pool",
       R"(rule family="ipv4" priority="-32768" source address="10.20.0.17/32" destination address="10.1.0.1/32" port port="179" protocol="tcp" accept)",
       true},
  };
  // The owned rule is passed in each case. "owned, family first" lists it with its attributes
  // swapped and is still recognised; "owned among others" adds blanks and a carriage return and
  // conflicts because of its second line alone.
  for (const auto& c : cases) EXPECT_EQ(tlsEarlyInputConflict(c.rules, {owned}, kPool), c.conflict) << c.name;
  // With an empty owned set the profile's own text conflicts.
  EXPECT_TRUE(tlsEarlyInputConflict(owned, {}, kPool));
}

TEST(TLSDisjointBGPPermission, TheRoutingFirewallsPeerRuleForASourceOutsideThePool) {
  // Builds a permission in which each case varies one or two fields, so a refusal can be put down
  // to the field that differs.
  auto peer = [](std::string priority, std::string source, std::string destination, std::string port = "179") {
    return "rule priority=\"" + priority + "\" family=\"ipv4\" source address=\"" + source +
           "\" destination address=\"" + destination + "\" port port=\"" + port + "\" protocol=\"tcp\" accept";
  };
  struct Case {
    const char* name;
    std::string rule;
    std::vector<Prefix4> pool;
    bool disjoint;
  };
  const std::vector<Case> cases = {
      {"bare addresses", peer("-32768", "10.1.0.2", "10.1.0.1"), kPool, true},
      {"-32767 with lengths", peer("-32767", "10.1.0.0/24", "10.1.0.1/32"), kPool, true},
      {"family first",
       R"(rule family="ipv4" priority="-32768" source address="10.1.0.2/32" destination address="10.1.0.1/32" port port="179" protocol="tcp" accept)",
       kPool, true},
      {"destination inside the pool", peer("-32768", "10.1.0.2", "10.20.0.17"), kPool, true},
      {"source inside the pool", peer("-32768", "10.20.0.18/32", "10.1.0.1/32"), kPool, false},
      {"source covers the pool", peer("-32768", "10.0.0.0/8", "10.1.0.1/32"), kPool, false},
      {"no pool", peer("-32768", "10.1.0.2", "10.1.0.1"), {}, false},
      {"another port", peer("-32768", "10.1.0.2", "10.1.0.1", "1179"), kPool, false},
      {"-32766", peer("-32766", "10.1.0.2", "10.1.0.1"), kPool, false},
      {"not an address", peer("-32768", "10.1.0.256", "10.1.0.1"), kPool, false},
      {"bad length", peer("-32768", "10.1.0.2/33", "10.1.0.1"), kPool, false},
      {"bad destination", peer("-32768", "10.1.0.2", "10..0.1"), kPool, false},
      {"trailing text", peer("-32768", "10.1.0.2", "10.1.0.1") + " limit value=\"1/m\"", kPool, false},
  };
  for (const auto& c : cases) EXPECT_EQ(tlsDisjointBGPPermission(c.rule, c.pool), c.disjoint) << c.name;
}

TEST(TLSFirewallBusSettings, OneStrictSettingsMapWithinTheLimit) {
  const std::string zone =
      R"({"type":"a{sv}","data":[{"target":{"type":"s","data":"DROP"},"forward":{"type":"b","data":false}}]})";
  // The map keeps each value's D-Bus type next to its JSON data, which the target check later
  // relies on.
  auto ok = tlsFirewallBusSettings(zone);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->at("target").type, "s");
  EXPECT_EQ(ok->at("target").data, "DROP");
  EXPECT_EQ(ok->at("forward").data, false);
  std::string padded = zone;
  // Blanks in front of the closing brace are legal JSON, so the text stays valid while its size
  // becomes exactly the limit of 65,536 bytes: the old size plus the limit less the old size.
  padded.insert(padded.size() - 1, std::string(kTLSBusSettingsLimit - padded.size(), ' '));
  EXPECT_TRUE(tlsFirewallBusSettings(padded));
  // The first entry is the accepted text with one more blank, 65,537 bytes, so size is the only
  // thing that can refuse it. The others break the syntax, the number of maps, the signature, or
  // the strictness about unknown members and wrong JSON types, both in the envelope and inside a
  // value.
  const std::vector<std::string> refused = {
      padded + " ",
      "",
      "{",
      zone + "x",
      R"({"type":"a{sv}","data":[]})",
      R"({"type":"a{sv}","data":[{},{}]})",
      R"({"type":"as","data":[{}]})",
      R"({"type":"a{sv}","data":[{}],"more":1})",
      R"({"type":"a{sv}","data":[{"target":{"type":"s","data":"DROP","x":1}}]})",
      R"({"type":"a{sv}","data":[{"target":"DROP"}]})",
      R"({"type":"a{sv}","data":{}})",
      R"({"type":1,"data":[{}]})",
  };
  for (const auto& r : refused) {
    auto st = tlsFirewallBusSettings(r);
    // Cut to 80 characters because the first entry would otherwise print 64 KiB on a failure.
    ASSERT_FALSE(st) << r.substr(0, 80);
    EXPECT_EQ(st.error().message(), "cannot inspect loaded TLS firewall runtime settings");
  }
}

TEST(TLSRichRuleSet, LinesAreTrimmedNormalisedAndBlankOnesDropped) {
  // The first line has its attributes swapped and a carriage return at its end; it comes back with
  // the priority in front of the family. The two copies of "rule b" become one element of the set.
  EXPECT_EQ(tlsRichRuleSet(" rule family=\"ipv4\" priority=\"-30000\" accept \r\n\n\trule b\nrule b\n"),
            (std::set<std::string>{"rule b", "rule priority=\"-30000\" family=\"ipv4\" accept"}));
}

// ---- preflight ----

TEST_F(TLSFirewallHost, PreflightOfACleanHostFillsTheRulesFromTheLiveZonesAndChangesNothing) {
  TLSPlan p = testtls::plan();
  // Allowing management web adds the third baseline entry, so the expected list covers the
  // listener, the input guard and the management role together.
  p.allowManagementWeb = true;
  p.runtime.Gateway.ManagementHTTPSAddresses = {"10.10.0.1"};
  tlsRecord r = fresh(p);
  ASSERT_OK(tlsFirewallPreflight(server, ctx(), r));
  // The expected list is built from the simulation's known zones with the same tlsRules the
  // preflight uses, so this compares the zones it resolved and not the wording of the rules.
  EXPECT_EQ(r.firewall, tlsRules(testtls::baseline(p), p));
  EXPECT_TRUE(r.vrfZonePreexisting);
  // The streamed text is evaluated only when the expectation fails, so front() is not reached on
  // an empty list.
  EXPECT_TRUE(fw.changes.empty()) << fw.changes.front();
  // The packaged objects' settings were asked over the bus, the direct rules and
  // the active policies of firewall-cmd itself.
  EXPECT_EQ(fw.count("busctl --system --json=short call org.fedoraproject.FirewallD1 /org/fedoraproject/FirewallD1 "
                     "org.fedoraproject.FirewallD1.zone getZoneSettings2 s kiv-tls"),
            1u);
  EXPECT_EQ(fw.count("firewall-cmd --direct --get-all-passthroughs"), 1u);
}

TEST_F(TLSFirewallHost, TheVRFZoneDecidesTheInputZoneAndWhetherItsBindingIsKept) {
  struct Case {
    const char* name;
    std::function<void(FakeFirewalld&)> setup;
    bool vrfFirewall;
    std::string inputZone;
    bool preexisting;
  };
  // Two things are derived from one answer. In its own zone blue gives trusted and a binding to
  // keep; without one, the default zone supplies the name and there is nothing to keep. The last
  // case shows that the mark also needs VRF protection: blue is still in trusted, yet it stays
  // false.
  const std::vector<Case> cases = {
      {"own zone", [](FakeFirewalld&) {}, true, "trusted", true},
      {"no zone: the default zone", [](FakeFirewalld& f) { f.zoneOf.erase("blue"); }, true, "public", false},
      {"other default", [](FakeFirewalld& f) { f.zoneOf.erase("blue"), f.defaultZone = "internal"; }, true, "internal",
       false},
      {"own zone without VRF protection", [](FakeFirewalld&) {}, false, "trusted", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFirewalld f;
    c.setup(f);
    // Each case replaces the runner with that of its own simulation, so no state carries over from
    // one case to the next.
    server.Run = f.runner();
    tlsRecord r = fresh();
    r.vrfFirewall = c.vrfFirewall;
    ASSERT_OK(tlsFirewallPreflight(server, ctx(), r));
    EXPECT_EQ(tlsInputZone(r), c.inputZone);
    EXPECT_EQ(r.vrfZonePreexisting, c.preexisting);
  }
}

TEST_F(TLSFirewallHost, PreflightRefusesWhatTheProfileCouldNotOwnCleanly) {
  // Has to equal the command line word for word, as the simulation looks up prepared replies and
  // failures by that text.
  const std::string getTarget =
      "busctl --system --json=short call org.fedoraproject.FirewallD1 /org/fedoraproject/FirewallD1 "
      "org.fedoraproject.FirewallD1.zone getZoneSettings2 s kiv-tls";
  struct Case {
    const char* name;
    std::function<void(FakeFirewalld&)> setup;
    std::string error;
  };
  // The cases follow the order of the preflight's steps, and each spoils one thing. Setting
  // failFrom to 1 makes the command fail from its first call on. A message shared by two cases is
  // deliberate behaviour of the code: an unreadable zone list and a missing zone lead to the same
  // refusal.
  const std::vector<Case> cases = {
      {"zone not loaded", [](FakeFirewalld& f) { f.zones.erase("kiv-tls"); },
       "load packaged kiv-tls firewalld zone before activation; helper never reloads firewall"},
      {"zones unreadable", [](FakeFirewalld& f) { f.failFrom["firewall-cmd --get-zones"] = 1; },
       "load packaged kiv-tls firewalld zone before activation; helper never reloads firewall"},
      {"policy not loaded", [](FakeFirewalld& f) { f.policies.erase("kiv-tls-forward"); },
       "load packaged kiv-tls-forward firewalld policy before activation"},
      {"direct rule", [](FakeFirewalld& f) { f.direct = "ipv4 filter INPUT 0 -j ACCEPT"; },
       "TLS activation cannot reconcile direct firewall rules or passthroughs"},
      {"passthrough", [](FakeFirewalld& f) { f.passthroughs = "ipv4 -A INPUT -j ACCEPT"; },
       "TLS activation cannot reconcile direct firewall rules or passthroughs"},
      {"active policies unreadable", [](FakeFirewalld& f) { f.failFrom["firewall-cmd --get-active-policies"] = 1; },
       "cannot inspect active firewall policies"},
      {"active policy listing", [](FakeFirewalld& f) { f.activePolicies = "bad.name\n"; },
       "unsupported active firewall policy name"},
      {"foreign active policy",
       [](FakeFirewalld& f) { f.activePolicies += "lan-out\n  ingress-zones: internal\n  egress-zones: ANY\n"; },
       "TLS activation cannot reconcile unrelated active firewall policies"},
      {"zone target", [](FakeFirewalld& f) { f.zones["kiv-tls"].target = "ACCEPT"; },
       "packaged TLS firewall object has conflicting runtime target"},
      {"policy target", [](FakeFirewalld& f) { f.policies["kiv-tls-forward"].target = "ACCEPT"; },
       "packaged TLS firewall object has conflicting runtime target"},
      {"policy priority", [](FakeFirewalld& f) { f.policies["kiv-tls-forward"].priority = -100; },
       "packaged TLS firewall policy has conflicting runtime priority"},
      {"settings not strict",
       [&](FakeFirewalld& f) { f.replies[getTarget] = R"({"type":"a{sv}","data":[{}],"extra":1})"; },
       "cannot inspect loaded TLS firewall runtime settings"},
      {"settings unreadable", [&](FakeFirewalld& f) { f.failFrom[getTarget] = 1; },
       "cannot inspect loaded TLS firewall runtime settings"},
      {"interface in kiv-tls", [](FakeFirewalld& f) { f.zones["kiv-tls"].interfaces = {"eth9"}; },
       "packaged TLS firewall object has conflicting runtime configuration"},
      {"rule in kiv-tls", [](FakeFirewalld& f) { f.zones["kiv-tls"].rich = {kForeign}; },
       "packaged TLS firewall object has conflicting runtime configuration"},
      {"second ingress zone", [](FakeFirewalld& f) { f.policies["kiv-tls-forward"].ingress.push_back("public"); },
       "packaged TLS firewall object has conflicting runtime configuration"},
      {"egress zone", [](FakeFirewalld& f) { f.policies["kiv-tls-forward"].egress = {"public"}; },
       "packaged TLS firewall object has conflicting runtime configuration"},
      {"forward rule", [](FakeFirewalld& f) { f.policies["kiv-tls-forward"].rich = {kForeign}; },
       "packaged TLS firewall object has conflicting runtime configuration"},
      {"zone name", [](FakeFirewalld& f) { f.zones["pub.lic"]; }, "invalid firewall zone inventory"},
      {"source binding", [](FakeFirewalld& f) { f.zones["block"].sources = {"192.0.2.0/24"}; },
       "TLS activation requires firewall zones without source bindings"},
      {"WAN without zone", [](FakeFirewalld& f) { f.zoneOf.erase("wan0"); },
       "assign an explicit firewalld zone to WAN before TLS activation"},
      {"WAN in kiv-tls", [](FakeFirewalld& f) { f.zoneOf["wan0"] = "kiv-tls"; },
       "assign an explicit firewalld zone to WAN before TLS activation"},
      {"VRF in kiv-tls", [](FakeFirewalld& f) { f.zoneOf["blue"] = "kiv-tls"; },
       "cannot resolve the existing VRF host-input firewall zone"},
      {"VRF zone unreadable", [](FakeFirewalld& f) { f.failFrom["firewall-cmd --get-zone-of-interface=blue"] = 1; },
       "cannot resolve the existing VRF host-input firewall zone"},
      {"early input rule", [](FakeFirewalld& f) { f.zones["trusted"].rich = {kEarlyDrop}; },
       "existing early VRF input rich rules conflict with TLS host protection"},
      {"input rules unreadable",
       [](FakeFirewalld& f) { f.failFrom["firewall-cmd --zone=trusted --list-rich-rules"] = 1; },
       "existing early VRF input rich rules conflict with TLS host protection"},
      {"ingress table exists",
       [](FakeFirewalld& f) { f.tables["kiv_tls_ingress"] = R"({"nftables":[{"metainfo":{}}]})"; },
       "VPN ingress protection ownership changed"},
      {"WAN rules unreadable",
       [](FakeFirewalld& f) { f.failFrom["firewall-cmd --zone=external --list-rich-rules"] = 1; },
       "cannot inspect exact TLS firewall scope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFirewalld f;
    c.setup(f);
    server.Run = f.runner();
    tlsRecord r = fresh();
    // Whatever the step, a refusal must leave the host alone, so the list of changes is checked
    // along with the message. A preflight step that wrote something before a later refusal would
    // show up there.
    auto st = tlsFirewallPreflight(server, ctx(), r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_TRUE(f.changes.empty());
  }
}

TEST_F(TLSFirewallHost, AnOwnedIngressTableAlreadyThereIsRefused) {
  tlsRecord r = fresh();
  ASSERT_OK(tlsFirewallPreflight(server, ctx(), r));
  // Puts just the ingress table in place and no rules, so the second preflight gets through its
  // earlier checks and stops at the table.
  ASSERT_OK(tlsIngressApply(server, ctx(), r, false));
  tlsRecord again = fresh();
  auto st = tlsFirewallPreflight(server, ctx(), again);
  ASSERT_FALSE(st);
  // This is the sentence for a table the inspection recognises as the profile's own. A table with
  // foreign content is refused by the inspection itself, with another message.
  EXPECT_EQ(st.error().message(), "VPN ingress protection already exists");
}

TEST_F(TLSFirewallHost, ManagementWebResolvesItsZoneThroughTheInterfacesMaster) {
  TLSPlan p = testtls::plan();
  p.allowManagementWeb = true;
  p.runtime.Gateway.ManagementHTTPSAddresses = {"10.10.0.1"};
  struct Case {
    const char* name;
    std::function<void(FakeFirewalld&)> setup;
    std::string zoneOrError;
  };
  // The last field is the expected zone where the preflight succeeds and the expected message
  // where it refuses.
  const std::vector<Case> cases = {
      {"own zone", [](FakeFirewalld&) {}, "internal"},
      {"master's zone",
       [](FakeFirewalld& f) {
         // Makes mgmt0 a member of mgmtvrf. The zone must then be the master's, block, although
         // mgmt0 still has a binding of its own in the simulation.
         f.links = R"([{"ifindex":1,"ifname":"mgmt0","master":"mgmtvrf","flags":["UP"]}])";
         f.zoneOf["mgmtvrf"] = "block";
       },
       "block"},
      {"no zone: the default zone", [](FakeFirewalld& f) { f.zoneOf.erase("mgmt0"); }, "public"},
      {"missing interface", [](FakeFirewalld& f) { f.links = "[]"; }, "management interface unavailable"},
      {"in kiv-tls", [](FakeFirewalld& f) { f.zoneOf["mgmt0"] = "kiv-tls"; },
       "cannot resolve management HTTPS firewall zone"},
      {"early rule in its zone", [](FakeFirewalld& f) { f.zones["internal"].rich = {kEarlyDrop}; },
       "management HTTPS protection has an early firewall conflict"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFirewalld f;
    c.setup(f);
    server.Run = f.runner();
    tlsRecord r = fresh(p);
    auto st = tlsFirewallPreflight(server, ctx(), r);
    // A success in a case meant to refuse is still caught: its zone is then compared with the
    // message and differs.
    if (!st) {
      EXPECT_EQ(st.error().message(), c.zoneOrError);
      continue;
    }
    auto web =
        std::find_if(r.firewall.begin(), r.firewall.end(), [](const tlsRule& x) { return x.role == "management-web"; });
    // Fatal because the next line dereferences the iterator.
    ASSERT_NE(web, r.firewall.end());
    EXPECT_EQ(web->zone, c.zoneOrError);
  }
}

TEST_F(TLSFirewallHost, ALiveCopyOfTheListenerRuleIsPreexistingAndOneInKivTLSIsRefused) {
  const auto rules = tlsRules(testtls::baseline(testtls::plan()), testtls::plan());
  // The listener rule is live before the activation, beside a foreign rule that must not be
  // mistaken for it.
  fw.zones["external"].rich = {kForeign, rules[0].rule};
  tlsRecord r = prepared();
  ASSERT_EQ(r.firewall[0].role, "listener");
  EXPECT_TRUE(r.firewall[0].preexisting);
  // Exactly one mark: the foreign rule in the same zone marks nothing, and neither do the rules of
  // the other scopes.
  EXPECT_EQ(std::count_if(r.firewall.begin(), r.firewall.end(), [](const tlsRule& x) { return x.preexisting; }), 1);
}

TEST_F(TLSFirewallHost, ASecondProfileOfOneActivationAsksNoCachedQuestionAgain) {
  // One context for both preflights; the store inside it is what they share.
  const auto activation = tlsFirewallSnapshotContext(ctx());
  tlsRecord first = fresh(testtls::plan(0));
  ASSERT_OK(tlsFirewallPreflight(server, activation, first));
  const std::size_t before = fw.calls.size();
  // Another profile, so the repeated questions are saved because their arguments are the same and
  // not because the record is.
  tlsRecord second = fresh(testtls::child(1, "two", 1));
  ASSERT_OK(tlsFirewallPreflight(server, activation, second));
  // The calls made since `before`, that is, by the second preflight alone.
  std::vector<std::string> repeated(fw.calls.begin() + static_cast<std::ptrdiff_t>(before), fw.calls.end());
  // Only the fresh reads come again: the busctl targets, the ingress table and
  // the scope inventory.
  for (const auto& l : repeated) {
    EXPECT_TRUE(l.starts_with("busctl ") || l.starts_with("nft ") || l.ends_with("--list-rich-rules")) << l;
  }
  EXPECT_EQ(fw.count("firewall-cmd --get-active-policies"), 1u);
  EXPECT_EQ(fw.count("firewall-cmd --get-zones"), 1u);
  EXPECT_EQ(fw.count("firewall-cmd --zone=block --list-sources"), 1u);
  EXPECT_EQ(fw.count("firewall-cmd --zone=trusted --list-rich-rules"), 3u);  // cached once, inventory twice

  // Without the activation's store every question is asked again.
  tlsRecord third = fresh();
  ASSERT_OK(tlsFirewallPreflight(server, ctx(), third));
  // Two in total: one for the whole activation before and one for this preflight, which has no
  // store.
  EXPECT_EQ(fw.count("firewall-cmd --get-zones"), 2u);
  EXPECT_EQ(fw.count("firewall-cmd --get-active-policies"), 2u);
}

TEST_F(TLSFirewallHost, AFailedAnswerIsNeverKeptForTheNextProfile) {
  const auto activation = tlsFirewallSnapshotContext(ctx());
  fw.failFrom["firewall-cmd --get-zones"] = 1;
  tlsRecord first = fresh();
  ASSERT_FALSE(tlsFirewallPreflight(server, activation, first));
  // The command works again while the context, and with it the store, stays the same. A stored
  // failure would therefore make the second preflight refuse.
  fw.failFrom.clear();
  tlsRecord second = fresh();
  ASSERT_OK(tlsFirewallPreflight(server, activation, second));
  // Two calls show that the success came from asking again.
  EXPECT_EQ(fw.count("firewall-cmd --get-zones"), 2u);
}

// ---- apply and removal ----

TEST_F(TLSFirewallHost, ApplyAddsTheRulesInOrderAndRemovalTakesExactlyThemAway) {
  fw.zones["trusted"].rich = {kForeign};
  // An early BGP permission in the WAN zone, written with the family first. It is not the
  // profile's, so it must survive, and being in the WAN zone it is not among the input rules
  // tested for conflicts.
  fw.zones["external"].rich = {
      "rule family=\"ipv4\" priority=\"-32768\" source address=\"192.0.2.1/32\" "
      "destination address=\"203.0.113.5/32\" port port=\"179\" protocol=\"tcp\" accept"};
  tlsRecord r = prepared();
  const auto before = fw.zones;

  ASSERT_OK(tlsFirewallApply(server, ctx(), r, false));
  const std::string set =
      "busctl --system --json=short call org.fedoraproject.FirewallD1 "
      "/org/fedoraproject/FirewallD1 org.fedoraproject.FirewallD1.";
  std::vector<std::string> kinds;
  // Cuts each command at " as ", where the number of rules and their texts begin, leaving the
  // object and the method. A command without that part stays whole, because find gives npos.
  for (const auto& c : fw.changes) kinds.push_back(c.substr(0, c.find(" as ")));
  // The order is the point: the ingress table first, then one replacement per scope in the order
  // of the record, then the TUN and finally the ingress zone of the policy. There is no command to
  // bind the VRF, since blue is already in trusted.
  EXPECT_THAT(kinds, ElementsAre(std::string("nft -j -f ") + server.StateDir + "/kiv_tls_ingress.nft.json",
                                 set + "zone setZoneSettings2 sa{sv} external 1 rules_str",
                                 set + "zone setZoneSettings2 sa{sv} kiv-tls 1 rules_str",
                                 set + "zone setZoneSettings2 sa{sv} trusted 1 rules_str",
                                 set + "policy setPolicySettings sa{sv} kiv-tls-forward 1 rich_rules",
                                 "firewall-cmd --zone=kiv-tls --add-interface=kivtls0",
                                 "firewall-cmd --policy=kiv-tls-forward --add-ingress-zone=trusted"));
  // Foreign rules come back in their normalised form, next to exactly the profile's.
  std::vector<std::string> trusted = texts(r, "--zone=trusted");
  trusted.push_back(kForeign);
  EXPECT_EQ(sorted(rich("trusted")), sorted(trusted));
  // The BGP permission went in with the family first and comes back with the priority first,
  // because the whole scope is written from normalised texts. Its meaning is unchanged.
  EXPECT_EQ(sorted(rich("external")),
            sorted({texts(r, "--zone=external")[0],
                    "rule priority=\"-32768\" family=\"ipv4\" source address=\"192.0.2.1/32\" "
                    "destination address=\"203.0.113.5/32\" port port=\"179\" protocol=\"tcp\" accept"}));
  EXPECT_EQ(sorted(rich("kiv-tls")), sorted(texts(r, "--zone=kiv-tls")));
  EXPECT_EQ(sorted(fw.policies["kiv-tls-forward"].rich), sorted(texts(r, "--policy=kiv-tls-forward")));
  // Every pool block is dropped by the policy after its forward rules.
  const auto& policy = fw.policies["kiv-tls-forward"].rich;
  for (const char* block : {"10.20.0.10/31", "10.20.0.12/30", "10.20.0.16/30", "10.20.0.20/32"}) {
    const std::string guard = std::string(R"(rule priority="-29999" family="ipv4" source address=")") + block + "\" drop";
    EXPECT_NE(std::find(policy.begin(), policy.end(), guard), policy.end()) << guard;
  }

  // Cleared so that the next comparison sees the removal's commands alone.
  fw.changes.clear();
  ASSERT_OK(tlsFirewallApply(server, ctx(), r, true));
  kinds.clear();
  for (const auto& c : fw.changes) kinds.push_back(c.substr(0, c.find(" as ")));
  // Policy and TUN go first, the table last, so the rules disappear after the interface has left
  // the zone. The scopes themselves are handled in the same order as when applying, since both
  // walk the record from the front.
  EXPECT_THAT(kinds, ElementsAre("firewall-cmd --policy=kiv-tls-forward --remove-ingress-zone=trusted",
                                 "firewall-cmd --zone=kiv-tls --remove-interface=kivtls0",
                                 set + "zone setZoneSettings2 sa{sv} external 1 rules_str",
                                 set + "zone setZoneSettings2 sa{sv} kiv-tls 1 rules_str",
                                 set + "zone setZoneSettings2 sa{sv} trusted 1 rules_str",
                                 set + "policy setPolicySettings sa{sv} kiv-tls-forward 1 rich_rules",
                                 "nft delete table inet kiv_tls_ingress"));
  // The foreign rule is left because removal takes away the profile's texts from a fresh listing
  // and writes back the rest.
  EXPECT_EQ(rich("trusted"), std::vector<std::string>{kForeign});
  EXPECT_TRUE(rich("kiv-tls").empty());
  EXPECT_TRUE(fw.policies["kiv-tls-forward"].rich.empty());
  // blue was in trusted before the activation: its binding stays.
  EXPECT_EQ(fw.zoneOf["blue"], "trusted");
  EXPECT_FALSE(fw.zoneOf.contains("kivtls0"));
  EXPECT_THAT(fw.policies["kiv-tls-forward"].ingress, ElementsAre("kiv-tls"));
  EXPECT_TRUE(fw.tables.empty());
  EXPECT_EQ(fw.zones["block"].rich, before.at("block").rich);
}

TEST_F(TLSFirewallHost, ApplyingTwiceChangesNoRuleTheSecondTimeButStillBinds) {
  tlsRecord r = prepared();
  ASSERT_OK(tlsFirewallApply(server, ctx(), r, false));
  fw.changes.clear();
  // Taken before the second call, so the later comparison measures that call alone.
  const std::size_t listings = fw.count("firewall-cmd --zone=kiv-tls --list-rich-rules");
  ASSERT_OK(tlsFirewallApply(server, ctx(), r, false));
  // The table, the rules and the policy's ingress zone are found in place and cause no command.
  // Binding the TUN is the one step repeated without a look first.
  EXPECT_THAT(fw.changes, ElementsAre("firewall-cmd --zone=kiv-tls --add-interface=kivtls0"));
  // One inventory and no verification.
  EXPECT_EQ(fw.count("firewall-cmd --zone=kiv-tls --list-rich-rules"), listings + 1);
}

TEST_F(TLSFirewallHost, AVRFBoundByTheActivationIsUnboundAgain) {
  // Without a zone of its own, blue falls under the default zone public, and the activation has to
  // bind it there explicitly.
  fw.zoneOf.erase("blue");
  tlsRecord r = prepared();
  ASSERT_FALSE(r.vrfZonePreexisting);
  ASSERT_OK(tlsFirewallApply(server, ctx(), r, false));
  EXPECT_EQ(fw.zoneOf["blue"], "public");
  ASSERT_OK(tlsFirewallApply(server, ctx(), r, true));
  // Back to the state before the activation. The record's vrfZonePreexisting, false here, is what
  // tells the removal that the binding may go.
  EXPECT_FALSE(fw.zoneOf.contains("blue"));
}

TEST_F(TLSFirewallHost, APartialOrChangedHostStopsWithItsSentence) {
  // The setup runs after the preflight, and for a removal after a complete application too, so it
  // spoils a state the record already describes.
  struct Case {
    const char* name;
    bool remove;
    bool listenerLive;  // the WAN listener rule was live before the activation
    std::function<void(FakeFirewalld&, const tlsRecord&)> setup;
    std::string error;
    std::function<void(const FakeFirewalld&)> check;
  };
  const auto none = [](const FakeFirewalld&) {};
  const std::vector<Case> cases = {
      {"fresh scope read fails", false, false,
       [](FakeFirewalld& f, const tlsRecord&) {
         const std::string l = "firewall-cmd --zone=kiv-tls --list-rich-rules";
         // If the preflight listed the scope k times, call k + 1 is the inventory of the
         // application and succeeds, while call k + 2, the read just before the change, fails.
         f.failFrom[l] = f.seen[l] + 2;  // the inventory reads it, the read before its change fails
       },
       "cannot inspect exact TLS firewall scope",
       [](const FakeFirewalld& f) {
         // external changed before; kiv-tls itself was left alone.
         EXPECT_EQ(std::count_if(f.changes.begin(), f.changes.end(),
                                 [](const std::string& c) { return c.find("setZoneSettings2") != c.npos; }),
                   1);
         // The failure comes before the write, so the scope's old content is untouched. The change
         // to external is not rolled back.
         EXPECT_TRUE(f.zones.at("kiv-tls").rich.empty());
       }},
      {"replacement refused", false, false,
       [](FakeFirewalld& f, const tlsRecord&) {
         // The key is the full command, rule text included. The "as 1" holds because external is
         // empty here and receives the listener permission as its one rule.
         f.failFrom
             ["busctl --system --json=short call org.fedoraproject.FirewallD1 /org/fedoraproject/FirewallD1 "
              "org.fedoraproject.FirewallD1.zone setZoneSettings2 sa{sv} external 1 rules_str as 1 "
              "rule family=\"ipv4\" destination address=\"203.0.113.5/32\" port port=\"443\" "
              "protocol=\"tcp\" accept"] = 1;
       },
       "cannot update exact TLS firewall scope", none},
      {"another writer drops a foreign rule", false, true,
       [](FakeFirewalld& f, const tlsRecord&) {
         f.zones["trusted"].rich = {kForeign};
         // Only once the input zone itself was replaced.
         f.afterSet = [](FakeFirewalld& g) {
           // More than one rule means the profile's rules have joined the foreign one. Erasing it
           // earlier, after external was replaced, would go unnoticed: the fresh read of trusted
           // would no longer list it, and it would not be among the rules to keep.
           if (g.zones["trusted"].rich.size() > 1) std::erase(g.zones["trusted"].rich, std::string(kForeign));
         };
       },
       "TLS firewall update lost an existing permission", none},
      {"a rule does not arrive", false, true,
       [](FakeFirewalld& f, const tlsRecord&) {
         f.afterSet = [](FakeFirewalld& g) {
           // The simulation drops a rule right after the policy was written. The policy held none
           // before, so the lost rule is one of the profile's, and the second verification loop
           // reports it, not the one for kept rules.
           if (!g.policies["kiv-tls-forward"].rich.empty()) g.policies["kiv-tls-forward"].rich.pop_back();
         };
       },
       "TLS firewall batch verification failed", none},
      {"preexisting listener gone", false, true,
       [](FakeFirewalld& f, const tlsRecord&) { f.zones["external"].rich.clear(); },
       "preexisting WAN listener permission disappeared", none},
      {"TUN bound elsewhere on removal", true, true,
       [](FakeFirewalld& f, const tlsRecord&) {
         // Moves the TUN to another zone behind the helper's back, in both places where the
         // simulation records a binding.
         f.zoneOf["kivtls0"] = "public";
         f.zones["kiv-tls"].interfaces.clear();
       },
       "TLS interface firewall ownership changed",
       [](const FakeFirewalld& f) {
         // By the time the TUN is looked at, the policy's ingress zone is already removed, so just
         // kiv-tls remains in the list. The rules and the table, which come after that point, must
         // still be there.
         EXPECT_THAT(f.policies.at("kiv-tls-forward").ingress, ElementsAre("kiv-tls"));
         EXPECT_FALSE(f.zones.at("kiv-tls").rich.empty());
         EXPECT_TRUE(f.tables.contains("kiv_tls_ingress"));
       }},
      {"TUN binding unreadable on removal", true, true,
       [](FakeFirewalld& f, const tlsRecord&) { f.failFrom["firewall-cmd --get-zone-of-interface=kivtls0"] = 1; },
       "cannot inspect TLS firewall binding", none},
      {"a rule stays on removal", true, true,
       [](FakeFirewalld& f, const tlsRecord& r) {
         const std::string keep = r.firewall.back().rule;
         f.afterSet = [keep](FakeFirewalld& g) {
           auto& list = g.policies["kiv-tls-forward"].rich;
           // Puts the rule back after a replacement has removed it, so the removal finds it live
           // when it verifies. The search keeps it from being added twice.
           if (std::find(list.begin(), list.end(), keep) == list.end()) list.push_back(keep);
         };
       },
       "TLS firewall batch verification failed", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFirewalld f;
    // Must be live before the preflight runs, as that is where a rule gets its preexisting mark.
    if (c.listenerLive)
      f.zones["external"].rich = {tlsRules(testtls::baseline(testtls::plan()), testtls::plan())[0].rule};
    server.Run = f.runner();
    tlsRecord r = fresh();
    ASSERT_OK(tlsFirewallPreflight(server, ctx(), r));
    if (c.remove) ASSERT_OK(tlsFirewallApply(server, ctx(), r, false));
    c.setup(f, r);
    // Drops the commands of the preparing application, so that the checks count only those of the
    // call under test.
    f.changes.clear();
    auto st = tlsFirewallApply(server, ctx(), r, c.remove);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    c.check(f);
  }
}

TEST_F(TLSFirewallHost, RemovalWithTheTUNInNoZoneStillRemovesRulesAndTable) {
  // Live before the preflight and therefore marked preexisting, which is what protects it during
  // the removal below.
  fw.zones["external"].rich = {tlsRules(testtls::baseline(testtls::plan()), testtls::plan())[0].rule};
  tlsRecord r = prepared();
  ASSERT_OK(tlsFirewallApply(server, ctx(), r, false));
  // Both records of the binding are cleared, as if the interface had disappeared. The removal must
  // take the answer "no zone" as nothing left to unbind and go on.
  fw.zoneOf.erase("kivtls0");
  fw.zones["kiv-tls"].interfaces.clear();
  ASSERT_OK(tlsFirewallApply(server, ctx(), r, true));
  EXPECT_TRUE(fw.tables.empty());
  EXPECT_TRUE(rich("kiv-tls").empty());
  // The listener that was there before stays.
  EXPECT_EQ(rich("external"), std::vector<std::string>{r.firewall[0].rule});
}

TEST_F(TLSFirewallHost, AScopeIsReplacedWithItsTextsSortedOneArgumentEach) {
  // Compares complete argument lists, which the simulation of the other tests would hide by
  // interpreting them.
  kivtest::FakeRunner fake;
  server.Run = fake.runner();
  const std::vector<std::string> head = {"--system", "--json=short", "call", "org.fedoraproject.FirewallD1",
                                         "/org/fedoraproject/FirewallD1"};
  auto args = [&](std::vector<std::string> tail) {
    std::vector<std::string> a = head;
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  };
  // The texts are handed over in another order further down. Byte order puts "Rule b" first,
  // because an upper case R sorts before a lower case r.
  fake.expect(kBusctl, args({"org.fedoraproject.FirewallD1.zone", "setZoneSettings2", "sa{sv}", "trusted", "1",
                             "rules_str", "as", "3", "Rule b", "rule a", "rule b"}));
  // An empty set still sends the array, with the count 0 and nothing after it; leaving the entry
  // out would not clear the policy.
  fake.expect(kBusctl, args({"org.fedoraproject.FirewallD1.policy", "setPolicySettings", "sa{sv}", "kiv-tls-forward",
                             "1", "rich_rules", "as", "0"}));
  fake.expect(kBusctl, args({"org.fedoraproject.FirewallD1.zone", "setZoneSettings2", "sa{sv}", "public", "1",
                             "rules_str", "as", "0"}))
      .fails("Call failed: INVALID_ZONE");
  ASSERT_OK(tlsFirewallSetRules(server, ctx(), {"rule b", "rule a", "Rule b"}, {"probe", false, "trusted", "", false}));
  ASSERT_OK(tlsFirewallSetRules(server, ctx(), {}, {"deny", true, "kiv-tls-forward", "", false}));
  auto st = tlsFirewallSetRules(server, ctx(), {}, {"probe", false, "public", "", false});
  ASSERT_FALSE(st);
  // The caller sees the helper's own sentence and not the bus error.
  EXPECT_EQ(st.error().message(), "cannot update exact TLS firewall scope");
}

// ---- replay check ----

TEST_F(TLSFirewallHost, TheReplayCheckPassesOnAnAppliedProfileAndNamesWhatChanged) {
  struct Case {
    const char* name;
    std::function<void(FakeFirewalld&)> change;
    std::string error;  // empty: passes
  };
  // Two altered states pass on purpose: the profile's missing rules, which the replay puts back,
  // and a foreign input rule without an early priority. The same foreign rule inside kiv-tls or
  // the policy refuses, since those two objects may hold journaled rules alone.
  const std::vector<Case> cases = {
      {"unchanged", [](FakeFirewalld&) {}, ""},
      {"own rules missing", [](FakeFirewalld& f) { f.zones["kiv-tls"].rich.clear(); }, ""},
      {"late input rule", [](FakeFirewalld& f) { f.zones["trusted"].rich.push_back(kForeign); }, ""},
      {"rule added to kiv-tls", [](FakeFirewalld& f) { f.zones["kiv-tls"].rich.push_back(kForeign); },
       "TLS firewall object contains an unowned rich rule"},
      {"rule added to the policy", [](FakeFirewalld& f) { f.policies["kiv-tls-forward"].rich.push_back(kForeign); },
       "TLS firewall object contains an unowned rich rule"},
      {"WAN moved", [](FakeFirewalld& f) { f.zoneOf["wan0"] = "public"; }, "TLS WAN firewall binding changed"},
      {"WAN unbound", [](FakeFirewalld& f) { f.zoneOf.erase("wan0"); }, "TLS WAN firewall binding changed"},
      {"VRF moved", [](FakeFirewalld& f) { f.zoneOf["blue"] = "public"; }, "TLS VRF input firewall binding changed"},
      {"early input rule", [](FakeFirewalld& f) { f.zones["trusted"].rich.push_back(kEarlyDrop); },
       "TLS input protection has an early rule conflict"},
      {"direct rule", [](FakeFirewalld& f) { f.direct = "ipv4 filter INPUT 0 -j ACCEPT"; },
       "TLS activation cannot reconcile direct firewall rules or passthroughs"},
      {"unguarded forwarding zone", [](FakeFirewalld& f) { f.policies["kiv-tls-forward"].ingress.push_back("public"); },
       "VPN forwarding protection requires recovery"},
      {"ingress table gone", [](FakeFirewalld& f) { f.tables.clear(); }, "VPN forwarding protection requires recovery"},
      {"ingress table changed",
       [](FakeFirewalld& f) { f.tables["kiv_tls_ingress"] = R"({"nftables":[{"metainfo":{}}]})"; },
       "VPN ingress protection ownership changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFirewalld f;
    server.Run = f.runner();
    tlsRecord r = fresh();
    ASSERT_OK(tlsFirewallPreflight(server, ctx(), r));
    ASSERT_OK(tlsFirewallApply(server, ctx(), r, false));
    // Alters a host that had the complete protection, so the message can come from this one
    // change.
    c.change(f);
    auto st = tlsFirewallReplayCheck(server, ctx(), r);
    if (c.error.empty()) {
      EXPECT_OK(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST_F(TLSFirewallHost, TheReplayCheckAcceptsRulesAndZonesOfOtherJournaledProfiles) {
  // Profile 1 is journaled and live with its guard over the shared input zone;
  // profile 0 is checked before its replay, its own protection not yet back.
  tlsRecord other = fresh(testtls::child(1, "two", 1));
  tlsRecord r = fresh();
  // Both preflights run before anything is applied, because the second would otherwise find rules
  // in the packaged zone and refuse.
  ASSERT_OK(tlsFirewallPreflight(server, ctx(), other));
  ASSERT_OK(tlsFirewallPreflight(server, ctx(), r));
  ASSERT_OK(tlsFirewallApply(server, ctx(), other, false));
  tlsState state;
  // Saving the other profile as active puts its rules into the journal, which the check reads
  // through the server.
  state.active = other;
  ASSERT_OK(server.tlsSave(state));
  // The live rules and the ingress zone trusted belong to the other profile. They pass because of
  // the journal, although nothing of `r` itself is in place.
  EXPECT_OK(tlsFirewallReplayCheck(server, ctx(), r));

  // Without the journal the other profile's zone and its early input rules
  // are nobody's.
  ASSERT_OK(server.tlsSave(tlsState{}));
  auto zone = tlsFirewallReplayCheck(server, ctx(), r);
  ASSERT_FALSE(zone);
  EXPECT_EQ(zone.error().message(), "VPN forwarding protection requires recovery");
  // Skips the check of the policy's ingress zones, which would refuse first, and lets the check
  // reach the input rules behind it.
  r.vrfFirewall = false;
  auto rules = tlsFirewallReplayCheck(server, ctx(), r);
  ASSERT_FALSE(rules);
  EXPECT_EQ(rules.error().message(), "TLS input protection has an early rule conflict");
}

TEST_F(TLSFirewallHost, TheReplayCheckRefusesABadJournalZoneAndAMovedManagementZone) {
  TLSPlan p = testtls::plan();
  p.allowManagementWeb = true;
  p.runtime.Gateway.ManagementHTTPSAddresses = {"10.10.0.1"};
  tlsRecord r = fresh(p);
  ASSERT_OK(tlsFirewallPreflight(server, ctx(), r));
  ASSERT_OK(tlsFirewallApply(server, ctx(), r, false));
  // Shows that the record passes before anything is altered, so the refusals below come from the
  // changes.
  ASSERT_OK(tlsFirewallReplayCheck(server, ctx(), r));

  // A valid zone, but not the one the record names. The comparison comes before the rules of the
  // zone are read.
  fw.zoneOf["mgmt0"] = "public";
  auto moved = tlsFirewallReplayCheck(server, ctx(), r);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "management HTTPS firewall binding changed");
  // Moved back first, as the changed binding would otherwise be reported before the early rule.
  fw.zoneOf["mgmt0"] = "internal";
  fw.zones["internal"].rich.push_back(kEarlyDrop);
  auto early = tlsFirewallReplayCheck(server, ctx(), r);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "management HTTPS protection has an early firewall conflict");

  tlsRecord bad = r;
  // A blank is not allowed in a zone name. The early rule is still live in internal, yet this
  // message wins, because the names are checked before the first zone is asked about.
  bad.firewall[1].zone = "kiv tls";
  auto zone = tlsFirewallReplayCheck(server, ctx(), bad);
  ASSERT_FALSE(zone);
  EXPECT_EQ(zone.error().message(), "invalid TLS firewall journal zone");
}

}  // namespace
}  // namespace kiv::hostnetwork
