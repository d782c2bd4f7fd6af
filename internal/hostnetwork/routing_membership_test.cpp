/*
 * Checks the parts of VRF membership that need no running NetworkManager. The journal tests start
 * from one valid record built by members() and change it case by case. Others pin the random
 * UUIDs, the digest encoding and the order of the key and value lists, which the journal and the
 * profiles depend on. The observation tests follow the path of a reported route: the text is split
 * into entries, an entry is parsed, its destination is brought to canonical form and a live route
 * is compared with the result.
 */
#include "hostnetwork/routing_membership.h"

#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "hostnetwork/routing_journal_testing.h"
#include "hostnetwork/patterns.h"

namespace kiv::hostnetwork {
namespace {

using testrecords::uuid;

// blue (table 100) preserves lan5 and lan6, red (table 200) lan7.
routingRecord members() {
  RoutingPlan p = testplans::basic();
  p.vrfs[0].profileInterfaces = {"lan5", "lan6"};
  p.vrfs[1].profileInterfaces = {"lan7"};
  routingRecord r = testrecords::record(p);
  // 64 lower-case hex digits satisfy the format check on the digest. Validation has no profile to
  // compare the digest with, so its content is arbitrary.
  const std::string digest(64, 'e');
  r.profiles["lan5"] = {uuid(5), true, true, {"", "", "0", "0"}, digest};
  // 4294967295 is the largest table number that fits 32 bits, so the valid record already covers
  // the upper limit. A case below goes one higher and is refused.
  r.profiles["lan6"] = {uuid(6), false, false, {"", "", "4294967295", "254"}, digest};
  r.profiles["lan7"] = {uuid(7), true, false, {"", "", "0", "0"}, digest};
  r.controllers["blue"] = {uuid(100)};
  r.controllers["red"] = {uuid(200)};
  return r;
}

TEST(ValidateMembershipTest, Cases) {
  struct Case {
    std::string name;
    std::function<void(routingRecord&)> edit;
    // The text is compared in full, so each case also pins which check speaks up, not merely that
    // the record is refused.
    std::string message;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"complete", [](routingRecord&) {}, ""},
      {"no members, no controllers",
       [](routingRecord& r) {
         // Empties the plan and both maps together. Dropping only the journaled profiles would
         // leave the plan's members without entries.
         for (auto& v : r.plan.vrfs) v.profileInterfaces = {};
         r.profiles.clear();
         r.controllers.clear();
       },
       ""},
      {"controller without members",
       [](routingRecord& r) {
         // The controllers blue and red stay. A controller without members is valid as long as the
         // plan has a VRF of its name.
         for (auto& v : r.plan.vrfs) v.profileInterfaces = {};
         r.profiles.clear();
       },
       ""},
      {"member missing", [](routingRecord& r) { r.profiles.erase("lan6"); },
       "incomplete preserved-profile recovery journal"},
      {"member too many", [](routingRecord& r) { r.profiles["lan9"] = r.profiles["lan5"]; },
       "incomplete preserved-profile recovery journal"},
      {"member under another name",
       [](routingRecord& r) {
         // lan9 takes the place of lan6, so there are still three profiles for three members. The
         // record is therefore refused for a wrong identity and not as incomplete.
         r.profiles["lan9"] = r.profiles["lan6"];
         r.profiles["lan9"].uuid = uuid(9);
         r.profiles.erase("lan6");
       },
       "invalid preserved-profile recovery identity"},
      {"member uuid", [](routingRecord& r) { r.profiles["lan6"].uuid = "lan6"; },
       "invalid preserved-profile recovery identity"},
      {"shared member uuid", [](routingRecord& r) { r.profiles["lan7"].uuid = uuid(5); },
       "invalid preserved-profile recovery identity"},
      {"upper-case uuid is a UUID",
       [](routingRecord& r) { r.profiles["lan7"].uuid = "0B1C2D3E-4F50-6172-8394-ABCDEFABCDEF"; }, ""},
      {"digest in upper case", [](routingRecord& r) { r.profiles["lan5"].policyDigest = std::string(64, 'E'); },
       "invalid preserved-profile recovery identity"},
      {"original controller", [](routingRecord& r) { r.profiles["lan5"].original.master = uuid(1); },
       "unsupported original preserved-profile controller"},
      {"original port type", [](routingRecord& r) { r.profiles["lan5"].original.slaveType = "bond"; },
       "unsupported original preserved-profile controller"},
      {"empty IPv4 table", [](routingRecord& r) { r.profiles["lan5"].original.ipv4Table = ""; },
       "invalid original profile route table"},
      {"IPv6 table over 32 bits",
       [](routingRecord& r) { r.profiles["lan6"].original.ipv6Table = "4294967296"; },
       "invalid original profile route table"},
      {"signed table", [](routingRecord& r) { r.profiles["lan6"].original.ipv4Table = "+5"; },
       "invalid original profile route table"},
      {"controller of the member's VRF missing", [](routingRecord& r) { r.controllers.erase("red"); },
       "missing preserved-profile VRF controller"},
      {"controller of no VRF", [](routingRecord& r) { r.controllers["green"] = {uuid(300)}; },
       "invalid owned VRF profile identity"},
      {"controller uuid of a member", [](routingRecord& r) { r.controllers["red"] = {uuid(6)}; },
       "invalid owned VRF profile identity"},
      {"two controllers, one uuid", [](routingRecord& r) { r.controllers["red"] = {uuid(100)}; },
       "invalid owned VRF profile identity"},
      {"controller uuid", [](routingRecord& r) { r.controllers["red"] = {"red"}; },
       "invalid owned VRF profile identity"},
  };
  for (const auto& c : cases) {
    // Every case edits a fresh record, so no edit carries over into the next case.
    routingRecord r = members();
    c.edit(r);
    auto st = validateMembership(r);
    if (c.message.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.message) << c.name;
    }
  }
}

