// The audit of an owned table against the real `ip` in the test's own network
// namespace. This kernel has no VRF, so table 1001 is filled by hand with what
// the routing engine and the kernel put into a VRF's table: the owned
// blackhole defaults, the kernel routes of a VRF address on a veth port (as
// the real kernel writes them, see testing/vm/testdata) and a static route.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "hostnetwork/routing_journal_testing.h"
#include "hostnetwork/server.h"
#include "platform/process.h"

namespace kiv::hostnetwork {
namespace {

using namespace std::chrono_literals;
using platform::Context;

constexpr char kIP[] = "/usr/sbin/ip";

// Each call starts a new 30 second limit, so a slow command does not use up the time of the ones
// after it.
Context ctx() { return Context::background().withTimeout(30s); }

// Runs one command and puts its full line and output into the failure text. The ASSERT returns
// from this helper only: the calling SetUp or test goes on after a failed command.
void ip(const std::vector<std::string>& args) {
  auto r = platform::runProcess(ctx(), kIP, args);
  std::string line = "ip";
  for (const auto& a : args) line += " " + a;
  ASSERT_FALSE(r.error) << line << ": " << r.error->message() << "\n" << r.output;
}

// The record the audit compares with. Its table, port, address, next hop and metric must stay
// equal to what SetUp writes by hand, or the passing case breaks.
routingRecord blue() {
  RoutingPlan p = testplans::basic();
  p.vrfs = {RoutingVRF{.name = "blue", .table = 1001, .interfaces = {"lan1"},
                       .addresses = {{"lan1", "10.1.0.1/24"}}}};
  p.staticRoutes = {RoutingStaticRoute{.vrf = "blue", .destination = "198.51.100.0/24",
                                       .nextHop = "10.1.0.9", .metric = 10}};
  return testrecords::record(p);
}

class OwnedTablesPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ip({"netns", "add", "kivpeer"});
    ip({"link", "add", "lan1", "type", "veth", "peer", "name", "lan1p", "netns", "kivpeer"});
    ip({"link", "set", "dev", "lan1", "up"});
    ip({"address", "add", "10.1.0.1/24", "dev", "lan1"});
    for (const char* family : {"-4", "-6"})
      ip({family, "route", "add", "blackhole", "default", "metric", "4278198272", "proto", "200", "table", "1001"});
    ip({"route", "add", "10.1.0.0/24", "dev", "lan1", "proto", "kernel", "scope", "link", "src", "10.1.0.1",
        "table", "1001"});
    ip({"route", "add", "local", "10.1.0.1", "dev", "lan1", "proto", "kernel", "scope", "host", "src",
        "10.1.0.1", "table", "1001"});
    ip({"route", "add", "broadcast", "10.1.0.255", "dev", "lan1", "proto", "kernel", "scope", "link", "src",
        "10.1.0.1", "table", "1001"});
    ip({"-6", "route", "add", "fe80::/64", "dev", "lan1", "proto", "kernel", "table", "1001"});
    ip({"route", "add", "198.51.100.0/24", "via", "10.1.0.9", "metric", "10", "proto", "200", "table", "1001",
        "dev", "lan1"});
  }
  // Results are ignored so that every step runs even when SetUp stopped halfway or a test has
  // already removed something. Deleting lan1 takes its peer and the routes through it along.
  void TearDown() override {
    (void)platform::runProcess(ctx(), kIP, {"link", "del", "lan1"});
    (void)platform::runProcess(ctx(), kIP, {"netns", "del", "kivpeer"});
    // The blackhole defaults belong to no device, so they outlive lan1 and need a flush for each
    // family.
    for (const char* family : {"-4", "-6"})
      (void)platform::runProcess(ctx(), kIP, {family, "route", "flush", "table", "1001"});
    // One call deletes one rule, so this repeats until the command fails because none is left. It
    // catches the rule of a test that ended early.
    while (!platform::runProcess(ctx(), kIP, {"rule", "del", "table", "1001"}).error) {
    }
  }

  Server server;
  const routingRecord record = blue();
};

TEST_F(OwnedTablesPeersTest, ATableHoldingOnlyWhatTheRecordExplainsPasses) {
  auto st = server.routingOwnedTables(ctx(), record, {});
  EXPECT_TRUE(st) << st.error().message();
}

// Destination and gateway equal the recorded static route, but the command gives no protocol and
// no metric. The kernel keeps it beside the route with metric 10, and the audit must not take one
// for the other.
TEST_F(OwnedTablesPeersTest, AHandAddedRouteIsReportedWithItsFields) {
  ip({"route", "add", "198.51.100.0/24", "via", "10.1.0.9", "table", "1001"});
  auto st = server.routingOwnedTables(ctx(), record, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "owned routing table contains an unowned route; console reconciliation required: table=1001 "
            R"(family=-4 dst="198.51.100.0/24" protocol="" type="" gateway="10.1.0.9" dev="lan1" metric=0)");
}

TEST_F(OwnedTablesPeersTest, AKernelRouteOfAnAddressTheRecordDoesNotHaveIsReported) {
  ip({"route", "add", "10.2.0.0/24", "dev", "lan1", "proto", "kernel", "scope", "link", "table", "1001"});
  auto st = server.routingOwnedTables(ctx(), record, {});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find(R"(dst="10.2.0.0/24" protocol="2")"), std::string::npos)
      << st.error().message();
}

TEST_F(OwnedTablesPeersTest, APolicyRuleIntoTheTableFailsAlsoWhenTheTableHasAName) {
  ip({"rule", "add", "table", "1001"});
  auto st = server.routingOwnedTables(ctx(), record, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "owned table has an external policy rule; console reconciliation required");
  // With the rule gone the audit passes again, which shows that the rule alone caused the failure
  // and that the second half starts from a passing state.
  ip({"rule", "del", "table", "1001"});
  ASSERT_TRUE(server.routingOwnedTables(ctx(), record, {}));

  // /etc is the sandbox's own overlay.
  std::filesystem::create_directories("/etc/iproute2");
  // The name must be in place before the next command, which gives the table as blue and relies on
  // this line to reach 1001.
  std::ofstream("/etc/iproute2/rt_tables") << "255\tlocal\n254\tmain\n253\tdefault\n1001\tblue\n";
  ip({"rule", "add", "priority", "100", "iif", "lan1", "table", "blue"});
  st = server.routingOwnedTables(ctx(), record, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "owned table has an external policy rule; console reconciliation required");
  // The rule itself stays for TearDown, which deletes by number and so does not need the name.
  std::filesystem::remove("/etc/iproute2/rt_tables");
}

}  // namespace
}  // namespace kiv::hostnetwork
