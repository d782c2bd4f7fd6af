// The interface firewall from kiv-api down to the host: curl against the real
// kiv-api, which forwards to the real kiv-network, which binds a veth and a
// bridge in real firewalld's zone "trusted" and loads the real nft table
// (through the wrapper bound to nft 1.0.6 that shows the table's comment).
#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "hostnetwork/interface_firewall_peers_testing.h"
#include "kivtest/assert_ok.h"
#include "kivtest/firewalld.h"
#include "kivtest/network_daemon.h"
#include "kivtest/network_manager.h"
#include "management/program_testing.h"
#include "platform/text.h"
#include "re2/re2.h"

#ifndef KIV_NETWORK_BINARY
#error "KIV_NETWORK_BINARY names the kiv-network program"
#endif

namespace kiv::management {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using nlohmann::json;

TEST(InterfaceFirewallProgram, AChangeThroughKivAPIFiltersAVethAndABridge) {
  kivtest::TempTree tree;
  hostnetwork::testfirewall::RealPeerTools tools;
  kivtest::SystemBus bus;
  kivtest::NetworkManager nm;
  kivtest::Firewalld firewalld;
  ASSERT_OK(bus.start());
  ASSERT_OK(nm.start(bus));
  ASSERT_OK(firewalld.start(bus));
  ASSERT_NO_FATAL_FAILURE(hostnetwork::testfirewall::makeTestLinks());
  firewalld.must({"--zone=internal", "--add-interface=lan1"});

  ASSERT_OK(kivtest::prepareNetworkHost());
  {
    std::ofstream roles("/etc/kiv/network-roles.json");
    roles << R"({"managementInterface":"mgmt0","wanInterface":"","lanInterfaces":["lan1","lan2"]})";
  }
  ASSERT_EQ(::chmod("/etc/kiv/network-roles.json", 0644), 0);
  kivtest::BackgroundProcess network;
  ASSERT_OK(kivtest::startNetwork(network, KIV_NETWORK_BINARY, tree.path("kiv-network.log")));
  Env env = programEnv(tree);
  env["KIV_NETWORK_SOCKET"] = kivtest::kNetworkSocket;
  Api api(tree, env);
  ASSERT_TRUE(serving()) << api.err();
  // After kiv-api's start: its renderer runs from the real /usr/bin.
  ASSERT_NO_FATAL_FAILURE(tools.mount(tree, true));
  Client admin = setUpAdministrator();

  const std::string body =
      R"({"revision":0,"objects":[],"interfaces":[{"name":"lan1","defaultRule":"deny","ssh":false,"rules":[)"
      R"({"name":"web","action":"permit","protocol":"tcp","source":"10.0.1.0/24","destination":"any","destinationPorts":"443"}]},)"
      R"({"name":"br0","defaultRule":"permit","ssh":false,"rules":[]}]})";
  auto saved = curl("POST", "/api/network/interface-firewall", admin, body);
  ASSERT_EQ(saved.status, 200) << saved.body << network.logTail();
  auto a = json::parse(saved.body);
  EXPECT_EQ(a["config"]["revision"], 1);
  const std::string id = a["config"]["interfaces"][0]["rules"][0]["id"];
  EXPECT_TRUE(RE2::FullMatch(id, "[0-9a-f]{32}")) << id;
  // NetworkManager takes the new bridge over as an external connection and may
  // hand it to firewalld's default zone after the bind: the next 5 s check puts
  // it back.
  auto zone = [&](const std::string& device) {
    return std::string(platform::trimSpace(firewalld.cmd({"--get-zone-of-interface=" + device}).output));
  };
  EXPECT_TRUE(kivtest::waitFor([&] { return zone("lan1") == "trusted" && zone("br0") == "trusted"; }, 30s,
                               "lan1 and br0 in trusted"))
      << zone("lan1") << " " << zone("br0") << network.logTail();

  auto shown = curl("GET", "/api/network/interface-firewall", admin);
  ASSERT_EQ(shown.status, 200) << shown.body;
  auto g = json::parse(shown.body);
  EXPECT_EQ(g["countersAvailable"], true) << shown.body;
  ASSERT_EQ(g["counters"].size(), 3u) << shown.body;
  EXPECT_EQ(g["counters"][0]["ruleId"], id);

  // kiv-network's 5 s check holds its lock for a moment, and kiv-api's idle
  // probe then rightly refuses with the busy sentence: ask again after it.
  const std::string busy = "confirm or undo the pending NIC change before appliance maintenance";
  std::string error;
  int status = 0;
  EXPECT_TRUE(kivtest::waitFor(
      [&] {
        auto stale = curl("POST", "/api/network/interface-firewall", admin, body);
        status = stale.status;
        error = json::parse(stale.body)["error"];
        return error != busy;
      },
      30s, "an answer outside the reconciliation check"));
  EXPECT_EQ(status, 409);
  EXPECT_EQ(error, "The firewall changed; refresh before saving");

  network.stop();
  firewalld.stop();
  hostnetwork::testfirewall::removeTestLinks();
}

}  // namespace
}  // namespace kiv::management
