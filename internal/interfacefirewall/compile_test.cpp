/*
 * Checks the compiler's output as text, without running nft. Some tests compare the whole table
 * with the expected lines byte for byte; others break a small valid configuration and compare the
 * error sentence. The latter go through runCases, which takes a new configuration from base for
 * each case, so that cases cannot affect one another. Many limits are tested from both sides, with
 * the last accepted value next to the first refused one. The last tests cover the naming of rules
 * and the assignment of ids.
 */
#include <functional>

#include <gtest/gtest.h>

#include "interfacefirewall/firewall.h"
#include "interfacefirewall/firewall_testing.h"

namespace kiv::interfacefirewall {
namespace {

// eth9 is left out on purpose: the cases below use it as a well-formed name that is not allowed.
const std::set<std::string> kAllowed = {"eth0", "eth1", "eth2", "mgmt0"};

// The compiler's own head and tail are local to its file. These are separate copies, so a change
// of the text there fails the exact comparisons here until it is made in both places.
constexpr char kHead[] =
    "table inet kiv_interface_acl {\n comment \"KIV interface firewall v1\"\n"
    " chain ingress { type filter hook prerouting priority -150; policy accept;\n";
constexpr char kTail[] = " }\n}\n";

using testing::rule;

Object object(std::string name, std::string type, std::string value, std::vector<std::string> members = {}) {
  return Object{std::move(name), std::move(type), std::move(value), std::move(members)};
}

// Takes ssh last so that it can be left out, while Interface itself holds it before the rules.
Interface iface(std::string name, std::string defaultRule, std::vector<Rule> rules = {}, bool ssh = false) {
  return Interface{std::move(name), std::move(defaultRule), ssh, std::move(rules)};
}

TEST(CompileProtected, EmptyConfigurationIsHeadAndTail) {
  // Naming eth0 as management adds nothing here, because the management line is written only for
  // an interface the configuration lists.
  auto text = CompileProtected(Config{}, kAllowed, "eth0");
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, std::string(kHead) + kTail);
}

// The management line first, each log line before its rule, the disabled rule
// left out but still counted, inside SSH, then the default.
TEST(CompileProtected, CompilesEveryLineInItsOrder) {
  Config c;
  c.Objects = {object("n8", "network", "10.0.0.0/8"),       object("n16", "network", "10.1.0.0/16"),
               object("all", "network", "0.0.0.0/0"),       object("wide", "group", "", {"n8", "n16", "all"}),
               object("lan", "network", "192.168.1.0/24"),  object("srv", "host", "172.16.5.4/32"),
               object("mixed", "group", "", {"lan", "n8", "srv"})};
  Rule web = rule("web", "web");
  // No log level is set for this rule, and its log line below is expected to say "info".
  web.Logging = true;
  web.Protocol = "tcp";
  web.Source = "@wide";
  web.Destination = "@mixed";
  // The uneven spaces are part of the test: the set must come out as { 80, 443, 1000-2000 }.
  web.DestinationPorts = " 80 , 443 ,1000-2000";
  Rule off = rule("off");
  // Compiles to no line but keeps its place, which is why the ping rule after it is expected as
  // kiv-rule-3 and not kiv-rule-2.
  off.Enabled = false;
  Rule ping = rule("ping");
  ping.Enabled = true;
  ping.Action = "deny";
  ping.Protocol = "icmp";
  ping.Source = "10.0.0.1";
  ping.Logging = true;
  // Must appear as "warn" in the table, the name nft accepts.
  ping.LogLevel = "warning";
  Rule dns = rule("dns");
  dns.Protocol = "udp";
  dns.SourcePorts = "53";
  dns.DestinationPorts = "1024-65535";
  // Positions start again on eth1, so dns is kiv-rule-1 although three rules precede it on eth0.
  c.Interfaces = {iface("eth0", "deny", {web, off, ping}, true), iface("eth1", "permit", {dns})};

  auto text = CompileProtected(c, kAllowed, "eth0");
  ASSERT_TRUE(text) << text.error().message();
  // Compared as one string, so the order of lines, the spaces and the line ends all count. Each
  // line starts with a single space.
  EXPECT_EQ(*text, std::string(kHead) + R"( iifname "eth0" meta nfproto ipv4 fib daddr . iif type local tcp dport { 22, 443 } counter accept comment "kiv-management-access"
 iifname "eth0" ip saddr { 0.0.0.0/0 } ip daddr { 10.0.0.0/8, 192.168.1.0/24, 172.16.5.4/32 } meta l4proto tcp tcp dport { 80, 443, 1000-2000 } limit rate 10/second burst 20 packets log prefix "KIV eth0 web" level info comment "kiv-rule-web-log"
 iifname "eth0" ip saddr { 0.0.0.0/0 } ip daddr { 10.0.0.0/8, 192.168.1.0/24, 172.16.5.4/32 } meta l4proto tcp tcp dport { 80, 443, 1000-2000 } counter accept comment "kiv-rule-web"
 iifname "eth0" ip saddr { 10.0.0.1/32 } ip daddr { 0.0.0.0/0 } ip protocol icmp limit rate 10/second burst 20 packets log prefix "KIV eth0 3" level warn comment "kiv-rule-3-log"
 iifname "eth0" ip saddr { 10.0.0.1/32 } ip daddr { 0.0.0.0/0 } ip protocol icmp counter drop comment "kiv-rule-3"
 iifname "eth0" meta nfproto ipv4 fib daddr . iif type local tcp dport 22 counter accept comment "kiv-inside-ssh"
 iifname "eth0" counter drop comment "kiv-default"
 iifname "eth1" ip saddr { 0.0.0.0/0 } ip daddr { 0.0.0.0/0 } meta l4proto udp udp sport { 53 } udp dport { 1024-65535 } counter accept comment "kiv-rule-1"
 iifname "eth1" counter accept comment "kiv-default"
)" + kTail);

  // Without a management interface no line admits management access.
  auto validateOnly = CompileProtected(c, kAllowed, "");
  ASSERT_TRUE(validateOnly) << validateOnly.error().message();
  std::string withoutManagement = *text;
  const auto at = withoutManagement.find("kiv-management-access");
  ASSERT_NE(at, std::string::npos);
  // Cuts out the whole line around the comment: from the character after the previous line end up
  // to and including its own line end. What is left must equal the table compiled without a
  // management interface, so nothing else may depend on that argument.
  const auto line = withoutManagement.rfind('\n', at) + 1;
  withoutManagement.erase(line, withoutManagement.find('\n', at) - line + 1);
  EXPECT_EQ(*validateOnly, withoutManagement);
}

TEST(CompileProtected, TheManagementLineComesFirstOnlyOnTheManagementInterface) {
  Config c;
  // The management interface is listed second, so the test shows that its line comes first among
  // that interface's own lines and not first in the table.
  c.Interfaces = {iface("eth1", "permit"), iface("mgmt0", "deny", {rule("r")})};
  auto text = CompileProtected(c, kAllowed, "mgmt0");
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, std::string(kHead) + R"( iifname "eth1" counter accept comment "kiv-default"
 iifname "mgmt0" meta nfproto ipv4 fib daddr . iif type local tcp dport { 22, 443 } counter accept comment "kiv-management-access"
 iifname "mgmt0" ip saddr { 0.0.0.0/0 } ip daddr { 0.0.0.0/0 } counter accept comment "kiv-rule-1"
 iifname "mgmt0" counter drop comment "kiv-default"
)" + kTail);
}

