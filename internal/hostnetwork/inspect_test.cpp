#include "hostnetwork/inspect.h"

#include <gtest/gtest.h>

#include "hostnetwork/bgp_keys.h"
#include "hostnetwork/packet_trace.h"
#include "hostnetwork/server.h"
#include "kivtest/fake_runner.h"

namespace kiv::hostnetwork {
namespace {

namespace json = platform::json;

constexpr char kPrefixRule[] = "BGP prefix inspection requires a configured VRF and canonical IPv4 prefix";

TEST(InspectRequestTest, ValidateAppliesTheRulesInOrder) {
  struct Case {
    InspectRequest r;
    const char* message;  // null: accepted
  };
  const Case cases[] = {
      {{"routes", "", ""}, nullptr},
      {{"bgp", "blue", "10.1.0.0/16"}, nullptr},
      {{"bgp", "blue", "0.0.0.0/0"}, nullptr},
      {{"bgp-summary", "9vrf", ""}, nullptr},
      {{"bgp-neighbors", "vrf.blue_1-a", ""}, nullptr},
      {{"vrfs", "", ""}, nullptr},
      {{"configuration", "", ""}, nullptr},
      {{"bgp", "blue", "10.1.0.1/16"}, kPrefixRule},
      {{"bgp", "", "10.1.0.0/16"}, kPrefixRule},
      {{"routes", "blue", "10.1.0.0/16"}, kPrefixRule},
      {{"bgp", "blue", "::ffff:10.1.0.0/112"}, kPrefixRule},
      {{"bgp", "blue", "010.1.0.0/16"}, kPrefixRule},
      {{"bgp", "blue", "10.1.0.0/33"}, kPrefixRule},
      {{"bgp", "blue", "10.1.0.0"}, kPrefixRule},
      // The prefix rule comes first, even for a kind that takes no VRF.
      {{"vrfs", "blue", "10.1.0.0/16"}, kPrefixRule},
      {{"routes", "-blue", ""}, "invalid inspection VRF"},
      {{"routes", "a-name-of-16-chr", ""}, "invalid inspection VRF"},
      {{"interfaces", "blue", ""}, "this inspection does not accept a VRF"},
      {{"bgp-logs", "blue", ""}, "this inspection does not accept a VRF"},
      {{"", "", ""}, "unsupported inspection kind"},
      {{"Routes", "", ""}, "unsupported inspection kind"},
  };
  for (const auto& c : cases) {
    auto v = c.r.Validate();
    if (c.message == nullptr) {
      EXPECT_TRUE(v) << c.r.Kind << " " << c.r.VRF << " " << c.r.Prefix << ": " << v.error().message();
    } else {
      ASSERT_FALSE(v) << c.r.Kind << " " << c.r.VRF << " " << c.r.Prefix;
      EXPECT_EQ(v.error().message(), c.message) << c.r.Kind << " " << c.r.VRF << " " << c.r.Prefix;
    }
  }
}

// The records go out with their members in declared order and the optional
// ones left out when empty, whatever order they came in.
TEST(ForwardedRecordsTest, EncodeInDeclaredOrderLeavingOutEmptyMembers) {
  InspectRequest i;
  ASSERT_TRUE(json::decode(R"({"prefix":"","vrf":"","kind":"vrfs"})", i));
  EXPECT_EQ(json::encode(toValue(i)), R"({"kind":"vrfs"})");

  PacketTraceRequest t;
  ASSERT_TRUE(json::decode(R"({"port":0,"protocol":"icmp","destination":"192.0.2.1","source":"198.51.100.1",)"
                           R"("interface":"eth0","vrf":""})",
                           t));
  EXPECT_EQ(json::encode(toValue(t)),
            R"({"vrf":"","interface":"eth0","source":"198.51.100.1","destination":"192.0.2.1","protocol":"icmp"})");
  EXPECT_FALSE(json::decode(R"({"port":65536})", t));

  BGPKeyRequest k;
  ASSERT_TRUE(json::decode(R"({"key":{"secret":"s3cret","deprecated":false,"preferred":true,"algorithm":"md5",)"
                           R"("receiveId":2,"sendId":1,"id":7},"chain":"peers","generation":18446744073709551615,)"
                           R"("operation":"add","mode":"md5"})",
                           k));
  EXPECT_EQ(json::encode(toValue(k)),
            R"({"operation":"add","generation":18446744073709551615,"chain":"peers","mode":"md5",)"
            R"("key":{"id":7,"sendId":1,"receiveId":2,"algorithm":"md5","preferred":true,"deprecated":false,)"
            R"("secret":"s3cret"}})");
  BGPKeyRequest prefer;
  ASSERT_TRUE(json::decode(R"({"operation":"prefer","generation":3,"chain":"peers","id":4})", prefer));
  EXPECT_EQ(json::encode(toValue(prefer)), R"({"operation":"prefer","generation":3,"chain":"peers","id":4})");
  EXPECT_FALSE(json::decode(R"({"id":256})", prefer));
  EXPECT_FALSE(json::decode(R"({"key":{"password":"x"}})", prefer));
}


constexpr char kInspectFailure[] = "live inspection unavailable or output invalid";

// The output a runner gave, or its error's text.
std::string outcome(const platform::Result<std::string>& r) { return r ? *r : "error: " + r.error().message(); }

TEST(InspectCommandTest, BoundsAndChecksWhatTheProgramPrints) {
  using namespace std::chrono_literals;
  Server s;
  const auto ctx = platform::Context::background().withTimeout(30s);
  const std::string failed = std::string("error: ") + kInspectFailure;
  struct Case {
    std::string program;
    std::vector<std::string> args;
    bool json;
    std::string want;  // the output, or `failed`
  };
  const std::vector<Case> cases = {
      // The cap is the last byte allowed.
      {"/usr/bin/head", {"-c", "204800", "/dev/zero"}, false, std::string(204800, '\0')},
      {"/usr/bin/head", {"-c", "204801", "/dev/zero"}, false, failed},
      // Standard error is dropped, not mixed into the JSON.
      {"/bin/sh", {"-c", "echo noise >&2; echo '[1]'; echo noise >&2"}, true, "[1]\n"},
      {"/bin/sh", {"-c", "echo '[1]'; exit 3"}, true, failed},
      {"/bin/sh", {"-c", "echo '[1'"}, true, failed},
      {"/bin/true", {}, true, failed},
      {"/bin/true", {}, false, ""},
      {"/bin/sh", {"-c", "printf 'not json'"}, false, "not json"},
      // The locale is C whatever the daemon inherited.
      {"/bin/sh", {"-c", "printf %s \"$LC_ALL\""}, false, "C"},
  };
  for (const auto& c : cases) {
    auto r = c.json ? s.inspectCommand(ctx, c.program, c.args) : s.inspectTextCommand(ctx, c.program, c.args);
    const std::string got = outcome(r);
    EXPECT_EQ(got.size(), c.want.size()) << c.program << " " << (c.args.empty() ? "" : c.args.back());
    EXPECT_TRUE(got == c.want) << c.program << " " << (c.args.empty() ? "" : c.args.back()) << ": "
                               << got.substr(0, 200);
  }
  // A run cut short by its context fails whatever it printed.
  auto cut = s.inspectTextCommand(ctx.withTimeout(200ms), "/bin/sh", {"-c", "echo '[]'; exec sleep 20"});
  EXPECT_EQ(outcome(cut), failed);
}

TEST(InspectCommandTest, GoesThroughTheReplaceableRunnerWithTheSameChecks) {
  kivtest::FakeRunner run;
  run.expect("/usr/sbin/ip", {"-j", "link"}).returns("[]");
  run.expect("/usr/sbin/ip", {"-j", "link"}).fails("[]");
  run.expect("/usr/sbin/ip", {"-j", "link"}).returns(std::string(204801, ' '));
  run.expect("/usr/sbin/ip", {"-j", "link"}).returns("{\"a\":");
  Server s;
  s.Run = run.runner();
  const auto ctx = platform::Context::background();
  EXPECT_EQ(outcome(s.inspectCommand(ctx, "/usr/sbin/ip", {"-j", "link"})), "[]");
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(outcome(s.inspectCommand(ctx, "/usr/sbin/ip", {"-j", "link"})), std::string("error: ") + kInspectFailure);
}

}  // namespace
}  // namespace kiv::hostnetwork
