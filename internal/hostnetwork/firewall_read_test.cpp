/*
 * Checks firewallRead with no bus present: a substitute runner supplies busctl's reply, and the
 * tests compare the handled flag, the output and the error message. Expected calls are built from
 * kCall and bus(), and most tests go through read(), which binds a FakeRunner to a background
 * context. The cases cover invocations that must be left alone, replies turned into firewall-cmd's
 * wording, replies that must be refused, and bus calls that fail. The last two carry different
 * error messages, so they are tested apart.
 */
#include "hostnetwork/firewall_read.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "kivtest/fake_runner.h"

namespace kiv::hostnetwork {
namespace {

using kivtest::FakeRunner;

// The leading busctl arguments common to the expected calls. What follows them is the interface,
// the method, then a D-Bus signature and its values if the method takes arguments.
const std::vector<std::string> kCall = {"--system", "--json=short", "call", "org.fedoraproject.FirewallD1",
                                        "/org/fedoraproject/FirewallD1"};

// Copies kCall before appending, so the shared prefix stays unchanged between cases. For example
// {zone, "getSources", "s", "trusted"} gives nine arguments, five from kCall and four from the
// case.
std::vector<std::string> bus(std::vector<std::string> rest) {
  std::vector<std::string> out = kCall;
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

FirewallRead read(FakeRunner& fake, const std::vector<std::string>& args) {
  return firewallRead(platform::Context::background(), fake.runner(), args);
}

// Matching has to be exact over the whole argument list. A trailing space, another letter case, or
// --permanent at either end makes it a different invocation, and a listing that belongs to
// policies is not accepted for a zone, nor the reverse.
TEST(FirewallRead, LeavesEveryOtherInvocationToFirewallCmd) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--get-active-policies"},
      {"--state"},
      {"--get-zones", "--permanent"},
      {"--permanent", "--get-zones"},
      {"--direct", "--get-all-rules"},
      {"--zone=public", "--list-all"},
      {"--zone=public", "--add-rich-rule=rule family=\"ipv4\" accept"},
      {"--zone=public", "--list-ingress-zones"},
      {"--policy=p", "--list-interfaces"},
      {"--policy=p", "--query-rich-rule=x"},
      {"--ZONE=public", "--list-sources"},
      {"--zone=public", "--list-sources", "--permanent"},
      {"--get-zone-of-interface"},
      {"--get-zones "},
  };
  for (const auto& args : cases) {
    FakeRunner fake;  // any call fails the test
    auto r = read(fake, args);
    EXPECT_FALSE(r.handled) << kivtest::formatCall("firewall-cmd", args);
    // An invocation left alone carries neither text nor error, so the caller has nothing to
    // discard before going on to firewall-cmd.
    EXPECT_TRUE(r.result.output.empty());
    EXPECT_FALSE(r.result.error);
  }
}

// One complete exchange: args go in, call must reach busctl, reply comes back, and output and
// error are what the caller then sees.
struct Case {
  std::string name;
  std::vector<std::string> args;
  // The signature must agree with the values after it: "s" is followed by one string, "ss" by two,
  // as in queryRichRule with a zone and a rule.
  std::vector<std::string> call;  // after the bus path
  std::string reply;
  // Checked even when error is set: a negative answer such as "no" or "no zone" comes with both
  // its text and an error.
  std::string output;
  std::string error;  // "" for success
};

// Besides plain lists, the rows fix the less obvious wording: rich rules are joined by line feeds
// and other lists by spaces, an empty forward-port part still prints its key ("toport="), and a
// successful bus reply of false or of an empty zone name becomes an error.
TEST(FirewallRead, AnswersEachQueryInFirewallCmdsWords) {
  // One policy dictionary shared by the policy rows, each of which picks a single field from it.
  // Its ports are tuples, a(ss) and a(ssss), where the zone replies use aas, and both forms must
  // print alike. It has no services field, so that listing must succeed with empty output. The j
  // delimiter is needed because the text "a(ss)" followed by a quote would end a plain raw string.
  const std::string settings =
      R"({"type":"a{sv}","data":[{"target":{"type":"s","data":"CONTINUE"},"ingress_zones":{"type":"as","data":["ANY"]},)"
      R"("egress_zones":{"type":"as","data":["HOST","public"]},"rich_rules":{"type":"as","data":["rule a","rule b"]},)"
      R"j("ports":{"type":"a(ss)","data":[["80","tcp"]]},"forward_ports":{"type":"a(ssss)","data":[["1","udp","","10.0.0.1"]]}}]})j";
  const std::string zone = "org.fedoraproject.FirewallD1.zone";
  const std::string policy = "org.fedoraproject.FirewallD1.policy";
  const std::vector<Case> cases = {
      {"zones", {"--get-zones"}, {zone, "getZones"}, R"({"type":"as","data":[["block","public"]]})", "block public", ""},
      {"no policies", {"--get-policies"}, {policy, "getPolicies"}, R"({"type":"as","data":[[]]})", "", ""},
      {"default zone", {"--get-default-zone"}, {"org.fedoraproject.FirewallD1", "getDefaultZone"},
       R"({"type":"s","data":["public"]})", "public", ""},
      {"zone of interface", {"--get-zone-of-interface=lan1"}, {zone, "getZoneOfInterface", "s", "lan1"},
       R"({"type":"s","data":["internal"]})", "internal", ""},
      {"no zone", {"--get-zone-of-interface="}, {zone, "getZoneOfInterface", "s", ""},
       R"({"type":"s","data":[""]})", "no zone", "interface has no firewall zone"},
      {"sources", {"--zone=trusted", "--list-sources"}, {zone, "getSources", "s", "trusted"},
       R"({"type":"as","data":[["10.0.0.0/8","192.0.2.1"]]})", "10.0.0.0/8 192.0.2.1", ""},
      {"rich rules one a line", {"--zone=public", "--list-rich-rules"}, {zone, "getRichRules", "s", "public"},
       R"({"type":"as","data":[["rule x accept","rule y drop"]]})", "rule x accept\nrule y drop", ""},
      {"ports", {"--zone=public", "--list-ports"}, {zone, "getPorts", "s", "public"},
       R"({"type":"aas","data":[[["80","tcp"],["53","udp"]]]})", "80/tcp 53/udp", ""},
      {"forward ports", {"--zone=public", "--list-forward-ports"}, {zone, "getForwardPorts", "s", "public"},
       R"({"type":"aas","data":[[["80","tcp","8080",""],["81","tcp","","1.2.3.4"]]]})",
       "port=80:proto=tcp:toport=8080:toaddr= port=81:proto=tcp:toport=:toaddr=1.2.3.4", ""},
      {"rule present", {"--zone=public", "--query-rich-rule=rule x"}, {zone, "queryRichRule", "ss", "public", "rule x"},
       R"({"type":"b","data":[true]})", "yes", ""},
      {"rule absent", {"--zone=public", "--query-rich-rule="}, {zone, "queryRichRule", "ss", "public", ""},
       R"({"type":"b","data":[false]})", "no", "firewall rule is absent"},
      {"policy egress", {"--policy=p", "--list-egress-zones"}, {policy, "getPolicySettings", "s", "p"}, settings,
       "HOST public", ""},
      {"policy rich rules", {"--policy=p", "--list-rich-rules"}, {policy, "getPolicySettings", "s", "p"}, settings,
       "rule a\nrule b", ""},
      {"policy tuple ports", {"--policy=p", "--list-ports"}, {policy, "getPolicySettings", "s", "p"}, settings,
       "80/tcp", ""},
      {"policy tuple forward ports", {"--policy=p", "--list-forward-ports"}, {policy, "getPolicySettings", "s", "p"},
       settings, "port=1:proto=udp:toport=:toaddr=10.0.0.1", ""},
      {"policy field absent", {"--policy=p", "--list-services"}, {policy, "getPolicySettings", "s", "p"}, settings,
       "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner fake;
    // The expectation spells out the full argument list, so a wrong interface, method, signature
    // or argument order shows up here and not just in the output.
    fake.expect(kBusctl, bus(c.call)).returns(c.reply);
    auto r = read(fake, c.args);
    EXPECT_TRUE(r.handled);
    EXPECT_EQ(r.result.output, c.output);
    // A missing error is compared as the empty string, which is how Case writes success.
    EXPECT_EQ(r.result.error ? r.result.error->message() : "", c.error);
  }
}

// Many of these replies are valid JSON but would print ambiguously. A rich rule holding "a\nb"
// would read as two rules, since line feeds separate them, and port "80 81" with "tcp" would print
// as "80 81/tcp", two words where there is one port. The others break the envelope, the declared
// type or the row shape.
TEST(FirewallRead, RefusesRepliesItCannotTrust) {
  // Has no expected text: each bad reply must give the same message and empty output.
  struct Bad {
    std::string name;
    std::vector<std::string> args;
    std::string reply;
  };
  // The last row is well-formed JSON whose name alone is kFirewallReadLimit bytes long, so the
  // envelope around it pushes the reply over the limit and size is the sole ground for refusal.
  const std::vector<Bad> cases = {
      {"not JSON", {"--get-zones"}, "block public"},
      {"trailing data", {"--get-zones"}, R"({"type":"as","data":[[]]} {})"},
      {"extra member", {"--get-zones"}, R"({"type":"as","data":[[]],"more":1})"},
      {"duplicate member", {"--get-zones"}, R"({"type":"as","type":"as","data":[[]]})"},
      {"two values", {"--get-zones"}, R"({"type":"as","data":[[],[]]})"},
      {"no value", {"--get-zones"}, R"({"type":"as","data":[]})"},
      {"wrong type", {"--get-zones"}, R"({"type":"s","data":["public"]})"},
      {"line feed in a name", {"--get-zones"}, R"({"type":"as","data":[["a\nb"]]})"},
      {"line feed in a rich rule", {"--zone=z", "--list-rich-rules"}, R"({"type":"as","data":[["a\nb"]]})"},
      {"empty last rich rule", {"--zone=z", "--list-rich-rules"}, R"({"type":"as","data":[["rule accept",""]]})"},
      {"empty name", {"--zone=z", "--list-interfaces"}, R"({"type":"as","data":[["",""]]})"},
      {"empty policy rich rule", {"--policy=p", "--list-rich-rules"},
       R"({"type":"a{sv}","data":[{"rich_rules":{"type":"as","data":[""]}}]})"},
      {"carriage return", {"--get-default-zone"}, R"({"type":"s","data":["a\r"]})"},
      {"NUL", {"--get-zone-of-interface=x"}, R"({"type":"s","data":["a\u0000"]})"},
      {"number for a name", {"--zone=z", "--list-sources"}, R"({"type":"as","data":[[1]]})"},
      {"query not boolean", {"--zone=z", "--query-rich-rule=r"}, R"({"type":"s","data":["yes"]})"},
      {"port row of three", {"--zone=z", "--list-ports"}, R"({"type":"aas","data":[[["80","tcp","x"]]]})"},
      {"port without protocol", {"--zone=z", "--list-ports"}, R"({"type":"aas","data":[[["80",""]]]})"},
      {"space in a port", {"--zone=z", "--list-ports"}, R"({"type":"aas","data":[[["80 81","tcp"]]]})"},
      {"forward row of two", {"--zone=z", "--list-forward-ports"}, R"({"type":"aas","data":[[["80","tcp"]]]})"},
      {"forward tuple for ports", {"--zone=z", "--list-ports"}, R"j({"type":"a(ssss)","data":[[["80","tcp","",""]]]})j"},
      {"policy not a dictionary", {"--policy=p", "--list-rich-rules"}, R"({"type":"as","data":[[]]})"},
      {"policy field untyped", {"--policy=p", "--list-rich-rules"}, R"({"type":"a{sv}","data":[{"rich_rules":[]}]})"},
      {"policy field of a wrong type", {"--policy=p", "--list-rich-rules"},
       R"({"type":"a{sv}","data":[{"rich_rules":{"type":"s","data":"x"}}]})"},
      {"over 1 MiB", {"--get-zones"},
       R"({"type":"as","data":[[")" + std::string(kFirewallReadLimit, 'a') + R"("]]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    // A hand-written runner, because these rows don't say which method they expect: it checks the
    // program and the common prefix, then returns the bad reply.
    Runner run = [&](const platform::Context&, const std::string& program, const std::vector<std::string>& argv) {
      ++calls;
      EXPECT_EQ(program, kBusctl);
      // The three-iterator form of std::equal reads as many elements from argv as kCall has, so
      // argv must be at least that long.
      EXPECT_TRUE(std::equal(kCall.begin(), kCall.end(), argv.begin()));
      // No error is set, so the bus call counts as successful and the refusal can come from
      // nothing but reading the reply.
      return platform::CommandResult{c.reply, std::nullopt};
    };
    auto r = firewallRead(platform::Context::background(), run, c.args);
    // Exactly one call: a bad reply is neither retried nor followed by a run of firewall-cmd.
    EXPECT_EQ(calls, 1);
    // Handled stays true together with the error, so the refusal is the answer and the query is
    // not passed on.
    EXPECT_TRUE(r.handled);
    EXPECT_EQ(r.result.output, "");
    ASSERT_TRUE(r.result.error);
    EXPECT_EQ(r.result.error->message(), "invalid live firewall settings");
  }
}

// A call that fails gives "cannot read" where a malformed reply gives "invalid", and busctl's own
// text must not leak into the output.
TEST(FirewallRead, AFailedBusCallIsItsOwnRefusal) {
  FakeRunner fake;
  fake.expect(kBusctl, bus({"org.fedoraproject.FirewallD1.zone", "getSources", "s", "nosuch"}))
      .fails("Call failed: INVALID_ZONE: nosuch\n");
  auto r = read(fake, {"--zone=nosuch", "--list-sources"});
  EXPECT_TRUE(r.handled);
  EXPECT_EQ(r.result.output, "");
  ASSERT_TRUE(r.result.error);
  EXPECT_EQ(r.result.error->message(), "cannot read live firewall settings");
  EXPECT_FALSE(r.result.error->is(platform::kDeadlineExceeded));

  // A call cut off by the caller's deadline keeps that kind, so the caller can
  // tell its time-out from a firewall that cannot be read.
  auto cut = firewallRead(platform::Context::background(),
                          [](const platform::Context&, const std::string&, const std::vector<std::string>&) {
                            return platform::CommandResult{
                                "", platform::Error("context deadline exceeded", platform::kDeadlineExceeded)};
                          },
                          {"--zone=public", "--list-sources"});
  ASSERT_TRUE(cut.handled && cut.result.error);
  EXPECT_EQ(cut.result.error->message(), "cannot read live firewall settings");
  EXPECT_TRUE(cut.result.error->is(platform::kDeadlineExceeded));
}

}  // namespace
}  // namespace kiv::hostnetwork