// A valid configuration that each case below breaks in one place.
Config base() {
  Config c;
  // The cases reach these by index: 0 is the host h, 1 the network n, 2 the group g. Reordering
  // them would make the cases break the wrong object.
  c.Objects = {object("h", "host", "10.0.0.1"), object("n", "network", "10.0.0.0/8"),
               object("g", "group", "", {"h", "n"})};
  Rule r = rule("r");
  r.Source = "@g";
  c.Interfaces = {iface("eth0", "permit", {r})};
  return c;
}

// A chain of `groups` nested groups, the innermost holding a host.
std::vector<Object> nested(int groups) {
  // nested(3) gives g1 holding g2, g2 holding g3 and g3 holding leaf. The longest path therefore
  // has one object more than the number of groups.
  std::vector<Object> list;
  for (int i = 1; i <= groups; ++i)
    list.push_back(object("g" + std::to_string(i), "group", "",
                          {i == groups ? std::string("leaf") : "g" + std::to_string(i + 1)}));
  list.push_back(object("leaf", "host", "192.0.2.1"));
  return list;
}

// One change to the configuration from base and the outcome it must have.
struct Case {
  std::string name;
  std::function<void(Config&)> change;
  std::string want;  // the sentence, or "" when the configuration compiles
};

void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Built anew for each case, since the change edits it in place.
    Config config = base();
    c.change(config);
    auto text = CompileProtected(config, kAllowed, "eth0");
    if (c.want.empty()) {
      // The message is read only when the expectation fails, which is when text really holds an
      // error.
      EXPECT_TRUE(text) << c.name << ": " << text.error().message();
    } else {
      // ASSERT because there is no error to read when the text compiled. It returns from runCases,
      // so the cases after an unexpected success are not run.
      ASSERT_FALSE(text) << c.name;
      EXPECT_EQ(text.error().message(), c.want) << c.name;
    }
  }
}

