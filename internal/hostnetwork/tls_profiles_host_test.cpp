// One SSL VPN pool owner's data plane applied, verified, checked for drift and
// removed on a simulated host: the routing record's host in `ip` and nmcli
// listings, a TUN device the kernel would give its routes for, firewalld and
// nft behind the runner seam, and the journals in a private state directory.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "hostnetwork/routing_host_testing.h"
#include "hostnetwork/routing_verify_testing.h"
#include "hostnetwork/server.h"
#include "hostnetwork/tls_firewall_host.h"
#include "hostnetwork/tls_firewall_testing.h"
#include "hostnetwork/tls_host_testing.h"
#include "hostnetwork/tls_profiles.h"
#include "hostnetwork/tls_testing.h"
#include "kivtest/assert_ok.h"
#include "kivtest/tempdir.h"
#include "sslvpnruntime/runtime.h"

namespace kiv::hostnetwork {
namespace {

using nlohmann::json;
using testtls::FakeFirewalld;
using testtls::replaceAll;
using testtls::SimulatedHost;
using testverify::replace;

// Drives the server's apply, verify, replay check and removal against a simulated host, and
// compares the `ip` commands that host recorded and the error texts that came back. The fixture
// saves a routing record and an SSL VPN record that agree on table 1001. Each test then changes
// the host's listings, a journal or the record and asks the server again. Commands reach a host
// only through server.Run, so a test that works on a copied or fresh SimulatedHost has to point
// server.Run at it first. The journals and the runtime file lie on disk and are not copied with
// the host, so a test that edits them in a loop must put them back itself.
platform::Context ctx() { return platform::Context::background(); }

class TLSDataPlane : public ::testing::Test {
 public:
  void SetUp() override {
    server.StateDir = tree.mkdir("state");
    server.Run = sim.runner();
    routingState routing;
    routing.active = routingBasis();
    ASSERT_OK(server.routingSave(routing));
    // profile() hands this server to the firewall preflight, so the state directory, the runner
    // and the routing journal are in place before it is called.
    record = profile();
    journal(record);
  }

  static routingRecord routingBasis() {
    routingRecord r = testrecords::hostRecord();
    // Must equal the table that profile() gives the SSL VPN record. With 1002 here the replay
    // check refuses the data VRF, as one of the drift cases below shows.
    r.plan.vrfs[0].table = 1001;
    return r;
  }

  // The specimen pool 10.0.0.10 to 10.0.0.20 behind blue on table 1001, probe
  // 10.0.0.1, with the firewall preflight's rules and VRF protection.
  tlsRecord profile(std::uint8_t protocol = 201) {
    // The protocol number is stored as given, and 0 is a valid value: the record then names no
    // protocol and its routes are installed with 186.
    TLSPlan p = testtls::specimen();
    tlsRecord r = testtls::record(p);
    r.table = 1001;
    r.routeProtocol = protocol;
    // Emptied so that the rules the record carries afterwards are the ones the preflight puts
    // there, not those the test helper came with.
    r.firewall.clear();
    r.vrfFirewall = true;
    EXPECT_OK(tlsFirewallPreflight(server, ctx(), r));
    return r;
  }

  void journal(const tlsRecord& r) {
    tlsState s;
    s.active = r;
    ASSERT_OK(server.tlsSave(s));
  }

  // Filters the recorded commands down to the IPv4 route installations. The specimen pool gives
  // four of them for each complete apply, one per block.
  std::vector<std::string> routeChanges() const {
    std::vector<std::string> out;
    for (const auto& c : sim.changes) {
      if (c.starts_with("ip -4 route replace")) out.push_back(c);
    }
    return out;
  }

  // Success becomes the empty string, so a table of cases can hold one expected text per case,
  // with "" meaning that the call must succeed.
  std::string error(const platform::Status& s) { return s ? "" : s.error().message(); }

