// Host apply and removal of a whole routing record on a kernel with VRF,
// 802.1Q and dummy devices (Debian's kernel in the minimal guest): VRFs on
// tables 100 and 200, a VLAN on a dummy port, an access VLAN bridge with two
// ports, addresses and a static route. `ip` runs for real; nmcli is answered
// with success and only recorded. Each case runs in its own network namespace.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostnetwork/command.h"
#include "hostnetwork/routing_journal_testing.h"
#include "hostnetwork/routing_links.h"
#include "hostnetwork/server.h"
#include "platform/context.h"
#include "platform/json.h"
#include "platform/process.h"

namespace {

using namespace std::chrono_literals;
namespace hn = kiv::hostnetwork;
namespace json = kiv::platform::json;
using kiv::platform::Context;

constexpr char kIP[] = "/usr/sbin/ip";

// Every call starts a fresh 60 second limit, so the steps of a case don't eat into one shared
// budget.
Context ctx() { return Context::background().withTimeout(60s); }

// Joins the words with single spaces: {"link", "add"} becomes "link add", an empty list "". The
// recorded calls are built with it, so the prefixes given to count() depend on this exact spacing.
std::string line(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

// Prepares or disturbs the host behind the server's back: it doesn't pass through server.Run, so
// nothing here is recorded. A fatal assertion leaves only this helper; the case that called it
// runs on.
void ip(const std::vector<std::string>& args) {
  auto r = kiv::platform::runProcess(ctx(), kIP, args);
  ASSERT_FALSE(r.error) << "ip " << line(args) << ": " << r.error->message() << "\n" << r.output;
}

// Uses EXPECT because a fatal assertion can't return from a function with a value. Output that
// doesn't parse gives an empty array, so callers can still take dump() or size() after the failure
// is noted.
json::Value listing(const std::vector<std::string>& args) {
  auto r = kiv::platform::runProcess(ctx(), kIP, args);
  EXPECT_FALSE(r.error) << "ip " << line(args) << ": " << r.output;
  auto v = json::parse(r.output);
  EXPECT_TRUE(v) << r.output;
  return v ? *v : json::Value::array();
}

// Each port has one role: lan1 and lan2 are direct members of blue and red, lan3 only carries
// vlan5, and lan4 and lan5 are the access ports of bridge kivv20. The expected masters, addresses
// and routes in the cases below are written out against these values.
hn::routingRecord record() {
  hn::RoutingPlan p;
  p.management = "mgmt0";
  p.wan = "wan0";
  p.managementCIDRs = {"192.168.100.0/24"};
  p.vrfs = {hn::RoutingVRF{.name = "blue", .table = 100, .interfaces = {"lan1"},
                           .addresses = {{"lan1", "10.1.0.1/24"}}},
            hn::RoutingVRF{.name = "red", .table = 200, .interfaces = {"lan2"},
                           .addresses = {{"lan2", "10.2.0.1/24"}}}};
  p.vlans = {hn::RoutingVLAN{.name = "vlan5", .parent = "lan3", .id = 5, .vrf = "blue",
                             .addresses = {"10.5.0.1/24"}}};
  p.switchVLANs = {hn::RoutingSwitchVLAN{.name = "kivv20", .id = 20, .vrf = "red", .ports = {"lan4", "lan5"},
                                         .addresses = {"10.20.0.1/24"}}};
  p.portModes = {{"lan4", "access"}, {"lan5", "access"}};
  p.staticRoutes = {hn::RoutingStaticRoute{.vrf = "blue", .destination = "198.51.100.0/24",
                                           .nextHop = "10.1.0.9", .metric = 10}};
  return hn::testrecords::record(p);
}

class RoutingHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* port : {"lan1", "lan2", "lan3", "lan4", "lan5"}) ip({"link", "add", port, "type", "dummy"});
    server.Run = [this](const Context& c, const std::string& program, const std::vector<std::string>& args) {
      // Held until the lambda returns, so real commands also run one at a time. The mutex isn't
      // recursive: nothing called from here may come back into Run or take().
      std::lock_guard lock(mu);
      calls.push_back((program == hn::kNmcli ? "nmcli " : "ip ") + line(args));
      // Every port the record owns is left unmanaged, as the apply asked.
      if (program == hn::kNmcli && args.size() > 1 && args[1] == "GENERAL.NM-MANAGED")
        return kiv::platform::CommandResult{.output = "no\n"};
      if (program == hn::kNmcli) return kiv::platform::CommandResult{};
      return hn::commandProcess(c, program, args);
    };
  }

  // Hands over the calls recorded since the last take() and leaves the list empty, so a case that
  // counts several prefixes must keep the result.
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }

  // Looks a link up in a fresh listing. An absent link comes back as a default value with an empty
  // name, which is how the cases check that a device is gone. It also throws away all recorded
  // calls, so take() the ones to be counted before calling this.
  hn::routingLink link(const std::string& name) {
    auto links = server.routingLinks(ctx());
    EXPECT_TRUE(links) << links.error().message();
    take();
    if (!links || !links->contains(name)) return {};
    return links->at(name);
  }

  // The routes of `table` of the given family as (type, destination, protocol).
  std::vector<std::string> routes(std::uint32_t table, const char* family = "-4") {
    auto r = server.routingTableRoutes(ctx(), table, family);
    EXPECT_TRUE(r) << r.error().message();
    take();
    std::vector<std::string> out;
    if (r) {
      for (const auto& e : *r) {
        // With numeric output the kernel's type numbers show: 6 is blackhole.
        const std::string type = e.type.empty() ? "unicast" : e.type == "6" ? "blackhole" : e.type;
        // Only protocol 200 is kept; the connected and local routes the kernel adds for each
        // address would otherwise show up in the exact comparisons.
        if (e.protocol == "200") out.push_back(type + " " + e.destination);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  bool hasAddress(const std::string& dev, const std::string& local) {
    return listing({"-j", "address", "show", "dev", dev}).dump().find("\"" + local + "\"") != std::string::npos;
  }

  std::mutex mu;
  std::vector<std::string> calls;
  hn::Server server;
  const hn::routingRecord r = record();
};

long count(const std::vector<std::string>& calls, std::string_view prefix) {
  return std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(prefix); });
}

