// An SSL VPN pool owner against the kernel in the sandbox: its TUN device
// created through /dev/net/tun or `ip tuntap`, and its probe address and pool
// routes put into, checked in and taken out of a plain routing table by the
// real `ip`. The sandbox has no VRF devices: the VRF, the enslaving step and
// firewalld are simulated behind the runner seam, everything else is real.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hostnetwork/routing_journal_testing.h"
#include "hostnetwork/routing_peers_testing.h"
#include "hostnetwork/server.h"
#include "hostnetwork/tls_firewall_host.h"
#include "hostnetwork/tls_firewall_testing.h"
#include "hostnetwork/tls_profiles.h"
#include "hostnetwork/tls_testing.h"
#include "kivtest/assert_ok.h"
#include "kivtest/tempdir.h"

namespace kiv::hostnetwork {
namespace {

using nlohmann::json;
using peers::ctx;
using peers::ip;
using peers::ipQuiet;

std::string error(const platform::Status& s) { return s ? "" : s.error().message(); }

// The live `ip -d -j link show dev <name>` entry, null when there is none.
json liveLink(const std::string& name) {
  auto r = platform::runProcess(ctx(), peers::kIP, {"-d", "-j", "link", "show", "dev", name});
  if (r.error) return nullptr;
  auto v = json::parse(r.output, nullptr, false);
  return v.is_array() && v.size() == 1 ? v[0] : json(nullptr);
}

std::vector<json> tableRoutes(const std::string& table, const std::string& dev) {
  auto r = platform::runProcess(ctx(), peers::kIP, {"-N", "-4", "-j", "route", "show", "table", table});
  std::vector<json> out;
  if (r.error) return out;
  for (const auto& e : json::parse(r.output)) {
    if (e.value("dev", "") == dev) out.push_back(e);
  }
  return out;
}

class TLSTunPeers : public ::testing::Test {
 protected:
  void TearDown() override {
    ipQuiet({"link", "delete", "dev", "kivtls0"});
    ipQuiet({"link", "delete", "dev", "kivtls1"});
  }
  Server server;
};

TEST_F(TLSTunPeers, ProductionCreationIsExclusiveMarkedAndPersistent) {
  server.EnableManagement = true;
  ASSERT_OK(server.tlsCreateTUN(ctx(), "kivtls0"));
  const json l = liveLink("kivtls0");
  ASSERT_FALSE(l.is_null());
  EXPECT_EQ(l["group"], "31998");
  EXPECT_EQ(l["ifalias"], "kiv:tls:v1");
  EXPECT_EQ(l["linkinfo"]["info_kind"], "tun");
  EXPECT_EQ(l["linkinfo"]["info_data"]["type"], "tun");
  EXPECT_EQ(l["linkinfo"]["info_data"]["pi"], false);
  EXPECT_EQ(l["linkinfo"]["info_data"]["persist"], true);
  auto links = server.routingLinks(ctx());
  ASSERT_OK(links);
  EXPECT_TRUE(tlsLinkOwned(testtls::record(testtls::plan()), links->at("kivtls0")));

  // Whatever its markers, an existing device is never shared.
  EXPECT_EQ(error(server.tlsCreateTUN(ctx(), "kivtls0")), "cannot create exclusive TLS TUN");
  ip({"link", "add", "kivtls1", "type", "veth", "peer", "name", "kivtls1p"});
  EXPECT_EQ(error(server.tlsCreateTUN(ctx(), "kivtls1")), "cannot create exclusive TLS TUN");
  EXPECT_EQ(liveLink("kivtls1")["linkinfo"]["info_kind"], "veth");
}

TEST_F(TLSTunPeers, AFailedMarkerLeavesNoDevice) {
  server.EnableManagement = true;
  server.Run = [](const platform::Context&, const std::string&, const std::vector<std::string>&) {
    return platform::CommandResult{.output = "RTNETLINK answers: Operation not permitted",
                                   .error = platform::Error("exit status 2")};
  };
  EXPECT_EQ(error(server.tlsCreateTUN(ctx(), "kivtls0")), "exit status 2");
  EXPECT_TRUE(liveLink("kivtls0").is_null());
}

TEST_F(TLSTunPeers, WithoutProductionChecksIpCreatesTheMarkedDevice) {
  ASSERT_OK(server.tlsCreateTUN(ctx(), "kivtls0"));
  const json l = liveLink("kivtls0");
  ASSERT_FALSE(l.is_null());
  EXPECT_EQ(l["group"], "31998");
  EXPECT_EQ(l["ifalias"], "kiv:tls:v1");
  EXPECT_EQ(l["linkinfo"]["info_data"]["persist"], true);
  EXPECT_FALSE(server.tlsCreateTUN(ctx(), "kivtls0"));
}

// The whole data plane with the real TUN, address and routes in table 1001;
// blue is a VRF only in the link listing the runner hands back.
class TLSDataPlanePeers : public ::testing::Test {
 protected:
  void SetUp() override {
    server.StateDir = tree.mkdir("state");
    server.Run = [this](const platform::Context& c, const std::string& program, const std::vector<std::string>& args) {
      const std::string l = testtls::FakeFirewalld::line(program, args);
      calls.push_back(l);
      if (program != peers::kIP) {
        if (program == "/usr/bin/systemctl") return platform::CommandResult{.output = "active\n"};
        return fw(c, program, args);
      }
      if (l == "ip link set dev kivtls0 master blue") {
        enslaved = true;
        return platform::CommandResult{};
      }
      auto r = commandProcess(c, program, args);
      if (l != "ip -N -d -j link show" || r.error) return r;
      json links = json::parse(r.output);
      for (auto& e : links) {
        if (e.value("ifname", "") == "kivtls0" && enslaved) e["master"] = "blue";
      }
      links.push_back({{"ifname", "blue"}, {"flags", {"UP"}}, {"group", "31999"}, {"ifalias", "kiv:standalone:v1"},
                       {"linkinfo", {{"info_kind", "vrf"}, {"info_data", {{"table", 1001}}}}}});
      r.output = links.dump();
      return r;
    };
    ip({"link", "set", "lo", "up"});
    ip({"route", "add", "blackhole", "default", "table", "1001", "proto", "200", "metric", "4278198272"});
    ip({"-6", "route", "add", "blackhole", "default", "table", "1001", "proto", "200", "metric", "4278198272"});

    RoutingPlan plan;
    plan.management = "mgmt0";
    plan.wan = "wan0";
    plan.managementCIDRs = {"192.168.100.0/24"};
    plan.vrfs = {RoutingVRF{.name = "blue", .table = 1001}};
    routing = testrecords::record(plan);

    TLSPlan p = testtls::specimen();
    record = testtls::record(p);
    record.table = 1001;
    record.firewall.clear();
    record.vrfFirewall = true;
    ASSERT_OK(tlsFirewallPreflight(server, ctx(), record));
    tlsState s;
    s.active = record;
    ASSERT_OK(server.tlsSave(s));
    bound = routingTLSContext(ctx(), routing);
  }
  void TearDown() override { ipQuiet({"link", "delete", "dev", "kivtls0"}); }

