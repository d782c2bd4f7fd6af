/*
 * Checks live inspection layer by layer: the request rules and record encoding, the bounded
 * command runs, the readers of command output, and the whole POST /network/inspect route. A route
 * test first saves a routing journal in a temporary state directory, because the journal decides
 * which VRFs, tables and backends are asked. It then scripts the commands it expects in a
 * FakeRunner, posts a body and compares the status and often the exact JSON. Expectations must be
 * queued before the post that uses them, and several for one command are consumed in the order
 * they were added.
 */
#include "hostnetwork/inspect.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "hostnetwork/bgp_inspect_bird.h"
#include "hostnetwork/bgp_keys.h"
#include "hostnetwork/packet_trace.h"
#include "hostnetwork/routing_bgp_peer.h"
#include "hostnetwork/routing_bird.h"
#include "hostnetwork/routing_bird_testing.h"
#include "hostnetwork/routing_protocols.h"
#include "hostnetwork/server.h"
#include "hostnetwork/server_testing.h"
#include "kivtest/fake_runner.h"
#include "kivtest/paths.h"
#include "kivtest/tempdir.h"

namespace kiv::hostnetwork {
namespace {

namespace json = platform::json;

// Shared by the direct Validate test and the route test, so both hold to the same sentence.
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
    // The streamed text is evaluated only when the expectation fails, so v.error() is not read
    // from a status that succeeded.
    if (c.message == nullptr) {
      EXPECT_TRUE(v) << c.r.Kind << " " << c.r.VRF << " " << c.r.Prefix << ": " << v.error().message();
    } else {
      // This has to be an ASSERT: the next line reads v.error(), which exists only when Validate
      // refused.
      ASSERT_FALSE(v) << c.r.Kind << " " << c.r.VRF << " " << c.r.Prefix;
      EXPECT_EQ(v.error().message(), c.message) << c.r.Kind << " " << c.r.VRF << " " << c.r.Prefix;
    }
  }
}

// The records go out with their members in declared order and the optional
// ones left out when empty, whatever order they came in.
TEST(ForwardedRecordsTest, EncodeInDeclaredOrderLeavingOutEmptyMembers) {
  // An optional member sent as an empty string must end up the same as one that was never sent.
  InspectRequest i;
  ASSERT_TRUE(json::decode(R"({"prefix":"","vrf":"","kind":"vrfs"})", i));
  EXPECT_EQ(json::encode(toValue(i)), R"({"kind":"vrfs"})");

  PacketTraceRequest t;
  ASSERT_TRUE(json::decode(R"({"port":0,"protocol":"icmp","destination":"192.0.2.1","source":"198.51.100.1",)"
                           R"("interface":"eth0","vrf":""})",
                           t));
  // Here "vrf" is written even when empty, while port 0 is left out, so the two empty values are
  // not treated alike.
  EXPECT_EQ(json::encode(toValue(t)),
            R"({"vrf":"","interface":"eth0","source":"198.51.100.1","destination":"192.0.2.1","protocol":"icmp"})");
  // 65536 is one past the highest port. It has to fail and not wrap round to 0, which would read
  // as no port.
  EXPECT_FALSE(json::decode(R"({"port":65536})", t));

  // The generation is 2^64 - 1, which a signed 64-bit integer or a double could not carry exactly,
  // so a detour through either would show in the output. False booleans inside the key are written
  // out, unlike empty optional members.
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
  // 256 is one past what eight bits hold, and "password" is not a member of the key record. Both
  // must be refused and neither narrowed nor ignored.
  EXPECT_FALSE(json::decode(R"({"id":256})", prefer));
  EXPECT_FALSE(json::decode(R"({"key":{"password":"x"}})", prefer));
}


// Command failures of different causes share this one text, so a caller cannot tell a bad exit
// from oversized or malformed output.
constexpr char kInspectFailure[] = "live inspection unavailable or output invalid";

// The output a runner gave, or its error's text.
std::string outcome(const platform::Result<std::string>& r) { return r ? *r : "error: " + r.error().message(); }

