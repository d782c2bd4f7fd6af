// The interface firewall against real firewalld on a private bus and the real
// nft in the test's own namespace, through the control route and the default
// runner: a veth and a bridge bound to "trusted" and back, drift repaired by
// the next check, the checks after a change leaving it in place, the trusted
// zone's conflicts, a table without the ownership comment, and the suspension
// before an interface change.
//
// Unless a test says otherwise, /usr/sbin/nft is the wrapper bound to nft
// 1.0.6 of interface_firewall_peers_testing.h: without it ownership and
// counters would refuse every existing table.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "hostnetwork/interface_firewall_host.h"
#include "hostnetwork/interface_firewall_peers_testing.h"
#include "hostnetwork/routing_peers_testing.h"
#include "hostnetwork/server.h"
#include "hostnetwork/server_testing.h"
#include "kivtest/assert_ok.h"
#include "kivtest/firewalld.h"
#include "kivtest/network_manager.h"
#include "kivtest/tempdir.h"
#include "platform/text.h"
#include "re2/re2.h"

namespace kiv::hostnetwork {
namespace {

using peers::ip;
using testhttp::FakeRequest;
using testhttp::serve;
namespace json = platform::json;
using namespace std::chrono_literals;

constexpr char kNft[] = "/usr/sbin/nft";
constexpr char kPath[] = "/network/interface-firewall";

platform::ProcessResult nft(const std::vector<std::string>& args) {
  return platform::runProcess(platform::Context::background().withTimeout(20s), kNft, args);
}

class InterfaceFirewallPeers : public ::testing::Test {
 protected:
  virtual bool wrapNft() const { return true; }

  void SetUp() override {
    ASSERT_OK(kivtest::requireSandbox());
    ASSERT_NO_FATAL_FAILURE(tools.mount(tree, wrapNft()));
    ASSERT_OK(bus.start());
    ASSERT_OK(firewalld.start(bus));
    ASSERT_NO_FATAL_FAILURE(testfirewall::makeTestLinks());
    firewalld.must({"--zone=internal", "--add-interface=lan1"});
    s.StateDir = tree.mkdir("state");
    s.RoleConfigPath = tree.write("roles.json", R"({"managementInterface":"mgmt0","lanInterfaces":["lan1","lan2"]})");
  }

  void TearDown() override {
    firewalld.stop();
    testfirewall::removeTestLinks();
  }

  testhttp::FakeResponse call(const std::string& method, const std::string& path, const std::string& body = "") {
    return serve(s, FakeRequest(method, path, std::string(64, 'a'), body));
  }
  json::Value answer(const testhttp::FakeResponse& r) { return json::Value::parse(r.body); }

  std::string zone(const std::string& device) {
    auto r = firewalld.cmd({"--get-zone-of-interface=" + device});
    return std::string(platform::trimSpace(r.output));
  }
  std::string tableText() { return nft({"list", "table", "inet", "kiv_interface_acl"}).output; }
  // The handle of the loaded table: a reload makes a new table with a new one.
  std::string tableHandle() {
    auto listed = nft({"-j", "list", "table", "inet", "kiv_interface_acl"});
    if (listed.error) return "";
    const auto doc = json::Value::parse(listed.output);
    for (const auto& e : doc["nftables"])
      if (e.contains("table")) return e["table"]["handle"].dump();
    return "";
  }

  platform::Status reconcile(bool force, std::chrono::seconds ago = 5s) {
    std::lock_guard held(s.mu);
    s.firewallChecked = std::chrono::steady_clock::now() - ago;
    return s.interfaceFirewallReconcile(platform::Context::background().withTimeout(60s), force);
  }

  static std::string body(std::int64_t revision, const std::string& interfaces) {
    return R"({"revision":)" + std::to_string(revision) + R"(,"interfaces":)" + interfaces + "}";
  }
  static constexpr char kBoth[] =
      R"([{"name":"lan1","defaultRule":"deny","rules":[{"name":"web","action":"permit","protocol":"tcp",)"
      R"("source":"10.0.1.0/24","destination":"any","destinationPorts":"80,443"}]},)"
      R"({"name":"br0","defaultRule":"permit"}])";