TEST(CompileProtected, ObjectRules) {
  const std::string names = "Object names must be unique and use letters, numbers, dots, underscores or hyphens";
  const std::string members = "A group needs between 1 and 128 object members";
  // Numbers behind the cases: base already has 3 objects, so 125 more make the 128 allowed and 126
  // more make 129. nested(16) is a path of 17 objects and passes; nested(17) is one of 18 and
  // fails. That last case also removes the g its rule refers to, yet expects the depth sentence,
  // because objects are checked before rules.
  runCases({
      {"128 objects", [](Config& c) { for (int i = 0; i < 125; ++i) c.Objects.push_back(object("x" + std::to_string(i), "host", "10.0.0.1")); }, ""},
      {"129 objects", [](Config& c) { for (int i = 0; i < 126; ++i) c.Objects.push_back(object("x" + std::to_string(i), "host", "10.0.0.1")); },
       "At most 128 firewall objects are supported"},
      {"digit first", [](Config& c) { c.Objects[0].Name = "1h"; }, names},
      {"33 characters", [](Config& c) { c.Objects.push_back(object("a" + std::string(32, 'b'), "host", "10.0.0.1")); }, names},
      {"32 characters", [](Config& c) { c.Objects.push_back(object("a" + std::string(31, '.'), "host", "10.0.0.1")); }, ""},
      {"same name twice", [](Config& c) { c.Objects.push_back(object("n", "host", "10.0.0.2")); }, names},
      {"host with a network", [](Config& c) { c.Objects[0].Value = "10.0.0.0/8"; }, "Object h: Host objects require one IPv4 address"},
      {"host with /32", [](Config& c) { c.Objects[0].Value = "10.0.0.1/32"; }, ""},
      {"host bits set", [](Config& c) { c.Objects[1].Value = "10.0.0.1/8"; }, "Object n: Enter a canonical IPv4 address or network CIDR"},
      {"IPv6 network", [](Config& c) { c.Objects[1].Value = "2001:db8::/32"; }, "Object n: Enter a canonical IPv4 address or network CIDR"},
      {"network with members", [](Config& c) { c.Objects[1].Members = {"h"}; }, "Object n: Only groups contain members"},
      {"unknown type", [](Config& c) { c.Objects[0].Type = "Host"; }, "Object h: Object type must be host, network or group"},
      {"group with a value", [](Config& c) { c.Objects[2].Value = "10.0.0.0/8"; }, "Object g: " + members},
      {"group without members", [](Config& c) { c.Objects[2].Members.clear(); }, "Object g: " + members},
      {"group of 129", [](Config& c) { c.Objects[2].Members.assign(129, "h"); }, "Object g: " + members},
      {"unknown member", [](Config& c) { c.Objects[2].Members.push_back("nope"); }, "Object g: Unknown firewall object \"nope\""},
      {"self member", [](Config& c) { c.Objects[2].Members.push_back("g"); }, "Object g: Object groups cannot contain a cycle"},
      {"17 objects deep", [](Config& c) { c.Objects = nested(16); c.Interfaces[0].Rules[0].Source = "@g1"; }, ""},
      {"18 objects deep", [](Config& c) { c.Objects = nested(17); }, "Object g1: Object groups are nested too deeply"},
      {"shared member", [](Config& c) {
         // The network n is reached through both g and g2. Meeting an object twice on different
         // paths is not a cycle and must be accepted.
         c.Objects.push_back(object("g2", "group", "", {"n"}));
         c.Objects.push_back(object("both", "group", "", {"g", "g2"}));
       }, ""},
      {"256 networks", [](Config& c) {
         // pair expands to 2 networks and big names it 128 times, so 256 in all. They are all the
         // same address: the limit counts networks as expanded, repeats included.
         c.Objects.push_back(object("pair", "group", "", {"h", "h"}));
         c.Objects.push_back(object("big", "group", "", std::vector<std::string>(128, "pair")));
       }, ""},
      {"257 networks", [](Config& c) {
         // g expands to 2 networks and quad to 4, so 64 times quad gives 256 and the single h
         // makes 257. Only two of them differ, but the group is still refused.
         c.Objects.push_back(object("quad", "group", "", {"g", "g"}));
         std::vector<std::string> m(64, "quad");
         m.push_back("h");
         c.Objects.push_back(object("big", "group", "", m));
       }, "Object big: Expanded object group exceeds 256 networks"},
  });
}