TEST_F(RoutingHostTest, ApplyBuildsEveryMarkedDeviceAndASecondApplyCreatesNothing) {
  auto st = server.routingApply(ctx(), r, nullptr);
  ASSERT_TRUE(st) << st.error().message();
  // Four are blue, red, vlan5 and kivv20. The five dummy ports were added by ip(), which isn't
  // recorded.
  EXPECT_EQ(count(take(), "ip link add"), 4);

  const auto expected = hn::routingExpected(r.plan);
  for (const char* name : {"blue", "red", "vlan5", "kivv20"}) {
    const hn::routingLink l = link(name);
    EXPECT_EQ(l.group, "31999") << name;
    EXPECT_EQ(l.alias, "kiv:standalone:v1") << name;
    EXPECT_TRUE(hn::routingMatches(l, expected.at(name))) << name;
  }
  EXPECT_EQ(link("lan1").master, "blue");
  EXPECT_EQ(link("lan2").master, "red");
  EXPECT_EQ(link("vlan5").master, "blue");
  EXPECT_EQ(link("kivv20").master, "red");
  EXPECT_EQ(link("lan4").master, "kivv20");
  EXPECT_EQ(link("lan5").master, "kivv20");
  EXPECT_TRUE(hasAddress("lan1", "10.1.0.1"));
  EXPECT_TRUE(hasAddress("vlan5", "10.5.0.1"));
  EXPECT_TRUE(hasAddress("kivv20", "10.20.0.1"));
  // Table 100 holds the static route beside its default. The plan has no IPv6 route and none for
  // red, so the other three listings hold the blackhole alone.
  EXPECT_EQ(routes(100), (std::vector<std::string>{"blackhole default", "unicast 198.51.100.0/24"}));
  EXPECT_EQ(routes(100, "-6"), (std::vector<std::string>{"blackhole default"}));
  EXPECT_EQ(routes(200), (std::vector<std::string>{"blackhole default"}));
  EXPECT_EQ(routes(200, "-6"), (std::vector<std::string>{"blackhole default"}));

  st = server.routingApply(ctx(), r, nullptr);
  ASSERT_TRUE(st) << st.error().message();
  const auto again = take();
  EXPECT_EQ(count(again, "ip link add"), 0);
  EXPECT_EQ(count(again, "ip route add"), 0);
  EXPECT_EQ(count(again, "ip address add"), 0);
  // Replace overwrites a route that is already there, where add would fail, so a repeated apply
  // may still issue it.
  EXPECT_EQ(count(again, "ip route replace"), 2);
}

