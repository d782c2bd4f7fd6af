// The SSL VPN firewall against real firewalld on a private bus, with the
// packaged zone and policy installed, and real nft in the test's namespace:
// read-only questions over D-Bus, changes through firewall-cmd and busctl.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "hostnetwork/command.h"
#include "hostnetwork/firewall_read.h"
#include "hostnetwork/server.h"
#include "hostnetwork/tls_firewall_host.h"
#include "hostnetwork/tls_testing.h"
#include "hostnetwork/tls_vrf_firewall.h"
#include "kivtest/assert_ok.h"
#include "kivtest/fake_runner.h"
#include "kivtest/firewalld.h"
#include "kivtest/nft_comments.h"
#include "kivtest/paths.h"
#include "kivtest/tempdir.h"
#include "platform/text.h"

namespace kiv::hostnetwork {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Shares its priority with the input guard rule of a plan whose networks overlap, so the preflight
// has to refuse it when it finds it in the trusted zone, which takes the plan's input rules.
constexpr char kEarlyDrop[] = R"(rule priority="-32766" family="ipv4" source address="198.51.100.0/24" drop)";
// Used in two places with opposite results: in the trusted zone it must survive apply and removal,
// while in kiv-tls its mere presence is an error. Tests compare the whole text with what firewalld
// lists.
constexpr char kForeign[] = R"(rule family="ipv4" source address="192.0.2.0/24" service name="ssh" accept)";
// A policy of someone else's, active once an interface is in "internal".
constexpr char kOtherPolicy[] = R"(<?xml version="1.0" encoding="utf-8"?>
<policy target="CONTINUE" priority="-100">
  <ingress-zone name="internal"/>
  <egress-zone name="ANY"/>
</policy>
)";

// Installs the packaged zone and policy (and one policy of the test's) into
// the sandbox's /etc and starts firewalld and the nft comment wrapper.
class TLSFirewallPeers : public ::testing::Test {
 public:
  // The order matters: the XML files go in before firewalld starts and loads them, the bus runs
  // before firewalld connects to it, and the bindings come last because they need a running
  // daemon. Only kivtls0 is created as a device here; wan0 and blue are bound by name. The
  // bindings are made without --permanent, so they are runtime state.
  void SetUp() override {
    namespace fs = std::filesystem;
    const fs::path dist = fs::path(KIV_SOURCE_DIR) / "cmd/kiv-network/firewalld";
    fs::create_directories("/etc/firewalld/zones");
    fs::create_directories("/etc/firewalld/policies");
    // Cases may share one /etc, and without overwrite_existing copy_file would throw on the copy
    // left by the case before.
    fs::copy_file(dist / "zones/kiv-tls.xml", "/etc/firewalld/zones/kiv-tls.xml", fs::copy_options::overwrite_existing);
    fs::copy_file(dist / "policies/kiv-tls-forward.xml", "/etc/firewalld/policies/kiv-tls-forward.xml",
                  fs::copy_options::overwrite_existing);
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // before firewalld reads it.
    std::ofstream("/etc/firewalld/policies/kiv-test-other.xml") << kOtherPolicy;
    ASSERT_OK(bus.start());
    ASSERT_OK(firewalld.start(bus));
    ASSERT_OK(comments.start());
    auto tun = platform::runProcess(ctx(), "/usr/sbin/ip", {"tuntap", "add", "dev", "kivtls0", "mode", "tun"});
    ASSERT_FALSE(tun.error) << tun.output;
    firewalld.must({"--zone=external", "--add-interface=wan0"});
    firewalld.must({"--zone=trusted", "--add-interface=blue"});
    server.StateDir = tree.mkdir("state");
    // Offers every firewall-cmd call to firewallRead first. A question it can answer lands in
    // asked, while the bus calls made for it land in log. Whatever it does not handle, changes
    // included, falls through and is logged and started as a real program, so a firewall-cmd entry
    // in log means that a process was started.
    server.Run = [this](const platform::Context& c, const std::string& program, const std::vector<std::string>& args) {
      if (program == kFirewallCmd) {
        Runner bus = [this](const platform::Context& c2, const std::string& p, const std::vector<std::string>& a) {
          log.push_back(kivtest::formatCall(p, a));
          return commandProcess(c2, p, a);
        };
        auto fr = firewallRead(c, bus, args);
        if (fr.handled) {
          asked.push_back(kivtest::formatCall(program, args));
          return fr.result;
        }
      }
      log.push_back(kivtest::formatCall(program, args));
      return commandProcess(c, program, args);
    };
  }