TEST(CompileProtected, InterfaceAndRuleRules) {
  const std::string ids = "Firewall rule identities must be valid and unique within an interface";
  const std::string once = "Choose each supported Layer 3 interface only once";
  // The return type must be spelled out: without it the lambda would return a copy, and the cases
  // would change that copy instead of the configuration.
  auto first = [](Config& c) -> Rule& { return c.Interfaces[0].Rules[0]; };
  // The blank name ends in the two UTF-8 bytes of a no-break space, so trimming has to know more
  // than ASCII spaces. In the case of 129 interfaces none is allowed, which shows that the count
  // is checked before the names.
  runCases({
      {"129 interfaces", [](Config& c) { c.Interfaces.assign(129, iface("eth9", "permit")); }, "Too many firewall interfaces"},
      {"not allowed", [](Config& c) { c.Interfaces.push_back(iface("eth9", "permit")); }, once},
      {"named twice", [](Config& c) { c.Interfaces.push_back(iface("eth0", "permit")); }, once},
      {"bad name", [](Config& c) { c.Interfaces[0].Name = "eth0\""; }, once},
      {"default allow", [](Config& c) { c.Interfaces[0].DefaultRule = "allow"; }, "Default Rule must be permit any or deny any"},
      {"256 rules", [](Config& c) {
         // resize keeps the rule from base and adds 127 copies, so the two interfaces hold 128
         // rules each, exactly 256 together.
         c.Interfaces[0].Rules.resize(128, rule("x"));
         c.Interfaces.push_back(iface("eth1", "deny", std::vector<Rule>(128, rule("y"))));
         c.Interfaces[1].Rules[0].Enabled = false;
       }, ""},
      {"257 rules, disabled counted", [](Config& c) {
         // 128 and 129 rules make 257. The last one is disabled and still counts, so the limit is
         // on rules written, not on rules in force.
         c.Interfaces[0].Rules.resize(128, rule("x"));
         c.Interfaces.push_back(iface("eth1", "deny", std::vector<Rule>(129, rule("y"))));
         c.Interfaces[1].Rules[128].Enabled = false;
       }, "At most 256 firewall rules are supported"},
      {"blank name", [&](Config& c) { first(c).Name = " \t\xc2\xa0"; }, "Give each firewall rule a name"},
      {"65-byte name", [&](Config& c) { first(c).Name = std::string(65, 'n'); }, "Give each firewall rule a name"},
      {"64-byte name", [&](Config& c) { first(c).Name = std::string(64, 'n'); }, ""},
      {"bad id", [&](Config& c) { first(c).ID = "a b"; }, ids},
      {"33-character id", [&](Config& c) { first(c).ID = std::string(33, 'a'); }, ids},
      {"kiv-rule-7 twice", [&](Config& c) {
         // The seventh rule has no id and is named by its position as kiv-rule-7, the very name
         // the first rule gets from its id "7".
         c.Interfaces[0].Rules.resize(7, rule("x"));
         first(c).ID = "7";
       }, ids},
      {"same id twice", [&](Config& c) {
         // Adding a rule can move the others in memory, so first is called after it and not
         // before.
         c.Interfaces[0].Rules.push_back(rule("again", "a"));
         first(c).ID = "a";
       }, ids},
      {"same id on two interfaces", [&](Config& c) {
         // The same id as in the case above, but on another interface, where it is allowed.
         first(c).ID = "a";
         c.Interfaces.push_back(iface("eth1", "permit", {rule("again", "a")}));
       }, ""},
      {"257-byte description", [&](Config& c) { first(c).Description = std::string(257, 'd'); }, "Rule descriptions must contain at most 256 bytes"},
      {"NUL in description", [&](Config& c) { first(c).Description = std::string("a\0b", 3); }, "Rule descriptions must contain at most 256 bytes"},
      {"256-byte description", [&](Config& c) { first(c).Description = std::string(256, 'd'); }, ""},
      {"level warn", [&](Config& c) { first(c).LogLevel = "warn"; }, "Choose a supported firewall logging level"},
      {"level in capitals", [&](Config& c) { first(c).LogLevel = "INFO"; }, "Choose a supported firewall logging level"},
      {"level without logging", [&](Config& c) { first(c).LogLevel = "debug"; }, ""},
      {"action accept", [&](Config& c) { first(c).Action = "accept"; }, "Rule action must be permit or deny"},
      {"source @ alone", [&](Config& c) { first(c).Source = "@"; }, "Unknown firewall object \"\""},
      {"unknown destination", [&](Config& c) { first(c).Destination = "@nope"; }, "Unknown firewall object \"nope\""},
      {"source with host bits", [&](Config& c) { first(c).Source = "10.0.0.1/8"; }, "Enter a canonical IPv4 address or network CIDR"},
      {"IPv6 destination", [&](Config& c) { first(c).Destination = "::1"; }, "Enter a canonical IPv4 address or network CIDR"},
      {"bad source port", [&](Config& c) { first(c).Protocol = "tcp"; first(c).SourcePorts = "0"; }, "Ports must be between 1 and 65535"},
      {"17 destination ports", [&](Config& c) {
         // Seventeen single ports, one more than the limit; each counts as a range of its own.
         first(c).Protocol = "udp";
         first(c).DestinationPorts = "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17";
       }, "Use at most 16 port ranges"},
      {"protocol in capitals", [&](Config& c) { first(c).Protocol = "TCP"; }, "Protocol must be any, TCP, UDP or ICMP"},
      {"ports on icmp", [&](Config& c) { first(c).Protocol = "icmp"; first(c).DestinationPorts = "80"; }, "Ports require TCP or UDP"},
      {"ports on any", [&](Config& c) { first(c).SourcePorts = "80"; }, "Ports require TCP or UDP"},
      {"any as ports on icmp", [&](Config& c) { first(c).Protocol = "icmp"; first(c).DestinationPorts = "any"; }, ""},
      {"disabled rule still checked", [&](Config& c) { first(c).Enabled = false; first(c).Action = "allow"; }, "Rule action must be permit or deny"},
  });
}

