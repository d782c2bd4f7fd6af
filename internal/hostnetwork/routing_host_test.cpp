// Host apply and removal of a routing record against the fake runner: the
// argument vectors byte for byte, the refusals before any change, and where a
// failing command stops the work.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hostnetwork/routing.h"
#include "hostnetwork/routing_journal_testing.h"
#include "hostnetwork/server.h"
#include "kivtest/fake_runner.h"

namespace kiv::hostnetwork {
namespace {

using namespace std::chrono_literals;
using kivtest::FakeRunner;
using platform::Context;

const std::string kIP = "/usr/sbin/ip";
const std::string kNM = "/usr/bin/nmcli";

Context ctx() { return Context::background().withTimeout(30s); }

// An `ip -j address show` answer with one address per entry: {local,
// prefixlen, noprefixroute}.
struct listed {
  std::string local;
  int prefixLength;
  bool noPrefixRoute = false;
};
std::string addresses(const std::string& dev, const std::vector<listed>& entries) {
  std::string info;
  for (const auto& e : entries) {
    if (!info.empty()) info += ",";
    info += fmt::format(R"({{"family":"{}","local":"{}","prefixlen":{},"scope":"global"{}}})",
                        e.local.find(':') == std::string::npos ? "inet" : "inet6", e.local,
                        e.prefixLength, e.noPrefixRoute ? R"(,"noprefixroute":true)" : "");
  }
  return fmt::format(R"([{{"ifindex":7,"ifname":"{}","flags":["UP"],"addr_info":[{}]}}])", dev, info);
}

class HostAddressTest : public ::testing::Test {
 protected:
  void SetUp() override { server.Run = fake.runner(); }
  FakeRunner fake;
  Server server;
};

TEST_F(HostAddressTest, EnsureAddressAddsOnlyWhatIsMissingOrLacksItsPrefixRoute) {
  struct Case {
    std::string name;
    std::string address;
    std::vector<listed> present;
    std::vector<std::vector<std::string>> then;  // ip commands after the read
  };
  const std::vector<Case> cases = {
      {"absent", "10.1.0.1/24", {}, {{"address", "add", "10.1.0.1/24", "dev", "eth1"}}},
      {"present", "10.1.0.1/24", {{"10.1.0.1", 24}}, {}},
      {"added by NetworkManager without its prefix route",
       "10.1.0.1/24",
       {{"10.1.0.9", 24}, {"10.1.0.1", 24, true}},
       {{"address", "delete", "10.1.0.1/24", "dev", "eth1"},
        {"address", "add", "10.1.0.1/24", "dev", "eth1"}}},
      {"another prefix length", "10.1.0.1/24", {{"10.1.0.1", 25}},
       {{"address", "add", "10.1.0.1/24", "dev", "eth1"}}},
      {"IPv6 in canonical form", "2001:DB8::0:1/64", {{"2001:db8::1", 64}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner run;
    server.Run = run.runner();
    run.expect(kIP, {"-j", "address", "show", "dev", "eth1"}).returns(addresses("eth1", c.present));
    for (const auto& args : c.then) run.expect(kIP, args);
    auto st = server.routingEnsureAddress(ctx(), "eth1", c.address);
    EXPECT_TRUE(st) << st.error().message();
  }
  server.Run = fake.runner();
}

TEST_F(HostAddressTest, DeleteAddressDeletesOnlyTheExactAddress) {
  struct Case {
    std::string name;
    std::vector<listed> present;
    bool deletes;
  };
  const std::vector<Case> cases = {
      {"present", {{"10.1.0.1", 24}}, true},
      {"present without prefix route", {{"10.1.0.1", 24, true}}, true},
      {"already gone", {}, false},
      {"another prefix length", {{"10.1.0.1", 16}}, false},
      {"another address", {{"10.1.0.2", 24}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner run;
    server.Run = run.runner();
    run.expect(kIP, {"-j", "address", "show", "dev", "eth1"}).returns(addresses("eth1", c.present));
    if (c.deletes) run.expect(kIP, {"address", "delete", "10.1.0.1/24", "dev", "eth1"});
    auto st = server.routingDeleteAddress(ctx(), "eth1", "10.1.0.1/24");
    EXPECT_TRUE(st) << st.error().message();
  }
  server.Run = fake.runner();
}

TEST_F(HostAddressTest, FailuresComeBackUnchanged) {
  // The listing fails.
  fake.expect(kIP, {"-j", "address", "show", "dev", "eth1"}).fails("Device \"eth1\" does not exist.");
  auto st = server.routingEnsureAddress(ctx(), "eth1", "10.1.0.1/24");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("exit status 1"), std::string::npos) << st.error().message();

  // Output that is no listing.
  fake.expect(kIP, {"-j", "address", "show", "dev", "eth1"}).returns("not json");
  EXPECT_FALSE(server.routingDeleteAddress(ctx(), "eth1", "10.1.0.1/24"));
  fake.expect(kIP, {"-j", "address", "show", "dev", "eth1"}).returns(R"([{"addr_info":[{"prefixlen":"x"}]}])");
  EXPECT_FALSE(server.routingEnsureAddress(ctx(), "eth1", "10.1.0.1/24"));

  // An address that does not parse: read, then refused, nothing changed.
  fake.expect(kIP, {"-j", "address", "show", "dev", "eth1"}).returns(addresses("eth1", {}));
  EXPECT_FALSE(server.routingEnsureAddress(ctx(), "eth1", "10.1.0.1"));

  // The delete of the re-add fails: no add follows.
  fake.expect(kIP, {"-j", "address", "show", "dev", "eth1"})
      .returns(addresses("eth1", {{"10.1.0.1", 24, true}}));
  fake.expect(kIP, {"address", "delete", "10.1.0.1/24", "dev", "eth1"})
      .fails("RTNETLINK answers: Operation not permitted");
  st = server.routingEnsureAddress(ctx(), "eth1", "10.1.0.1/24");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("exit status 1"), std::string::npos);
}

TEST(RoutingPlanHasAddressTest, ExactTextOnTheNamedInterface) {
  RoutingPlan p = testplans::basic();
  p.vlans = {testplans::vlan("vlan20", "eth1", 20, "blue", {"10.20.0.1/24"})};
  p.switchVLANs = {RoutingSwitchVLAN{.name = "kivv30", .id = 30, .vrf = "red", .ports = {"eth3"},
                                     .addresses = {"10.30.0.1/24"}}};
  struct Case {
    std::string interface;
    std::string address;
    bool want;
  };
  const std::vector<Case> cases = {
      {"eth1", "10.1.0.1/24", true},       // a VRF address
      {"eth2", "10.1.0.1/24", false},      // on another interface
      {"eth1", "10.1.0.1/25", false},      // another prefix length
      {"eth1", "10.1.0.01/24", false},     // another written form
      {"vlan20", "10.20.0.1/24", true},    // a VLAN's
      {"eth1", "10.20.0.1/24", false},     // not the VLAN's parent
      {"kivv30", "10.30.0.1/24", true},    // an access VLAN's
      {"eth3", "10.30.0.1/24", false},     // not its port
      {"blue", "10.1.0.1/24", false},      // not the VRF device
  };
  for (const auto& c : cases) {
    EXPECT_EQ(routingPlanHasAddress(c.interface, c.address, p), c.want) << c.interface << " " << c.address;
  }
}

}  // namespace
}  // namespace kiv::hostnetwork