// Run stays unset here, so real programs are started; the next test puts the same checks behind a
// fake.
TEST(InspectCommandTest, BoundsAndChecksWhatTheProgramPrints) {
  using namespace std::chrono_literals;
  Server s;
  const auto ctx = platform::Context::background().withTimeout(30s);
  const std::string failed = std::string("error: ") + kInspectFailure;
  struct Case {
    std::string program;
    std::vector<std::string> args;
    // Chooses the method: true runs inspectCommand, which also demands valid JSON, false runs
    // inspectTextCommand, which takes any text.
    bool json;
    std::string want;  // the output, or `failed`
  };
  // Several cases come in pairs that differ in one thing. 204800 bytes pass and 204801 fail;
  // /bin/true prints nothing, which is a good empty text but not valid JSON; and '[1]' is accepted
  // with exit status 0 but refused with 3.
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
    // Sizes are compared first and the contents through a plain bool, so a mismatch in the 200 KiB
    // case does not print both strings in full. The message carries at most 200 bytes.
    EXPECT_EQ(got.size(), c.want.size()) << c.program << " " << (c.args.empty() ? "" : c.args.back());
    EXPECT_TRUE(got == c.want) << c.program << " " << (c.args.empty() ? "" : c.args.back()) << ": "
                               << got.substr(0, 200);
  }
  // A run cut short by its context fails whatever it printed.
  auto cut = s.inspectTextCommand(ctx.withTimeout(200ms), "/bin/sh", {"-c", "echo '[]'; exec sleep 20"});
  // The shell prints a complete list at once and then becomes sleep, so the 200 ms run out with
  // good output already read. It uses the text method so that a JSON check cannot be what fails.
  EXPECT_EQ(outcome(cut), failed);
}

TEST(InspectCommandTest, GoesThroughTheReplaceableRunnerWithTheSameChecks) {
  // Five runs of one command are queued: one good, then four that must fail, namely a failed run
  // whose output is valid, 204801 bytes, cut-off JSON, and a list followed by a NUL byte. The
  // length 5 keeps the bytes after the NUL in the string; a parser that stopped at the NUL would
  // wrongly accept the list.
  kivtest::FakeRunner run;
  run.expect("/usr/sbin/ip", {"-j", "link"}).returns("[]");
  run.expect("/usr/sbin/ip", {"-j", "link"}).fails("[]");
  run.expect("/usr/sbin/ip", {"-j", "link"}).returns(std::string(204801, ' '));
  run.expect("/usr/sbin/ip", {"-j", "link"}).returns("{\"a\":");
  run.expect("/usr/sbin/ip", {"-j", "link"}).returns(std::string("[]\0 x", 5));
  Server s;
  s.Run = run.runner();
  const auto ctx = platform::Context::background();
  EXPECT_EQ(outcome(s.inspectCommand(ctx, "/usr/sbin/ip", {"-j", "link"})), "[]");
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(outcome(s.inspectCommand(ctx, "/usr/sbin/ip", {"-j", "link"})), std::string("error: ") + kInspectFailure);
}


// The inspection route as the control socket serves it, over a journal the
// test writes and a scripted runner.
class InspectRouteTest : public ::testing::Test {
 protected:
  // The runner is installed before any expectation exists; expectations added to run later still
  // reach it.
  void SetUp() override {
    server.StateDir = tree.mkdir("state");
    server.Run = run.runner();
  }
  testhttp::FakeResponse post(const std::string& body) {
    return testhttp::serve(server, testhttp::FakeRequest("POST", "/network/inspect", std::string(64, 'a'), body));
  }
  // Overwrites the journal in the state directory, so a test can call it again between posts to
  // change what the server sees.
  void save(routingState state) { ASSERT_TRUE(server.routingSave(state)); }
  void saveActive(RoutingPlan plan) {
    routingState st;
    st.active = testbird::record(std::move(plan));
    save(st);
  }
  // Returns the expectation so that the caller chains the output or exit status onto it. The text
  // is a single argument after -c, and the configuration directory lies under this test's own
  // state directory.
  kivtest::FakeRunner::Expectation& expectVtysh(const std::string& text) {
    return run.expect(kFRRVtysh, {"--vty_socket", "/run/frr/kiv", "--config_dir", server.StateDir + "/frr", "-d",
                                  "bgpd", "-c", text});
  }
  // Routes are asked for by the table number in the plan, so a test can tell from the number which
  // plan the server read.
  kivtest::FakeRunner::Expectation& expectRoutes(int table) {
    return run.expect("/usr/sbin/ip", {"-j", "-4", "route", "show", "table", std::to_string(table)});
  }

  kivtest::TempTree tree;
  // Declared before server, so it is destroyed after it: server holds a runner that leads back to
  // this object.
  kivtest::FakeRunner run;
  Server server;
};

