// The SSL VPN road in the full image. The real kiv-network confirms the blue
// routing plan (VRF blue, table 100) on three virtio adapters and prepares the
// gateway's identity, a console account and forwarding through its setup
// console. The packaged kiv-tls zone and kiv-tls-forward policy are installed
// into the real firewalld, and the nft comment wrapper stands in for nft.
// The data plane is then applied by the library on that confirmed record: the
// TUN device in blue, its pool routes and firewall. The real systemd starts
// the real kiv-sslvpn through the shipped unit, and openconnect from a client
// namespace behind wan0 tunnels and pings through it. The routing engine's
// audit and IPv6 check accept the SSL VPN's routes only while its journal
// vouches for them; drift and an operator's route are refused; removal leaves
// the host clean. Last, the same profile through kiv-network's lifecycle
// route: activated, tunnelled through, confirmed and stopped, then activated
// again and left to its deadline.
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hostnetwork/server.h"
#include "hostnetwork/tls_plan.h"
#include "hostnetwork/tls_firewall_host.h"
#include "hostnetwork/tls_profiles.h"
#include "hostnetwork/tls_testing.h"
#include "image_support.h"
#include "kivtest/assert_ok.h"
#include "kivtest/network_daemon.h"
#include "kivtest/nft_comments.h"
#include "kivtest/openconnect.h"
#include "kivtest/paths.h"
#include "kivtest/tempdir.h"
#include "platform/json.h"
#include "platform/timefmt.h"
#include "routing_image_plans.h"
#include "tls_vpn_image.h"

#ifndef KIV_NETWORK_BINARY
#error "KIV_NETWORK_BINARY names the kiv-network program under test"
#endif
#ifndef KIV_SSLVPN_BINARY
#error "KIV_SSLVPN_BINARY names the kiv-sslvpn program under test"
#endif

