// The host checks before a first routing activation against the real `ip` in
// the test's own network namespace: what already uses the plan's new table,
// a link in the way of a new VLAN, and a data port that is no physical LAN
// interface. This kernel has no VRF, so table 1001 is only a number here;
// NetworkManager's part of the checks needs a physical port and is left to
// the simulated host and the VM tier.
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "hostnetwork/routing_journal_testing.h"
#include "hostnetwork/routing_peers_testing.h"
#include "hostnetwork/server.h"
#include "platform/process.h"

namespace kiv::hostnetwork {
namespace {

using namespace peers;

constexpr char kTables[] = "/etc/iproute2/rt_tables";

// blue on table 1001 with the veth lan1, and vlan7 on lan1 in blue.
RoutingRequest request() {
  RoutingPlan p = testplans::basic();
  p.vrfs = {RoutingVRF{.name = "blue", .table = 1001, .interfaces = {"lan1"},
                       .addresses = {{"lan1", "10.1.0.1/24"}}}};
  p.vlans = {testplans::vlan("vlan7", "lan2", 7, "blue", {"10.7.0.1/24"})};
  return testrecords::record(p);
}

class PreflightPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(request().plan.Validate());
    ip({"link", "add", "lan1", "type", "veth", "peer", "name", "lan1p"});
    ip({"link", "add", "lan2", "type", "veth", "peer", "name", "lan2p"});
    ip({"link", "set", "dev", "lan1", "up"});
    if (std::ifstream in(kTables); in) {
      std::ostringstream s;
      s << in.rdbuf();
      tables = s.str();
    }
  }
  void TearDown() override {
    ipQuiet({"link", "del", "lan1"});
    ipQuiet({"link", "del", "lan2"});
    ipQuiet({"link", "del", "vlan7"});
    for (const char* family : {"-4", "-6"}) ipQuiet({family, "route", "flush", "table", "1001"});
    while (!platform::runProcess(ctx(), kIP, {"rule", "del", "table", "1001"}).error) {
    }
    // /etc is the sandbox's own overlay.
    if (tables) {
      std::ofstream(kTables, std::ios::trunc) << *tables;
    } else {
      std::filesystem::remove(kTables);
    }
  }

  std::optional<std::string> tables;  // rt_tables as it was
  Server server;
};

TEST_F(PreflightPeersTest, RefusesWhatTheHostAlreadyHoldsForThePlan) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"an IPv4 route in the new table",
       [] { ip({"route", "add", "blackhole", "198.51.100.0/24", "table", "1001"}); },
       "refusing a routing table with unowned routes"},
      {"an IPv6 route in the new table",
       [] { ip({"-6", "route", "add", "blackhole", "2001:db8::/64", "table", "1001"}); },
       "refusing an unavailable or unowned IPv6 routing table"},
      {"a policy rule into the new table by number",
       [] { ip({"rule", "add", "priority", "100", "iif", "lan1", "table", "1001"}); },
       "refusing routing table referenced by an existing policy rule"},
      {"a policy rule into the new table by its rt_tables name",
       [this] {
         std::filesystem::create_directories("/etc/iproute2");
         std::ofstream(kTables, std::ios::trunc) << tables.value_or("") << "\n1001\tkivblue\n";
         ip({"rule", "add", "priority", "100", "iif", "lan1", "table", "kivblue"});
         // Without the numeric listing `ip` prints the rule's table by its name.
         auto named = platform::runProcess(ctx(), kIP, {"-j", "rule", "show"});
         ASSERT_FALSE(named.error);
         EXPECT_NE(named.output.find(R"("table":"kivblue")"), std::string::npos) << named.output;
       },
       "refusing routing table referenced by an existing policy rule"},
      {"a link named like the new VLAN",
       [] { ip({"link", "add", "vlan7", "type", "bridge"}); },
       "refusing unmanaged interface collision: vlan7"},
      {"nothing in the way: the veth data port",
       [] {}, "data ports and VLAN trunks must be assigned physical LAN interfaces"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    if (HasFatalFailure()) return;
    auto got = server.routingPreflight(ctx(), routingState{}, request());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    TearDown();
    SetUp();
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace kiv::hostnetwork
