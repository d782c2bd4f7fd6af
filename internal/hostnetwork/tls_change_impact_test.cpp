// Which interface changes an SSL VPN blocks: the dependency walk over the
// kernel's master chains, and the guard over the SSL VPN journal and the
// interface firewall record.
#include "hostnetwork/tls_change_impact.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "hostnetwork/server.h"
#include "hostnetwork/tls_firewall_testing.h"
#include "hostnetwork/tls_testing.h"
#include "kivtest/assert_ok.h"
#include "kivtest/tempdir.h"
#include "platform/encoding.h"

namespace kiv::hostnetwork {
namespace {

// blue holds eth1 directly and eth3 through the bridge br0; red holds eth2;
// loopa and loopb are each other's master; eth5's master is not listed.
constexpr char kLinks[] = R"([
  {"ifindex":1,"ifname":"mgmt0","flags":["UP"]},
  {"ifindex":2,"ifname":"wan0","flags":["UP"]},
  {"ifindex":3,"ifname":"blue","flags":["UP"],"linkinfo":{"info_kind":"vrf","info_data":{"table":100}}},
  {"ifindex":4,"ifname":"red","flags":["UP"],"linkinfo":{"info_kind":"vrf","info_data":{"table":200}}},
  {"ifindex":5,"ifname":"eth1","master":"blue","flags":["UP"]},
  {"ifindex":6,"ifname":"br0","master":"blue","flags":["UP"],"linkinfo":{"info_kind":"bridge"}},
  {"ifindex":7,"ifname":"eth3","master":"br0","flags":["UP"]},
  {"ifindex":8,"ifname":"eth2","master":"red","flags":["UP"]},
  {"ifindex":9,"ifname":"loopa","master":"loopb"},
  {"ifindex":10,"ifname":"loopb","master":"loopa"},
  {"ifindex":11,"ifname":"eth5","master":"ghost"},
  {"ifindex":12,"ifname":"eth6","master":"br0"}
])";