// Blue runs BGP under FRR, red under BIRD, green has none; the plan lists them
// out of name order.
RoutingPlan bgpPlan() {
  RoutingPlan p = testplans::basic();
  // The basic plan lists blue, then red. Putting green in front gives green, blue, red, and the
  // swap makes it green, red, blue, with tables 300, 200 and 100.
  p.vrfs.insert(p.vrfs.begin(), RoutingVRF{.name = "green", .table = 300, .interfaces = {"eth3"},
                                           .addresses = {{"eth3", "10.3.0.1/24"}}});
  std::swap(p.vrfs[1], p.vrfs[2]);  // green, red, blue
  // Other tests take bgp[1] as red's BIRD instance, so these two entries must keep their places.
  p.bgp = {RoutingBGP{.backend = "frr", .vrf = "blue", .localAS = 65000, .routerID = "10.1.0.1",
                      .neighbors = {testplans::neighbor("10.1.0.2")}},
           RoutingBGP{.backend = "bird", .vrf = "red", .localAS = 65010, .routerID = "10.2.0.1",
                      .neighbors = {testplans::neighbor("10.2.0.2", 65011)}}};
  return p;
}

// With no plan the empty answer depends on the kind: an object keyed by VRF for routes, null for
// the configuration and a list for the devices.
TEST_F(InspectRouteTest, WithoutARoutingRecord) {
  auto routes = post(R"({"kind":"routes"})");
  EXPECT_EQ(routes.status, 200);
  EXPECT_EQ(routes.body, R"({"kind":"routes","source":"live","data":{}})");
  EXPECT_EQ(routes.headers["Content-Type"], "application/json");
  auto conf = post(R"({"kind":"configuration"})");
  EXPECT_EQ(conf.status, 200);
  EXPECT_EQ(conf.body, R"({"kind":"configuration","source":"applied-intent","data":null})");
  // The listing still runs; nothing of it is the plan's.
  run.expect("/usr/sbin/ip", {"-N", "-d", "-j", "link", "show"}).returns("[]");
  EXPECT_EQ(post(R"({"kind":"vrfs"})").body, R"({"kind":"vrfs","source":"live","data":[]})");
  // The name itself is valid, so the request passes Validate and is refused only when it is looked
  // up in the plan.
  auto named = post(R"({"kind":"routes","vrf":"blue"})");
  EXPECT_EQ(named.status, 400);
  EXPECT_EQ(named.body, "{\"error\":\"VRF is not configured for this inspection\"}\n");
}

TEST_F(InspectRouteTest, RefusalsComeBeforeAnythingRuns) {
  // The journal is broken before the first request, so a 400 or 405 also shows that the request
  // was checked before the journal's recovery state was considered.
  routingState broken;
  broken.recoveryError = "rollback failed";
  save(broken);
  struct Case {
    const char* method;
    std::string body;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"GET", "", 405, "POST required"},
      {"POST", R"({"kind":"routes","extra":1})", 400, "invalid network request"},
      {"POST", R"({"kind":"routes"}{})", 400, "one JSON object required"},
      {"POST", R"({"kind":"routes","prefix":"10.0.0.0/8"})", 400, kPrefixRule},
      {"POST", R"({"kind":"bgp","prefix":"10.0.0.0/8"})", 400, kPrefixRule},
      {"POST", R"({"kind":"routes","vrf":"-x"})", 400, "invalid inspection VRF"},
      {"POST", R"({"kind":"vrfs","vrf":"blue"})", 400, "this inspection does not accept a VRF"},
      {"POST", R"({"kind":"Routes"})", 400, "unsupported inspection kind"},
  };
  for (const auto& c : cases) {
    auto res = testhttp::serve(server, testhttp::FakeRequest(c.method, "/network/inspect", std::string(64, 'a'), c.body));
    EXPECT_EQ(res.status, c.status) << c.body;
    // Doubled braces are fmt's escape for one literal brace, and error bodies end in a newline.
    EXPECT_EQ(res.body, fmt::format("{{\"error\":\"{}\"}}\n", c.error)) << c.body;
  }
  // A journal marked by a failed recovery answers every valid kind alike.
  for (const char* kind : {"routes", "bgp", "bgp-summary", "bgp-neighbors", "vrfs", "interfaces", "bgp-logs",
                           "configuration"}) {
    auto res = post(fmt::format(R"({{"kind":"{}"}})", kind));
    EXPECT_EQ(res.status, 503) << kind;
    EXPECT_EQ(res.body, "{\"error\":\"routing recovery state unavailable\"}\n") << kind;
  }
  // Neither the refused requests nor the ones stopped by the recovery error may have started a
  // command.
  EXPECT_TRUE(run.calls().empty());
}