  kivtest::TempTree tree;
  testtls::FakeFirewalld fw;
  Server server;
  routingRecord routing;
  tlsRecord record;
  platform::Context bound = ctx();
  bool enslaved = false;
  std::vector<std::string> calls;
};

TEST_F(TLSDataPlanePeers, AppliesVerifiesChecksAndRemovesOnTheKernel) {
  ASSERT_OK(server.tlsApplyNetwork(bound, record));
  const json l = liveLink("kivtls0");
  EXPECT_EQ(l["mtu"], 1296);
  EXPECT_EQ(l["group"], "31998");
  auto pool = tableRoutes("1001", "kivtls0");
  ASSERT_EQ(pool.size(), 4u);
  for (const auto& r : pool) EXPECT_EQ(r["protocol"], "201") << r.dump();
  EXPECT_EQ(pool[3]["dst"], "10.0.0.20");
  ASSERT_OK(server.tlsVerifyLeaf(bound, record));

  // Again on the same device: nothing doubled.
  ASSERT_OK(server.tlsApplyNetwork(bound, record));
  EXPECT_EQ(tableRoutes("1001", "kivtls0"), pool);

  // A second IPv4 address on the device is drift; its IPv6 link-local is not.
  ip({"address", "add", "10.0.0.3/32", "dev", "kivtls0"});
  EXPECT_EQ(error(server.tlsReplayCheck(bound, record)), "TLS TUN has an unowned address");
  ip({"address", "delete", "10.0.0.3/32", "dev", "kivtls0"});
  ip({"-6", "address", "add", "fe80::1/64", "dev", "kivtls0"});
  ASSERT_OK(server.tlsReplayCheck(bound, record));

  // A pool route replaced by hand with protocol static.
  ip({"route", "replace", "10.0.0.16/30", "dev", "kivtls0", "table", "1001", "proto", "static"});
  EXPECT_EQ(error(server.tlsReplayCheck(bound, record)), "TLS pool route ownership changed");
  ip({"route", "replace", "10.0.0.16/30", "dev", "kivtls0", "table", "1001", "proto", "201"});

  // An operator's route through the device keeps it for the console.
  ip({"route", "add", "192.0.2.0/24", "dev", "kivtls0", "table", "1001", "proto", "static"});
  EXPECT_EQ(error(server.tlsRemoveNetwork(bound, record)),
            "TLS interface has an unowned route; console recovery required");
  EXPECT_FALSE(liveLink("kivtls0").is_null());
  ip({"route", "delete", "192.0.2.0/24", "dev", "kivtls0", "table", "1001"});
  ASSERT_OK(server.tlsRemoveNetwork(bound, record));
  EXPECT_TRUE(liveLink("kivtls0").is_null());
  EXPECT_TRUE(tableRoutes("1001", "kivtls0").empty());
}

}  // namespace
}  // namespace kiv::hostnetwork