  kivtest::TempTree tree;
  testfirewall::RealPeerTools tools;  // before the peers: its mounts go after them
  kivtest::SystemBus bus;
  kivtest::Firewalld firewalld;
  Server s;
};

TEST_F(InterfaceFirewallPeers, AVethAndABridgeAreFilteredAndPutBackInTheirZones) {
  auto res = call("POST", kPath, body(0, kBoth));
  ASSERT_EQ(res.status, 200) << res.body << firewalld.logTail();
  auto a = answer(res);
  EXPECT_EQ(a["config"]["revision"], 1);
  const std::string id = a["config"]["interfaces"][0]["rules"][0]["id"];
  EXPECT_TRUE(RE2::FullMatch(id, "[0-9a-f]{32}")) << id;
  // A veth names its peer as its "link", so the peers count as stacked on
  // the role interfaces; the bridge port lan2 does not count.
  EXPECT_EQ(a["interfaces"], json::Value::array({"br0", "lan1", "lan1p", "lan2p", "mgmt0", "mgmt0p"}));
  EXPECT_EQ(zone("lan1"), "trusted");
  EXPECT_EQ(zone("br0"), "trusted");
  EXPECT_EQ(zone("mgmt0"), "no zone");
  EXPECT_NE(tableText().find("comment \"KIV interface firewall v1\""), std::string::npos) << tableText();

  auto g = answer(call("GET", kPath));
  EXPECT_EQ(g["countersAvailable"], true) << g.dump();
  ASSERT_EQ(g["counters"].size(), 3u) << g.dump();
  EXPECT_EQ(g["counters"][0]["ruleId"], id);
  EXPECT_EQ(g["counters"][0]["packets"], "0");

  res = call("POST", kPath, body(0, kBoth));
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(answer(res)["error"], "The firewall changed; refresh before saving");

  // Filtering ends: lan1 back in internal, br0 back to no zone; the table stays, empty.
  res = call("POST", kPath, body(1, "[]"));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(zone("lan1"), "internal");
  EXPECT_EQ(zone("br0"), "no zone");
  EXPECT_EQ(tableText().find("iifname"), std::string::npos) << tableText();
}

TEST_F(InterfaceFirewallPeers, DriftIsRepairedAndACountingLifetimeIsNot) {
  ASSERT_EQ(call("POST", kPath, body(0, kBoth)).status, 200);
  ASSERT_OK(reconcile(true));
  const std::string first = tableHandle();
  ASSERT_FALSE(first.empty());

  // A dynamic address counts its lifetime down: two checks 6 s apart leave
  // the table (its handle, so its counters) alone.
  ip({"address", "add", "10.0.1.9/24", "dev", "lan1", "valid_lft", "300", "preferred_lft", "300"});
  ASSERT_OK(reconcile(false));  // the new address is a change
  const std::string settled = tableHandle();
  EXPECT_NE(settled, first);
  ASSERT_OK(reconcile(false));
  std::this_thread::sleep_for(6s);
  ASSERT_OK(reconcile(false));
  EXPECT_EQ(tableHandle(), settled);

  firewalld.must({"--zone=public", "--change-interface=lan1"});
  auto deleted = nft({"delete", "table", "inet", "kiv_interface_acl"});
  ASSERT_FALSE(deleted.error) << deleted.output;
  ASSERT_OK(reconcile(false));
  EXPECT_EQ(zone("lan1"), "trusted");
  EXPECT_NE(tableText().find("iifname \"lan1\""), std::string::npos);
}

// lan1's peer in a namespace of its own at 10.0.1.2, and a listener on
// 10.0.1.1 port 80, which the rule "web" of kBoth lets the peer reach.
class FarSide {
 public:
  static constexpr char kNamespace[] = "kivfwpeer";