TEST_F(InspectRouteTest, AnAppliedPendingTransactionIsWhatRunsNow) {
  RoutingPlan active = testplans::basic();
  RoutingPlan requested = testplans::basic();
  // The requested plan differs in two ways that show up later: red is gone and blue uses table 150
  // where the active plan has 100.
  requested.vrfs.pop_back();  // only blue
  requested.vrfs[0].table = 150;
  routingState st;
  // The numbers given to record are the revisions, 1 for the active and 2 for the requested, which
  // tell the two apart in the answer.
  st.active = testrecords::record(active, 1);
  st.transaction = testrecords::transaction(testrecords::record(requested, 2), st.active);
  st.transaction->applied = true;
  save(st);

  auto conf = post(R"({"kind":"configuration"})");
  ASSERT_EQ(conf.status, 200);
  auto data = json::parse(conf.body).value()["data"];
  EXPECT_EQ(json::encode(data["plan"]), json::encode(toValue(requested)));
  EXPECT_EQ(data["revision"], 2);
  EXPECT_EQ(data["configDigest"], std::string(64, 'c'));
  EXPECT_EQ(data["confirmed"], false);
  // Only the text before the data is compared literally; the data was checked member by member
  // above.
  EXPECT_EQ(conf.body.substr(0, conf.body.find(",\"data\"")), R"({"kind":"configuration","source":"applied-intent")");
  // The per-VRF kinds pick their VRFs from the same plan.
  expectRoutes(150).returns("[]");
  EXPECT_EQ(post(R"({"kind":"routes"})").body, R"({"kind":"routes","source":"live","data":{"blue":[]}})");
  // Red exists in the active plan but not in the pending one, so this 400 shows that named VRFs
  // are looked up in the plan that runs now.
  EXPECT_EQ(post(R"({"kind":"routes","vrf":"red"})").status, 400);

  // Not yet applied, or no longer pending: the active record, confirmed.
  for (auto [status, applied] : {std::pair{"pending", false}, std::pair{"confirmed", true},
                                 std::pair{"rolled_back", true}}) {
    // Each round breaks one half of the rule, pending and applied: the first is pending but not
    // applied, the other two are applied but no longer pending.
    st.transaction->status = status;
    st.transaction->applied = applied;
    save(st);
    auto res = post(R"({"kind":"configuration"})");
    auto d = json::parse(res.body).value()["data"];
    EXPECT_EQ(d["revision"], 1) << status;
    EXPECT_EQ(d["confirmed"], true) << status;
    EXPECT_EQ(json::encode(d["plan"]), json::encode(toValue(active))) << status;
  }
}

TEST_F(InspectRouteTest, RoutesPerVRFInNameOrder) {
  saveActive(bgpPlan());
  const std::string blue = "[ {\"dst\": \"10.1.0.0/24\", \"dev\": \"eth1\", \"note\": \"a<b>&c \\u00e9\"} ]\n";
  // The commands are scripted in plan order, green, red, blue, while the expected answer is sorted
  // by name. Blue's table is queued twice because the second post asks for it again.
  expectRoutes(300).returns("[]");
  expectRoutes(200).returns("[{\"dst\":\"default\",\"type\":\"blackhole\"}]");
  expectRoutes(100).returns(blue);
  expectRoutes(100).returns(blue);
  auto all = post(R"({"kind":"routes"})");
  EXPECT_EQ(all.body, R"({"kind":"routes","source":"live","data":{)"
                      R"("blue":[{"dst":"10.1.0.0/24","dev":"eth1","note":"a\u003cb\u003e\u0026c \u00e9"}],)"
                      R"("green":[],"red":[{"dst":"default","type":"blackhole"}]}})");
  // Named, the data is that VRF's output alone, and the VRF needs no BGP.
  auto one = post(R"({"kind":"routes","vrf":"blue"})");
  EXPECT_EQ(one.body, R"({"kind":"routes","vrf":"blue","source":"live","data":)"
                      R"([{"dst":"10.1.0.0/24","dev":"eth1","note":"a\u003cb\u003e\u0026c \u00e9"}]})");
}

