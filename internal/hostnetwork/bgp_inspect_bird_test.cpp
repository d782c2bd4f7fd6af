/*
 * Checks the BIRD inspection at three depths. birdPeerSummary is first fed a captured listing and
 * small handwritten ones, and its exact JSON is compared. Next a fake runner stands in for birdc,
 * so that the arguments of each call, the shape of each answer and the single error sentence can
 * be checked without a daemon. Last, a real BIRD is started with a configuration built from the
 * same naming functions the server uses, queried, stopped and queried again. blueBGP supplies the
 * plan for the captured, fake and real cases alike, so its addresses have to match the fixture's
 * protocol names.
 */
#include "hostnetwork/bgp_inspect_bird.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "hostnetwork/routing_bird.h"
#include "hostnetwork/routing_plan_testing.h"
#include "hostnetwork/server.h"
#include "kivtest/fake_runner.h"
#include "kivtest/network_manager.h"
#include "kivtest/paths.h"
#include "kivtest/tempdir.h"
#include "platform/process.h"

namespace kiv::hostnetwork {
namespace {

namespace json = platform::json;
using platform::Context;
using namespace std::chrono_literals;

// Reads a fixture byte for byte. A file that cannot be opened gives an empty string rather than an
// error, so callers have to notice that themselves.
std::string testdata(const std::string& name) {
  std::ifstream in(std::string(kivtest::sourceRoot()) + "/internal/hostnetwork/testdata/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// VRF blue as the captured BIRD ran it: 10.9.0.2 established, 10.9.0.3 never
// reached, 10.9.0.4 not in BIRD's configuration at all.
RoutingBGP blueBGP() {
  return RoutingBGP{.backend = "bird", .vrf = "blue", .localAS = 65000, .routerID = "10.9.0.1",
                    .neighbors = {testplans::neighbor("10.9.0.2", 65001), testplans::neighbor("10.9.0.3", 65002),
                                  testplans::neighbor("10.9.0.4", 65003)}};
}

// Listed by BIRD 2.0.12 for two BIRDs peering over a veth pair.
TEST(BIRDPeerSummaryTest, CapturedListingOfAnEstablishedSession) {
  const std::string listing = testdata("bird-2.0.12-protocols-established.txt");
  // Protocol names derive from the VRF and the address. If that derivation changed, or the fixture
  // were unreadable, every peer would read "Not reported"; this stops with the real reason first.
  ASSERT_NE(listing.find(birdPeerName("blue", "10.9.0.2")), std::string::npos) << "fixture names another peer";
  EXPECT_EQ(json::encode(birdPeerSummary(listing, blueBGP())),
            R"({"ipv4Unicast":{"as":65000,"peers":{)"
            R"("10.9.0.2":{"localAs":65000,"peerUptime":"Since 04:51:50.963","pfxRcd":2,"pfxSnt":1,)"
            R"("remoteAs":65001,"state":"Established"},)"
            R"("10.9.0.3":{"lastError":"Socket: No route to host","localAs":65000,)"
            R"("peerUptime":"Since 04:51:46.717","remoteAs":65002,"state":"Active"},)"
            R"("10.9.0.4":{"localAs":65000,"remoteAs":65003,"state":"Not reported"}},)"
            R"("routerId":"10.9.0.1","vrfName":"blue"}})");
}

// Each listing is built around the one configured peer and only that peer's object is compared. A
// member missing from peerJSON is therefore asserted to be absent, not merely ignored.
TEST(BIRDPeerSummaryTest, WalksTheListingLineByLine) {
  const RoutingBGP bgp{.vrf = "blue", .localAS = 65000, .routerID = "10.1.0.1",
                       .neighbors = {testplans::neighbor("10.1.0.2", 65001)}};
  const std::string peer = birdPeerName("blue", "10.1.0.2");
  struct Case {
    const char* name;
    std::string listing;
    const char* peerJSON;
  };
  // Most protocol lines here stop at "up", which makes four words and so no peerUptime. In the
  // overflow case 99999999999 is cut to 4294967295, while the exported 4294967295 is itself the
  // largest 32-bit value and parses normally. In the case without a space after the colon, the
  // unindented "BGP state: Down" closes the peer, so the indented line below it changes nothing.
  const Case cases[] = {
      {"four fields make the peer current without an uptime",
       peer + " BGP --- start\n  BGP state: Connect\n",
       R"({"localAs":65000,"remoteAs":65001,"state":"Connect"})"},
      {"indented lines after an unknown protocol belong to no peer",
       peer + " BGP --- up 10:00:00 Established\n  BGP state: Established\nother BGP --- up 10:00:00\n"
              "  BGP state: Idle\n    Routes: 1 imported, 1 exported\n",
       R"({"localAs":65000,"peerUptime":"Since 10:00:00","remoteAs":65001,"state":"Established"})"},
      {"blank lines keep the block open",
       peer + " BGP --- up 10:00:00\n\n   \t\n  BGP state:   Idle  \n    Last error: Hold timer expired\n",
       R"({"lastError":"Hold timer expired","localAs":65000,"peerUptime":"Since 10:00:00","remoteAs":65001,"state":"Idle"})"},
      {"the one-space routes line and any text after it",
       peer + " BGP --- up\n    Routes: 12 imported, 3 exported, 0 preferred\n",
       R"({"localAs":65000,"pfxRcd":12,"pfxSnt":3,"remoteAs":65001,"state":"Not reported"})"},
      {"BIRD's padded routes line, with a tab",
       peer + " BGP --- up\n    Routes:\t        12 imported, 3 exported, 9 preferred\n",
       R"({"localAs":65000,"pfxRcd":12,"pfxSnt":3,"remoteAs":65001,"state":"Not reported"})"},
      {"kept filtered routes sit between imported and exported",
       peer + " BGP --- up\n    Routes:         5 imported, 2 filtered, 7 exported, 5 preferred\n",
       R"({"localAs":65000,"pfxRcd":5,"pfxSnt":7,"remoteAs":65001,"state":"Not reported"})"},
      {"a later line overwrites, a count past 32 bits is the largest",
       peer + " BGP --- up\n  BGP state: Connect\n  BGP state: Established\n"
              "    Routes: 1 imported, 1 exported\n    Routes: 99999999999 imported, 4294967295 exported\n",
       R"({"localAs":65000,"pfxRcd":4294967295,"pfxSnt":4294967295,"remoteAs":65001,"state":"Established"})"},
      {"no space after the colon is no routes line; a non-indented line ends the peer",
       peer + " BGP --- up\n    Routes:1 imported, 1 exported\nBGP state: Down\n  BGP state: Down\n",
       R"({"localAs":65000,"remoteAs":65001,"state":"Not reported"})"},
      {"a protocol name found only as a later field does not open the peer",
       "table " + peer + " x y z\n  BGP state: Established\n",
       R"({"localAs":65000,"remoteAs":65001,"state":"Not reported"})"},
      {"CRLF line ends and an indented protocol line",
       "  " + peer + " BGP --- up 10:00:00\r\n  BGP state: Established\r\n",
       R"({"localAs":65000,"peerUptime":"Since 10:00:00","remoteAs":65001,"state":"Established"})"},
  };
  for (const auto& c : cases) {
    auto summary = birdPeerSummary(c.listing, bgp);
    EXPECT_EQ(json::encode(summary["ipv4Unicast"]["peers"]["10.1.0.2"]), c.peerJSON) << c.name;
  }
}

// Replaces the server's command runner with a scripted one, so a test states the birdc calls it
// expects and what each gives back.
class BIRDInspectionTest : public ::testing::Test {
 protected:
  void SetUp() override { server.Run = run.runner(); }
  static Context ctx() { return Context::background().withTimeout(10s); }
  // Puts the arguments common to every inspection in front of rest, in the order the server passes
  // them.
  static std::vector<std::string> show(std::vector<std::string> rest) {
    std::vector<std::string> args{"-s", kBIRDSocket, "show"};
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
  }

  // Declared before server so that it is destroyed after it: server holds the runner obtained from
  // this object.
  kivtest::FakeRunner run;
  Server server;
};

TEST_F(BIRDInspectionTest, EachKindRunsItsListingAndShapesTheAnswer) {
  const std::string listing = testdata("bird-2.0.12-protocols-established.txt");
  const RoutingBGP bgp = blueBGP();
  const std::string summary = json::encode(birdPeerSummary(listing, bgp));
  // The table name is written out instead of computed with birdVRFSymbol, so a change to the
  // derived symbol fails here. The protocols listing is expected twice, once for the summary and
  // once for the neighbours, as each call runs its own command.
  run.expect(kBIRDPlainClient, show({"route", "table", "rib_16477688c0e00699", "all"})).returns("Table <x> & y\n");
  run.expect(kBIRDPlainClient, show({"protocols", "all"})).returns(listing);
  run.expect(kBIRDPlainClient, show({"protocols", "all"})).returns(listing);
  run.expect(kBIRDPlainClient, show({"route", "203.0.113.0/24", "table", "rib_16477688c0e00699", "all"}))
      .returns("203.0.113.0/24 unicast\n");

  auto table = server.inspectBIRD(ctx(), "bgp", bgp);
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_EQ(*table, R"("Table \u003cx\u003e \u0026 y\n")");
  auto summaryOnly = server.inspectBIRD(ctx(), "bgp-summary", bgp);
  ASSERT_TRUE(summaryOnly);
  EXPECT_EQ(*summaryOnly, summary);
  auto neighbors = server.inspectBIRD(ctx(), "bgp-neighbors", bgp);
  ASSERT_TRUE(neighbors);
  // The summary is parsed back before nesting; put in as text it would be encoded as a quoted
  // string instead of an object.
  EXPECT_EQ(*neighbors, json::encode(json::Value{{"protocols", listing}, {"summary", json::parse(summary).value()}}));
  auto prefix = server.inspectBIRDPrefix(ctx(), "203.0.113.0/24", bgp);
  ASSERT_TRUE(prefix);
  EXPECT_EQ(*prefix, R"("203.0.113.0/24 unicast\n")");
}

// Four different causes: a command that fails with a message, output one byte over the limit, and
// exit statuses 1 and 2. None of them may show in the answer.
TEST_F(BIRDInspectionTest, EveryFailureIsTheSameSentence) {
  const RoutingBGP bgp = blueBGP();
  run.expect(kBIRDPlainClient, show({"protocols", "all"})).fails("Unable to connect to server control socket");
  run.expect(kBIRDPlainClient, show({"protocols", "all"})).returns(std::string(kInspectOutputLimit + 1, 'x'));
  run.expect(kBIRDPlainClient, show({"route", "table", "rib_16477688c0e00699", "all"})).exits(1);
  run.expect(kBIRDPlainClient, show({"route", "10.0.0.0/8", "table", "rib_16477688c0e00699", "all"})).exits(2);
  // Elements of a braced list are evaluated left to right, so the calls run in the order of the
  // expectations above. That matters for the first two, which share the same arguments.
  for (auto r : {server.inspectBIRD(ctx(), "bgp-summary", bgp), server.inspectBIRD(ctx(), "bgp-neighbors", bgp),
                 server.inspectBIRD(ctx(), "bgp", bgp), server.inspectBIRDPrefix(ctx(), "10.0.0.0/8", bgp)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "BGP inspection unavailable");
  }
}

// The other side of the limit + 1 case above. The listing is all blanks, so it yields no words and
// the walk skips it; only its size is being tested.
TEST(BIRDPeerSummaryTest, ExactlyTheLimitPasses) {
  kivtest::FakeRunner run;
  Server server;
  server.Run = run.runner();
  std::string listing(kInspectOutputLimit, ' ');
  run.expect(kBIRDPlainClient, {"-s", kBIRDSocket, "show", "protocols", "all"}).returns(listing);
  auto r = server.inspectBIRD(Context::background(), "bgp-summary", blueBGP());
  EXPECT_TRUE(r);
}

// The real client against a BIRD 2.0.12 that runs the VRF's table and a peer
// that never answers.
TEST(BIRDInspectionPeerTest, RealBIRDAnswersAndAStoppedOneIsUnavailable) {
  kivtest::TempTree tree;
  const RoutingBGP bgp = blueBGP();
  const std::string conf = tree.write("bird.conf", fmt::format(R"(router id 10.9.0.1;
protocol device {{}}
ipv4 table rib_{0};
protocol static {{ ipv4 {{ table rib_{0}; }}; route 198.51.100.0/24 blackhole; }}
protocol bgp {1} {{
  local as 65000;
  neighbor 192.0.2.2 as 65001;
  ipv4 {{ table rib_{0}; import all; export all; }};
}}
)", birdVRFSymbol("blue"), birdPeerName("blue", "10.9.0.2")));
  std::filesystem::create_directories("/run/kiv-bird");
  kivtest::BackgroundProcess bird;
  // With -f BIRD stays in the foreground, so the process started here is the daemon itself and
  // bird.stop() ends it.
  ASSERT_TRUE(bird.start({kBIRDPlainBinary, "-f", "-c", conf, "-s", kBIRDSocket, "-P", tree.path("bird.pid")},
                         tree.path("bird.log")));
  Server server;
  // One deadline for the whole test, the polling and the queries after the stop included.
  const Context ctx = Context::background().withTimeout(20s);
  platform::Result<std::string> summary = platform::fail("not asked");
  // BIRD opens its control socket some time after it starts, so early failures are expected. The
  // pauses add up to at most 100 × 50 ms = 5 s.
  for (int i = 0; i < 100; ++i) {
    summary = server.inspectBIRD(ctx, "bgp-summary", bgp);
    if (summary) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(summary) << summary.error().message() << bird.logTail();
  auto peers = json::parse(*summary).value()["ipv4Unicast"]["peers"];
  const std::string state = peers["10.9.0.2"]["state"];
  // The peer never answers, so the session cannot be Established; which of these states it is in
  // depends on the moment of the query.
  EXPECT_TRUE(state == "Idle" || state == "Connect" || state == "Active") << *summary;
  // The time itself varies from run to run, so only the six characters of "Since " are compared.
  EXPECT_EQ(peers["10.9.0.2"]["peerUptime"].get<std::string>().substr(0, 6), "Since ") << *summary;
  EXPECT_EQ(peers["10.9.0.3"]["state"], "Not reported");

  auto table = server.inspectBIRD(ctx, "bgp", bgp);
  ASSERT_TRUE(table);
  // Parsed first because the answer is a JSON string; the table text is what it holds.
  EXPECT_NE(json::parse(*table).value().get<std::string>().find("198.51.100.0/24"), std::string::npos) << *table;
  auto prefix = server.inspectBIRDPrefix(ctx, "198.51.100.0/24", bgp);
  ASSERT_TRUE(prefix);
  EXPECT_NE(prefix->find("blackhole"), std::string::npos) << *prefix;

  bird.stop();
  // With the daemon gone every kind must fail with the fixed sentence, not return an empty table
  // or a summary full of "Not reported".
  for (const char* kind : {"bgp", "bgp-summary", "bgp-neighbors"}) {
    auto r = server.inspectBIRD(ctx, kind, bgp);
    ASSERT_FALSE(r) << kind;
    EXPECT_EQ(r.error().message(), "BGP inspection unavailable");
  }
}

}  // namespace
}  // namespace kiv::hostnetwork
