/*
 * Checks the peer firewall in two halves. The first tests are pure: a plan built here goes through
 * routingPeerEndpoints, routingPeersReachable or validateFirewall, a listing through
 * routingActivePolicyNames, and the result is compared with a table. The second half drives
 * Server's prepare and apply through a FakeRunner that holds the expected firewall-cmd calls with
 * their answers, so no firewalld is needed. Prepare asks the pre-flight questions, then the zones
 * of the device and of the VRF, then one query per rule. Apply takes a record and queries a rule
 * before it changes it.
 */
#include "hostnetwork/routing_firewall.h"

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hostnetwork/command.h"
#include "hostnetwork/routing_journal_testing.h"
#include "hostnetwork/routing_plan_testing.h"
#include "hostnetwork/server.h"
#include "kivtest/assert_ok.h"
#include "kivtest/fake_runner.h"
#include "kivtest/tempdir.h"

namespace kiv::hostnetwork {
namespace {

using kivtest::FakeRunner;

// The text depends on the two addresses and not on the zone, so the zone here is a filler and the
// result fits a query in whichever zone.
std::string session(const std::string& source, const std::string& destination) {
  return rule(routingFirewallRule{"z", source, destination, false});
}

// blue with lan1 on 10.1.0.1/30 and one neighbour.
RoutingPlan peerPlan(RoutingBGPNeighbor n = testplans::neighbor("10.1.0.2")) {
  RoutingPlan p = testplans::basic();
  p.vrfs[0].interfaces = {"lan1"};
  p.vrfs[0].addresses = {{"lan1", "10.1.0.1/30"}};
  p.bgp = {RoutingBGP{.vrf = "blue", .localAS = 65000, .routerID = "10.1.0.1", .neighbors = {std::move(n)}}};
  return p;
}

// blue with no address of its own beside the access VLAN kivv10 on lan3 with
// 10.1.0.1/24, and one neighbour.
RoutingPlan accessPlan(RoutingBGPNeighbor n = testplans::neighbor("10.1.0.2")) {
  RoutingPlan p = peerPlan(std::move(n));
  p.vrfs[0].interfaces = PlanList<std::string>::emptyList();
  p.vrfs[0].addresses = PlanList<RoutingAddress>::emptyList();
  // The session's device is the bridge kivv10, not its port lan3: lan3 turns up in no expected
  // endpoint and no zone question.
  p.switchVLANs = {RoutingSwitchVLAN{.name = "kivv10", .id = 10, .vrf = "blue", .ports = {"lan3"},
                                     .addresses = {"10.1.0.1/24"}}};
  return p;
}

// The same with blue's routed port lan1 on 10.3.0.1/24 beside the bridge.
RoutingPlan mixedPlan(RoutingBGPNeighbor n) {
  RoutingPlan p = accessPlan(std::move(n));
  p.vrfs[0].interfaces = {"lan1"};
  p.vrfs[0].addresses = {{"lan1", "10.3.0.1/24"}};
  return p;
}

RoutingBGPNeighbor multihop(std::string address) {
  auto n = testplans::neighbor(std::move(address));
  n.multihopTTL = 2;
  return n;
}

// The bare host addresses become /32 in the text. The zone shows up in the key alone, and the key
// leaves out the preexisting flag, so two rules that differ just in the flag count as the same
// rule.
TEST(RoutingFirewallRule, TextAndKey) {
  routingFirewallRule r{"public", "10.1.0.2", "10.1.0.1", false};
  EXPECT_EQ(rule(r),
            R"(rule family="ipv4" priority="-32768" source address="10.1.0.2/32" destination address="10.1.0.1/32" port port="179" protocol="tcp" accept)");
  EXPECT_EQ(key(r), "public/10.1.0.2/10.1.0.1");
}

TEST(RoutingPeerEndpoints, LocalAddressesANeighbourCanUse) {
  auto withSource = [](std::string source) {
    auto n = testplans::neighbor("10.1.0.2");
    n.sourceAddress = std::move(source);
    return n;
  };
  RoutingPlan wide = peerPlan(multihop("198.51.100.7"));
  wide.vrfs[0].profileInterfaces = {"lan9"};
  wide.vlans = {testplans::vlan("vl5", "eth9", 5, "blue", {"10.5.0.1/24"}),
                testplans::vlan("vl6", "eth9", 6, "red", {"10.6.0.1/24"})};
  // The neighbour's address still lies in the bridge's network, but a session in blue cannot use a
  // network of red, so no endpoint is left.
  RoutingPlan elsewhere = accessPlan();
  elsewhere.switchVLANs[0].vrf = "red";
  struct Case {
    std::string name;
    RoutingPlan plan;
    std::vector<routingPeerEndpoint> want;
  };
  // A source address that is not local leaves nothing, even for a neighbour on the subnet. With
  // the bridge alone, multihop yields the same endpoint twice, 1 + 1 x 1; beside the routed port
  // it is 2 + 2 x 2 = 6. The lists are compared whole, so order and duplicates count.
  const std::vector<Case> cases = {
      {"single hop", peerPlan(), {{"10.1.0.2", "10.1.0.1", "lan1", "blue"}}},
      {"source address of the subnet", peerPlan(withSource("10.1.0.1")), {{"10.1.0.2", "10.1.0.1", "lan1", "blue"}}},
      {"source address elsewhere", peerPlan(withSource("10.9.9.9")), {}},
      {"outside every subnet", peerPlan(testplans::neighbor("198.51.100.7")), {}},
      {"the subnet's broadcast", peerPlan(testplans::neighbor("10.1.0.3")), {}},
      {"multihop",
       wide,
       {{"198.51.100.7", "10.1.0.1", "lan1", "blue"},
        {"198.51.100.7", "10.5.0.1", "vl5", "blue"},
        {"198.51.100.7", "10.1.0.1", "lan1", "blue"},
        {"198.51.100.7", "10.1.0.1", "lan9", "blue"},
        {"198.51.100.7", "10.1.0.1", "vl5", "blue"},
        {"198.51.100.7", "10.5.0.1", "lan1", "blue"},
        {"198.51.100.7", "10.5.0.1", "lan9", "blue"},
        {"198.51.100.7", "10.5.0.1", "vl5", "blue"}}},
      {"single hop on an access VLAN", accessPlan(), {{"10.1.0.2", "10.1.0.1", "kivv10", "blue"}}},
      {"source address on the bridge", accessPlan(withSource("10.1.0.1")), {{"10.1.0.2", "10.1.0.1", "kivv10", "blue"}}},
      {"multihop with the bridge's address alone",
       accessPlan(multihop("198.51.100.7")),
       {{"198.51.100.7", "10.1.0.1", "kivv10", "blue"}, {"198.51.100.7", "10.1.0.1", "kivv10", "blue"}}},
      {"multihop on the bridge's network beside a routed port",
       mixedPlan(multihop("10.1.0.2")),
       {{"10.1.0.2", "10.3.0.1", "lan1", "blue"},
        {"10.1.0.2", "10.1.0.1", "kivv10", "blue"},
        {"10.1.0.2", "10.3.0.1", "lan1", "blue"},
        {"10.1.0.2", "10.3.0.1", "kivv10", "blue"},
        {"10.1.0.2", "10.1.0.1", "lan1", "blue"},
        {"10.1.0.2", "10.1.0.1", "kivv10", "blue"}}},
      {"an access VLAN of another VRF", elsewhere, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(routingPeerEndpoints(c.plan), c.want) << c.name;
}

// A neighbour is refused exactly when the peer rules would admit it nowhere,
// named by its position; the message says how to reach it.
TEST(RoutingPeersReachable, RefusesANeighbourThePeerRulesAdmitNowhere) {
  // The wording is part of what is checked: the message must name the VRF, the address and the two
  // ways out, moving the neighbour or multihop.
  auto offSubnet = [](std::string vrf, std::string address) {
    return fmt::format("BGP VRF {} neighbor {}: a single-hop neighbor must be on a connected network of its VRF. "
                       "Move it onto one or enable eBGP multihop.",
                       vrf, address);
  };
  // Off every subnet, yet accepted: a local source address gives the session an endpoint. The same
  // address without a source is refused below.
  RoutingBGPNeighbor sourced = testplans::neighbor("198.51.100.7");
  sourced.sourceAddress = "10.1.0.1";
  RoutingPlan onVLAN = peerPlan(testplans::neighbor("10.5.0.7"));
  onVLAN.vlans = {testplans::vlan("vl5", "eth9", 5, "blue", {"10.5.0.1/24"})};
  RoutingPlan second = peerPlan();
  second.bgp.push_back(RoutingBGP{.vrf = "red", .localAS = 65010, .routerID = "10.2.0.1",
                                  .neighbors = {testplans::neighbor("10.2.0.2"), testplans::neighbor("10.1.0.2")}});
  // Multihop needs no common subnet but does need a local address, and this VRF has none. The
  // refusal then names the neighbour and not its address field, because a different peer address
  // would not help.
  RoutingPlan bare = peerPlan(multihop("198.51.100.7"));
  bare.vrfs[0].addresses = {};
  RoutingBGPNeighbor bridgeSourced = testplans::neighbor("10.1.0.2");
  bridgeSourced.sourceAddress = "10.1.0.1";
  RoutingPlan otherVRF = accessPlan();
  otherVRF.switchVLANs[0].vrf = "red";
  struct Case {
    std::string name;
    RoutingPlan plan;
    std::string field;  // empty: accepted
    std::string message;
  };
  // The VRF's own address is on the subnet and still refused: a peer cannot be the router itself,
  // so no endpoint arises.
  const std::vector<Case> cases = {
      {"on the subnet", peerPlan(), "", ""},
      {"on a VLAN of the VRF", onVLAN, "", ""},
      {"multihop off every subnet", peerPlan(multihop("198.51.100.7")), "", ""},
      {"off every subnet from a local source address", peerPlan(sourced), "", ""},
      {"off every subnet", peerPlan(testplans::neighbor("198.51.100.7")), "routing.bgp[0].neighbors[0].address",
       offSubnet("blue", "198.51.100.7")},
      {"the subnet's broadcast", peerPlan(testplans::neighbor("10.1.0.3")), "routing.bgp[0].neighbors[0].address",
       offSubnet("blue", "10.1.0.3")},
      {"the VRF's own address", peerPlan(testplans::neighbor("10.1.0.1")), "routing.bgp[0].neighbors[0].address",
       offSubnet("blue", "10.1.0.1")},
      {"on another VRF's subnet", second, "routing.bgp[1].neighbors[1].address", offSubnet("red", "10.1.0.2")},
      {"on an access VLAN of the VRF", accessPlan(), "", ""},
      {"on an access VLAN from the bridge's address", accessPlan(bridgeSourced), "", ""},
      {"multihop in a VRF whose only address is on an access VLAN", accessPlan(multihop("198.51.100.7")), "", ""},
      {"off every network of a VRF with an access VLAN", accessPlan(testplans::neighbor("198.51.100.7")),
       "routing.bgp[0].neighbors[0].address", offSubnet("blue", "198.51.100.7")},
      {"on an access VLAN of another VRF", otherVRF, "routing.bgp[0].neighbors[0].address",
       offSubnet("blue", "10.1.0.2")},
      {"multihop in a VRF without addresses", bare, "routing.bgp[0].neighbors[0]",
       "BGP VRF blue neighbor 198.51.100.7: the VRF has no local address for a multihop session. Add an address "
       "to VRF blue."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = routingPeersReachable(c.plan);
    if (c.field.empty()) {
      EXPECT_TRUE(v) << v.error().message;
      continue;
    }
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().field, c.field);
    EXPECT_EQ(v.error().message, c.message);
  }
}

TEST(RoutingActivePolicyNames, ReadsFirewallCmdsListing) {
  struct Case {
    std::string listing;
    std::vector<std::string> names;
    std::string error;
  };
  // A line that is not indented names a policy; the indented lines under it bind it to zones.
  // Blank lines and carriage returns are tolerated, so the third listing reads as a and b. Refused
  // are a binding before the first name, a repeated, empty or unknown binding, a zone name with a
  // dot, a trailing space after the policy name, a repeated name and one that starts with a digit.
  const std::vector<Case> cases = {
      {"", {}, ""},
      {"allow-host-ipv6\n  ingress-zones: ANY\n  egress-zones: HOST\n", {"allow-host-ipv6"}, ""},
      {"\r\na\r\n\tingress-zones: public internal\r\n\n   \nb\n  egress-zones: HOST\n", {"a", "b"}, ""},
      {"  ingress-zones: ANY\nallow-host-ipv6", {}, "unsupported active firewall policy inventory"},
      {"a\n  ingress-zones: ANY\n  ingress-zones: HOST", {}, "unsupported active firewall policy inventory"},
      {"a\n  ingress-zones:", {}, "unsupported active firewall policy inventory"},
      {"a\n  zones: ANY", {}, "unsupported active firewall policy inventory"},
      {"a\n  ingress-zones: ANY bad.zone", {}, "unsupported active firewall policy binding"},
      {"allow-host-ipv6 ", {}, "unsupported active firewall policy name"},
      {"a\na", {}, "unsupported active firewall policy name"},
      {"9lives", {}, "unsupported active firewall policy name"},
  };
  for (const auto& c : cases) {
    auto names = routingActivePolicyNames(c.listing);
    if (c.error.empty()) {
      ASSERT_OK(names);
      EXPECT_EQ(*names, c.names) << c.listing;
    } else {
      ASSERT_FALSE(names) << c.listing;
      EXPECT_EQ(names.error().message(), c.error) << c.listing;
    }
  }
}

TEST(ValidateFirewall, JournaledRulesMustMatchTheirPlan) {
  const routingFirewallRule s{"trusted", "10.1.0.2", "10.1.0.1", false};
  const routingFirewallRule i{"internal", "10.1.0.2", "10.1.0.1", true};
  const routingFirewallRule routed{"trusted", "10.1.0.2", "10.3.0.1", false};
  RoutingPlan wide = peerPlan();
  wide.vrfs[0].addresses = {{"lan1", "10.1.0.1/22"}};
  std::vector<routingFirewallRule> many;
  // The rules differ in their zone, z0 to z512, and share one valid pair. So nothing is repeated
  // and the bound alone separates the first 512, which pass, from the full 513.
  for (int n = 0; n < 513; ++n) many.push_back({fmt::format("z{}", n), "10.1.0.2", "10.1.0.1", false});
  struct Case {
    std::string name;
    RoutingPlan plan;
    std::vector<routingFirewallRule> rules;
    std::string error;
  };
  // A rule must match an endpoint pair of the plan, and the plan's pairs must be covered by a
  // rule. Breaking the first reads invalid; breaking the second reads missing when the list is
  // empty and incomplete otherwise. The duplicate in "rule twice" differs in its flag and is still
  // refused, because identity is zone, source and destination.
  const std::vector<Case> cases = {
      {"no BGP, no rules", testplans::basic(), {}, ""},
      {"covered", peerPlan(), {s, i}, ""},
      {"512 rules", peerPlan(), {many.begin(), many.begin() + 512}, ""},
      {"513 rules", peerPlan(), many, "oversized BGP firewall baseline"},
      {"bad zone", peerPlan(), {{"bad zone", "10.1.0.2", "10.1.0.1", false}}, "invalid BGP firewall recovery baseline"},
      {"pair of no endpoint", peerPlan(), {s, {"trusted", "10.1.0.2", "10.1.0.9", false}},
       "invalid BGP firewall recovery baseline"},
      {"rule twice", peerPlan(), {s, {"trusted", "10.1.0.2", "10.1.0.1", true}},
       "invalid BGP firewall recovery baseline"},
      {"rule without BGP", testplans::basic(), {s}, "invalid BGP firewall recovery baseline"},
      {"BGP without rules", peerPlan(), {}, "missing BGP firewall recovery baseline"},
      {"an endpoint uncovered",
       [] {
         RoutingPlan p = peerPlan();
         p.bgp[0].neighbors.push_back(testplans::neighbor("10.1.0.1"));
         p.vrfs[0].addresses = {{"lan1", "10.1.0.5/29"}};
         return p;
       }(),
       {{"trusted", "10.1.0.2", "10.1.0.5", false}},
       "incomplete BGP firewall baseline"},
      {"an access VLAN's neighbour", accessPlan(), {s}, ""},
      {"beside a routed port, both local addresses", mixedPlan(multihop("10.1.0.2")), {s, routed}, ""},
      // Written before access VLANs had peer rules: the routed port's alone.
      {"beside a routed port, as written before", mixedPlan(multihop("10.1.0.2")), {routed}, ""},
      {"beside a routed port, the bridge's alone", mixedPlan(multihop("10.1.0.2")), {s},
       "incomplete BGP firewall baseline"},
  };
  for (const auto& c : cases) {
    routingRecord r = testrecords::record(c.plan);
    r.firewall = c.rules;
    auto v = validateFirewall(r);
    EXPECT_EQ(v ? "" : v.error().message(), c.error) << c.name;
  }
}

class RoutingFirewallPrepare : public ::testing::Test {
 public:
  void SetUp() override {
    server.StateDir = tree.mkdir("state");
    server.Run = fake.runner();
  }

  FakeRunner::Expectation& fw(std::vector<std::string> args) { return fake.expect(kFirewallCmd, std::move(args)); }

  // The pre-flight over trusted (with a source), internal and public.
  void preflight() {
    // Follows the order in which prepare asks: zones, the sources of each zone, direct rules,
    // policies, default zone. trusted has a source and so takes part in every session; a lone line
    // break from internal and no output from public both mean no source.
    fw({"--get-zones"}).returns("trusted internal public\n");
    fw({"--zone=trusted", "--list-sources"}).returns("192.0.2.0/24\n");
    fw({"--zone=internal", "--list-sources"}).returns("\n");
    fw({"--zone=public", "--list-sources"});
    fw({"--direct", "--get-all-rules"}).returns("\n");
    fw({"--get-active-policies"}).returns("allow-host-ipv6\n  ingress-zones: ANY\n  egress-zones: HOST\n");
    fw({"--get-default-zone"}).returns("public\n");
  }

  // Yes is a successful exit with the word yes, no a failed exit with the word no. Both matter: a
  // failure without the word is an error, as the refusal cases show.
  void query(const std::string& zone, const std::string& text, bool present) {
    if (present) fw({"--zone=" + zone, "--query-rich-rule=" + text}).returns("yes\n");
    else fw({"--zone=" + zone, "--query-rich-rule=" + text}).fails("no\n");
  }

  platform::Context ctx = platform::Context::background();
  kivtest::TempTree tree;
  FakeRunner fake;
  Server server;
};

TEST_F(RoutingFirewallPrepare, OneRuleInEachZoneThatCanClassifyTheSession) {
  const std::string text = session("10.1.0.2", "10.1.0.1");
  routingRecord old = testrecords::record(peerPlan());
  // The false marks the rule in trusted as owned. A rule found in a zone that the old record does
  // not list, as in internal, is taken as preexisting.
  old.firewall = {{"trusted", "10.1.0.2", "10.1.0.1", false}};
  preflight();
  fw({"--get-zone-of-interface=lan1"}).returns("internal\n");
  // blue has no zone of its own, so the default zone public takes its place. The answer comes as a
  // failed exit here and as a success in the next test; both are accepted.
  fw({"--get-zone-of-interface=blue"}).fails("no zone\n", "exit status 2");
  query("trusted", text, true);    // owned by the old record: stays owned
  query("internal", text, true);   // stood before: preexisting
  query("public", text, false);
  auto rules = server.routingFirewallPrepare(ctx, &old, peerPlan());
  ASSERT_OK(rules);
  EXPECT_EQ(*rules, (std::vector<routingFirewallRule>{{"trusted", "10.1.0.2", "10.1.0.1", false},
                                                      {"internal", "10.1.0.2", "10.1.0.1", true},
                                                      {"public", "10.1.0.2", "10.1.0.1", false}}));
}

TEST_F(RoutingFirewallPrepare, TheSourceZoneAsDeviceZoneGivesOneRule) {
  const std::string text = session("10.1.0.2", "10.1.0.1");
  preflight();
  // lan1 sits in the zone that also classifies by source. Two roles lead to one zone, so it is
  // queried once and gets one rule, ahead of public.
  fw({"--get-zone-of-interface=lan1"}).returns("trusted\n");
  fw({"--get-zone-of-interface=blue"}).returns("no zone\n");
  query("trusted", text, false);
  query("public", text, false);
  auto rules = server.routingFirewallPrepare(ctx, nullptr, peerPlan());
  ASSERT_OK(rules);
  EXPECT_EQ(*rules, (std::vector<routingFirewallRule>{{"trusted", "10.1.0.2", "10.1.0.1", false},
                                                      {"public", "10.1.0.2", "10.1.0.1", false}}));
}

TEST_F(RoutingFirewallPrepare, EachDeviceIsAskedAboutOnce) {
  // Two neighbours behind lan1 share its zone and blue's.
  RoutingPlan p = peerPlan();
  p.vrfs[0].addresses = {{"lan1", "10.1.0.1/29"}};
  p.bgp[0].neighbors.push_back(testplans::neighbor("10.1.0.5"));
  preflight();
  fw({"--get-zone-of-interface=lan1"}).returns("internal\n");
  fw({"--get-zone-of-interface=blue"}).returns("public\n");
  for (const char* peer : {"10.1.0.2", "10.1.0.5"}) {
    for (const char* zone : {"trusted", "internal", "public"}) query(zone, session(peer, "10.1.0.1"), false);
  }
  auto rules = server.routingFirewallPrepare(ctx, nullptr, p);
  ASSERT_OK(rules);
  EXPECT_EQ(rules->size(), 6u);
}

// The session to a neighbour on an access VLAN arrives through the bridge:
// its rule goes into the bridge's zone as well as the VRF's.
TEST_F(RoutingFirewallPrepare, AnAccessVLANsNeighbourIsAdmittedInItsBridgesZone) {
  const std::string text = session("10.1.0.2", "10.1.0.1");
  preflight();
  fw({"--get-zone-of-interface=kivv10"}).returns("internal\n");
  fw({"--get-zone-of-interface=blue"}).returns("no zone\n");
  query("trusted", text, false);
  query("internal", text, false);
  query("public", text, false);
  auto rules = server.routingFirewallPrepare(ctx, nullptr, accessPlan());
  ASSERT_OK(rules);
  EXPECT_EQ(*rules, (std::vector<routingFirewallRule>{{"trusted", "10.1.0.2", "10.1.0.1", false},
                                                      {"internal", "10.1.0.2", "10.1.0.1", false},
                                                      {"public", "10.1.0.2", "10.1.0.1", false}}));
}

// A plan without BGP has no endpoints to admit, so prepare returns an empty list before the
// pre-flight. The fake holds no expectation, so not even a running firewalld is required.
TEST_F(RoutingFirewallPrepare, WithoutBGPNothingIsAsked) {
  auto rules = server.routingFirewallPrepare(ctx, nullptr, testplans::basic());
  ASSERT_OK(rules);
  EXPECT_TRUE(rules->empty());
}

TEST_F(RoutingFirewallPrepare, RefusesFirewallsItCannotReasonAbout) {
  using Script = std::function<void(FakeRunner&)>;
  auto fw = [](FakeRunner& f, std::vector<std::string> args) -> FakeRunner::Expectation& {
    return f.expect(kFirewallCmd, std::move(args));
  };
  // The steps that pass, up to the one under test.
  auto upTo = [&](int steps) {
    return [=](FakeRunner& f) {
      // The questions stand in the order prepare asks them, so steps is the number already
      // answered. upTo(3) answers zones, sources and direct rules, which makes the active policies
      // the next question.
      const std::vector<std::pair<std::vector<std::string>, std::string>> passing = {
          {{"--get-zones"}, "public\n"},
          {{"--zone=public", "--list-sources"}, ""},
          {{"--direct", "--get-all-rules"}, ""},
          {{"--get-active-policies"}, ""},
          {{"--get-default-zone"}, "public\n"},
          {{"--get-zone-of-interface=lan1"}, "public\n"},
          {{"--get-zone-of-interface=blue"}, "public\n"},
      };
      for (int i = 0; i < steps; ++i) fw(f, passing[i].first).returns(passing[i].second);
    };
  };
  auto then = [](Script before, Script step) {
    return [=](FakeRunner& f) {
      before(f);
      step(f);
    };
  };
  struct Case {
    std::string name;
    Script script;
    std::string error;
  };
  // The refusals stop prepare at different depths, so a case scripts nothing after its bad answer.
  // When the policies cannot be read, the command's own error comes through; the other unreadable
  // answers get a fixed sentence.
  const std::vector<Case> cases = {
      {"not running", [&](FakeRunner& f) { fw(f, {"--get-zones"}).fails("FirewallD is not running\n", "exit status 252"); },
       "BGP requires running firewalld"},
      {"zone name", [&](FakeRunner& f) { fw(f, {"--get-zones"}).returns("pub.lic\n"); }, "unsupported firewall zone"},
      {"sources unreadable",
       then(upTo(1), [&](FakeRunner& f) { fw(f, {"--zone=public", "--list-sources"}).fails(""); }),
       "Cannot inspect BGP firewall source classification"},
      {"direct rule",
       then(upTo(2), [&](FakeRunner& f) { fw(f, {"--direct", "--get-all-rules"}).returns("ipv4 filter INPUT 0 -j ACCEPT\n"); }),
       "BGP activation cannot reconcile direct firewall rules"},
      {"direct rules unreadable",
       then(upTo(2), [&](FakeRunner& f) { fw(f, {"--direct", "--get-all-rules"}).fails(""); }),
       "BGP activation cannot reconcile direct firewall rules"},
      {"another policy",
       then(upTo(3), [&](FakeRunner& f) { fw(f, {"--get-active-policies"}).returns("allow-host-ipv6\nkiv-tls-forward\n"); }),
       "BGP activation cannot reconcile active firewall policies"},
      // Trimmed first, so a leading binding line reads as a name.
      {"policy listing",
       then(upTo(3), [&](FakeRunner& f) { fw(f, {"--get-active-policies"}).returns("  ingress-zones: ANY\n"); }),
       "unsupported active firewall policy name"},
      {"policies unreadable",
       then(upTo(3), [&](FakeRunner& f) { fw(f, {"--get-active-policies"}).fails("", "exit status 252"); }),
       "exit status 252"},
      {"default zone unknown",
       then(upTo(4), [&](FakeRunner& f) { fw(f, {"--get-default-zone"}).returns("home\n"); }),
       "unknown default firewall zone"},
      {"device zone unreadable",
       then(upTo(5), [&](FakeRunner& f) { fw(f, {"--get-zone-of-interface=lan1"}).fails("Error: INVALID_INTERFACE\n"); }),
       "cannot resolve BGP firewall zone"},
      {"VRF zone unknown",
       then(upTo(6), [&](FakeRunner& f) { fw(f, {"--get-zone-of-interface=blue"}).returns("home\n"); }),
       "unknown BGP LAN firewall zone"},
      {"query unreadable",
       then(upTo(7),
            [&](FakeRunner& f) {
              fw(f, {"--zone=public", "--query-rich-rule=" + session("10.1.0.2", "10.1.0.1")}).fails("");
            }),
       "cannot inspect BGP peer firewall permission"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner local;
    c.script(local);
    // Has to be set in each pass, because local ends with the pass and the runner belongs to it.
    server.Run = local.runner();
    auto rules = server.routingFirewallPrepare(ctx, nullptr, peerPlan());
    ASSERT_FALSE(rules);
    EXPECT_EQ(rules.error().message(), c.error);
  }
}

TEST_F(RoutingFirewallPrepare, ApplyAddsAndRemovesOnlyOwnedRules) {
  const std::string text = session("10.1.0.2", "10.1.0.1");
  routingRecord r = testrecords::record(peerPlan());
  r.firewall = {{"trusted", "10.1.0.2", "10.1.0.1", false}, {"internal", "10.1.0.2", "10.1.0.1", true},
                {"public", "10.1.0.2", "10.1.0.1", false}};
  // Three rules, three cases of adding: owned and absent is added, preexisting and present is
  // left, owned and present needs nothing more.
  query("trusted", text, false);
  fw({"--zone=trusted", "--add-rich-rule=" + text}).returns("success\n");
  query("internal", text, true);
  query("public", text, true);
  ASSERT_OK(server.routingFirewallApply(ctx, r, false));

  // On removal an owned rule that stands is taken out and an owned one that is already gone is
  // passed over. The preexisting one is left alone whatever its query says.
  query("trusted", text, true);
  fw({"--zone=trusted", "--remove-rich-rule=" + text}).returns("success\n");
  query("internal", text, false);  // gone: a removal does not mind
  query("public", text, false);
  ASSERT_OK(server.routingFirewallApply(ctx, r, true));

  // A preexisting rule that is missing stops the adding. The script has no question about public,
  // so apply ends at the first error.
  query("trusted", text, true);
  query("internal", text, false);
  auto gone = server.routingFirewallApply(ctx, r, false);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "preexisting BGP peer firewall permission disappeared");

  // A failed change is passed on with the command's own exit text, and the zones after trusted are
  // not asked.
  query("trusted", text, false);
  fw({"--zone=trusted", "--add-rich-rule=" + text}).fails("Error: INVALID_RULE\n", "exit status 122");
  auto failed = server.routingFirewallApply(ctx, r, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "exit status 122");
}

}  // namespace
}  // namespace kiv::hostnetwork