  // Call with ASSERT_NO_FATAL_FAILURE.
  void start() {
    // No IPv6 on lan1: an address under duplicate detection would be a change
    // of the host between the checks.
    ASSERT_EQ(::access("/proc/sys/net/ipv6/conf/lan1/disable_ipv6", W_OK), 0);
    std::ofstream("/proc/sys/net/ipv6/conf/lan1/disable_ipv6") << "1\n";
    for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
             {"netns", "add", kNamespace},
             {"link", "set", "lan1p", "netns", kNamespace},
             {"-n", kNamespace, "address", "add", "10.0.1.2/24", "dev", "lan1p"},
             {"-n", kNamespace, "link", "set", "lan1p", "up"}})
      ASSERT_NO_FATAL_FAILURE(testfirewall::ipMust(step));
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0) << std::strerror(errno);
    sockaddr_in at{.sin_family = AF_INET, .sin_port = htons(80), .sin_addr = {}};
    ASSERT_EQ(::inet_pton(AF_INET, "10.0.1.1", &at.sin_addr), 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(listener, 16), 0) << std::strerror(errno);
  }
  ~FarSide() {
    if (listener >= 0) ::close(listener);
    (void)platform::runProcess(platform::Context::background(), "/usr/sbin/ip", {"netns", "del", kNamespace});
  }

  // Whether a connection from the peer to port 80 is made within 2 s.
  static bool connects() {
    return over({"/usr/bin/timeout", "2", "/usr/bin/bash", "-c", "exec 3<>/dev/tcp/10.0.1.1/80"});
  }
  // Whether the peer's ping is answered within 2 s.
  static bool pings() { return over({"/usr/bin/ping", "-c", "1", "-W", "2", "10.0.1.1"}); }

  static bool over(const std::vector<std::string>& argv) {
    std::vector<std::string> args{"netns", "exec", kNamespace};
    args.insert(args.end(), argv.begin(), argv.end());
    return !platform::runProcess(platform::Context::background().withTimeout(10s), "/usr/sbin/ip", args).error;
  }

 private:
  int listener = -1;
};