TEST(TLSInterfaceAffectsPlan, TheDependencyWalk) {
  auto links = decodeRoutingLinks(kLinks);
  ASSERT_OK(links);
  TLSPlan single = testtls::plan();
  TLSPlan withChild = testtls::plan();
  withChild.profiles = {testtls::child(1, "p1", 1)};
  withChild.profiles[0].vrf = "red";
  struct Case {
    std::string name;
    const TLSPlan& plan;
    std::optional<bool> affects;  // none: the error below
    std::string error = {};
  };
  const std::vector<Case> cases = {
      {"mgmt0", single, true},
      {"wan0", single, true},
      {"kivtls0", single, true},  // the TUN device, listed or not
      {"blue", single, true},
      {"eth1", single, true},
      {"eth3", single, true},  // through the bridge
      {"br0", single, true},
      {"eth2", single, false},
      {"red", single, false},
      {"eth2", withChild, true},  // the child's VRF
      {"kivtls1", withChild, true},
      {"kivtls1", single, std::nullopt, "Interface membership unavailable"},
      {"eth9", single, std::nullopt, "Interface membership unavailable"},
      {"eth5", single, std::nullopt, "Interface membership unavailable"},
      {"loopa", single, std::nullopt, "Invalid interface membership"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (&c.plan == &withChild ? " (with child)" : ""));
    auto got = tlsInterfaceAffectsPlan(c.name, *links, c.plan);
    if (c.affects) {
      ASSERT_OK(got);
      EXPECT_EQ(*got, *c.affects);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

class TLSInterfaceBlocked : public ::testing::Test {
 protected:
  void SetUp() override {
    server.StateDir = tree.mkdir("state");
    fw.links = kLinks;
    server.Run = fw.runner();
  }

  void journal(bool active, std::string txStatus = "", std::string recoveryError = "") {
    tlsState s;
    if (active) s.active = testtls::record(testtls::plan());
    if (!txStatus.empty()) {
      tlsTransaction t;
      t.id = platform::base64URLEncode(std::string(32, 'x'));
      t.owner = std::string(64, 'a');
      t.status = txStatus;
      t.expiresAt = platform::SystemTime(std::chrono::seconds(1'900'000'000));
      t.request = testtls::record(testtls::plan());
      s.transaction = t;
    }
    s.recoveryError = std::move(recoveryError);
    ASSERT_OK(server.tlsSave(s));
  }

  platform::Result<bool> blocked(const std::string& name) {
    return server.tlsInterfaceBlocked(platform::Context::background(), name);
  }

  kivtest::TempTree tree;
  testtls::FakeFirewalld fw;
  Server server;
};

TEST_F(TLSInterfaceBlocked, OnlyWhatTheSSLVPNDependsOnOrAnyInterfaceFirewallUse) {
  using Firewall = std::function<void(interfaceFirewallRecord&)>;
  const Firewall unused = [](interfaceFirewallRecord&) {};
  const Firewall configured = [](interfaceFirewallRecord& r) {
    r.config.Interfaces = {interfacefirewall::Interface{.Name = "eth7", .DefaultRule = "permit"}};
  };
  const Firewall pending = [](interfaceFirewallRecord& r) { r.pending = interfacefirewall::Config{}; };
  const Firewall failed = [](interfaceFirewallRecord& r) { r.error = "interface firewall apply failed"; };
  struct Case {
    const char* name;
    std::function<void()> journal;
    Firewall firewall;
    std::string interface;
    std::optional<bool> blocked;  // none: the error below
    std::string error = {};
  };
  const std::vector<Case> cases = {
      {"no SSL VPN", [] {}, configured, "eth1", false},
      {"finished transaction only", [&] { journal(false, "rolled_back"); }, pending, "mgmt0", false},
      {"pending activation", [&] { journal(false, "pending"); }, unused, "eth2", true},
      {"failed rollback", [&] { journal(true, "rollback_failed"); }, unused, "eth2", true},
      {"recovery error", [&] { journal(true, "confirmed", "needs inspection"); }, unused, "eth2", true},
      {"port of the VRF", [&] { journal(true); }, unused, "eth1", true},
      {"port behind a bridge in the VRF", [&] { journal(true); }, unused, "eth6", true},
      {"management interface", [&] { journal(true); }, unused, "mgmt0", true},
      {"port of another VRF", [&] { journal(true); }, unused, "eth2", false},
      {"another port while the firewall configures interfaces", [&] { journal(true); }, configured, "eth2", true},
      {"another port while a firewall change is pending", [&] { journal(true); }, pending, "eth2", true},
      {"another port after a firewall failure", [&] { journal(true); }, failed, "eth2", true},
      {"unknown interface", [&] { journal(true); }, unused, "eth9", std::nullopt,
       "Interface membership unavailable"},
      {"membership loop", [&] { journal(true); }, unused, "loopb", std::nullopt, "Invalid interface membership"},
      {"unreadable journal", [&] { tree.write("state/tls.json", "{\"format\":1}", 0640); }, unused, "eth2",
       std::nullopt, "invalid private TLS journal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(tree.path("state/tls.json").c_str());
    c.journal();
    interfaceFirewallRecord record;
    c.firewall(record);
    ASSERT_OK(server.interfaceFirewallSave(record));
    auto got = blocked(c.interface);
    if (c.blocked) {
      ASSERT_OK(got);
      EXPECT_EQ(*got, *c.blocked);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST_F(TLSInterfaceBlocked, UnreadableInventoriesRefuseRatherThanAllow) {
  journal(true);
  fw.failFrom["ip -N -d -j link show"] = 1;
  EXPECT_FALSE(blocked("eth2"));
  fw.failFrom.clear();
  tree.write("state/interface-firewall.json", "{", 0600);
  auto got = blocked("eth2");
  EXPECT_FALSE(got);
  // An interface the SSL VPN depends on is refused before the firewall record is read.
  auto dependent = blocked("eth1");
  ASSERT_OK(dependent);
  EXPECT_TRUE(*dependent);
}

}  // namespace
}  // namespace kiv::hostnetwork