TEST_F(InspectRouteTest, BGPKindsAskTheVRFsBackend) {
  saveActive(bgpPlan());
  // The line starts with the name birdPeerName gives red's neighbour, because that is how the
  // summary finds the peer in BIRD's text.
  const std::string listing = "BIRD 2.0.12 ready.\n" + birdPeerName("red", "10.2.0.2") +
                              " BGP --- up 10:00:00 Established\n  BGP state: Established\n";
  const std::vector<std::string> protocols{"-s", kBIRDSocket, "show", "protocols", "all"};
  // Without a VRF: red through BIRD, blue through FRR, green skipped.
  run.expect(kBIRDPlainClient, protocols).returns(listing);
  expectVtysh("show bgp vrf blue ipv4 unicast summary json").returns("{\"ipv4Unicast\":{}}");
  auto summary = post(R"({"kind":"bgp-summary"})");
  ASSERT_EQ(summary.status, 200) << summary.body;
  // The expected value comes from birdPeerSummary itself, so this test proves which backend is
  // asked and how the parts are joined, not how BIRD's text is read.
  const RoutingBGP red = bgpPlan().bgp[1];
  EXPECT_EQ(summary.body, R"({"kind":"bgp-summary","source":"live","data":{"blue":{"ipv4Unicast":{}},"red":)" +
                              json::encode(birdPeerSummary(listing, red)) + "}}");

  expectVtysh("show bgp vrf blue ipv4 neighbors json").returns("{}");
  EXPECT_EQ(post(R"({"kind":"bgp-neighbors","vrf":"blue"})").body,
            R"({"kind":"bgp-neighbors","vrf":"blue","source":"live","data":{}})");
  expectVtysh("show bgp vrf blue ipv4 unicast 10.0.0.0/8 json").returns("{\"prefix\":\"10.0.0.0/8\"}");
  EXPECT_EQ(post(R"({"kind":"bgp","vrf":"blue","prefix":"10.0.0.0/8"})").body,
            R"({"kind":"bgp","vrf":"blue","source":"live","data":{"prefix":"10.0.0.0/8"}})");
  // BIRD has no JSON output here: its text is fetched from the VRF's own table and goes into the
  // answer as one JSON string, with the line break escaped.
  run.expect(kBIRDPlainClient,
             {"-s", kBIRDSocket, "show", "route", "10.0.0.0/8", "table", "rib_" + birdVRFSymbol("red"), "all"})
      .returns("Table x:\n");
  EXPECT_EQ(post(R"({"kind":"bgp","vrf":"red","prefix":"10.0.0.0/8"})").body,
            R"({"kind":"bgp","vrf":"red","source":"live","data":"Table x:\n"})");

  // A VRF of the plan without BGP is not configured for the BGP kinds only.
  auto green = post(R"({"kind":"bgp","vrf":"green"})");
  EXPECT_EQ(green.status, 400);
  EXPECT_EQ(green.body, "{\"error\":\"VRF is not configured for this inspection\"}\n");
  expectRoutes(300).returns("[]");
  EXPECT_EQ(post(R"({"kind":"routes","vrf":"green"})").status, 200);
}

// Two instances in one VRF never reach a journal, so the backend of the first
// BIRD one is never in doubt.
TEST(InspectPlanTest, AVRFHoldsOneBGPInstance) {
  RoutingPlan p = bgpPlan();
  // The copy has red's VRF but the other backend, so a different backend does not excuse a second
  // instance. The error must point at the added entry, index 2, and not at the first one.
  p.bgp.push_back(p.bgp[1]);
  p.bgp.back().backend = "frr";
  auto v = validateProtocols(p);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().field, "routing.bgp[2].vrf");
}

