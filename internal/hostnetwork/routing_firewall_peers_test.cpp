// The BGP peer and management rules against real firewalld on a private bus,
// through the default runner: read-only questions over D-Bus, changes and the
// questions D-Bus cannot answer through firewall-cmd.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hostnetwork/command.h"
#include "hostnetwork/firewall_read.h"
#include "hostnetwork/routing_firewall.h"
#include "hostnetwork/routing_journal_testing.h"
#include "hostnetwork/routing_management_firewall.h"
#include "hostnetwork/routing_plan_testing.h"
#include "hostnetwork/server.h"
#include "kivtest/assert_ok.h"
#include "kivtest/fake_runner.h"
#include "kivtest/firewalld.h"
#include "kivtest/tempdir.h"

namespace kiv::hostnetwork {
namespace {

using namespace std::chrono_literals;

constexpr char kSessionRule[] =
    R"(rule family="ipv4" priority="-32768" source address="10.1.0.2/32" destination address="10.1.0.1/32" port port="179" protocol="tcp" accept)";

// The runner set here first lets firewallRead answer over the bus and starts the program itself
// for what is left. Both ways end in log, so a test can tell from it how a question was answered.
class RoutingFirewallPeers : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_OK(bus.start());
    ASSERT_OK(firewalld.start(bus));
    server.StateDir = tree.mkdir("state");
    // The default runner, with each program it starts written down.
    server.Run = [this](const platform::Context& c, const std::string& program, const std::vector<std::string>& args) {
      if (program == kFirewallCmd) {
        Runner bus = [this](const platform::Context& c2, const std::string& p, const std::vector<std::string>& a) {
          log.push_back(kivtest::formatCall(p, a));
          return commandProcess(c2, p, a);
        };
        auto fr = firewallRead(c, bus, args);
        // A handled question ends here, failure included, and firewall-cmd does not start;
        // otherwise the same arguments go on to the program below.
        if (fr.handled) return fr.result;
      }
      log.push_back(kivtest::formatCall(program, args));
      return commandProcess(c, program, args);
    };
  }

  platform::Context ctx() { return platform::Context::background().withTimeout(120s); }

  // Asks firewalld directly instead of through server.Run, which keeps these checks out of log.
  // The query answers no with a failed exit, so a call without an error means the rule is there.
  bool present(const std::string& zone, const std::string& rule) {
    auto r = firewalld.cmd({"--zone=" + zone, "--query-rich-rule=" + rule});
    return !r.error;
  }

  std::size_t count(std::string_view what) {
    return std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(what); });
  }

  kivtest::SystemBus bus;
  kivtest::Firewalld firewalld;
  kivtest::TempTree tree;
  Server server;
  std::vector<std::string> log;
};

// blue with lan1 on 10.1.0.1/30 and a BGP neighbour 10.1.0.2.
RoutingPlan peerPlan() {
  RoutingPlan p = testplans::basic();
  p.vrfs = {RoutingVRF{.name = "blue", .table = 100, .interfaces = {"lan1"}, .addresses = {{"lan1", "10.1.0.1/30"}}}};
  p.bgp = {RoutingBGP{.vrf = "blue", .localAS = 65000, .routerID = "10.1.0.1",
                      .neighbors = {testplans::neighbor("10.1.0.2")}}};
  return p;
}

