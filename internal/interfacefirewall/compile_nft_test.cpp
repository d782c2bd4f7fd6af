// The compiled table against the real nft in the test's own network namespace.
#include <gtest/gtest.h>

#include "interfacefirewall/firewall.h"
#include "interfacefirewall/firewall_testing.h"
#include "kivtest/tempdir.h"
#include "platform/context.h"
#include "platform/json.h"
#include "platform/process.h"

namespace kiv::interfacefirewall {
namespace {

using Value = platform::json::Value;
constexpr char kNft[] = "/usr/sbin/nft";

platform::ProcessResult nft(const std::vector<std::string>& args) {
  return platform::runProcess(platform::Context::background(), kNft, args);
}

using testing::rule;

const std::set<std::string> kAllowed = {"eth0", "eth1", "eth2", "lo"};

// Every option the rules accept: each log level (and none), each protocol,
// source and destination ports, "any" as ports, every kind of address, a
// disabled rule, rules with and without ids, inside SSH on and off, both
// default rules, the management interface and the loopback.
Config everyOption() {
  Config c;
  c.Objects = {{"h", "host", "192.0.2.1", {}},
               {"h32", "host", "192.0.2.2/32", {}},
               {"n", "network", "198.51.100.0/24", {}},
               {"g", "group", "", {"h", "n"}},
               {"gg", "group", "", {"g", "h32", "n"}}};
  std::vector<Rule> eth0;
  for (const char* level : {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug", ""}) {
    Rule r = rule(std::string("log ") + level, level[0] ? std::string("level-") + level : "");
    r.Logging = true;
    r.LogLevel = level;
    r.Action = eth0.size() % 2 ? "deny" : "permit";
    eth0.push_back(r);
  }
  Rule tcp = rule("tcp both", "tcp_both");
  tcp.Protocol = "tcp";
  tcp.Source = "@gg";
  tcp.Destination = "203.0.113.0/24";
  tcp.SourcePorts = "1024-65535";
  tcp.DestinationPorts = " 80, 443 ,8000-8100";
  Rule udp = rule("udp", "udp");
  udp.Protocol = "udp";
  udp.Source = "10.0.0.1";
  udp.Destination = "@h";
  udp.DestinationPorts = "53";
  udp.Description = "name service";
  Rule udpSource = rule("udp source");
  udpSource.Protocol = "udp";
  udpSource.SourcePorts = "67-68";
  Rule icmp = rule("icmp", "icmp");
  icmp.Action = "deny";
  icmp.Protocol = "icmp";
  icmp.Destination = "0.0.0.0/0";
  Rule off = rule("off");
  off.Enabled = false;
  off.Protocol = "tcp";
  off.DestinationPorts = "22";
  Rule anyPorts = rule("any ports");
  anyPorts.Enabled = true;
  anyPorts.Protocol = "tcp";
  anyPorts.SourcePorts = "any";
  for (auto* r : {&tcp, &udp, &udpSource, &icmp, &off, &anyPorts}) eth0.push_back(*r);
  Rule ping = rule("ping", "ping");
  ping.Protocol = "icmp";
  c.Interfaces = {{"eth0", "deny", true, eth0},
                  {"eth1", "permit", false, {}},
                  {"eth2", "deny", true, {rule("all")}},
                  {"lo", "permit", false, {ping}}};
  return c;
}

class CompiledTable : public ::testing::Test {
 protected:
  // Writes the text to a file and runs nft with `flags` and -f over it.
  void load(const std::string& text, std::vector<std::string> flags, const std::string& what) {
    const std::string file = tree.write("table.nft", text);
    flags.push_back("-f");
    flags.push_back(file);
    auto r = nft(flags);
    EXPECT_FALSE(r.error) << what << ": " << r.output << "\n" << text;
  }

  kivtest::TempTree tree;
};

TEST_F(CompiledTable, EveryAcceptedOptionPassesNftsCheck) {
  const Config c = everyOption();
  for (const char* management : {"eth0", "eth2", ""}) {
    auto text = CompileProtected(c, kAllowed, management);
    ASSERT_TRUE(text) << text.error().message();
    load(*text, {"--check"}, std::string("management ") + management);
  }
  auto text = CompileProtected(c, kAllowed, "eth0");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"(log prefix "KIV eth0 level-warning" level warn comment "kiv-rule-level-warning-log")"),
            std::string::npos);
  EXPECT_NE(text->find(R"(log prefix "KIV eth0 9" level info comment "kiv-rule-9-log")"), std::string::npos);