// The first failing check decides the sentence.
TEST(CompileProtected, ChecksInTheirOrder) {
  // Each case has two faults at once, and the expected sentence belongs to the one checked first.
  // Reordering the compiler's checks therefore fails here even if each check still works.
  runCases({
      {"objects before interfaces", [](Config& c) {
         // Both the object and the number of interfaces are wrong; the object must be reported.
         c.Objects[0].Value = "x";
         c.Interfaces.assign(129, iface("eth9", "permit"));
       }, "Object h: Enter a canonical IPv4 address or network CIDR"},
      {"name before identity", [](Config& c) { c.Interfaces[0].Rules[0].Name = ""; c.Interfaces[0].Rules[0].ID = "!"; },
       "Give each firewall rule a name"},
      {"action before addresses", [](Config& c) { c.Interfaces[0].Rules[0].Action = ""; c.Interfaces[0].Rules[0].Source = "@x"; },
       "Rule action must be permit or deny"},
      {"ports before protocol", [](Config& c) { c.Interfaces[0].Rules[0].Protocol = "sctp"; c.Interfaces[0].Rules[0].SourcePorts = "0"; },
       "Ports must be between 1 and 65535"},
      {"protocol before port pairing", [](Config& c) { c.Interfaces[0].Rules[0].Protocol = "gre"; c.Interfaces[0].Rules[0].SourcePorts = "80"; },
       "Protocol must be any, TCP, UDP or ICMP"},
  });
}

TEST(RuleComment, NamesARuleByItsIdOrPosition) {
  // Position 6 counts from zero, so the name says 7. With an id, as in the next line, the position
  // plays no part.
  EXPECT_EQ(RuleComment(6, rule("x")), "kiv-rule-7");
  EXPECT_EQ(RuleComment(0, rule("x", "web")), "kiv-rule-web");
}

TEST(AssignRuleIDs, GivesOnlyRulesWithoutAnIdThirtyTwoHexDigits) {
  Config c;
  // Rules without an id stand on two interfaces, with one that has an id between them, so the test
  // sees that the walk neither stops at a kept id nor ends after the first interface.
  c.Interfaces = {iface("eth0", "permit", {rule("a"), rule("b", "kept")}), iface("eth1", "permit", {rule("c")})};
  ASSERT_TRUE(AssignRuleIDs(c));
  EXPECT_EQ(c.Interfaces[0].Rules[1].ID, "kept");
  const std::string& a = c.Interfaces[0].Rules[0].ID;
  const std::string& b = c.Interfaces[1].Rules[0].ID;
  for (const auto* id : {&a, &b}) {
    // 16 random bytes written as hexadecimal give two digits each, 32 in all.
    ASSERT_EQ(id->size(), 32u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
  }
  EXPECT_NE(a, b);
  // The assigned ids must also pass the compiler's own check, whose limit is exactly 32
  // characters.
  EXPECT_TRUE(CompileProtected(c, kAllowed, ""));
}

}  // namespace
}  // namespace kiv::interfacefirewall