TEST_F(RoutingFirewallPeers, PeerRulesFollowTheirRecordAndAPreexistingOneStays) {
  // trusted classifies by source, lan1 sits in internal, blue has no zone: public.
  firewalld.must({"--zone=trusted", "--add-source=192.0.2.0/24"});
  firewalld.must({"--zone=internal", "--add-interface=lan1"});
  // Stands before the first prepare, so it must come back marked as preexisting and survive the
  // removal further down.
  firewalld.must({"--zone=internal", std::string("--add-rich-rule=") + kSessionRule});

  auto rules = server.routingFirewallPrepare(ctx(), nullptr, peerPlan());
  ASSERT_OK(rules);
  const std::vector<routingFirewallRule> want = {
      {"trusted", "10.1.0.2", "10.1.0.1", false},
      {"internal", "10.1.0.2", "10.1.0.1", true},
      {"public", "10.1.0.2", "10.1.0.1", false},
  };
  EXPECT_EQ(*rules, want);
  // Only the questions D-Bus cannot answer started firewall-cmd.
  const std::vector<std::string> programs = {
      kivtest::formatCall(kFirewallCmd, {"--direct", "--get-all-rules"}),
      kivtest::formatCall(kFirewallCmd, {"--get-active-policies"}),
  };
  // Checked before the first apply, because changes start firewall-cmd too. The set-up calls above
  // went through firewalld.must and are not in log.
  std::vector<std::string> started;
  for (const auto& l : log) {
    if (l.starts_with(std::string("[\"") + kFirewallCmd)) started.push_back(l);
  }
  EXPECT_EQ(started, programs);

  routingRecord record = testrecords::record(peerPlan());
  record.firewall = *rules;
  ASSERT_OK(validateFirewall(record));
  // The last argument picks the direction: false puts the owned rules in place, true takes them
  // out.
  ASSERT_OK(server.routingFirewallApply(ctx(), record, false));
  for (const char* zone : {"trusted", "internal", "public"}) EXPECT_TRUE(present(zone, kSessionRule)) << zone;

  // Prepared again over the applied record: what it owns stays owned.
  auto again = server.routingFirewallPrepare(ctx(), &record, peerPlan());
  ASSERT_OK(again);
  // By now the three zones hold the rule. Without the record, trusted and public would come back
  // as preexisting, and a later removal would leave their rules behind.
  EXPECT_EQ(*again, want);

  ASSERT_OK(server.routingFirewallApply(ctx(), record, true));
  EXPECT_FALSE(present("trusted", kSessionRule));
  EXPECT_TRUE(present("internal", kSessionRule));
  EXPECT_FALSE(present("public", kSessionRule));
  // No change touched the permanent configuration.
  for (const auto& l : log) EXPECT_EQ(l.find("--permanent"), std::string::npos) << l;

  firewalld.must({"--zone=internal", std::string("--remove-rich-rule=") + kSessionRule});
  // Apply does not put back the missing rule, which it does not own, but fails. Removal has no
  // such demand, so the call after this one passes.
  auto gone = server.routingFirewallApply(ctx(), record, false);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "preexisting BGP peer firewall permission disappeared");
  ASSERT_OK(server.routingFirewallApply(ctx(), record, true));
}

TEST_F(RoutingFirewallPeers, MoreThan512PeerRulesAreRefused) {
  // 171 neighbours, each in three zones: 513 rules.
  RoutingPlan p = peerPlan();
  p.vrfs[0].addresses = {{"lan1", "10.1.0.1/24"}};
  p.bgp[0].neighbors.clear();
  for (int i = 2; i < 2 + 171; ++i) p.bgp[0].neighbors.push_back(testplans::neighbor(fmt::format("10.1.0.{}", i)));
  firewalld.must({"--zone=trusted", "--add-source=192.0.2.0/24"});
  firewalld.must({"--zone=internal", "--add-interface=lan1"});
  auto rules = server.routingFirewallPrepare(ctx(), nullptr, p);
  ASSERT_FALSE(rules);
  EXPECT_EQ(rules.error().message(), "too many BGP peer firewall permissions");
  // One neighbour fewer: 510 pass.
  p.bgp[0].neighbors.pop_back();
  auto fewer = server.routingFirewallPrepare(ctx(), nullptr, p);
  ASSERT_OK(fewer);
  // 170 neighbours in three zones stay under the limit of 512. The 4 subtracted below are
  // firewall-cmd starts: direct rules and active policies, once in each of the two prepares.
  EXPECT_EQ(fewer->size(), 510u);
  // One bus call per question: every query answered over D-Bus.
  EXPECT_EQ(count("[\"/usr/bin/busctl\""), log.size() - 4);
}

// mgmt0 inside the VRF blue, with two management networks.
RoutingPlan managementPlan() {
  RoutingPlan p = testplans::basic();
  p.managementCIDRs = {"10.0.0.0/24", "192.168.5.0/24"};
  // The management port keeps its own profile inside blue.
  p.vrfs[0].profileInterfaces = {"mgmt0"};
  return p;
}