TEST_F(InspectRouteTest, AnyFailedCommandOrCapIsOneAnswer) {
  saveActive(bgpPlan());
  const std::string unavailable = "{\"error\":\"live inspection unavailable or output invalid\"}\n";
  const std::string tooLarge = "{\"error\":\"live inspection exceeds response limit\"}\n";
  // A string of n bytes as JSON.
  auto text = [](std::size_t n, char c = 'x') { return "\"" + std::string(n - 2, c) + "\""; };
  struct Case {
    const char* name;
    // Run just before the case's own post, so expectations from different cases are never queued
    // together.
    std::function<void()> script;
    const char* body;
    // A reference to one of the two strings above, which must outlive the table.
    const std::string& want;
  };
  const std::vector<std::string> protocols{"-s", kBIRDSocket, "show", "protocols", "all"};
  // Where a script names fewer tables than the plan has VRFs, the loop must stop early: after
  // green fails, neither red nor blue is asked. For the command limit, limit - 1 spaces plus the
  // two bytes of [] make limit + 1, and only the size is wrong, since the padding is valid JSON
  // whitespace.
  const Case cases[] = {
      {"a failing command ends the loop", [&] { expectRoutes(300).exits(1, "[]"); }, R"({"kind":"routes"})",
       unavailable},
      {"output that is no JSON", [&] { expectRoutes(100).returns("[1,"); }, R"({"kind":"routes","vrf":"blue"})",
       unavailable},
      {"one byte over the command limit",
       [&] { expectRoutes(100).returns(std::string(kInspectOutputLimit - 1, ' ') + "[]"); },
       R"({"kind":"routes","vrf":"blue"})", unavailable},
      {"outputs over the limit together",
       [&] {
         expectRoutes(300).returns(text(kInspectOutputLimit / 2));
         // With an even limit L, L/2 from green and L/2 + 1 from red make L + 1. Each fits alone,
         // so it is the running total that fails, before blue is asked.
         expectRoutes(200).returns(text(kInspectOutputLimit / 2 + 1));
       },
       R"({"kind":"routes"})", unavailable},
      {"the BIRD inspection", [&] { run.expect(kBIRDPlainClient, protocols).exits(1); },
       R"({"kind":"bgp-summary","vrf":"red"})", unavailable},
      {"escaping takes the answer past the limit",
       [&] { expectRoutes(100).returns(text(kInspectOutputLimit / 2, '<')); }, R"({"kind":"routes","vrf":"blue"})",
       tooLarge},
  };
  for (const auto& c : cases) {
    c.script();
    auto res = post(c.body);
    EXPECT_EQ(res.status, 503) << c.name;
    EXPECT_EQ(res.body, c.want) << c.name;
  }
  // Outputs at the limit together pass that cap; the answer around them is
  // then over its own.
  expectRoutes(300).returns(text(kInspectOutputLimit / 2));
  // L/2 + L/4 + L/4 is exactly L, which the total allows; the member names and braces around the
  // three outputs then push the answer over.
  expectRoutes(200).returns(text(kInspectOutputLimit / 4));
  expectRoutes(100).returns(text(kInspectOutputLimit / 4));
  EXPECT_EQ(post(R"({"kind":"routes"})").body, tooLarge);
}

// A file that cannot be opened gives the empty string and no error, so the caller has to check for
// that.
std::string vmTestdata(const std::string& name) {
  std::ifstream in(std::string(kivtest::sourceRoot()) + "/testing/vm/testdata/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(InspectRouteTest, OwnedVRFDevicesInTheListingsOrder) {
  RoutingPlan p = testplans::basic();  // blue (table 100) is live; red is not
  saveActive(p);
  const std::string listing = vmTestdata("ip-link-vrf.json");
  ASSERT_FALSE(listing.empty());
  run.expect("/usr/sbin/ip", {"-N", "-d", "-j", "link", "show"}).returns(listing);
  // The device is written with a chosen set of members in fixed order, whatever else the listing
  // holds for it.
  EXPECT_EQ(post(R"({"kind":"vrfs"})").body,
            R"({"kind":"vrfs","source":"live","data":[{"address":"02:00:00:00:00:64","operstate":"UP",)"
            R"("group":"31999","ifindex":3,"link_index":0,"ifname":"blue","ifalias":"kiv:standalone:v1",)"
            R"("master":"","link":"","flags":["NOARP","MASTER","UP","LOWER_UP"],)"
            R"("linkinfo":{"info_kind":"vrf","info_data":{"table":100,"id":0}}}]})");
  // Another table, or another owner, is not the plan's device.
  const std::pair<std::string, std::string> changes[] = {
      {R"("info_data":{"table":100}},"inet6)", R"("info_data":{"table":101}},"inet6)"},
      {R"("group":"31999","txqlen":1000,"link_type":"[1]","address":"02:00:00:00:00:64")",
       R"("group":"0","txqlen":1000,"link_type":"[1]","address":"02:00:00:00:00:64")"},
  };
  for (const auto& [from, to] : changes) {
    std::string changed = listing;
    // Guards the replace below, which throws when given npos. It also fails clearly if the
    // recorded listing changes and a snippet no longer matches.
    ASSERT_NE(changed.find(from), std::string::npos) << from;
    changed.replace(changed.find(from), from.size(), to);
    run.expect("/usr/sbin/ip", {"-N", "-d", "-j", "link", "show"}).returns(changed);
    // A device that does not match the plan is simply left out and the answer stays a success,
    // unlike the malformed listing below.
    EXPECT_EQ(post(R"({"kind":"vrfs"})").body, R"({"kind":"vrfs","source":"live","data":[]})") << to;
  }
  run.expect("/usr/sbin/ip", {"-N", "-d", "-j", "link", "show"}).returns("[{\"ifindex\":\"x\"}]");
  EXPECT_EQ(post(R"({"kind":"vrfs"})").status, 503);
}

