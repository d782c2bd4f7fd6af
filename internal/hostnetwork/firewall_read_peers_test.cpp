// firewallRead against real firewalld on a private bus: every invocation it
// answers must read exactly as firewall-cmd prints it, on zones and policies
// with and without each listed field, and every other invocation must still
// reach firewall-cmd.
#include <algorithm>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "hostnetwork/command.h"
#include "hostnetwork/firewall_read.h"
#include "kivtest/assert_ok.h"
#include "kivtest/fake_runner.h"
#include "kivtest/firewalld.h"

namespace kiv::hostnetwork {
namespace {

using namespace std::chrono_literals;

class FirewallReadPeers : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_OK(bus.start());
    ASSERT_OK(firewalld.start(bus));
  }

  kivtest::SystemBus bus;
  kivtest::Firewalld firewalld;
};

std::vector<std::string> sortedWords(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  std::sort(words.begin(), words.end());
  return words;
}

platform::Context ctx() { return platform::Context::background().withTimeout(60s); }

TEST_F(FirewallReadPeers, AnswersAsFirewallCmdDoes) {
  // "work" holds one of everything a zone lists; "dmz" and "block" hold little or nothing.
  for (const std::vector<std::string>& change : std::vector<std::vector<std::string>>{
           {"--zone=work", "--add-interface=lan2"},
           {"--zone=work", "--add-interface=lan1"},
           {"--zone=work", "--add-source=192.0.2.0/24"},
           {"--zone=work", "--add-source=10.9.9.9"},
           {"--zone=work", "--add-service=http"},
           {"--zone=work", "--add-protocol=udplite"},
           {"--zone=work", "--add-protocol=gre"},
           {"--zone=work", "--add-port=1000-1010/udp"},
           {"--zone=work", "--add-port=80/tcp"},
           {"--zone=work", "--add-forward-port=port=80:proto=tcp:toport=8080"},
           {"--zone=work", "--add-forward-port=port=81:proto=tcp:toaddr=192.0.2.7"},
           {"--zone=work", "--add-forward-port=port=82:proto=udp:toport=83:toaddr=192.0.2.8"},
           {"--zone=work",
            R"(--add-rich-rule=rule family="ipv4" priority="-32768" source address="10.1.0.2/32" destination address="10.1.0.1/32" port port="179" protocol="tcp" accept)"},
           {"--zone=work", R"(--add-rich-rule=rule family="ipv4" source address="10.0.0.0/24" reject)"},
           {"--zone=dmz", "--add-interface=lan3"},
       }) {
    firewalld.must(change);
  }
  // A policy with every field set exists only after a reload, so the policy
  // cases run against the stock allow-host-ipv6 (ingress, egress, rich rules;
  // no services, ports or forward ports).
  const std::vector<std::vector<std::string>> handled = {
      {"--get-zones"},
      {"--get-policies"},
      {"--get-default-zone"},
      {"--get-zone-of-interface=lan1"},
      {"--get-zone-of-interface=lan3"},
      {"--get-zone-of-interface=nowhere"},
  };
  std::vector<std::vector<std::string>> all = handled;
  for (const char* zone : {"--zone=work", "--zone=dmz", "--zone=block", "--zone=nosuch"}) {
    for (const char* list : {"--list-interfaces", "--list-sources", "--list-services", "--list-protocols",
                             "--list-rich-rules", "--list-ports", "--list-forward-ports"})
      all.push_back({zone, list});
    all.push_back({zone,
                   R"(--query-rich-rule=rule family="ipv4" priority="-32768" source address="10.1.0.2/32" destination address="10.1.0.1/32" port port="179" protocol="tcp" accept)"});
    all.push_back({zone, R"(--query-rich-rule=rule family="ipv4" source address="10.0.0.0/24" accept)"});
  }
  for (const char* policy : {"--policy=allow-host-ipv6", "--policy=nosuch"}) {
    for (const char* list : {"--list-ingress-zones", "--list-egress-zones", "--list-rich-rules", "--list-services",
                             "--list-protocols", "--list-ports", "--list-forward-ports"})
      all.push_back({policy, list});
  }
  const std::set<std::string> unordered = {"--list-services", "--list-protocols", "--list-ports",
                                           "--list-forward-ports"};
  for (const auto& args : all) {
    const std::string call = kivtest::formatCall(kFirewallCmd, args);
    std::vector<std::string> programs;
    Runner recorder = [&](const platform::Context& c, const std::string& program,
                          const std::vector<std::string>& argv) {
      programs.push_back(program);
      return commandProcess(c, program, argv);
    };
    auto mine = firewallRead(ctx(), recorder, args);
    auto theirs = commandProcess(ctx(), kFirewallCmd, args);
    ASSERT_TRUE(mine.handled) << call;
    EXPECT_EQ(programs, std::vector<std::string>{kBusctl}) << call;
    EXPECT_EQ(mine.result.ok(), theirs.ok()) << call << ": " << theirs.output;
    if (!theirs.ok() && !theirs.output.starts_with("no")) {
      // firewalld's own refusal (INVALID_ZONE): ours is a sentence of its own.
      EXPECT_EQ(mine.result.error->message(), "cannot read live firewall settings") << call;
      continue;
    }
    std::string printed = theirs.output;
    if (printed.ends_with('\n')) printed.pop_back();
    if (unordered.contains(args.back())) {
      // firewall-cmd sorts these and prints forward ports one a line; the
      // answer keeps firewalld's order, joined by spaces: the same words.
      EXPECT_EQ(sortedWords(mine.result.output), sortedWords(printed)) << call;
      EXPECT_EQ(mine.result.output.find('\n'), std::string::npos) << call;
    } else {
      EXPECT_EQ(mine.result.output, printed) << call;
    }
  }

  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--get-active-policies"},
           {"--direct", "--get-all-rules"},
           {"--permanent", "--get-zones"},
           {"--zone=work", "--list-sources", "--permanent"},
           {"--zone=work", "--list-all"},
       }) {
    std::vector<std::string> programs;
    Runner recorder = [&](const platform::Context&, const std::string& program, const std::vector<std::string>&) {
      programs.push_back(program);
      return platform::CommandResult{};
    };
    EXPECT_FALSE(firewallRead(ctx(), recorder, args).handled) << kivtest::formatCall(kFirewallCmd, args);
    EXPECT_TRUE(programs.empty());
    // And the default runner hands them to firewall-cmd itself.
    auto r = Command(ctx(), kFirewallCmd, args);
    EXPECT_TRUE(r.ok()) << kivtest::formatCall(kFirewallCmd, args) << ": " << r.output;
  }
}

}  // namespace
}  // namespace kiv::hostnetwork