// Version 4, variant 10, lower case: NetworkManager stores the text as given
// and the journal compares it byte for byte.
TEST(MembershipUUIDTest, RandomVersionFourInLowerCase) {
  // Collects every UUID; a single repeat would leave fewer than 64 entries at the end.
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto u = membershipUUID();
    ASSERT_TRUE(u) << u.error().message();
    ASSERT_EQ(u->size(), 36u);
    EXPECT_TRUE(uuidPattern().matches(*u)) << *u;
    // Position 14 is the first digit of the third group: 8 digits, a hyphen, 4 digits and another
    // hyphen come before it. It holds the version.
    EXPECT_EQ((*u)[14], '4') << *u;
    // Position 19 opens the fourth group. Its two top bits are 10, which leaves 8, 9, a and b as
    // possible digits.
    EXPECT_NE(std::string("89ab").find((*u)[19]), std::string::npos) << *u;
    // A record with an upper-case UUID passes validation, so lower case has to be checked
    // separately, character by character.
    for (char c : *u) EXPECT_FALSE(c >= 'A' && c <= 'F') << *u;
    seen.insert(*u);
  }
  EXPECT_EQ(seen.size(), 64u);
}

// The digest is journal format: these vectors pin the encoding byte for byte
// (the text digested is in each comment).
TEST(MembershipDigestTest, GoldenVectors) {
  // A row that stops matching means that digests in existing journals no longer match either:
  // unchanged profiles would then look as if they had drifted.
  struct Case {
    std::vector<std::string> values;
    std::string digest;
  };
  const std::vector<Case> cases = {
      // ["a"]
      {{"a"}, "0eb5b8d6f81bc677da8a08567cc4fa9a06a57e9ec8da85ed73a7f62727996002"},
      // []
      {{}, "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945"},
      // ["","x"]
      {{"", "x"}, "b5e57f64d64a89b2130f537cb530dba0b2c7ecbeab7c54e7fee6d16be479c85a"},
      // ["q\"b\\"]
      {{"q\"b\\"}, "7b9c04ff883d48a44e0d8fca6c29a49a08801694614428173858952d16f7787f"},
      // ["\b\f\n\r\t\u0001\u001f"]
      {{"\b\f\n\r\t\x01\x1f"}, "7323dac23a4015eaf90f807f3ce474fb669985b5c74c3b61b10b2c2579468ed9"},
      // ["\u003ca\u003e\u0026"]
      {{"<a>&"}, "6c5f65040df145b73965f23b6b1c22b624b8716ca5def49b06ace435a4fd4490"},
      // ["\u2028\u2029"]
      {{"\u2028\u2029"}, "7e3096987e7f57ca486323bec91e732a56e70f20e6a7c10154cc7a3cfd055b31"},
      // ["a<EF BF BD>b<EF BF BD>"]: each invalid byte becomes U+FFFD as UTF-8
      {{std::string("a\xff" "b\xc3")}, "9111a5d4372498a3992af1fa53595b11b7549614a179f28e8aaebb380b1fe1d3"},
      // ["é<7F>"]: valid UTF-8 and DEL are copied
      {{"\xc3\xa9\x7f"}, "3a147a1a470e19920f66fd43c750afdd70305b632565144fdebfc9fea751c1d4"},
  };
  // The digest names the failing row, since the values themselves may hold control characters or
  // invalid UTF-8.
  for (const auto& c : cases) EXPECT_EQ(membershipDigest(c.values), c.digest) << c.digest;
}