  kivtest::TempTree tree;
  SimulatedHost sim;
  Server server;
  tlsRecord record;
};

TEST_F(TLSDataPlane, ApplyBuildsTheDataPlaneOnceAndAgainWithoutAddingAnything) {
  ASSERT_OK(server.tlsApplyNetwork(ctx(), record));
  EXPECT_EQ(sim.changes,
            (std::vector<std::string>{
                "ip tuntap add dev kivtls0 mode tun", "ip link set dev kivtls0 group 31998 alias kiv:tls:v1",
                "ip link set dev kivtls0 master blue", "ip link set dev kivtls0 mtu 1296",
                "ip address replace 10.0.0.1/32 dev kivtls0", "ip link set dev kivtls0 up",
                "ip -4 route replace 10.0.0.10/31 dev kivtls0 protocol 201 table 1001",
                "ip -4 route replace 10.0.0.12/30 dev kivtls0 protocol 201 table 1001",
                "ip -4 route replace 10.0.0.16/30 dev kivtls0 protocol 201 table 1001",
                "ip -4 route replace 10.0.0.20/32 dev kivtls0 protocol 201 table 1001"}));
  EXPECT_EQ(sim.link("kivtls0")["mtu"], 1296);
  ASSERT_OK(server.tlsVerifyLeaf(ctx(), record));

  // Adopted, not created again; the kernel's routes of the device (probe,
  // IPv6 link-local and multicast) pass the routing audit as the SSL VPN's.
  const std::string v4 = sim.host.v4, v6 = sim.host.v6, links = sim.host.links.at("kivtls0");
  const auto rich = sim.fw.zones["kiv-tls"].rich;
  // Without this the checks below would still see the first apply's commands, whose front is the
  // device's creation.
  sim.changes.clear();
  ASSERT_OK(server.tlsApplyNetwork(ctx(), record));
  // The first apply began with creating the device and setting its group and alias. Starting at
  // the VRF step shows that both were skipped, while the four pool routes are still replaced
  // again.
  EXPECT_EQ(sim.changes.front(), "ip link set dev kivtls0 master blue");
  EXPECT_EQ(routeChanges().size(), 4u);
  EXPECT_EQ(sim.host.v4, v4);
  EXPECT_EQ(sim.host.v6, v6);
  EXPECT_EQ(sim.host.links.at("kivtls0"), links);
  EXPECT_EQ(sim.fw.zones["kiv-tls"].rich, rich);
  EXPECT_EQ(sim.fw.zones["kiv-tls"].interfaces, std::vector<std::string>{"kivtls0"});
  ASSERT_OK(server.tlsVerifyLeaf(ctx(), record));
}

// The routing engine's audit of its table accepts the profile's routes only
// while the SSL VPN journal vouches for them.
TEST_F(TLSDataPlane, RoutingVerificationAcceptsTheDataPlaneOnlyWhileJournaled) {
  ASSERT_OK(server.tlsApplyNetwork(ctx(), record));
  const routingRecord routing = routingBasis();
  // The same link listing serves the verification before and after the journal is moved away, so a
  // different answer cannot come from the links.
  auto links = server.routingLinks(ctx());
  ASSERT_OK(links);
  auto complete = server.routingVerify(ctx(), routing, *links);
  ASSERT_OK(complete);
  EXPECT_TRUE(*complete);
  ASSERT_OK(server.routingOwnedIPv6(ctx(), 1001, {&routing}));

  // Only the journal disappears and the host stays exactly as applied. The routes that were
  // accepted a moment ago are now refused for want of a record that claims them.
  ASSERT_EQ(::rename((server.StateDir + "/tls.json").c_str(), (server.StateDir + "/tls.json.moved").c_str()), 0);
  auto v4 = server.routingVerify(ctx(), routing, *links);
  ASSERT_FALSE(v4);
  EXPECT_TRUE(v4.error().message().starts_with(
      "owned routing table contains an unowned route; console reconciliation required: table=1001 family=-4"))
      << v4.error().message();
  EXPECT_NE(v4.error().message().find(R"(dev="kivtls0")"), std::string::npos) << v4.error().message();
  // Asked separately because the verification above already stops at the IPv4 family. The
  // link-local route stands for the routes the kernel adds itself, which need the journal's word
  // just as the pool routes do.
  auto v6 = server.routingOwnedIPv6(ctx(), 1001, {&routing});
  ASSERT_FALSE(v6);
  EXPECT_NE(v6.error().message().find(R"(family=-6 dst="fe80::/64")"), std::string::npos) << v6.error().message();
}

TEST_F(TLSDataPlane, ARecordWithoutRouteProtocolInstallsProtocol186) {
  // SetUp journaled a record with protocol 201. Both the member and the journal are replaced, so
  // that the journal and the record given to the apply speak of the same routes.
  record = profile(0);
  journal(record);
  ASSERT_OK(server.tlsApplyNetwork(ctx(), record));
  for (const auto& c : routeChanges()) EXPECT_TRUE(c.ends_with("protocol 186 table 1001")) << c;
  EXPECT_EQ(routeChanges().size(), 4u);
  // A second apply finds routes marked 186 while the record still says 0, and must take them for
  // its own.
  ASSERT_OK(server.tlsApplyNetwork(ctx(), record));
}

TEST_F(TLSDataPlane, FailuresStopTheApplyWhereTheyHappen) {
  struct Case {
    const char* name;
    std::function<void(SimulatedHost&)> change;
    std::string error;
    std::size_t changes;  // `ip` changes run before the stop
  };
  const std::vector<Case> cases = {
      {"foreign kivtls0",
       [](SimulatedHost& s) {
         // The name and the kind are right, but the group is 0 and there is no alias. A device is
         // adopted by its mark, not by its name.
         s.setLink("kivtls0", {{"ifname", "kivtls0"}, {"group", "0"}, {"linkinfo", {{"info_kind", "tun"}}}});
         s.host.addresses["kivtls0"] = "";
       },
       "TLS TUN ownership changed", 0},
      {"creation fails",
       [](SimulatedHost& s) { s.failing.insert("ip tuntap add dev kivtls0 mode tun"); }, "exit status 1", 0},
      {"MTU refused", [](SimulatedHost& s) { s.failing.insert("ip link set dev kivtls0 mtu 1296"); }, "exit status 1", 3},
      {"a pool route refused",
       [](SimulatedHost& s) { s.failing.insert("ip -4 route replace 10.0.0.16/30 dev kivtls0 protocol 201 table 1001"); },
       "exit status 1", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedHost fresh;
    // The new host has no tunnel device yet, but keeps the firewall state that SetUp's preflight
    // worked on and that the record's rules belong to.
    fresh.fw = sim.fw;
    c.change(fresh);
    server.Run = fresh.runner();
    EXPECT_EQ(error(server.tlsApplyNetwork(ctx(), record)), c.error);
    // Leaves out the command that was set to fail, so the number covers completed steps only,
    // whether or not the host also records a refused command.
    const std::size_t ran = std::count_if(fresh.changes.begin(), fresh.changes.end(),
                                          [&](const std::string& l) { return !fresh.failing.contains(l); });
    EXPECT_EQ(ran, c.changes);
  }
}

TEST_F(TLSDataPlane, VerificationNamesWhatIsMissing) {
  ASSERT_OK(server.tlsApplyNetwork(ctx(), record));
  struct Case {
    const char* name;
    std::function<void(SimulatedHost&, tlsRecord&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"as applied", [](SimulatedHost&, tlsRecord&) {}, ""},
      {"service inactive", [](SimulatedHost& s, tlsRecord&) { s.active = false; }, "TLS service unavailable"},
      {"service question fails",
       [](SimulatedHost& s, tlsRecord&) { s.failing.insert("systemctl is-active kiv-sslvpn.service"); },
       "TLS service unavailable"},
      {"TUN down",
       [](SimulatedHost& s, tlsRecord&) {
         // Taking the listing, editing it and setting it again leaves the group and the alias
         // intact, so the case tests the missing UP flag alone and not the ownership mark.
         auto l = s.link("kivtls0");
         l["flags"] = json::array();
         s.setLink("kivtls0", l);
       },
       "TLS TUN state unavailable"},
      {"TUN out of its VRF",
       [](SimulatedHost& s, tlsRecord&) {
         auto l = s.link("kivtls0");
         l.erase("master");
         s.setLink("kivtls0", l);
       },
       "TLS TUN state unavailable"},
      {"TUN gone", [](SimulatedHost& s, tlsRecord&) { s.host.links.erase("kivtls0"); }, "TLS TUN state unavailable"},
      {"a pool route gone",
       [](SimulatedHost& s, tlsRecord&) {
         // Routes are keyed by destination, a bar and the device. The map is edited directly here,
         // so refresh() has to follow; the tests that use addRoute do without it.
         s.extra4.erase("10.0.0.12/30|kivtls0");
         s.refresh();
       },
       "TLS pool return route unavailable"},
      {"no input guard rule",
       [](SimulatedHost&, tlsRecord& r) {
         // This case alters the record and leaves the host as applied. The verification depends on
         // the record holding a rule of this role, so a record without it is refused although the
         // firewall has not changed.
         std::erase_if(r.firewall, [](const tlsRule& rule) { return rule.role == "input-guard"; });
       },
       "VPN VRF forwarding permission unavailable"},
      {"forwarding zone withdrawn",
       [](SimulatedHost& s, tlsRecord&) { s.fw.policies["kiv-tls-forward"].ingress = {"kiv-tls"}; },
       "VPN VRF forwarding permission unavailable"},
      {"ingress guard gone", [](SimulatedHost& s, tlsRecord&) { s.fw.tables.clear(); },
       "VPN ingress protection unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own copy of the applied host and of the record, so one case's damage does
    // not reach the next.
    SimulatedHost copy = sim;
    tlsRecord r = record;
    c.change(copy, r);
    server.Run = copy.runner();
    EXPECT_EQ(error(server.tlsVerifyLeaf(ctx(), r)), c.error);
  }
}

TEST_F(TLSDataPlane, RemovalTakesTheDataPlaneAwayButNeverAForeignRoute) {
  ASSERT_OK(server.tlsApplyNetwork(ctx(), record));
  // Kept because the refused removal below has already taken the firewall protection away, so the
  // second removal would otherwise start from a half-removed host.
  SimulatedHost applied = sim;

  // An operator's static route through the device: the firewall protection is
  // gone, the device and its routes stay for the console.
  sim.addRoute("192.0.2.0/24", "kivtls0", "static");
  EXPECT_EQ(error(server.tlsRemoveNetwork(ctx(), record)),
            "TLS interface has an unowned route; console recovery required");
  EXPECT_TRUE(sim.host.links.contains("kivtls0"));
  EXPECT_EQ(std::count(sim.changes.begin(), sim.changes.end(), "ip link delete dev kivtls0"), 0);
  EXPECT_TRUE(sim.fw.tables.empty());

  // The kernel's own routes of the device do not block it.
  sim = applied;
  server.Run = sim.runner();
  ASSERT_OK(server.tlsRemoveNetwork(ctx(), record));
  EXPECT_FALSE(sim.host.links.contains("kivtls0"));
  EXPECT_TRUE(sim.extra4.empty());
  // The device is gone as well, yet the missing ingress protection is what gets reported, so the
  // verification looks at the guard before it looks at the tunnel device.
  EXPECT_EQ(error(server.tlsVerifyLeaf(ctx(), record)), "VPN ingress protection unavailable");

  // Once the device has vanished, removal only takes the firewall away.
  ASSERT_OK(server.tlsRemoveNetwork(ctx(), record));

  // A kivtls0 the system did not mark is never deleted.
  sim.setLink("kivtls0", {{"ifname", "kivtls0"}, {"group", "0"}, {"linkinfo", {{"info_kind", "tun"}}}});
  EXPECT_EQ(error(server.tlsRemoveNetwork(ctx(), record)), "refusing to remove an unowned TLS interface");
  EXPECT_TRUE(sim.host.links.contains("kivtls0"));
}

TEST_F(TLSDataPlane, TheReplayCheckRefusesDriftBeforeAnyChange) {
  ASSERT_OK(server.tlsApplyNetwork(ctx(), record));
  // The replay check compares this file with the record's rendering, so it has to exist before the
  // cases that alter, redirect or delete it.
  ASSERT_OK(server.tlsWriteRuntime(record));
  const std::string runtime = server.StateDir + "/tls-runtime.json";
  struct Case {
    const char* name;
    std::function<void(SimulatedHost&, TLSDataPlane&)> change;
    std::string error;
  };
  // Turns an edit of the routing journal into a case: read it, edit it, save it back, with the
  // host untouched. The returned lambda must stay void because ASSERT_OK returns from the function
  // it stands in; a failure there ends the lambda and not the loop over the cases.
  auto routing = [](const std::function<void(routingState&)>& edit) {
    return [edit](SimulatedHost&, TLSDataPlane& t) {
      auto st = t.server.routingRead(false);
      ASSERT_OK(st);
      edit(*st);
      ASSERT_OK(t.server.routingSave(*st));
    };
  };
  const std::vector<Case> cases = {
      {"as applied", [](SimulatedHost&, TLSDataPlane&) {}, ""},
      {"routing transaction pending",
       routing([](routingState& s) {
         // The transaction leads from the active record to the same record, so nothing about the
         // VRF differs. That a change is pending is enough for the refusal.
         s.transaction = testrecords::transaction(*s.active, *s.active);
       }),
       "TLS data VRF recovery ownership changed"},
      {"routing recovery failed", routing([](routingState& s) { s.recoveryError = "committed or pending routing recovery needs console inspection"; }),
       "TLS data VRF recovery ownership changed"},
      {"no routing", routing([](routingState& s) { s.active.reset(); }), "TLS data VRF recovery ownership changed"},
      {"data VRF on another table", routing([](routingState& s) { s.active->plan.vrfs[0].table = 1002; }),
       "TLS data VRF recovery ownership changed"},
      {"WAN changed", routing([](routingState& s) { s.active->plan.wan = "wan1"; }),
       "TLS data VRF recovery ownership changed"},
      {"VRF alias changed",
       [](SimulatedHost& s, TLSDataPlane&) { replace(s.host.links["blue"], "kiv:standalone:v1", "by hand"); },
       "TLS data VRF ownership marker changed"},
      {"VRF table changed",
       [](SimulatedHost& s, TLSDataPlane&) { replace(s.host.links["blue"], R"("table":1001})", R"("table":1002})"); },
       "TLS data VRF kernel ownership changed"},
      {"routing port address",
       [](SimulatedHost& s, TLSDataPlane&) {
         // Here the routing engine's own message is appended to the refusal. The next case, where
         // a route is merely missing, is reported as drift that requires recovery instead.
         s.host.addresses["eth3"] = R"({"family":"inet","local":"10.9.9.9","prefixlen":24,"scope":"global"})";
       },
       "TLS confirmed data routing verification failed: committed data port has an unowned IPv4 address"},
      {"routing static route gone",
       [](SimulatedHost& s, TLSDataPlane&) {
         replace(s.base4, R"(,{"dst":"198.51.100.0/24","gateway":"10.1.0.9","dev":"eth1","table":"1001","protocol":"200","metric":10})", "");
         s.refresh();
       },
       "TLS confirmed data routing drift requires recovery"},
      {"TUN marker changed",
       [](SimulatedHost& s, TLSDataPlane&) {
         auto l = s.link("kivtls0");
         l["ifalias"] = "mine";
         s.setLink("kivtls0", l);
       },
       "TLS TUN ownership changed"},
      {"second TUN address",
       [](SimulatedHost& s, TLSDataPlane&) {
         s.host.addresses["kivtls0"] += R"(,{"family":"inet","local":"10.0.0.3","prefixlen":32,"scope":"global"})";
       },
       "TLS TUN has an unowned address"},
      {"probe with another length",
       [](SimulatedHost& s, TLSDataPlane&) { replace(s.host.addresses["kivtls0"], R"("prefixlen":32)", R"("prefixlen":24)"); },
       "TLS TUN has an unowned address"},
      {"address listing unreadable",
       [](SimulatedHost& s, TLSDataPlane&) { s.host.addresses["kivtls0"] = R"({"local":"10.0.0.1"})"; },
       "cannot inspect TLS TUN addresses"},
      {"pool route re-added as static",
       [](SimulatedHost& s, TLSDataPlane&) {
         // The key is the one the apply used, so the route is overwritten and not doubled.
         // Destination, device and table stay right, and only the protocol changes from 201 to
         // static, which is enough to lose ownership.
         s.extra4["10.0.0.16/30|kivtls0"] = SimulatedHost::entry("", "10.0.0.16/30", "kivtls0", "1001", "static");
         s.refresh();
       },
       "TLS pool route ownership changed"},
      {"probe route through another device",
       [](SimulatedHost& s, TLSDataPlane&) {
         // A single address is listed without its /32, so the key is the bare 10.0.0.1. The
         // device's own probe route goes first, which leaves the one through eth1 as the only
         // route to that address.
         s.extra4.erase("10.0.0.1|kivtls0");
         s.addRoute("10.0.0.1", "eth1", "static");
       },
       "TLS probe route collides with an existing route"},
      {"runtime file one byte off",
       [runtime](SimulatedHost&, TLSDataPlane& t) {
         std::string bytes = t.tree.read("state/tls-runtime.json");
         // Replaces the last byte by one that is sure to differ. The size stays the same, so the
         // change can only be found in the contents.
         bytes.back() = bytes.back() == '}' ? ']' : '}';
         t.tree.write("state/tls-runtime.json", bytes);
       },
       "TLS runtime file ownership changed"},
      {"runtime file redirected",
       [runtime](SimulatedHost&, TLSDataPlane& t) {
         // The link leads to a file with exactly the right bytes, so the refusal is about the
         // redirection and not about the contents.
         t.tree.write("state/elsewhere.json", t.tree.read("state/tls-runtime.json"));
         ASSERT_EQ(::unlink(runtime.c_str()), 0);
         ASSERT_EQ(::symlink("elsewhere.json", runtime.c_str()), 0);
       },
       "TLS runtime redirected"},
      {"runtime file missing", [runtime](SimulatedHost&, TLSDataPlane&) { ::unlink(runtime.c_str()); }, ""},
      {"rule added to kiv-tls",
       [](SimulatedHost& s, TLSDataPlane&) {
         s.fw.zones["kiv-tls"].rich.push_back(R"(rule family="ipv4" source address="192.0.2.0/24" service name="ssh" accept)");
       },
       "TLS firewall object contains an unowned rich rule"},
  };
  const std::string routingJournal = tree.read("state/routing.json");
  const std::string runtimeFile = tree.read("state/tls-runtime.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedHost copy = sim;
    // The copy still carries the commands of the first apply. Both lists are emptied so that the
    // checks for no change at all see only what this case ran.
    copy.changes.clear();
    copy.fw.changes.clear();
    server.Run = copy.runner();
    c.change(copy, *this);
    EXPECT_EQ(error(server.tlsReplayCheck(ctx(), record)), c.error);
    if (!c.error.empty()) {
      // The apply must stop with the same words as the check alone, before any `ip` or firewall
      // change. Cases that expect no error are not applied here.
      EXPECT_EQ(error(server.tlsApplyNetwork(ctx(), record)), c.error);
      EXPECT_TRUE(copy.changes.empty());
      EXPECT_TRUE(copy.fw.changes.empty());
    }
    // The files are shared by all cases, unlike the host, and go back to their saved bytes. The
    // runtime file is unlinked before it is written because a case may have left a symbolic link
    // there, and writing through it would change the link's target instead.
    tree.write("state/routing.json", routingJournal);
    ::unlink(runtime.c_str());
    tree.write("state/tls-runtime.json", runtimeFile);
  }
}

TEST_F(TLSDataPlane, ARoutingChangeResumingTheProfileStandsForThePendingJournal) {
  ASSERT_OK(server.tlsApplyNetwork(ctx(), record));
  auto st = server.routingRead(false);
  ASSERT_OK(st);
  const routingRecord active = *st->active;
  st->transaction = testrecords::transaction(active, active);
  ASSERT_OK(server.routingSave(*st));
  EXPECT_EQ(error(server.tlsReplayCheck(ctx(), record)), "TLS data VRF recovery ownership changed");
  // Host and journal are the same as in the refused call just before. Only the context differs: it
  // carries the routing record, which then counts in place of the journal with its pending
  // transaction.
  EXPECT_EQ(error(server.tlsReplayCheck(routingTLSContext(ctx(), active), record)), "");

  // The bound record is judged like the journal's: on another table it refuses.
  routingRecord moved = active;
  moved.plan.vrfs[0].table = 1002;
  EXPECT_EQ(error(server.tlsReplayCheck(routingTLSContext(ctx(), moved), record)),
            "TLS data VRF recovery ownership changed");
  // An unreadable journal is disregarded with a bound record.
  tree.write("state/routing.json", "{");
  EXPECT_EQ(error(server.tlsReplayCheck(routingTLSContext(ctx(), active), record)), "");
  EXPECT_EQ(error(server.tlsReplayCheck(ctx(), record)), "TLS data VRF recovery ownership changed");
}

TEST_F(TLSDataPlane, ManagementIngressMustStillBeTheManagementInterfaceAndItsMaster) {
  TLSPlan p = record.plan;
  p.allowManagementWeb = true;
  p.runtime.Gateway.ManagementHTTPSAddresses = {"10.10.0.1"};
  tlsRecord r = testtls::record(p);
  r.table = 1001;
  r.firewall.clear();
  r.vrfFirewall = true;
  // Has to be listed before the preflight runs, which then sees a management interface without a
  // master.
  sim.host.links["mgmt0"] = R"({"ifname":"mgmt0","flags":["UP"],"group":"0"})";
  ASSERT_OK(tlsFirewallPreflight(server, ctx(), r));
  journal(r);
  // Nothing has been applied in this test, so there is no tunnel device and no runtime file, and
  // the check still passes: what is absent does not count as drift.
  EXPECT_EQ(error(server.tlsReplayCheck(ctx(), r)), "");
  // Name, flags and group are unchanged. A master that was not there at the preflight is enough
  // for the refusal.
  sim.host.links["mgmt0"] = R"({"ifname":"mgmt0","flags":["UP"],"group":"0","master":"red"})";
  EXPECT_EQ(error(server.tlsReplayCheck(ctx(), r)), "management HTTPS ingress ownership changed");
}

TEST_F(TLSDataPlane, TheRuntimeFileIsTheTreesRenderingReplacedWhole) {
  ASSERT_OK(server.tlsWriteRuntime(record));
  EXPECT_EQ(tree.read("state/tls-runtime.json"), sslvpnruntime::encodeRuntime(tlsRuntimeFor(record)));
  struct stat st {};
  ASSERT_EQ(::stat((server.StateDir + "/tls-runtime.json").c_str(), &st), 0);
  // The mask also covers the set-user, set-group and sticky bits, so the file must have exactly
  // mode 0600 and none of those.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The same tree writes the same bytes, and the replay check accepts them.
  ASSERT_OK(server.tlsWriteRuntime(record));
  EXPECT_EQ(error(server.tlsReplayCheck(ctx(), record)), "");

  // With production checks a redirected file is refused before anything is written.
  server.EnableManagement = true;
  tree.write("state/elsewhere.json", "{}");
  const std::string path = server.StateDir + "/tls-runtime.json";
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink("elsewhere.json", path.c_str()), 0);
  EXPECT_EQ(error(server.tlsWriteRuntime(record)), "redirected host-control path");
  // An untouched target proves that the write did not follow the link.
  EXPECT_EQ(tree.read("state/elsewhere.json"), "{}");
}

}  // namespace
}  // namespace kiv::hostnetwork