  auto empty = CompileProtected(Config{}, kAllowed, "eth0");
  ASSERT_TRUE(empty);
  load(*empty, {"--check"}, "empty configuration");
}

TEST_F(CompiledTable, TheMaximalTableLoads) {
  auto text = CompileProtected(testing::maximalConfig(), testing::maximalAllowed(), "if0");
  ASSERT_TRUE(text) << text.error().message();
  load(*text, {}, "maximal configuration");
  auto listed = nft({"list", "table", "inet", "kiv_interface_acl"});
  ASSERT_FALSE(listed.error) << listed.output;
  EXPECT_NE(listed.output.find("comment \"KIV interface firewall v1\""), std::string::npos);
}

// Loads the table, sends pings over the loopback and reads the counters back
// from nft's own listing.
TEST_F(CompiledTable, CountersOfTheLoadedTableAreRead) {
  const Config c = everyOption();
  auto text = CompileProtected(c, kAllowed, "eth0");
  ASSERT_TRUE(text) << text.error().message();
  load(*text, {}, "every option");
  auto ping = platform::runProcess(platform::Context::background(), "/usr/bin/ping",
                                   {"-c", "2", "-i", "0.2", "-W", "1", "127.0.0.1"});
  ASSERT_FALSE(ping.error) << ping.output;

  auto listing = nft({"-j", "list", "table", "inet", "kiv_interface_acl"});
  ASSERT_FALSE(listing.error) << listing.output;
  Value doc = Value::parse(listing.output);
  // Bound to nft 1.0.6 (Debian 12): its JSON listing leaves out the table
  // comment that its text listing and the appliance's newer nft show. Only
  // when the text listing carries the comment is it added here.
  auto textListing = nft({"list", "table", "inet", "kiv_interface_acl"});
  ASSERT_NE(textListing.output.find("comment \"KIV interface firewall v1\""), std::string::npos);
  for (auto& e : doc["nftables"]) {
    if (e.contains("table") && !e["table"].contains("comment")) e["table"]["comment"] = "KIV interface firewall v1";
  }
  auto counters = ParseCounters(doc.dump(), c);
  ASSERT_TRUE(counters) << counters.error().message() << "\n" << listing.output;

  std::vector<std::string> keys;
  std::uint64_t pings = 0;
  for (const auto& k : *counters) {
    keys.push_back(k.Interface + "|" + (k.Default ? "default" : k.RuleID) + "|" + std::to_string(k.Sequence));
    if (k.Interface == "lo" && k.RuleID == "ping") pings = std::stoull(k.Packets);
  }
  const std::vector<std::string> want = {
      "eth0|level-emerg|1", "eth0|level-alert|2", "eth0|level-crit|3", "eth0|level-err|4",
      "eth0|level-warning|5", "eth0|level-notice|6", "eth0|level-info|7", "eth0|level-debug|8",
      "eth0||9", "eth0|tcp_both|10", "eth0|udp|11", "eth0||12", "eth0|icmp|13", "eth0||15",
      "eth0|default|16", "eth1|default|1", "eth2||1", "eth2|default|2", "lo|ping|1", "lo|default|2"};
  EXPECT_EQ(keys, want);
  EXPECT_GE(pings, 4u);  // two requests and two replies arrive on the loopback
}

}  // namespace
}  // namespace kiv::interfacefirewall