  // Each case leaves the namespace as it found it, so they can also share one.
  void TearDown() override {
    // Both results are ignored on purpose: a case that never applied the guard, or that removed it
    // again, has no table left to delete.
    platform::runProcess(ctx(), "/usr/sbin/ip", {"tuntap", "del", "dev", "kivtls0", "mode", "tun"});
    platform::runProcess(ctx(), "/usr/sbin/nft", {"delete", "table", "inet", "kiv_tls_ingress"});
  }

  // Each call builds a new context with its own 120 seconds, so a long case does not run out of
  // one common deadline. A test that needs two calls to share a context must keep the returned
  // value.
  platform::Context ctx() { return platform::Context::background().withTimeout(120s); }

  // The rule list is emptied so that a preflight has to fill it from what it reads; a test that
  // compares r.firewall afterwards is then not looking at the values the helper put there.
  static tlsRecord fresh(const TLSPlan& p = testtls::plan()) {
    tlsRecord r = testtls::record(p);
    r.firewall.clear();
    r.vrfFirewall = true;
    return r;
  }

  // What firewalld holds, read as the system reads it (over D-Bus, far
  // quicker than a firewall-cmd start) where it can, else with firewall-cmd.
  std::string answer(const std::vector<std::string>& args) {
    // Goes past server.Run, so the test's own reads appear neither in log nor in asked and cannot
    // upset the checks on those lists.
    auto fr = firewallRead(ctx(), commandProcess, args);
    if (fr.handled) return std::string(platform::trimSpace(fr.result.output));
    // The output is returned even when the command fails, since "no zone" is an answer the tests
    // expect.
    auto r = firewalld.cmd(args);
    return std::string(platform::trimSpace(r.output));
  }
  // The scope is a whole argument such as "--zone=trusted", the form tlsRule::scope() gives. Being
  // a set, the result ignores the order in which firewalld lists the rules.
  std::set<std::string> rules(const std::string& scope) { return tlsRichRuleSet(answer({scope, "--list-rich-rules"})); }
  std::string nft(const std::vector<std::string>& args) {
    auto r = platform::runProcess(ctx(), "/usr/sbin/nft", args);
    return r.output;
  }

  // Members are destroyed in reverse order, so the bus has to stay declared ahead of firewalld,
  // which uses it until it stops.
  kivtest::SystemBus bus;
  kivtest::Firewalld firewalld;
  kivtest::NftTableComments comments;
  kivtest::TempTree tree;
  Server server;
  std::vector<std::string> log;    // every program started
  std::vector<std::string> asked;  // firewall-cmd questions answered over D-Bus
};

// Starts from a state that passes, then breaks one condition at a time. Each case carries the
// inverse of its change, so the next one starts clean and its message can only come from its own
// change.
TEST_F(TLSFirewallPeers, PreflightPassesWhenCleanAndRefusesWhatItCannotOwn) {
  tlsRecord clean = fresh();
  ASSERT_OK(tlsFirewallPreflight(server, ctx(), clean));
  // The list was empty in fresh(), so this equality shows that the preflight built it from the
  // baseline it read.
  EXPECT_EQ(clean.firewall, tlsRules(testtls::baseline(clean.plan), clean.plan));
  EXPECT_TRUE(clean.vrfZonePreexisting);

  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> change, undo;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"zone source binding",
       {{"--zone=block", "--add-source=192.0.2.0/24"}},
       {{"--zone=block", "--remove-source=192.0.2.0/24"}},
       "TLS activation requires firewall zones without source bindings"},
      {"foreign active policy",
       {{"--zone=internal", "--add-interface=lan9"}},
       {{"--zone=internal", "--remove-interface=lan9"}},
       "TLS activation cannot reconcile unrelated active firewall policies"},
      {"-32766 input rule",
       {{"--zone=trusted", std::string("--add-rich-rule=") + kEarlyDrop}},
       {{"--zone=trusted", std::string("--remove-rich-rule=") + kEarlyDrop}},
       "existing early VRF input rich rules conflict with TLS host protection"},
      {"rule in kiv-tls",
       {{"--zone=kiv-tls", std::string("--add-rich-rule=") + kForeign}},
       {{"--zone=kiv-tls", std::string("--remove-rich-rule=") + kForeign}},
       "packaged TLS firewall object has conflicting runtime configuration"},
      {"WAN without a zone",
       {{"--zone=external", "--remove-interface=wan0"}},
       {{"--zone=external", "--add-interface=wan0"}},
       "assign an explicit firewalld zone to WAN before TLS activation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& a : c.change) firewalld.must(a);
    // A new record for each case, because a preflight writes its findings into the one it is
    // given.
    tlsRecord r = fresh();
    auto st = tlsFirewallPreflight(server, ctx(), r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    for (const auto& a : c.undo) firewalld.must(a);
  }
  // Nothing the preflight ran changed firewalld.
  for (const auto& l : log) {
    // The two patterns cover both ways of changing a scope: an --add- option of firewall-cmd, and
    // the busctl settings call, whose argument signature is sa{sv}.
    EXPECT_THAT(l, ::testing::Not(HasSubstr("--add-"))) << l;
    EXPECT_THAT(l, ::testing::Not(HasSubstr("\"sa{sv}\""))) << l;
  }
}