class ManagementFirewallPeers : public RoutingFirewallPeers {
 public:
  void SetUp() override {
    RoutingFirewallPeers::SetUp();
    // A fatal failure in the base SetUp returns from that function alone; without this check the
    // set-up could go on with no firewalld.
    if (HasFatalFailure()) return;
    server.EnableManagement = true;
    std::filesystem::create_directories("/etc/kiv/identity");
    // Names the address that the rules take as destination; the interface matches the plan's
    // mgmt0. The temporary stream closes at the end of the statement, so the file is complete when
    // chmod runs.
    std::ofstream("/etc/kiv/identity/management.json") << R"({"interface":"mgmt0","address":"192.0.2.10"})";
    ASSERT_EQ(::chmod("/etc/kiv/identity/management.json", 0644), 0);
  }
};

std::string managementRule(const char* source, int port) {
  return fmt::format(
      R"(rule family="ipv4" source address="{}" destination address="192.0.2.10" port port="{}" protocol="tcp" accept)",
      source, port);
}

TEST_F(ManagementFirewallPeers, TwoNetworksGiveFourRulesThatComeAndGoWithTheirRecord) {
  ASSERT_TRUE(managementPlan().Validate());
  auto rules = server.routingManagementFirewallPrepare(ctx(), nullptr, managementPlan());
  ASSERT_OK(rules);
  const std::vector<routingManagementFirewallRule> want = {
      {"public", "10.0.0.0/24", "192.0.2.10", 22, false},
      {"public", "10.0.0.0/24", "192.0.2.10", 443, false},
      {"public", "192.168.5.0/24", "192.0.2.10", 22, false},
      {"public", "192.168.5.0/24", "192.0.2.10", 443, false},
  };
  EXPECT_EQ(*rules, want);

  routingRecord record = testrecords::record(managementPlan());
  record.managementFirewall = *rules;
  ASSERT_OK(routingManagementFirewallValidate(&record));
  ASSERT_OK(server.routingManagementFirewallApply(ctx(), record, false));
  for (const char* source : {"10.0.0.0/24", "192.168.5.0/24"}) {
    EXPECT_TRUE(present("public", managementRule(source, 22))) << source;
    EXPECT_TRUE(present("public", managementRule(source, 443))) << source;
  }

  // Towards a record that keeps only the first network.
  routingRecord narrower = record;
  narrower.plan.managementCIDRs = {"10.0.0.0/24"};
  narrower.managementFirewall.resize(2);
  ASSERT_OK(server.routingManagementFirewallRemoveChanged(ctx(), &record, &narrower));
  EXPECT_TRUE(present("public", managementRule("10.0.0.0/24", 22)));
  EXPECT_TRUE(present("public", managementRule("10.0.0.0/24", 443)));
  EXPECT_FALSE(present("public", managementRule("192.168.5.0/24", 22)));
  EXPECT_FALSE(present("public", managementRule("192.168.5.0/24", 443)));
  // Towards a record without management rules.
  ASSERT_OK(server.routingManagementFirewallRemoveChanged(ctx(), &narrower, nullptr));
  EXPECT_FALSE(present("public", managementRule("10.0.0.0/24", 22)));
  EXPECT_FALSE(present("public", managementRule("10.0.0.0/24", 443)));
}

TEST_F(ManagementFirewallPeers, ZonesItCannotReasonAboutAreRefused) {
  struct Case {
    std::vector<std::string> change;
    std::string error;
  };
  // A source binding, which the peer rules merely collect as one more zone, is a refusal here, and
  // so is a reject rule in public.
  const std::vector<Case> cases = {
      {{"--zone=dmz", "--add-source=198.51.100.0/24"}, "management VRF cannot reconcile firewall source bindings"},
      {{"--zone=public", R"(--add-rich-rule=rule family="ipv4" source address="203.0.113.0/24" reject)"},
       "management VRF input restrictions require console reconciliation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    firewalld.must(c.change);
    auto rules = server.routingManagementFirewallPrepare(ctx(), nullptr, managementPlan());
    ASSERT_FALSE(rules);
    EXPECT_EQ(rules.error().message(), c.error);
    std::vector<std::string> undo = c.change;
    undo[1].replace(0, 5, "--remove");
    firewalld.must(undo);
  }
  // Both undone: it passes again.
  ASSERT_OK(server.routingManagementFirewallPrepare(ctx(), nullptr, managementPlan()));
}

}  // namespace
}  // namespace kiv::hostnetwork