namespace {

using namespace std::chrono_literals;
using namespace kiv::vmtest;
using nlohmann::json;
namespace hn = kiv::hostnetwork;

class TLSVPNImage : public TLSVPNImageCase {
 protected:
  static inline Ports& ports = tlsPorts();
  static inline kiv::kivtest::NftTableComments nftComments;
};

TEST_F(TLSVPNImage, TheGatewayServesAClientThroughConfirmedBlue) {
  ASSERT_NO_FATAL_FAILURE(preparePorts({kTLSPortMACs[0], kTLSPortMACs[1], kTLSPortMACs[2]}, "10.99.1.2/24",
                                       "10.99.3.2/24", ports));
  ASSERT_NO_FATAL_FAILURE(applianceFiles({ports.a, ports.b, ports.c}));
  const std::string dist = std::string(kiv::kivtest::sourceRoot()) + "/cmd/";
  // The client sits behind wan0 in a namespace of its own.
  ASSERT_NO_FATAL_FAILURE(sh(
      "install -m 0644 " + dist + "kiv-network/firewalld/zones/kiv-tls.xml /etc/firewalld/zones/\n"
      "install -m 0644 " + dist + "kiv-network/firewalld/policies/kiv-tls-forward.xml /etc/firewalld/policies/\n"
      "firewall-cmd -q --reload\n"
      "install -m 0644 " + dist + "kiv-sslvpn/kiv-sslvpn.service " + dist +
      "kiv-network/kiv-ipv4-forwarding.service /etc/systemd/system/\n"
      "ln -sf " + KIV_SSLVPN_BINARY + " /usr/sbin/kiv-sslvpn\n"
      // The build's sanitizer runtime lies where vmrun put the test's libraries.
      "mkdir -p /etc/systemd/system/kiv-sslvpn.service.d\n"
      "printf '[Service]\\nEnvironment=LD_LIBRARY_PATH=/kiv/lib\\n' "
      "> /etc/systemd/system/kiv-sslvpn.service.d/test-libraries.conf\n"
      "systemctl daemon-reload\n"
      "ip netns add vpnclient\n"
      "ip link add wan0 type veth peer name wanc netns vpnclient\n"
      "nmcli device set wan0 managed no || true\n"
      "ip address add 203.0.113.5/24 dev wan0\n"
      "ip link set dev wan0 up\n"
      "ip -n vpnclient link set dev lo up\n"
      "ip -n vpnclient address add 203.0.113.50/24 dev wanc\n"
      "ip -n vpnclient link set dev wanc up\n"
      "firewall-cmd -q --zone=external --add-interface=wan0\n"));
  EXPECT_EQ(firewallCmd({"--permanent", "--zone=kiv-tls", "--get-target"}), "DROP");
  EXPECT_EQ(firewallCmd({"--permanent", "--policy=kiv-tls-forward", "--get-priority"}), "-20000");

  // The routing record the SSL VPN stands on, confirmed through kiv-network.
  kiv::kivtest::BackgroundProcess daemon;
  ASSERT_OK(kiv::kivtest::startNetwork(daemon, KIV_NETWORK_BINARY, "/run/kiv-network-sslvpn.log", 300s));
  Answer activated = call("POST", "/network/routing/activate", activateBody(bluePlan(ports, 1)));
  ASSERT_EQ(activated.status, 202) << activated.raw << daemon.logTail();
  waitRouting(kTLSSocket, kTLSOwner, routingApplied, "blue applied", [&] { return daemon.logTail(); });
  Answer confirmed = call("POST", "/network/routing/confirm", json{{"id", text(activated.body, {"id"})}}.dump());
  ASSERT_EQ(confirmed.status, 200) << confirmed.raw << daemon.logTail();

  // Identity, a console account and forwarding through the setup console.
  Answer identity = setup({{"action", "temporary-certificate"}, {"address", "203.0.113.5"}});
  ASSERT_EQ(identity.status, 200) << identity.raw << daemon.logTail();
  Answer user = setup({{"action", "user"}, {"username", "alice"}, {"password", kTLSPassword}});
  ASSERT_EQ(user.status, 200) << user.raw;
  Answer forwarding = setup({{"action", "enable-forwarding"}});
  ASSERT_EQ(forwarding.status, 200) << forwarding.raw;
  Answer console = call("GET", "/network/tls/setup");
  ASSERT_EQ(console.status, 200) << console.raw;
  EXPECT_EQ(console.body["certificateReady"], true) << console.raw;
  EXPECT_EQ(console.body["forwardingEnabled"], true);
  const std::string certificate = text(console.body, {"certificatePEM"});
  ASSERT_FALSE(certificate.empty()) << console.raw;
  EXPECT_EQ(daemon.stop(), 0) << daemon.logTail();

  // The library, as the activation runs it, on the confirmed record.
  hn::Server server;
  server.StateDir = kTLSStateDir;
  server.EnableManagement = true;
  ASSERT_OK(nftComments.start());
  hn::tlsRecord record = profileRecord();
  ASSERT_OK(hn::tlsFirewallPreflight(server, ctx(), record));
  auto materials = server.tlsMaterials(record.plan.runtime);
  ASSERT_OK(materials);
  EXPECT_FALSE(materials->empty());
  record.materials = *materials;
  hn::tlsState journal;
  journal.active = record;
  ASSERT_OK(server.tlsSave(journal));

  const auto applied = server.tlsApplyNetwork(ctx(), record);
  ASSERT_TRUE(applied) << applied.error().message() << "\n" << tlsHostView();
  const std::string link = ip({"-d", "link", "show", "dev", "kivtls0"});
  for (const char* want : {"mtu 1296", "master blue", "group 31998", "alias kiv:tls:v1", "tun type tun"})
    EXPECT_NE(link.find(want), std::string::npos) << want << " in " << link;
  EXPECT_EQ(errorText(server.tlsCreateTUN(ctx(), "kivtls0")), "cannot create exclusive TLS TUN");
  EXPECT_EQ(firewallCmd({"--get-zone-of-interface=kivtls0"}), "kiv-tls");

  // The real gateway through the shipped unit.
  ASSERT_OK(server.tlsWriteRuntime(record));
  ASSERT_NO_FATAL_FAILURE(sh(std::string("systemctl start ") + kTLSUnit));
  auto serving = kiv::kivtest::waitFor([&] { return server.tlsVerifyLeaf(ctx(), record).has_value(); }, 60s,
                                       "the gateway verified");
  ASSERT_TRUE(serving) << errorText(server.tlsVerifyLeaf(ctx(), record)) << "\n" << tlsHostView();

  ASSERT_NO_FATAL_FAILURE(expectTunnelPings(certificate, {"10.20.0.1", "10.1.0.1"}));

  // Through blue to the hosts behind it: what the allow-list admits answers,
  // the rest does not, and with the forward rules of 10.1.0.0/24 removed by
  // hand nothing behind blue answers, though blue's port sits in the default
  // zone, which is the policy's ingress zone too and forwards within itself.
  ASSERT_NO_FATAL_FAILURE(ensureHostsBehindBlue());
  {
    kiv::kivtest::TempTree tree;
    kiv::kivtest::VPNClient client("vpnclient", "https://203.0.113.5/", certificate, tree);
    const std::string ticket = client.login("alice", kTLSPassword);
    ASSERT_FALSE(ticket.empty()) << tlsHostView();
    auto& tunnel = client.openconnect(ticket, "oc0");
    ASSERT_TRUE(client.up("oc0", "10.20.0.", 60s)) << tunnel.stop().output << tlsHostView();
    EXPECT_TRUE(client.ping("10.1.0.50", "oc0")) << tlsHostView();
    EXPECT_FALSE(client.ping("10.10.0.50", "oc0")) << tlsHostView();
    std::vector<std::string> forwards;
    for (const auto& r : record.firewall) {
      if (r.role == "forward" && r.rule.find(R"(destination address="10.1.0.0/24")") != std::string::npos)
        forwards.push_back(r.rule);
    }
    ASSERT_FALSE(forwards.empty());
    for (const auto& rule : forwards) run("/usr/bin/firewall-cmd", {"--policy=kiv-tls-forward", "--remove-rich-rule=" + rule});
    EXPECT_FALSE(client.ping("10.1.0.50", "oc0"))
        << firewallCmd({"--policy=kiv-tls-forward", "--list-rich-rules"}) << "\n" << tlsHostView();
    EXPECT_FALSE(client.ping("10.10.0.50", "oc0")) << tlsHostView();
    // The host's own address in blue is input, which the policy does not decide.
    EXPECT_TRUE(client.ping("10.1.0.1", "oc0")) << tlsHostView();
    for (const auto& rule : forwards) run("/usr/bin/firewall-cmd", {"--policy=kiv-tls-forward", "--add-rich-rule=" + rule});
    EXPECT_TRUE(client.ping("10.1.0.50", "oc0")) << tlsHostView();
    client.stopAll();
  }

  // The routing engine's own checks accept the SSL VPN's routes, IPv4 and
  // the kernel's IPv6 routes of the device, while the journal vouches for them.
  auto routing = server.routingRead(false);
  ASSERT_OK(routing);
  ASSERT_TRUE(routing->active);
  const hn::routingRecord& blue = *routing->active;
  auto links = server.routingLinks(ctx());
  ASSERT_OK(links);
  auto complete = server.routingVerify(ctx(), blue, *links);
  ASSERT_TRUE(complete) << complete.error().message() << "\n" << tlsHostView();
  EXPECT_TRUE(*complete);
  const std::string v6 = ip({"-6", "route", "show", "table", "100"});
  EXPECT_NE(v6.find("fe80::/64 dev kivtls0"), std::string::npos) << v6;
  EXPECT_EQ(errorText(server.routingOwnedIPv6(ctx(), 100, {&blue})), "") << v6;
  const std::string tlsJournal = std::string(kTLSStateDir) + "/tls.json";
  ASSERT_EQ(std::rename(tlsJournal.c_str(), (tlsJournal + ".moved").c_str()), 0);
  auto unowned = server.routingVerify(ctx(), blue, *links);
  ASSERT_FALSE(unowned);
  EXPECT_NE(unowned.error().message().find(R"(dev="kivtls0")"), std::string::npos) << unowned.error().message();
  auto unowned6 = server.routingOwnedIPv6(ctx(), 100, {&blue});
  ASSERT_FALSE(unowned6);
  EXPECT_NE(unowned6.error().message().find("table=100 family=-6 dst=\"fe80::"), std::string::npos)
      << unowned6.error().message();
  EXPECT_NE(unowned6.error().message().find(R"(dev="kivtls0")"), std::string::npos) << unowned6.error().message();
  ASSERT_EQ(std::rename((tlsJournal + ".moved").c_str(), tlsJournal.c_str()), 0);

  // Drift: each change is named and undone before the next.
  ASSERT_EQ(errorText(server.tlsReplayCheck(ctx(), record)), "") << tlsHostView();
  struct Drift {
    std::string name, change, undo, error;
  };
  const std::string runtime = std::string(kTLSStateDir) + "/tls-runtime.json";
  const std::vector<Drift> drifts = {
      {"a second address", "ip address add 10.20.0.3/32 dev kivtls0", "ip address delete 10.20.0.3/32 dev kivtls0",
       "TLS TUN has an unowned address"},
      {"a pool route of protocol static", "ip route replace 10.20.0.16/30 dev kivtls0 table 100 proto static",
       "ip route replace 10.20.0.16/30 dev kivtls0 table 100 proto 201", "TLS pool route ownership changed"},
      {"an edited runtime file", "cp -p " + runtime + " /run/tls-runtime.saved\nsed -i '1s/^{/{ /' " + runtime,
       "cp -p /run/tls-runtime.saved " + runtime, "TLS runtime file ownership changed"},
  };
  for (const auto& d : drifts) {
    ASSERT_NO_FATAL_FAILURE(sh(d.change)) << d.name;
    EXPECT_EQ(errorText(server.tlsReplayCheck(ctx(), record)), d.error) << d.name;
    ASSERT_NO_FATAL_FAILURE(sh(d.undo)) << d.name;
    EXPECT_EQ(errorText(server.tlsReplayCheck(ctx(), record)), "") << d.name;
  }

  // An operator's route through the device keeps it for the console.
  ASSERT_NO_FATAL_FAILURE(sh(std::string("systemctl stop ") + kTLSUnit));
  ASSERT_NO_FATAL_FAILURE(sh("ip route add 192.0.2.128/25 dev kivtls0 table 100 proto static"));
  EXPECT_EQ(errorText(server.tlsRemoveNetwork(ctx(), record)),
            "TLS interface has an unowned route; console recovery required");
  EXPECT_TRUE(linkExists("kivtls0"));
  ASSERT_NO_FATAL_FAILURE(sh("ip route delete 192.0.2.128/25 dev kivtls0 table 100"));
  ASSERT_OK(server.tlsRemoveNetwork(ctx(), record));
  EXPECT_FALSE(linkExists("kivtls0"));
  EXPECT_EQ(ip({"-4", "route", "show", "table", "100", "proto", "201"}), "");
  EXPECT_EQ(firewallCmd({"--zone=kiv-tls", "--list-rich-rules"}), "");
  EXPECT_EQ(firewallCmd({"--policy=kiv-tls-forward", "--list-rich-rules"}), "");
  EXPECT_EQ(tryRun("/usr/sbin/nft", {"list", "table", "inet", "kiv_tls_ingress"}).error.has_value(), true);
  // Blue itself is whole again for the routing engine.
  links = server.routingLinks(ctx());
  ASSERT_OK(links);
  complete = server.routingVerify(ctx(), blue, *links);
  ASSERT_OK(complete);
  EXPECT_TRUE(*complete);
  ASSERT_NO_FATAL_FAILURE(sh("rm -f " + runtime + " " + tlsJournal));
}

// The same profile activated through kiv-network's lifecycle route: the whole
// apply inside the request, a tunnel through it, confirmation and stop; then
// an activation left unconfirmed, undone by the pass at its deadline.
TEST_F(TLSVPNImage, AnActivationIsConfirmedStoppedAndUndoneAtItsDeadline) {
  // The management interface the preflight protects.
  ASSERT_NO_FATAL_FAILURE(ensureManagementInterface());
  hn::TLSRequest request;
  request.revision = 1;
  request.configDigest = std::string(64, 'c');
  request.plan = profileRecord().plan;
  ASSERT_OK(request.Validate());
  const std::string body = kiv::platform::json::encode(hn::toValue(request));

  kiv::kivtest::BackgroundProcess daemon;
  ASSERT_OK(kiv::kivtest::startNetwork(daemon, KIV_NETWORK_BINARY, "/run/kiv-network-activation.log", 300s));
  Answer activated = call("POST", "/network/tls/activate", body);
  ASSERT_EQ(activated.status, 202) << activated.raw << daemon.logTail() << tlsHostView();
  EXPECT_EQ(at(activated.body, {"status"}), "pending") << activated.raw;
  EXPECT_EQ(at(activated.body, {"applied"}), true) << activated.raw;
  const double left = secondsLeft(activated.body);
  EXPECT_GT(left, 60) << activated.raw;
  EXPECT_LE(left, 120) << activated.raw;
  const std::string id = text(activated.body, {"id"});
  EXPECT_EQ(tlsUnitState(), "active");

  Answer mine = call("GET", "/network/tls");
  ASSERT_EQ(mine.status, 200) << mine.raw;
  EXPECT_EQ(at(mine.body, {"activation", "id"}), id) << mine.raw;
  EXPECT_EQ(at(mine.body, {"tlsBusy"}), true) << mine.raw;
  EXPECT_EQ(at(mine.body, {"serviceActive"}), true) << mine.raw;
  Answer theirs = kiv::vmtest::call(kTLSSocket, std::string(64, '0'), "GET", "/network/tls");
  ASSERT_EQ(theirs.status, 200) << theirs.raw;
  EXPECT_TRUE(at(theirs.body, {"activation"}).is_null()) << theirs.raw;
  EXPECT_EQ(at(theirs.body, {"tlsBusy"}), true) << theirs.raw;

  // The pass undoes an activation left unconfirmed once its deadline has gone.
  auto undoneAtDeadline = [&](const std::string& when) {
    json last;
    auto undone = kiv::kivtest::waitFor(
        [&] {
          last = call("GET", "/network/tls").body;
          return at(last, {"activation", "status"}) == "rolled_back";
        },
        400s, "the activation rolled back at its deadline", kTLSStatusPoll);
    ASSERT_TRUE(undone) << when << ": " << last.dump() << daemon.logTail();
    EXPECT_EQ(at(last, {"tlsBusy"}), false) << last.dump();
    EXPECT_TRUE(at(last, {"active"}).is_null()) << last.dump();
    expectClean(when);
  };

  // A client tunnels through the pending activation, then it is confirmed.
  // On a host so slow that the client took the margin kiv-network keeps
  // before the deadline, kiv-network refuses the confirmation and the
  // deadline's rollback follows; then the profile is activated again and
  // confirmed at once.
  const auto answered = std::chrono::steady_clock::now();
  Answer console = call("GET", "/network/tls/setup");
  ASSERT_NO_FATAL_FAILURE(expectTunnelPings(text(console.body, {"certificatePEM"}), {"10.20.0.1"}));
  took("the tunnel through the pending SSL VPN, since its answer,", answered);
  Answer confirmed = call("POST", "/network/tls/confirm", json{{"id", id}}.dump());
  if (confirmed.status != 200) {
    std::cout << "confirmed too close to its deadline: " << confirmed.raw << std::endl;
    EXPECT_EQ(confirmed.status, 409) << confirmed.raw << daemon.logTail();
    const std::string error = text(confirmed.body, {"error"});
    EXPECT_TRUE(error == "TLS activation not ready or deadline too close" ||
                error == "TLS activation is no longer pending")
        << confirmed.raw;
    ASSERT_NO_FATAL_FAILURE(undoneAtDeadline("after the deadline's rollback of the tunnelled activation"));
    Answer retried = call("POST", "/network/tls/activate", body);
    ASSERT_EQ(retried.status, 202) << retried.raw << daemon.logTail() << tlsHostView();
    confirmed = call("POST", "/network/tls/confirm", json{{"id", text(retried.body, {"id"})}}.dump());
  }
  ASSERT_EQ(confirmed.status, 200) << confirmed.raw << daemon.logTail();
  EXPECT_EQ(at(confirmed.body, {"status"}), "confirmed") << confirmed.raw;
  Answer after = call("GET", "/network/tls");
  EXPECT_EQ(at(after.body, {"tlsBusy"}), false) << after.raw;
  EXPECT_FALSE(at(after.body, {"active"}).is_null()) << after.raw;

  Answer stopped = call("POST", "/network/tls/stop", R"({"revision":1})");
  ASSERT_EQ(stopped.status, 200) << stopped.raw << daemon.logTail();
  expectClean("after the stop");

  // Unconfirmed, it is undone by the pass once its deadline has gone.
  Answer again = call("POST", "/network/tls/activate", body);
  ASSERT_EQ(again.status, 202) << again.raw << daemon.logTail() << tlsHostView();
  EXPECT_TRUE(linkExists("kivtls0"));
  ASSERT_NO_FATAL_FAILURE(undoneAtDeadline("after the rollback"));
  EXPECT_EQ(daemon.stop(), 0) << daemon.logTail();
}

}  // namespace
