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
  const std::string digest(64, 'e');
  r.profiles["lan5"] = {uuid(5), true, true, {"", "", "0", "0"}, digest};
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
    std::string message;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"complete", [](routingRecord&) {}, ""},
      {"no members, no controllers",
       [](routingRecord& r) {
         for (auto& v : r.plan.vrfs) v.profileInterfaces = {};
         r.profiles.clear();
         r.controllers.clear();
       },
       ""},
      {"controller without members",
       [](routingRecord& r) {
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
    routingRecord r = members();
    c.edit(r);
    auto st = validateMembership(r);
    if (c.message.empty()) {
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
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto u = membershipUUID();
    ASSERT_TRUE(u) << u.error().message();
    ASSERT_EQ(u->size(), 36u);
    EXPECT_TRUE(uuidPattern().matches(*u)) << *u;
    EXPECT_EQ((*u)[14], '4') << *u;
    EXPECT_NE(std::string("89ab").find((*u)[19]), std::string::npos) << *u;
    for (char c : *u) EXPECT_FALSE(c >= 'A' && c <= 'F') << *u;
    seen.insert(*u);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace kiv::hostnetwork
