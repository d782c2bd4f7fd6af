// Which active firewalld policies the routing firewall may work beside, with
// the SSL VPN's own policy judged against a simulated firewalld.
#include <gtest/gtest.h>

#include <functional>

#include "hostnetwork/routing_firewall.h"
#include "hostnetwork/server.h"
#include "hostnetwork/tls_firewall_host.h"
#include "hostnetwork/tls_firewall_testing.h"
#include "hostnetwork/tls_testing.h"
#include "kivtest/assert_ok.h"
#include "kivtest/tempdir.h"
#include "platform/encoding.h"

namespace kiv::hostnetwork {
namespace {

using testtls::FakeFirewalld;

// A rich rule that is not one of the SSL VPN's own. The loop in tlsPolicySound only looks for the
// record's own rules among the live ones, so an extra rule like this gets past its contains test
// and has to be refused by one of the firewalld checks around it.
constexpr char kForeign[] = R"(rule family="ipv4" source address="192.0.2.0/24" service name="ssh" accept)";

class RoutingFirewallPolicyAllowed : public ::testing::Test {
 public:
  void SetUp() override { server.StateDir = tree.mkdir("state"); }

  // An SSL VPN set up on the simulated host and journaled as active.
  tlsRecord activate(FakeFirewalld& fw) {
    // Run is pointed at the given fake, so the commands of the later checks in a case read that
    // fake's state, including what the case changed in it.
    server.Run = fw.runner();
    tlsRecord r = testtls::record(testtls::plan());
    // With the canned rules dropped, whatever rules the record holds when it is journaled come
    // from the preflight and apply below, not from the test data.
    r.firewall.clear();
    r.vrfFirewall = true;
    EXPECT_OK(tlsFirewallPreflight(server, ctx(), r));
    EXPECT_OK(tlsFirewallApply(server, ctx(), r, false));
    tlsState s;
    // The record is journaled after the apply, so the journal holds it as those two steps left it.
    s.active = r;
    EXPECT_OK(server.tlsSave(s));
    return r;
  }

  void transaction(const tlsRecord& r, std::string status, std::string recoveryError = "") {
    // Adds to the saved state instead of replacing it, so the active record from activate() stays.
    // Call it after activate(), or the case is refused for having nothing active and proves
    // nothing about the transaction.
    auto s = server.tlsLoad();
    ASSERT_OK(s);
    tlsTransaction t;
    t.id = platform::base64URLEncode(std::string(32, 'x'));
    t.owner = std::string(64, 'a');
    t.status = std::move(status);
    t.expiresAt = platform::SystemTime(std::chrono::seconds(1'900'000'000));
    t.request = r;
    s->transaction = t;
    s->recoveryError = std::move(recoveryError);
    ASSERT_OK(server.tlsSave(*s));
  }

  bool allowed(const std::string& policy) { return routingFirewallPolicyAllowed(server, ctx(), policy); }
  static platform::Context ctx() { return platform::Context::background(); }

  kivtest::TempTree tree;
  Server server;
};

TEST_F(RoutingFirewallPolicyAllowed, TheSSLVPNPolicyOnlyWhileItsSSLVPNIsSettledAndIntact) {
  struct Case {
    const char* name;
    std::function<void(RoutingFirewallPolicyAllowed&, FakeFirewalld&, const tlsRecord&)> change;
    bool allowed;
  };
  using T = RoutingFirewallPolicyAllowed;
  // The journal cases that are refused end in tlsPolicySound before firewalld is asked anything.
  // From the rule added by hand onwards the journal is sound and only the fake differs from what
  // was applied.
  const std::vector<Case> cases = {
      {"as applied", [](T&, FakeFirewalld&, const tlsRecord&) {}, true},
      {"confirmed transaction", [](T& t, FakeFirewalld&, const tlsRecord& r) { t.transaction(r, "confirmed"); },
       true},
      {"pending transaction", [](T& t, FakeFirewalld&, const tlsRecord& r) { t.transaction(r, "pending"); }, false},
      {"failed rollback", [](T& t, FakeFirewalld&, const tlsRecord& r) { t.transaction(r, "rollback_failed"); },
       false},
      {"recovery error",
       [](T& t, FakeFirewalld&, const tlsRecord& r) { t.transaction(r, "confirmed", "needs inspection"); }, false},
      {"nothing active", [](T& t, FakeFirewalld&, const tlsRecord&) { ASSERT_OK(t.server.tlsSave(tlsState{})); },
       false},
      {"unreadable journal",
       [](T& t, FakeFirewalld&, const tlsRecord&) { t.tree.write("state/tls.json", "{", 0600); }, false},
      {"rule added by hand to kiv-tls",
       [](T&, FakeFirewalld& f, const tlsRecord&) { f.zones["kiv-tls"].rich.push_back(kForeign); }, false},
      {"own rule gone from the WAN zone",
       [](T&, FakeFirewalld& f, const tlsRecord&) { f.zones["external"].rich.clear(); }, false},
      {"own rules gone from kiv-tls",
       [](T&, FakeFirewalld& f, const tlsRecord&) { f.zones["kiv-tls"].rich.clear(); }, false},
      {"packaged zone's target changed",
       [](T&, FakeFirewalld& f, const tlsRecord&) { f.zones["kiv-tls"].target = "ACCEPT"; }, false},
      {"packaged policy's priority changed",
       [](T&, FakeFirewalld& f, const tlsRecord&) { f.policies["kiv-tls-forward"].priority = 0; }, false},
      {"WAN moved to another zone",
       [](T&, FakeFirewalld& f, const tlsRecord&) { f.zoneOf["wan0"] = "public"; }, false},
      {"rich rules unreadable",
       [](T&, FakeFirewalld& f, const tlsRecord&) { f.failFrom["firewall-cmd --zone=kiv-tls --list-rich-rules"] = 1; },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The state directory is shared by all cases. A new fake and a newly saved state without
    // transaction or recovery error keep one case's damage, such as the truncated journal, out of
    // the next.
    FakeFirewalld fw;
    const tlsRecord r = activate(fw);
    c.change(*this, fw, r);
    EXPECT_EQ(allowed("kiv-tls-forward"), c.allowed);
    // firewalld's stock IPv6 policy stands whatever the SSL VPN's state.
    EXPECT_TRUE(allowed("allow-host-ipv6"));
    // Policy names are compared whole, so sharing the prefix of the SSL VPN's policy is not
    // enough.
    EXPECT_FALSE(allowed("kiv-tls-forward-extra"));
    EXPECT_FALSE(allowed("public-forward"));
  }
}

TEST_F(RoutingFirewallPolicyAllowed, WithoutAnSSLVPNOnlyTheStockPolicy) {
  FakeFirewalld fw;
  server.Run = fw.runner();
  EXPECT_TRUE(allowed("allow-host-ipv6"));
  EXPECT_FALSE(allowed("kiv-tls-forward"));
  // The stock policy is accepted by name alone, and without an active record the check ends at the
  // journal. Neither answer may cost a firewalld command.
  EXPECT_TRUE(fw.calls.empty());
}

}  // namespace
}  // namespace kiv::hostnetwork
