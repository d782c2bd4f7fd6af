// Live inspection against the real peers of the sandbox: `ip` with routes put
// into table 100 by hand and addresses on a veth pair, and FRR's zebra and
// bgpd answering through the real vtysh over /run/frr/kiv.

#include <gtest/gtest.h>

#include "hostnetwork/inspect.h"
#include "hostnetwork/inspect_frr_testing.h"
#include "hostnetwork/routing_bird_testing.h"
#include "hostnetwork/routing_peers_testing.h"
#include "hostnetwork/server.h"
#include "hostnetwork/server_testing.h"
#include "kivtest/tempdir.h"

namespace kiv::hostnetwork {
namespace {

namespace json = platform::json;

// Each test gets a fresh state directory and Server. Run is left as the server has it, so requests
// reach the real programs and not a script.
class InspectPeersTest : public ::testing::Test {
 protected:
  void SetUp() override { server.StateDir = tree.mkdir("state"); }
  testhttp::FakeResponse post(const std::string& body) {
    return testhttp::serve(server, testhttp::FakeRequest("POST", "/network/inspect", std::string(64, 'a'), body));
  }
  // The ASSERT needs a void function and leaves only this helper when it fails, so the test body
  // would still go on to post.
  void saveActive(RoutingPlan plan) {
    routingState st;
    st.active = testbird::record(std::move(plan));
    ASSERT_TRUE(server.routingSave(st));
  }

  kivtest::TempTree tree;
  Server server;
};

TEST_F(InspectPeersTest, RealRoutesAndInterfaces) {
  peers::ip({"link", "add", "i55a", "type", "veth", "peer", "name", "i55b"});
  peers::ip({"address", "add", "10.55.0.1/24", "dev", "i55a"});
  peers::ip({"link", "set", "i55a", "up"});
  peers::ip({"link", "set", "i55b", "up"});
  peers::ip({"route", "add", "198.51.100.0/24", "via", "10.55.0.2", "dev", "i55a", "table", "100"});
  peers::ip({"route", "add", "blackhole", "203.0.113.0/24", "table", "100"});
  saveActive(testplans::basic());  // blue is table 100

  auto routes = post(R"({"kind":"routes","vrf":"blue"})");
  ASSERT_EQ(routes.status, 200) << routes.body;
  // The same table is listed once more outside the server and compacted, so the answer is compared
  // byte for byte with what ip prints. Nothing may change table 100 between the two listings.
  auto listed = platform::runProcess(peers::ctx(), peers::kIP, {"-j", "-4", "route", "show", "table", "100"});
  ASSERT_FALSE(listed.error);
  EXPECT_EQ(routes.body, R"({"kind":"routes","vrf":"blue","source":"live","data":)" + inspectCompact(listed.output) + "}");
  auto data = json::parse(routes.body).value()["data"];
  ASSERT_EQ(data.size(), 2u) << routes.body;
  EXPECT_EQ(data[0]["dst"], "198.51.100.0/24");
  EXPECT_EQ(data[1]["type"], "blackhole");

  auto interfaces = post(R"({"kind":"interfaces"})");
  ASSERT_EQ(interfaces.status, 200) << interfaces.body;
  int seen = 0;
  const json::Value listing = json::parse(interfaces.body).value();
  for (const auto& link : listing["data"]) {
    for (const auto& a : link["addr_info"]) EXPECT_EQ(a["family"], "inet") << link.dump();
    // With the link up, i55b may carry an IPv6 link-local address, which the view has to drop,
    // leaving the empty list and not a missing member.
    if (link["ifname"] == "i55b") {
      ++seen;
      EXPECT_EQ(link["addr_info"], json::Value::array()) << link.dump();
      EXPECT_EQ(link["link"], "i55a");
    }
    if (link["ifname"] == "i55a") {
      ++seen;
      ASSERT_EQ(link["addr_info"].size(), 1u) << link.dump();
      EXPECT_EQ(link["addr_info"][0]["local"], "10.55.0.1");
      EXPECT_EQ(link["addr_info"][0]["prefixlen"], 24);
    }
    // Members in name order.
    std::string last;
    // The empty string sorts before every member name, so the first comparison holds as well.
    for (const auto& [k, v] : link.items()) {
      EXPECT_LT(last, k);
      last = k;
    }
  }
  EXPECT_EQ(seen, 2) << interfaces.body;
  // Deleting one end of a veth pair removes the other end and the route through i55a.
  peers::ipQuiet({"link", "del", "i55a"});
}

TEST_F(InspectPeersTest, RealFRRSummaryPerVRFInNameOrder) {
  RoutingPlan p = testfrr::plan(3);
  // A VRF without BGP is left out; the plan order is not the answer's.
  p.bgp.erase(p.bgp.begin() + 1);
  // After the swap vrfs[0] is vrf2, the VRF that FRRHost::start polls until bgpd answers. The
  // first VRF must therefore be one that kept its BGP instance; with vrf1 there, start would never
  // see its peers.
  std::swap(p.vrfs[0], p.vrfs[2]);
  saveActive(p);
  testfrr::FRRHost frr;
  auto started = frr.start(server.StateDir, server.frrDir(), p);
  ASSERT_TRUE(started) << started.error().message();

  auto res = post(R"({"kind":"bgp-summary"})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(res.body.starts_with(R"({"kind":"bgp-summary","source":"live","data":{"vrf0":{)")) << res.body;
  auto data = json::parse(res.body).value()["data"];
  std::vector<std::string> names;
  for (const auto& [k, v] : data.items()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"vrf0", "vrf2"}));
  EXPECT_EQ(data["vrf2"]["routerId"], "10.2.0.1") << res.body;
  // testfrr::plan numbers neighbours 65001 + v, so vrf2 expects 65003.
  EXPECT_EQ(data["vrf2"]["peers"]["10.2.0.2"]["remoteAs"], 65003) << res.body;
  EXPECT_EQ(data["vrf2"]["peers"]["10.2.0.2"]["state"], "Idle") << res.body;

  auto one = post(R"({"kind":"bgp","vrf":"vrf0"})");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(json::parse(one.body).value()["data"]["routerId"], "10.0.0.1") << one.body;
  // Only the status is checked, since bgpd has learned no route for this prefix.
  auto prefix = post(R"({"kind":"bgp","vrf":"vrf2","prefix":"203.0.113.0/24"})");
  EXPECT_EQ(prefix.status, 200) << prefix.body;
  // vrf1 is in the plan but lost its BGP instance above, so asking for it is a bad request and not
  // a failed inspection.
  EXPECT_EQ(post(R"({"kind":"bgp-neighbors","vrf":"vrf1"})").status, 400);
  auto neighbors = post(R"({"kind":"bgp-neighbors","vrf":"vrf2"})");
  ASSERT_EQ(neighbors.status, 200) << neighbors.body;
  const json::Value listed = json::parse(neighbors.body).value();
  EXPECT_EQ(listed["data"]["10.2.0.2"]["remoteAs"], 65003) << neighbors.body;

  // bgpd gone: the same inspection is unavailable.
  frr.bgpd.stop();
  // The journal still holds the plan, so the request passes the VRF checks and fails only at the
  // command.
  auto gone = post(R"({"kind":"bgp-summary"})");
  EXPECT_EQ(gone.status, 503);
  EXPECT_EQ(gone.body, "{\"error\":\"live inspection unavailable or output invalid\"}\n");
}

}  // namespace
}  // namespace kiv::hostnetwork