TEST_F(TLSFirewallPeers, ASecondProfileOfOneActivationAsksNoCachedQuestionTwice) {
  // One context is kept for both preflights, since the answers remembered by the first are reached
  // through it; calling ctx() again would start with nothing cached.
  const auto activation = tlsFirewallSnapshotContext(ctx());
  tlsRecord first = fresh(testtls::plan(0));
  ASSERT_OK(tlsFirewallPreflight(server, activation, first));
  // These sizes mark where the first profile's entries end. With 30 entries in log, for example,
  // the second profile's programs are those from index 30 on.
  const std::size_t programs = log.size(), questions = asked.size();
  tlsRecord second = fresh(testtls::child(1, "two", 1));
  ASSERT_OK(tlsFirewallPreflight(server, activation, second));
  // The second profile reads only its ingress table, the two settings over
  // the bus and the rule inventory of its scopes fresh.
  std::vector<std::string> again(asked.begin() + static_cast<std::ptrdiff_t>(questions), asked.end());
  for (const auto& q : again) EXPECT_THAT(q, HasSubstr("--list-rich-rules")) << q;
  EXPECT_EQ(again.size(), 4u);  // external, kiv-tls, trusted, kiv-tls-forward
  std::vector<std::string> started(log.begin() + static_cast<std::ptrdiff_t>(programs), log.end());
  EXPECT_EQ(std::count_if(started.begin(), started.end(),
                          [](const std::string& l) { return l.find("firewall-cmd") != std::string::npos; }),
            0)
      << "the global check ran again";
  EXPECT_EQ(std::count_if(started.begin(), started.end(),
                          [](const std::string& l) { return l.find("\"getZoneSettings2\"") != std::string::npos; }),
            1);
}

// Follows the rule sets through a full cycle: the state before, the same state plus the profile's
// rules after apply, no change on a second apply, and the first state again after removal.
// Comparing whole sets per scope catches a lost foreign rule as well as a leftover one.
TEST_F(TLSFirewallPeers, ApplyAndRemovalTouchOnlyTheProfilesRules) {
  // A foreign rule in the input zone, and the listener permission already
  // given by hand in the WAN zone.
  const std::string listener = tlsRules(testtls::baseline(testtls::plan()), testtls::plan())[0].rule;
  firewalld.must({"--zone=trusted", std::string("--add-rich-rule=") + kForeign});
  // Adding the listener rule by hand first makes the preflight mark it preexisting, and that mark
  // is what obliges the removal to leave it in place.
  firewalld.must({"--zone=external", "--add-rich-rule=" + listener});
  tlsRecord r = fresh();
  ASSERT_OK(tlsFirewallPreflight(server, ctx(), r));
  ASSERT_TRUE(r.firewall[0].preexisting);
  std::map<std::string, std::set<std::string>> before;
  // Several rules can share a scope; the scope is then read again with the same result, as nothing
  // changes in between.
  for (const auto& rule : r.firewall) before[rule.scope()] = rules(rule.scope());

  ASSERT_OK(tlsFirewallApply(server, ctx(), r, false));
  std::map<std::string, std::set<std::string>> want = before;
  // Inserting the listener has no effect here, because the set read before already holds it.
  for (const auto& rule : r.firewall) want[rule.scope()].insert(rule.rule);
  for (const auto& [scope, texts] : want) EXPECT_EQ(rules(scope), texts) << scope;
  EXPECT_TRUE(rules("--zone=trusted").contains(kForeign));
  EXPECT_EQ(answer({"--get-zone-of-interface=kivtls0"}), "kiv-tls");
  EXPECT_EQ(answer({"--policy=kiv-tls-forward", "--list-ingress-zones"}), "kiv-tls trusted");
  EXPECT_THAT(tlsIngressInspect(server, ctx(), r), ::testing::Optional(true));
  // Runtime only: the permanent objects are as shipped.
  EXPECT_EQ(answer({"--permanent", "--policy=kiv-tls-forward", "--list-ingress-zones"}), "kiv-tls");
  EXPECT_EQ(answer({"--permanent", "--zone=kiv-tls", "--list-rich-rules"}), "");
  // Applied again: nothing to replace, so no busctl change.
  log.clear();
  ASSERT_OK(tlsFirewallApply(server, ctx(), r, false));
  for (const auto& l : log) EXPECT_THAT(l, ::testing::Not(HasSubstr("\"sa{sv}\""))) << l;
  ASSERT_OK(tlsFirewallReplayCheck(server, ctx(), r));

  // The last argument selects the direction: false applies the profile, true takes it away.
  ASSERT_OK(tlsFirewallApply(server, ctx(), r, true));
  for (const auto& [scope, texts] : before) EXPECT_EQ(rules(scope), texts) << scope;
  EXPECT_TRUE(rules("--zone=external").contains(listener));
  // kivtls0 got its zone from the apply and loses it, whereas blue was bound in SetUp and has to
  // keep its zone.
  EXPECT_EQ(answer({"--get-zone-of-interface=kivtls0"}), "no zone");
  EXPECT_EQ(answer({"--get-zone-of-interface=blue"}), "trusted");
  EXPECT_EQ(answer({"--policy=kiv-tls-forward", "--list-ingress-zones"}), "kiv-tls");
  EXPECT_THAT(tlsIngressInspect(server, ctx(), r), ::testing::Optional(false));
  // The log was cleared before the second apply, so this covers that apply, the replay check and
  // the removal.
  for (const auto& l : log) EXPECT_THAT(l, ::testing::Not(HasSubstr("--permanent"))) << l;
}