TEST(MembershipModelTest, KeysTargetAndControllerValues) {
  // The digest covers the values in key order, so moving a key changes it. Positions 4 to 17 and
  // 18 to 31 are 14 places each, which with the first four make 32.
  EXPECT_EQ(membershipPolicyKeys().size(), 32u);
  EXPECT_EQ(membershipPolicyKeys()[4], "ipv4.method");
  EXPECT_EQ(membershipPolicyKeys()[17], "ipv4.may-fail");
  EXPECT_EQ(membershipPolicyKeys()[18], "ipv6.method");
  EXPECT_EQ(membershipPolicyKeys()[31], "ipv6.may-fail");
  EXPECT_EQ(membershipTypeKeys("vlan"), (std::vector<std::string>{"vlan.parent", "vlan.id"}));
  EXPECT_EQ(membershipTypeKeys("bond"), (std::vector<std::string>{"bond.options"}));
  // An ethernet profile adds no keys of its own type, whereas a VLAN adds its parent and id.
  EXPECT_TRUE(membershipTypeKeys("802-3-ethernet").empty());

  routingRecord r = members();
  // The target is built from the record alone: the UUID of red's controller, the fixed port type,
  // and red's table 200 for both address families.
  EXPECT_EQ(membershipTarget(r, "lan7"), (routingProfileFields{uuid(200), "vrf", "200", "200"}));
  r.controllers.erase("red");
  // Without a journaled controller the first field is empty, but the table still comes from the
  // plan.
  EXPECT_EQ(membershipTarget(r, "lan7"), (routingProfileFields{"", "vrf", "200", "200"}));
  // Not a member of any VRF: the main table.
  EXPECT_EQ(membershipTarget(r, "eth9"), (routingProfileFields{"", "vrf", "254", "254"}));

  const auto values = controllerValues(r, "blue");
  // Keys and values are paired by position, so both lists must have the same length.
  ASSERT_EQ(values.size(), controllerKeys().size());
  EXPECT_EQ(values, (std::vector<std::string>{"kiv-routing-vrf-blue", uuid(100), "vrf", "blue", "no", "100",
                                              "disabled", "disabled", "", "", "0", "0", "", "", "", ""}));
  // Position 5 is the table, "100" for blue above. A VRF the plan does not have gives "0" here,
  // unlike membershipTarget, which falls back to 254.
  EXPECT_EQ(controllerValues(r, "green")[5], "0");
}

