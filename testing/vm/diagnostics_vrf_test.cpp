// Ping, traceroute and name lookup from a member of a real VRF (Debian's
// kernel in the minimal guest; the build machine's kernel has no VRF), driven
// through the network daemon's dispatcher with the real runner, iputils ping
// and traceroute. The far end and its name server sit behind a veth port of
// VRF "blue" (table 100, with the owned blackhole default): reachable only
// through the VRF. A second port outside any VRF has no way there. Every case
// runs in its own network namespace (kiv-sandbox), so each builds the
// topology afresh.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostnetwork/server.h"
#include "hostnetwork/server_testing.h"
#include "platform/json.h"
#include "servicecontext/dial_testing.h"
#include "vrf_peer_testing.h"

namespace {

using kiv::hostnetwork::Server;
using kiv::hostnetwork::testhttp::FakeRequest;
using kiv::hostnetwork::testhttp::serve;
using namespace kiv::servicecontext::testpeer;
using namespace kiv::vmtest;
namespace json = kiv::platform::json;

constexpr const char* kOutside = "203.0.113.1";
constexpr const char* kName = "svc.kiv.test";

json::Value request(const std::string& vrf, const std::string& interface, const std::string& address,
                    const std::string& server = "") {
  json::Value v{{"vrf", vrf}, {"interface", interface}, {"address", address}};
  if (!server.empty()) v["server"] = server;
  return v;
}

// The VRF and its peer (vrf_peer_testing.h), where the name server answers;
// veth v2 (203.0.113.1/24) belongs to no VRF.
class DiagnosticsVrfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(vrfWithPeer());
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"link", "add", "v2", "type", "veth", "peer", "name", "v3"},
             {"address", "add", std::string(kOutside) + "/24", "dev", "v2"},
             {"link", "set", "dev", "v2", "up"},
             {"link", "set", "dev", "v3", "up"}}) {
      ASSERT_NO_FATAL_FAILURE(ip(args));
    }
    // kName's A record is kPeer; its other questions have no data.
    peer_.emplace("peer", kPeer, std::map<std::string, Record>{{kName, {{kPeer}, {}, false}}});
    ASSERT_EQ(peer_->startError(), "");
  }

  json::Value post(const std::string& kind, const json::Value& body, int status) {
    auto res = serve(server_, FakeRequest("POST", "/network/" + kind, std::string(64, 'a'), json::encode(body)));
    EXPECT_EQ(res.status, status) << kind << " " << json::encode(body) << ": " << res.body;
    return json::Value::parse(res.body);
  }

  Server server_;  // the real runner
  std::optional<Peer> peer_;
};

TEST_F(DiagnosticsVrfTest, PingThroughTheVrf) {
  auto a = post("ping", request(kVrf, "v0", kPeer), 200);
  EXPECT_EQ(a["success"], true) << a;
  EXPECT_EQ(a["source"], kLocal);
  EXPECT_EQ(a["vrf"], kVrf);
  const std::string out = a["output"];
  EXPECT_EQ(out.find(std::string("PING ") + kPeer + " (" + kPeer + ") from " + kLocal), 0u) << out;
  EXPECT_NE(out.find("4 packets transmitted, 4 received"), std::string::npos) << out;
}

TEST_F(DiagnosticsVrfTest, TracerouteThroughTheVrf) {
  auto a = post("traceroute", request(kVrf, "v0", kPeer), 200);
  EXPECT_EQ(a["success"], true) << a;
  EXPECT_NE(a["output"].get<std::string>().find(std::string(" 1  ") + kPeer + " "), std::string::npos)
      << a["output"];
}

TEST_F(DiagnosticsVrfTest, LookupAsksTheNameServerThroughTheVrf) {
  auto a = post("nslookup", request(kVrf, "v0", kName, kPeer), 200);
  EXPECT_EQ(a["success"], true) << a;
  EXPECT_EQ(a["output"], std::string("Query: ") + kName + "\nDNS server: " + kPeer + "\nSource: " + kLocal + "\n" +
                             kPeer);
  ASSERT_FALSE(peer_->queryClients().empty());
  EXPECT_EQ(peer_->queryClients().front(), kLocal) << "the query left through another device";
}

// The selected VRF must be the source interface's own: a port outside it
// named with "blue", or the member named with no VRF, is refused before
// anything runs.
TEST_F(DiagnosticsVrfTest, SourceOutsideTheSelectedVrfIsRefused) {
  struct Case {
    const char* kind;
    json::Value body;
  };
  for (const auto& c : std::vector<Case>{{"ping", request(kVrf, "v2", kPeer)},
                                         {"ping", request("", "v0", kPeer)},
                                         {"traceroute", request("", "v0", kPeer)},
                                         {"nslookup", request(kVrf, "v2", kName, kPeer)},
                                         {"nslookup", request("", "v0", kName, kPeer)}}) {
    auto a = post(c.kind, c.body, 422);
    EXPECT_EQ(a["error"], "The source interface does not belong to the selected VRF") << c.kind << " " << c.body;
  }
  EXPECT_TRUE(peer_->queryClients().empty());
}

// From the port outside the VRF, with no VRF selected, the diagnostics run
// and reach nothing: the peer and its name server lie only behind the VRF.
TEST_F(DiagnosticsVrfTest, OutsideTheVrfThePeerIsUnreachable) {
  auto a = post("ping", request("", "v2", kPeer), 200);
  EXPECT_EQ(a["success"], false) << a;
  EXPECT_EQ(a["source"], kOutside);
  EXPECT_NE(a["output"].get<std::string>().find(" 0 received, 100% packet loss"), std::string::npos) << a["output"];

  a = post("nslookup", request("", "v2", kName, kPeer), 200);
  EXPECT_EQ(a["success"], false) << a;
  const std::string out = a["output"];
  EXPECT_EQ(out.find(std::string("Query: ") + kName + "\nDNS server: " + kPeer + "\nSource: " + kOutside + "\n"), 0u)
      << out;
  EXPECT_TRUE(peer_->queryClients().empty());
}

}  // namespace
