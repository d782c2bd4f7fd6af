/*
 * Pins the JSON form of the firewall configuration and its counters. One test encodes a filled
 * Config, compares the exact text and decodes it again to an equal value; the others decode
 * handwritten text to fix what absent, null, wrongly typed and unknown members mean. Expected
 * strings are compared byte by byte, so member order and left-out members are part of the
 * contract.
 */
#include <gtest/gtest.h>

#include "interfacefirewall/firewall.h"

namespace kiv::interfacefirewall {
namespace {

namespace json = platform::json;

// Returns either a complete Config or the decoder's error; whatever a failed decode left in the
// local object is dropped with it.
platform::Result<Config> decodeConfig(std::string_view text) {
  Config c;
  auto s = json::decode(text, c);
  if (!s) return std::unexpected(s.error());
  return c;
}

TEST(ConfigJSON, WritesMembersInOrderAndLeavesOutEmptyOptionalOnes) {
  Config c;
  c.Revision = 7;
  c.Objects = {{"h", "host", "10.0.0.1", {}}, {"g", "group", "", {"h"}}};
  // Positional initialisation ties this line to the declaration order of Rule's fields, so a field
  // inserted in the middle shifts the values after it.
  Rule full{"r1", false, "note", true, "debug", "web", "deny", "tcp", "@g", "any", "1-2", "80"};
  Rule bare;
  bare.Name = "bare";
  bare.Action = "permit";
  bare.Protocol = "any";
  bare.Source = "any";
  bare.Destination = "any";
  c.Interfaces = {{"eth0", "deny", true, {full, bare}}, {"eth1", "permit", false, {}}};
  EXPECT_EQ(json::encode(toValue(c)),
            R"({"revision":7,"objects":[{"name":"h","type":"host","value":"10.0.0.1"},)"
            R"({"name":"g","type":"group","members":["h"]}],"interfaces":[{"name":"eth0","defaultRule":"deny",)"
            R"("ssh":true,"rules":[{"id":"r1","enabled":false,"description":"note","logging":true,"logLevel":"debug",)"
            R"("name":"web","action":"deny","protocol":"tcp","source":"@g","destination":"any","sourcePorts":"1-2",)"
            R"("destinationPorts":"80"},{"name":"bare","action":"permit","protocol":"any","source":"any",)"
            R"("destination":"any"}]},{"name":"eth1","defaultRule":"permit","ssh":false,"rules":[]}]})");
  // Empty lists are still written as [], unlike the optional members of a rule or object.
  EXPECT_EQ(json::encode(toValue(Config{})), R"({"revision":0,"objects":[],"interfaces":[]})");

  auto back = decodeConfig(json::encode(toValue(c)));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, c);
}

// Rule d shows that null counts as absent: it decodes to nullopt, as rule a does, while b keeps an
// explicit false.
TEST(ConfigJSON, TellsAnAbsentEnabledFromFalseAndReadsAbsentListsAsEmpty) {
  auto c = decodeConfig(
      R"({"revision":3,"interfaces":[{"name":"eth0","defaultRule":"permit","rules":[)"
      R"({"name":"a"},{"name":"b","enabled":false},{"name":"c","enabled":true},{"name":"d","enabled":null}]},)"
      R"({"name":"eth1","rules":null}],"objects":null})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(c->Objects.empty());
  ASSERT_EQ(c->Interfaces.size(), 2u);
  const auto& rules = c->Interfaces[0].Rules;
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_EQ(rules[0].Enabled, std::nullopt);
  EXPECT_EQ(rules[1].Enabled, false);
  EXPECT_EQ(rules[2].Enabled, true);
  EXPECT_EQ(rules[3].Enabled, std::nullopt);
  EXPECT_TRUE(c->Interfaces[1].Rules.empty());
  // The two encodings differ in just the enabled member. Action, protocol, source and destination
  // appear even when empty.
  EXPECT_EQ(json::encode(toValue(rules[1])),
            R"({"enabled":false,"name":"b","action":"","protocol":"","source":"","destination":""})");
  EXPECT_EQ(json::encode(toValue(rules[0])), R"({"name":"a","action":"","protocol":"","source":"","destination":""})");
}

// Member names are case-sensitive, so "Name" is refused as unknown, and numbers are not converted
// from strings or rounded from fractions.
TEST(ConfigJSON, RefusesWrongKindsAndUnknownMembers) {
  for (const char* text : {R"({"revision":"1"})", R"({"revision":1.5})", R"({"objects":{}})",
                           R"({"interfaces":[{"ssh":"yes"}]})", R"({"interfaces":[{"rules":[{"enabled":1}]}]})",
                           R"({"objects":[{"members":"a"}]})", R"({"extra":1})",
                           R"({"interfaces":[{"rules":[{"Name":"x"}]}]})", R"([])"}) {
    EXPECT_FALSE(decodeConfig(text)) << text;
  }
}

TEST(CounterJSON, LeavesOutTheEmptyRuleIdAndAFalseDefault) {
  EXPECT_EQ(json::encode(toValue(Counter{"eth0", "", 3, true, "1", "2"})),
            R"({"interface":"eth0","sequence":3,"default":true,"packets":"1","bytes":"2"})");
  // Packets holds the largest unsigned 64-bit value; as a JSON string it keeps its digits in
  // readers that store numbers as doubles.
  EXPECT_EQ(json::encode(toValue(Counter{"eth0", "web", 1, false, "18446744073709551615", "0"})),
            R"({"interface":"eth0","ruleId":"web","sequence":1,"packets":"18446744073709551615","bytes":"0"})");
}

}  // namespace
}  // namespace kiv::interfacefirewall