TEST(MembershipObservationTest, ArrayValues) {
  struct Case {
    std::string text;
    std::vector<std::string> entries;
    std::string error;
  };
  // The first row is blank text, which means no entries and no error. The last two have a
  // separator with nothing beside it, which is an error instead of a shorter list.
  const std::vector<Case> cases = {
      {" \r\n\t ", {}, ""},
      {"10.1.0.5/24", {"10.1.0.5/24"}, ""},
      {"10.1.0.5/24 | 10.1.1.5/24\r\n", {"10.1.0.5/24", "10.1.1.5/24"}, ""},
      {"a\nb | c", {"a", "b", "c"}, ""},
      {"a || b", {}, "empty NetworkManager observation array entry"},
      {"a |", {}, "empty NetworkManager observation array entry"},
  };
  for (const auto& c : cases) {
    auto got = membershipObservationValues(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.text;
      // The order of the entries is compared too; it must be that of the text.
      EXPECT_EQ(*got, c.entries) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(MembershipObservationTest, RouteEntries) {
  struct Case {
    std::string text;
    bool complete;
    std::string destination, gateway, table;
    // Defaulted, like the strings before it, so that the rows of refused entries can stop after
    // the flag.
    std::uint64_t metric = 0;
  };
  const std::vector<Case> cases = {
      {"{ dst = 10.1.0.0/24, nh = 0.0.0.0, mt = 100 }", true, "10.1.0.0/24", "", "", 100},
      {"dst = 0.0.0.0/0, nh = 10.1.0.254, mt = 20, table = 100", true, "0.0.0.0/0", "10.1.0.254", "100", 20},
      {"ip = default, next-hop = ::, metric = 1024", true, "default", "", "", 1024},
      {"dst = 2001:db8::/64, nh = 2001:db8::1, mt = 256", true, "2001:db8::/64", "2001:db8::1", "", 256},
      {"{ dst = 10.1.0.0/24, nh = 0.0.0.0 }", false},
      {"dst = 10.1.0.1/24, nh = 0.0.0.0, mt = 100", false},
      {"dst = 10.1.0.0/24, nh = 0.0.0.0, mt = 100, table = 0", false},
      {"dst = 10.1.0.0/24, nh = 0.0.0.0, mt = 100, metric = 100", false},
      {"{ dst = 10.1.0.0/24, nh = 0.0.0.0, mt = 100", false},
      {"dst = 10.1.0.0/24, nh = 0.0.0.0, mt = 4294967296", false},
      {"dst = 10.1.0.0/24, nh = 0.0.0.0, mt = -1", false},
      {"dst = 10.1.0.0/24, nh = router, mt = 1", false},
      {"dst = 10.1.0.0/24, nh = 0.0.0.0, mt = 1, via = x", false},
      {"dst 10.1.0.0/24, nh = 0.0.0.0, mt = 1", false},
  };
  for (const auto& c : cases) {
    routingRouteEntry r;
    ASSERT_EQ(membershipObservedRoute(c.text, r), c.complete) << c.text;
    // For a refused entry only the return value is checked, since there is no parsed route to
    // compare.
    if (!c.complete) continue;
    EXPECT_EQ(r.destination, c.destination) << c.text;
    EXPECT_EQ(r.gateway, c.gateway) << c.text;
    EXPECT_EQ(r.table, c.table) << c.text;
    EXPECT_EQ(r.metric, c.metric) << c.text;
    // The parser never sets a protocol. membershipRouteAllowed therefore compares a reported route
    // by its metric and not by the kernel protocol.
    EXPECT_EQ(r.protocol, "") << c.text;
  }
}

TEST(MembershipObservationTest, RouteDestinations) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"default", "default"},       {"0.0.0.0/0", "default"},     {"::/0", "default"},
      {"10.1.0.5/24", "10.1.0.0/24"}, {"10.1.0.5", "10.1.0.5/32"}, {"fe80::1%lan5", "fe80::1/128"},
      {"2001:DB8::/64", "2001:db8::/64"}, {"nowhere", "nowhere"},
      // A default with host bits set is still a default.
      {"1::/0", "default"},          {"10.0.0.1/0", "default"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(membershipRouteDestination(in), out) << in;
    // Feeding the result back in must not change it. "1::/0" shows why: it has to become "default"
    // at once, which then stays "default".
    EXPECT_EQ(membershipRouteDestination(out), out) << in << ": not canonical";
  }
}

TEST(MembershipObservationTest, RouteAllowed) {
  std::vector<routingRouteEntry> observed;
  routingRouteEntry reported;
  // Uses the real parser, so the observed default route has the same shape as in production: no
  // protocol, metric 20 and a gateway. The device is not in the text and is added afterwards, as
  // the caller does.
  ASSERT_TRUE(membershipObservedRoute("dst = 0.0.0.0/0, nh = 10.1.0.254, mt = 20", reported));
  reported.device = "lan5";
  observed.push_back(reported);
  for (const char* d : {"10.1.0.0/24", "10.1.0.5", "10.1.0.5/32", "10.1.0.255", "10.1.0.255/32", "10.1.0.0"})
    observed.push_back(routingRouteEntry{.destination = d, .protocol = "kernel", .device = "lan5"});

  // Builds the live route of a case. Type and device default to a plain route on lan5, so only the
  // rows about those two fields name them.
  auto route = [](std::string dst, std::string gateway, std::string protocol, std::uint64_t metric,
                  std::string type = "", std::string dev = "lan5") {
    return routingRouteEntry{.gateway = gateway, .type = type, .destination = dst, .protocol = protocol,
                             .metric = metric, .device = dev};
  };
  struct Case {
    std::string name;
    routingRouteEntry route;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"connected", route("10.1.0.0/24", "", "kernel", 0), true},
      {"connected by number", route("10.1.0.0/24", "", "2", 0), true},
      {"local", route("10.1.0.5", "", "kernel", 0, "local"), true},
      {"broadcast", route("10.1.0.255", "", "kernel", 0, "broadcast"), true},
      {"reported default", route("default", "10.1.0.254", "static", 20), true},
      {"reported default written out", route("0.0.0.0/0", "10.1.0.254", "4", 20), true},
      {"reported default by dhcp", route("default", "10.1.0.254", "dhcp", 20), true},
      {"other metric", route("default", "10.1.0.254", "static", 21), false},
      {"other gateway", route("default", "10.1.0.253", "static", 20), false},
      {"connected with gateway", route("10.1.0.0/24", "10.1.0.254", "kernel", 0), false},
      {"connected from static", route("10.1.0.0/24", "", "static", 0), false},
      {"other device", route("10.1.0.0/24", "", "kernel", 0, "", "lan6"), false},
      {"own protocol 200", route("default", "10.1.0.254", "200", 20), false},
      {"own protocol 196", route("10.1.0.0/24", "", "196", 0), false},
      {"blackhole", route("10.1.0.0/24", "", "kernel", 0, "blackhole"), false},
      {"unknown destination", route("10.9.0.0/24", "", "kernel", 0), false},
  };
  // The observed list stays the same for all cases, so their order does not matter and a failing
  // case does not stop the others.
  for (const auto& c : cases) EXPECT_EQ(membershipRouteAllowed(observed, c.route), c.allowed) << c.name;
}

}  // namespace
}  // namespace kiv::hostnetwork