TEST_F(InterfaceFirewallPeers, TheChecksAfterAChangeLeaveWhatItAppliedAlone) {
  FarSide far;
  ASSERT_NO_FATAL_FAILURE(far.start());
  // The link is up and settled before the change, so that the change's
  // fingerprint holds what the checks see.
  ASSERT_TRUE(FarSide::pings());
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(call("POST", kPath, body(0, kBoth)).status, 200);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(FarSide::connects());
  const std::string handle = tableHandle();
  json::Value counters = answer(call("GET", kPath))["counters"];
  ASSERT_EQ(counters.size(), 3u) << counters.dump();
  EXPECT_NE(counters[0]["packets"], "0") << counters.dump();
  auto systemctlCalls = [&] {
    std::ifstream in(tools.systemctlLog());
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string calls = systemctlCalls();

  for (int check = 0; check < 2; ++check) {
    SCOPED_TRACE("check " + std::to_string(check));
    ASSERT_OK(reconcile(false));
    EXPECT_EQ(tableHandle(), handle);
    EXPECT_EQ(answer(call("GET", kPath))["counters"], counters);
    // The rule goes on counting where it was.
    EXPECT_TRUE(FarSide::connects());
    const json::Value more = answer(call("GET", kPath))["counters"];
    EXPECT_GT(std::stoull(more[0]["packets"].get<std::string>()),
              std::stoull(counters[0]["packets"].get<std::string>()));
    counters = more;
  }
  EXPECT_EQ(systemctlCalls(), calls);  // nothing reloaded, no listener restarted
  EXPECT_EQ(zone("lan1"), "trusted");
}

TEST_F(InterfaceFirewallPeers, TrustedZoneConflictsRefuseTheChange) {
  struct Case {
    std::vector<std::string> add, remove;
    std::string error;
  } cases[] = {
      {{"--zone=trusted", "--add-masquerade"}, {"--zone=trusted", "--remove-masquerade"},
       "The trusted underlay zone is unavailable"},
      {{"--zone=trusted", R"(--add-rich-rule=rule family="ipv4" source address="10.9.0.0/16" reject)"},
       {"--zone=trusted", R"(--remove-rich-rule=rule family="ipv4" source address="10.9.0.0/16" reject)"},
       "The trusted underlay zone has conflicting operator settings"},
      {{"--zone=trusted", "--add-forward-port=port=2222:proto=tcp:toport=22"},
       {"--zone=trusted", "--remove-forward-port=port=2222:proto=tcp:toport=22"},
       "The trusted underlay zone has conflicting operator settings"},
  };
  for (const auto& c : cases) {
    firewalld.must(c.add);
    auto res = call("POST", kPath, body(0, kBoth));
    EXPECT_EQ(res.status, 503) << res.body;
    EXPECT_EQ(answer(res)["error"], c.error);
    EXPECT_EQ(zone("lan1"), "internal");
    EXPECT_EQ(zone("br0"), "no zone");
    firewalld.must(c.remove);
  }
  // A plain accept rule is no conflict.
  firewalld.must({"--zone=trusted", R"(--add-rich-rule=rule family="ipv4" source address="10.9.0.0/16" accept)"});
  EXPECT_EQ(call("POST", kPath, body(0, kBoth)).status, 200);
}

TEST_F(InterfaceFirewallPeers, AnInterfaceChangeSuspendsFilteringUntilTheNextCheckAndAStartUp) {
  ASSERT_EQ(call("POST", kPath, body(0, kBoth)).status, 200);
  ASSERT_OK(reconcile(true));
  const std::string handle = tableHandle();
  // No NetworkManager here: the change passes the suspension and is refused later.
  auto res = call("POST", "/network/configure",
                  R"({"interface":"lan1","method":"static","address":"10.0.1.1/24","addresses":["10.0.1.1/24"],)"
                  R"("gateway":"","dns":[],"dnsMode":"manual"})");
  EXPECT_EQ(res.status, 409) << res.body;
  EXPECT_EQ(zone("lan1"), "internal");
  EXPECT_EQ(zone("br0"), "no zone");
  EXPECT_EQ(tableHandle(), handle);
  EXPECT_EQ(s.firewallFingerprint, "");

  ASSERT_OK(reconcile(false));
  EXPECT_EQ(zone("lan1"), "trusted");
  EXPECT_EQ(zone("br0"), "trusted");

  // A restart: start-up recovery suspends, then applies the stored configuration.
  firewalld.must({"--zone=work", "--change-interface=br0"});
  Server restarted;
  restarted.StateDir = s.StateDir;
  restarted.RoleConfigPath = s.RoleConfigPath;
  ASSERT_OK(restarted.Recover(platform::Context::background().withTimeout(120s)));
  EXPECT_EQ(zone("lan1"), "trusted");
  EXPECT_EQ(zone("br0"), "trusted");
}

class InterfaceFirewallPeersPlainNft : public InterfaceFirewallPeers {
 protected:
  bool wrapNft() const override { return false; }
};

// nft 1.0.6 as it is: the table it lists has no comment, so the second change
// (and its undo) meet a table they cannot prove theirs and leave it alone.
TEST_F(InterfaceFirewallPeersPlainNft, ATableWithoutTheCommentIsNeverReplaced) {
  ASSERT_EQ(call("POST", kPath, body(0, kBoth)).status, 200);
  const std::string text = tableText();
  auto res = call("POST", kPath, body(1, "[]"));
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(answer(res)["error"], "The interface firewall table is not owned by KIV; recovery needs inspection");
  auto g = answer(call("GET", kPath));
  EXPECT_EQ(g["pending"], true);
  EXPECT_EQ(g["countersAvailable"], false);
  EXPECT_EQ(tableText(), text);
}

}  // namespace
}  // namespace kiv::hostnetwork