TEST(InspectInterfaceListTest, KeepsLinksAndTheirIPv4Addresses) {
  struct Case {
    const char* listing;
    const char* want;  // the list, or the error
  };
  // A missing and a null "addr_info" both become the empty list. Links and address entries are put
  // in name order, but a nested value such as "z" keeps y before x. Among the errors, a null link
  // is refused as inventory, whereas a null address entry gets as far as the family check; a
  // number there is already an invalid address.
  const Case cases[] = {
      {R"([{"ifname":"v0","ifindex":7,"flags":["UP"]}])", R"([{"addr_info":[],"flags":["UP"],"ifindex":7,"ifname":"v0"}])"},
      {R"([{"ifname":"v0","addr_info":null}])", R"([{"addr_info":[],"ifname":"v0"}])"},
      {R"([{"ifname":"v1","addr_info":[{"family":"inet6","local":"fe80::1"},{"local":"10.0.0.1","family":"inet","prefixlen":24},)"
       R"({"family":"inet","local":"10.0.0.2","label":"a<b"}],"z":{"y":1,"x":2.5},"a":null}])",
       R"([{"a":null,"addr_info":[{"family":"inet","local":"10.0.0.1","prefixlen":24},)"
       R"({"family":"inet","label":"a\u003cb","local":"10.0.0.2"}],"ifname":"v1","z":{"y":1,"x":2.5}}])"},
      {"[]", "[]"},
      {"null", "invalid interface inventory"},
      {"{}", "invalid interface inventory"},
      {"[null]", "invalid interface inventory"},
      {"[1]", "invalid interface inventory"},
      {"[{\"addr_info\":{}}]", "invalid interface addresses"},
      {"[{\"addr_info\":[1]}]", "invalid interface addresses"},
      {"[{\"addr_info\":[null]}]", "invalid interface address family"},
      {"[{\"addr_info\":[{\"local\":\"10.0.0.1\"}]}]", "invalid interface address family"},
      {"[{\"addr_info\":[{\"family\":2}]}]", "invalid interface address family"},
  };
  for (const auto& c : cases) {
    auto r = inspectInterfaceList(c.listing);
    // On failure the error text takes the place of the encoded list, so one column can hold either
    // outcome.
    EXPECT_EQ(r ? json::encode(*r) : r.error().message(), c.want) << c.listing;
  }
}

TEST(InspectLogEntriesTest, TakesThreeStringFieldsCutTo4096Bytes) {
  const std::string long5000(5000, 'm');
  // "é" is two bytes; 4095 bytes of ASCII before it put the cut between them.
  const std::string split = std::string(4095, 'a') + "\xC3\xA9";
  // Four records among blank lines, one indented and one ending in CRLF. In the second, the
  // message is an array of byte values and the timestamp a number, so only its unit survives. In
  // the last, 4095 letters and a two-byte character make 4097 bytes, and the cut at 4096 leaves
  // only the character's first byte.
  const std::string output =
      "\n  {\"__REALTIME_TIMESTAMP\":\"1765860000000000\",\"_SYSTEMD_UNIT\":\"kiv-bgpd.service\",\"PRIORITY\":\"6\","
      "\"MESSAGE\":\"BGP: %ADJCHANGE: neighbor 10.1.0.2(Unknown) in vrf blue Up\"}\n\n"
      "{\"MESSAGE\":[66,71,80,255],\"_SYSTEMD_UNIT\":\"kiv-bird.service\",\"__REALTIME_TIMESTAMP\":1}\r\n"
      "{\"MESSAGE\":\"" + long5000 + "\"}\n{\"MESSAGE\":\"" + split + "\",\"_SYSTEMD_UNIT\":null}\n\n";
  auto r = inspectLogEntries(output);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ(json::encode((*r)[0]),
            R"({"__REALTIME_TIMESTAMP":"1765860000000000","_SYSTEMD_UNIT":"kiv-bgpd.service",)"
            R"("MESSAGE":"BGP: %ADJCHANGE: neighbor 10.1.0.2(Unknown) in vrf blue Up"})");
  EXPECT_EQ(json::encode((*r)[1]), R"({"_SYSTEMD_UNIT":"kiv-bird.service"})");
  EXPECT_EQ((*r)[2]["MESSAGE"].get<std::string>(), long5000.substr(0, 4096));
  // The cut lead byte is written as the writer writes any invalid UTF-8.
  EXPECT_EQ(json::encode((*r)[3]), "{\"MESSAGE\":\"" + std::string(4095, 'a') + "\xEF\xBF\xBD\"}");

  for (const char* empty : {"", " \n\n \t"}) EXPECT_EQ(json::encode(inspectLogEntries(empty).value()), "[]");
  // One bad line fails the whole output, even after a good one as in the first case, and two
  // objects on one line are not read as two entries.
  for (const char* bad : {"{}\n[1]", "{\"a\":1", "{} {}", "\"text\""}) {
    auto e = inspectLogEntries(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().message(), "invalid BGP log output");
  }
}