TEST_F(RoutingHostTest, RemovalWithoutAKeptRecordLeavesNothingMarked) {
  ASSERT_TRUE(server.routingApply(ctx(), r, nullptr));
  // With no record to keep, everything r describes has to go.
  auto st = server.routingRemoveDelta(ctx(), r, nullptr);
  ASSERT_TRUE(st) << st.error().message();
  auto links = server.routingLinks(ctx());
  ASSERT_TRUE(links);
  for (const auto& [name, l] : *links) EXPECT_NE(l.group, "31999") << name;
  for (const char* family : {"-4", "-6"}) {
    // Asks for all tables, not just 100 and 200, so a marked route left anywhere would show.
    const auto left = listing({family, "-j", "route", "show", "table", "all", "proto", "200"});
    EXPECT_EQ(left.size(), 0u) << family << " " << left.dump();
  }
  EXPECT_FALSE(hasAddress("lan1", "10.1.0.1"));
  EXPECT_FALSE(hasAddress("lan2", "10.2.0.1"));
  EXPECT_EQ(link("lan4").master, "");
  // The ports themselves stay.
  EXPECT_EQ(link("lan5").name, "lan5");
}

TEST_F(RoutingHostTest, AVRFChangingItsTableTakesOnlyWhatDependsOnTheOldTable) {
  ASSERT_TRUE(server.routingApply(ctx(), r, nullptr));
  hn::routingRecord keep = r;
  keep.revision = 2;
  // Only blue moves, from table 100 to 300. red, the bridge and its ports are the same in both
  // records.
  keep.plan.vrfs[0].table = 300;
  // The kernel gives a recreated device a new index, so an equal index later proves that the
  // device was never deleted. Both link() calls also drop what the apply recorded.
  const int redIndex = link("red").index;
  const int bridgeIndex = link("kivv20").index;

  auto st = server.routingRemoveDelta(ctx(), r, &keep);
  ASSERT_TRUE(st) << st.error().message();
  // Must come before the first link() below, which would discard the removal's calls.
  const auto removal = take();
  // blue, its VLAN, its defaults and its route go; red and the bridge stay as they are.
  EXPECT_EQ(link("blue").name, "");
  EXPECT_EQ(link("vlan5").name, "");
  EXPECT_TRUE(routes(100).empty());
  EXPECT_TRUE(routes(100, "-6").empty());
  EXPECT_EQ(link("red").index, redIndex);
  EXPECT_EQ(link("kivv20").index, bridgeIndex);
  EXPECT_EQ(link("lan4").master, "kivv20");
  EXPECT_EQ(routes(200), (std::vector<std::string>{"blackhole default"}));
  EXPECT_TRUE(hasAddress("lan1", "10.1.0.1"));  // the kept record has it too
  EXPECT_TRUE(hasAddress("kivv20", "10.20.0.1"));
  // vlan5's address disappears together with its device, so even that one needs no delete of its
  // own.
  EXPECT_EQ(count(removal, "ip address delete"), 0);

  st = server.routingApply(ctx(), keep, nullptr);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(link("blue").table, 300u);
  EXPECT_EQ(link("vlan5").master, "blue");
  // The static route names its VRF and not a table, so it follows blue into table 300.
  EXPECT_EQ(routes(300), (std::vector<std::string>{"blackhole default", "unicast 198.51.100.0/24"}));
  EXPECT_EQ(link("red").index, redIndex);
}

TEST_F(RoutingHostTest, VerificationOfAFreshlyAppliedRecord) {
  ASSERT_TRUE(server.routingApply(ctx(), r, nullptr));
  // Reads the links anew each time, so it sees what ip() changed in between. The result has three
  // outcomes: true when the host matches, false for a difference that a replay mends, and an error
  // for something the record can't account for.
  auto verify = [&]() {
    auto links = server.routingLinks(ctx());
    EXPECT_TRUE(links);
    return server.routingVerify(ctx(), r, links ? *links : hn::routingLinkMap{});
  };
  // The kernel's own routes of the addresses in the VRF tables pass the audit.
  auto st = server.routingOwnedTables(ctx(), r, {});
  ASSERT_TRUE(st) << st.error().message();
  auto got = verify();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(*got);

  // blue is still there with its marks and members; being down is enough to turn the answer to
  // false without an error.
  ip({"link", "set", "dev", "blue", "down"});
  got = verify();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(*got);
  // The replay brings it back.
  ASSERT_TRUE(server.routingApply(ctx(), r, nullptr));
  got = verify();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(*got);

  ip({"address", "add", "10.9.9.9/24", "dev", "lan1"});
  got = verify();
  // Fatal, because the next check reads error(), which exists only when there is no value.
  ASSERT_FALSE(got);
  // Its kernel routes in blue's table are the first thing nothing explains.
  EXPECT_NE(got.error().message().find(R"(table=100 family=-4 dst="10.9.9.0/24")"), std::string::npos)
      << got.error().message();
}

}  // namespace
