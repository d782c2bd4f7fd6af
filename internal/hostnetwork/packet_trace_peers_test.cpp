// The packet trace against the real nft in the test's own namespace: a live
// 12 s trace of pings from a far namespace arriving on a veth, and leftovers
// of an interrupted trace removed or, when changed by hand, kept. nft 1.0.6
// prints its monitor trace as text, so the text path is the one run here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "hostnetwork/far_peer_testing.h"
#include "hostnetwork/packet_trace.h"
#include "hostnetwork/safety.h"
#include "hostnetwork/server.h"
#include "hostnetwork/server_testing.h"
#include "kivtest/network_manager.h"
#include "kivtest/tempdir.h"

namespace kiv::hostnetwork {
namespace {

using testhttp::FakeRequest;
using testhttp::serve;
namespace json = platform::json;
using namespace std::chrono_literals;

const std::string kNft = "/usr/sbin/nft";

platform::ProcessResult nft(const std::vector<std::string>& args) {
  return platform::runProcess(platform::Context::background().withTimeout(20s), kNft, args);
}

class PacketTracePeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kivtest::requireSandbox());
    farpeer::setUp();
    s.StateDir = tree.mkdir("state");
  }
  void TearDown() override {
    pinger.stop();
    farpeer::tearDown();
  }

  testhttp::FakeResponse trace() {
    json::Value body{{"vrf", ""}, {"interface", "lan1"}, {"source", farpeer::kFar},
                     {"destination", farpeer::kNear}, {"protocol", "icmp"}};
    return serve(s, FakeRequest("POST", "/network/packet-trace", std::string(64, 'a'), json::encode(body)));
  }
  bool recorded() const { return ::access((s.StateDir + "/packet-trace.json").c_str(), F_OK) == 0; }
  std::string tables() { return nft({"list", "tables"}).output; }

  // What an interrupted trace leaves: its table and the record of it.
  std::string leave(const std::string& table) {
    PacketTraceRequest r{.VRF = "", .Interface = "lan1", .Source = farpeer::kFar, .Destination = farpeer::kNear,
                         .Protocol = "icmp"};
    const std::string script = tree.write("leftover.nft", packetTraceScript(table, r));
    auto loaded = nft({"-f", script});
    EXPECT_FALSE(loaded.error) << loaded.output;
    auto listed = nft({"-j", "list", "table", "inet", table});
    EXPECT_FALSE(listed.error) << listed.output;
    packetTraceRecord rec{table, farpeer::kFar, json::Value::parse(listed.output)};
    EXPECT_TRUE(atomicFile(s.StateDir + "/packet-trace.json", json::encode(toValue(rec)), 0600));
    return table;
  }

  kivtest::TempTree tree;
  kivtest::BackgroundProcess pinger;
  Server s;
};

TEST_F(PacketTracePeersTest, LiveTraceOfPingsLeavesNothingBehind) {
  auto started = pinger.start(farpeer::over({"/usr/bin/ping", "-n", "-i", "0.2", farpeer::kNear}),
                              tree.path("ping.log"));
  ASSERT_TRUE(started) << started.error().message();
  auto start = std::chrono::steady_clock::now();
  auto res = trace();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_GE(took, 12s);
  EXPECT_LT(took, 18s);
  auto a = json::Value::parse(res.body);
  EXPECT_EQ(a["observed"], true) << res.body;
  EXPECT_EQ(a["truncated"], false);
  EXPECT_EQ(a["seconds"], 12);
  EXPECT_EQ(a["flow"]["source"], farpeer::kFar);
  std::set<std::string> ids;
  bool marked = false;
  for (const auto& e : a["events"]) {
    ids.insert(e["id"]);
    const std::string table = e["table"];
    if (table.starts_with("kiv_trace_") && e["chain"] == "observe" && e["type"] == "packet") marked = true;
  }
  EXPECT_TRUE(marked) << res.body;
  // At most 5 a second with a burst of 5: far fewer packets than 12 s of pings.
  EXPECT_LE(ids.size(), 5u + 5u * 12u);
  EXPECT_EQ(tables().find("kiv_trace_"), std::string::npos) << tables();
  EXPECT_FALSE(recorded());
  EXPECT_TRUE(s.mu.try_lock());
  s.mu.unlock();
}

TEST_F(PacketTracePeersTest, QuietFlowIsNotObserved) {
  auto res = trace();
  ASSERT_EQ(res.status, 200) << res.body;
  auto a = json::Value::parse(res.body);
  EXPECT_EQ(a["events"], json::Value::array());
  EXPECT_EQ(a["observed"], false);
  EXPECT_EQ(a["truncated"], false);
  EXPECT_FALSE(recorded());
}

TEST_F(PacketTracePeersTest, LeftoverOfAnInterruptedTraceIsRemovedByTheNextCleanup) {
  const std::string table = leave("kiv_trace_00112233445566aa");
  ASSERT_NE(tables().find(table), std::string::npos);
  {
    std::lock_guard held(s.mu);
    auto st = s.traceCleanup(platform::Context::background().withTimeout(10s));
    EXPECT_TRUE(st) << st.error().message();
  }
  EXPECT_EQ(tables().find(table), std::string::npos) << tables();
  EXPECT_FALSE(recorded());

  // A record whose table is already gone is dropped quietly.
  leave(table);
  ASSERT_FALSE(nft({"delete", "table", "inet", table}).error);
  {
    std::lock_guard held(s.mu);
    EXPECT_TRUE(s.traceCleanup(platform::Context::background().withTimeout(10s)));
  }
  EXPECT_FALSE(recorded());
}

// A daemon killed during a capture leaves its table and record; start-up
// recovery removes them first of all its steps, before the control socket exists.
TEST_F(PacketTracePeersTest, StartUpRecoveryRemovesTheLeftoverFirst) {
  const std::string table = leave("kiv_trace_00112233445566cc");
  // Whatever the later steps of recovery find on this host, the trace step has run.
  (void)s.recoverOnce(platform::Context::background().withTimeout(30s));
  EXPECT_EQ(tables().find(table), std::string::npos) << tables();
  EXPECT_FALSE(recorded());
}

TEST_F(PacketTracePeersTest, HandChangedLeftoverBlocksEveryTrace) {
  const std::string table = leave("kiv_trace_00112233445566bb");
  auto changed = nft({"add", "rule", "inet", table, "observe", "counter"});
  ASSERT_FALSE(changed.error) << changed.output;
  for (int i = 0; i < 2; ++i) {
    auto res = trace();
    EXPECT_EQ(res.status, 409);
    EXPECT_EQ(json::Value::parse(res.body)["error"],
              "Packet trace ownership changed; its timer has expired, but cleanup needs inspection");
  }
  EXPECT_NE(tables().find(table), std::string::npos);
  EXPECT_TRUE(recorded());
}

}  // namespace
}  // namespace kiv::hostnetwork