TEST_F(InspectRouteTest, BGPLogsAndInterfacesThroughTheRunner) {
  // The whole argument list has to match, so a change to the line count, the units or their order
  // in the server must be made here too.
  const std::vector<std::string> journal{"--no-pager", "--output=json", "--lines=100", "--unit=kiv-bgpd.service",
                                         "--unit=kiv-zebra.service", "--unit=kiv-bird.service"};
  run.expect("/usr/bin/journalctl", journal).returns("{\"MESSAGE\":[1,2],\"_SYSTEMD_UNIT\":\"kiv-bgpd.service\"}\n");
  EXPECT_EQ(post(R"({"kind":"bgp-logs"})").body,
            R"({"kind":"bgp-logs","source":"live","data":[{"_SYSTEMD_UNIT":"kiv-bgpd.service"}]})");
  run.expect("/usr/bin/journalctl", journal).exits(1, "{}");
  // Newlines alone would read as an empty log, so only the size can make this one fail.
  run.expect("/usr/bin/journalctl", journal).returns(std::string(kInspectOutputLimit + 1, '\n'));
  run.expect("/usr/bin/journalctl", journal).returns("-- No entries --\n");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(post(R"({"kind":"bgp-logs"})").status, 503);
  Server direct;
  direct.Run = run.runner();
  run.expect("/usr/bin/journalctl", journal).exits(1);
  // The posts above see only the 503; calling the method directly shows the sentence it gives when
  // journalctl fails.
  auto e = direct.inspectBGPLogs(platform::Context::background());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "BGP logs are unavailable");

  run.expect("/usr/sbin/ip", {"-j", "address", "show"}).returns(R"([{"ifname":"v0","addr_info":[]}])");
  EXPECT_EQ(post(R"({"kind":"interfaces"})").body,
            R"({"kind":"interfaces","source":"live","data":[{"addr_info":[],"ifname":"v0"}]})");
  // An address entry without a family makes inspectInterfaceList fail, and the route turns that
  // into a 503 and does not drop the entry.
  run.expect("/usr/sbin/ip", {"-j", "address", "show"}).returns(R"([{"addr_info":[{}]}])");
  EXPECT_EQ(post(R"({"kind":"interfaces"})").status, 503);
}

TEST(InspectAnswerTest, EncodesOutputsCompactAndEscaped) {
  struct Case {
    const char* raw;
    const char* compact;
  };
  // Whitespace goes only outside strings, so the reader has to know where a string ends: \" does
  // not close it, while in the second case the backslash is itself escaped, the next quote closes
  // the string and the space after it is dropped. The number keeps its spelling, which parsing and
  // writing it again could change.
  const Case cases[] = {
      {" [ 1 ,\n\t{ \"a b\" : \"<\\\" >\" } ]\r\n", R"([1,{"a b":"\u003c\" \u003e"}])"},
      {"\"\\\\\" ", R"("\\")"},
      {"\"&\xE2\x80\xA8\xE2\x80\xA9\"", R"("\u0026\u2028\u2029")"},
      {"-1.50e+3", "-1.50e+3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inspectCompact(c.raw), c.compact) << c.raw;
    EXPECT_TRUE(json::Value::accept(inspectCompact(c.raw))) << c.raw;
  }
  EXPECT_EQ(inspectAnswer("bgp", "blue", "{}"), R"({"kind":"bgp","vrf":"blue","source":"live","data":{}})");
  // The source follows from the kind: a configuration is the stored plan, not something read from
  // the host.
  EXPECT_EQ(inspectAnswer("configuration", "", "null"), R"({"kind":"configuration","source":"applied-intent","data":null})");
}

}  // namespace
}  // namespace kiv::hostnetwork