// Walks through the three answers of the inspection: false while there is no table, true for the
// table as loaded, and an error once its content differs.
TEST_F(TLSFirewallPeers, TheIngressGuardIsOwnedUntilSomeoneAddsARule) {
  const tlsRecord r = fresh();
  EXPECT_THAT(tlsIngressInspect(server, ctx(), r), ::testing::Optional(false));
  ASSERT_OK(tlsIngressApply(server, ctx(), r, false));
  EXPECT_THAT(tlsIngressInspect(server, ctx(), r), ::testing::Optional(true));
  EXPECT_THAT(nft({"list", "table", "inet", "kiv_tls_ingress"}), HasSubstr("ip saddr 10.20.0.20 drop"));

  // A bare counter drops and accepts nothing, yet it is enough: ownership depends on what the
  // table holds, not on its effect on packets.
  nft({"add", "rule", "inet", "kiv_tls_ingress", "guard", "counter"});
  auto changed = tlsIngressInspect(server, ctx(), r);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "VPN ingress protection ownership changed");
  auto del = tlsIngressApply(server, ctx(), r, true);
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message(), "VPN ingress protection ownership changed");
  // The refused removal must leave the table standing, with the other party's rule in it.
  EXPECT_THAT(nft({"list", "table", "inet", "kiv_tls_ingress"}), HasSubstr("chain guard"));
}

TEST_F(TLSFirewallPeers, WithoutTheCommentTheGuardIsNeverOwned) {
  // nft 1.0.6 as it is: the loaded table lists without its comment.
  comments.stop();
  const tlsRecord r = fresh();
  // Loading succeeds without the wrapper; it is the later inspection that fails, and with an error
  // instead of false, so an unprovable table is not mistaken for an absent one.
  ASSERT_OK(tlsIngressApply(server, ctx(), r, false));
  auto st = tlsIngressInspect(server, ctx(), r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "VPN ingress protection ownership changed");
}

// Uses a record that has passed preflight and apply, so the first replay check succeeds and each
// later failure comes from the single change made just before it.
TEST_F(TLSFirewallPeers, TheReplayCheckNamesAForeignRuleAndAMovedWAN) {
  tlsRecord r = fresh();
  ASSERT_OK(tlsFirewallPreflight(server, ctx(), r));
  ASSERT_OK(tlsFirewallApply(server, ctx(), r, false));
  ASSERT_OK(tlsFirewallReplayCheck(server, ctx(), r));

  firewalld.must({"--zone=kiv-tls", std::string("--add-rich-rule=") + kForeign});
  auto unowned = tlsFirewallReplayCheck(server, ctx(), r);
  ASSERT_FALSE(unowned);
  EXPECT_EQ(unowned.error().message(), "TLS firewall object contains an unowned rich rule");
  // Takes the foreign rule out again, or the next check could fail for that reason and say nothing
  // about the WAN.
  firewalld.must({"--zone=kiv-tls", std::string("--remove-rich-rule=") + kForeign});

  // Moves wan0 from external to public in one step. The interface still has a zone, only not the
  // one the record was made with.
  firewalld.must({"--zone=public", "--change-interface=wan0"});
  auto moved = tlsFirewallReplayCheck(server, ctx(), r);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "TLS WAN firewall binding changed");
}

}  // namespace
}  // namespace kiv::hostnetwork
