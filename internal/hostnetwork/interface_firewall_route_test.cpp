// /network/interface-firewall through the dispatcher on a simulated host: the
// revision, rule ids, counters, the refusals that change nothing and the undo
// of a change the host refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "hostnetwork/interface_firewall_testing.h"
#include "hostnetwork/routing_journal_testing.h"
#include "hostnetwork/server.h"
#include "hostnetwork/server_testing.h"
#include "kivtest/assert_ok.h"
#include "kivtest/tempdir.h"
#include "re2/re2.h"

namespace kiv::hostnetwork {
namespace {

using testfirewall::FakeHost;
using testhttp::FakeRequest;
using testhttp::serve;
namespace json = platform::json;
using namespace std::chrono_literals;

constexpr char kPath[] = "/network/interface-firewall";

// Runs a Server whose commands go to a FakeHost and whose state lives in a temporary tree, so each
// test can check the answer, the files and the simulated host side by side.
class InterfaceFirewallRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    s.StateDir = tree.mkdir("state");
    // eth2 has a LAN role but is a port of br0 below, so the server offers br0 in its place.
    s.RoleConfigPath = tree.write("roles.json", R"({"managementInterface":"mgmt0","lanInterfaces":["eth1","eth2"]})");
    s.Run = host.runner();
    host.links = {{"mgmt0", "", "", "", {"192.0.2.10/24"}},
                  {"eth1", "", "", "", {"10.0.1.1/24"}},
                  {"eth2", "", "br0"},
                  {"br0", "bridge", "", "", {"10.0.2.1/24"}}};
    // A zone other than "trusted" lets the tests see eth1 being moved and later given back.
    host.zones = {{"eth1", "internal"}};
  }

  testhttp::FakeResponse call(const std::string& method, const std::string& body = "") {
    return serve(s, FakeRequest(method, kPath, std::string(64, 'a'), body));
  }
  json::Value get() {
    auto res = call("GET");
    EXPECT_EQ(res.status, 200) << res.body;
    return json::Value::parse(res.body);
  }
  // Tells whether a change got as far as saving the firewall record.
  bool recorded() const { return ::access((s.StateDir + "/interface-firewall.json").c_str(), F_OK) == 0; }

  // The object "office" is in each body, so rules may refer to it as "@office".
  static std::string body(std::int64_t revision, const std::string& interfaces) {
    return R"({"revision":)" + std::to_string(revision) + R"(,"objects":[{"name":"office","type":"network","value":"10.9.0.0/16"}],"interfaces":)" +
           interfaces + "}";
  }
  // The first rule has no id and must be given one; the second brings its own, which must survive.
  static constexpr char kTwo[] =
      R"([{"name":"eth1","defaultRule":"deny","ssh":false,"rules":[)"
      R"({"name":"office in","action":"permit","protocol":"tcp","source":"@office","destination":"any","destinationPorts":"443"},)"
      R"({"id":"keep-me","name":"ping","action":"permit","protocol":"icmp","source":"any","destination":"any"}]},)"
      R"({"name":"br0","defaultRule":"permit","ssh":false}])";

  kivtest::TempTree tree;
  FakeHost host;
  Server s;
};

// Follows one accepted change from the POST answer to the host's zones and the next GET, then
// sends the same body again to show that its revision has gone stale.
TEST_F(InterfaceFirewallRoute, FirstChangeRaisesTheRevisionAssignsIdsAndShowsCounters) {
  auto res = call("POST", body(0, kTwo));
  ASSERT_EQ(res.status, 200) << res.body;
  auto a = json::Value::parse(res.body);
  EXPECT_EQ(a["config"]["revision"], 1);
  EXPECT_FALSE(a.contains("error"));
  EXPECT_EQ(a["pending"], false);
  // The role interfaces are eth1, eth2 and mgmt0; br0 joins through its port and eth2 drops out.
  EXPECT_EQ(a["interfaces"], json::Value::array({"br0", "eth1", "mgmt0"}));
  const std::string id = a["config"]["interfaces"][0]["rules"][0]["id"];
  EXPECT_TRUE(RE2::FullMatch(id, "[0-9a-f]{32}")) << id;
  EXPECT_EQ(a["config"]["interfaces"][0]["rules"][1]["id"], "keep-me");
  EXPECT_EQ(a["countersAvailable"], true);
  // Two rules and a default on eth1, a default on br0.
  EXPECT_EQ(a["counters"].size(), 4u) << res.body;
  EXPECT_EQ(host.zones["eth1"], "trusted");
  EXPECT_EQ(host.zones["br0"], "trusted");
  // The port itself is left alone, since the bridge above it is what gets filtered.
  EXPECT_EQ(host.zones.count("eth2"), 0u);

  auto g = get();
  // GET must return the stored configuration, including the id assigned during the POST, not a
  // freshly generated one.
  EXPECT_EQ(g["config"], a["config"]);
  EXPECT_EQ(g["error"], "");
  EXPECT_EQ(g["pending"], false);
  const auto& first = g["counters"][0];
  EXPECT_EQ(first["interface"], "eth1");
  EXPECT_EQ(first["ruleId"], id);
  EXPECT_EQ(first["sequence"], 1);
  // Packet and byte counts travel as strings, unlike the sequence number.
  EXPECT_EQ(first["packets"], "3");
  EXPECT_EQ(first["bytes"], "180");

  // The same revision again is a stale change.
  const int loads = host.tableLoads;
  // The record is at revision 1 now and the body still says 0.
  res = call("POST", body(0, kTwo));
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(json::Value::parse(res.body)["error"], "The firewall changed; refresh before saving");
  // An unchanged load count shows the refusal came before anything was applied.
  EXPECT_EQ(host.tableLoads, loads);
}

// Without a record the server answers with an empty configuration at revision 0, and reading it
// must not create the file.
TEST_F(InterfaceFirewallRoute, GetWithoutTableShowsNoCounters) {
  auto g = get();
  EXPECT_EQ(g["config"]["revision"], 0);
  EXPECT_EQ(g["counters"], json::Value::array());
  EXPECT_EQ(g["countersAvailable"], false);
  EXPECT_FALSE(recorded());
}

// Each body is refused by a check that runs before the record is saved. The oversized one is valid
// JSON behind 16385 spaces, so only its length can be at fault; eth2 is refused because a bridge
// port is not in the allowed set; the stale one sends 3 against a stored 0.
TEST_F(InterfaceFirewallRoute, RefusalsChangeNeitherRecordNorHost) {
  struct Case {
    std::string name, body;
    int status;
    std::string error;
  } cases[] = {
      {"over 16 KiB", std::string(16385, ' ') + body(0, "[]"), 400, "invalid network request"},
      {"unknown member", R"({"revision":0,"colour":"red"})", 400, "invalid network request"},
      {"two values", R"({"revision":0} {"revision":0})", 400, "one JSON object required"},
      {"invalid rule", body(0, R"([{"name":"eth1","defaultRule":"deny","rules":[{"name":" ","action":"permit","protocol":"any","source":"any","destination":"any"}]}])"),
       422, "Give each firewall rule a name"},
      {"bridge port", body(0, R"([{"name":"eth2","defaultRule":"deny"}])"), 422,
       "Choose each supported Layer 3 interface only once"},
      {"stale", body(3, "[]"), 409, "The firewall changed; refresh before saving"},
  };
  for (const auto& c : cases) {
    auto res = call("POST", c.body);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    EXPECT_EQ(json::Value::parse(res.body)["error"], c.error) << c.name;
  }
  // Checked once after all cases: no record was written, and none of the tools that would change
  // the host was run.
  EXPECT_FALSE(recorded());
  EXPECT_EQ(host.count("/usr/bin/busctl"), 0);
  EXPECT_EQ(host.count("/usr/sbin/nft"), 0);
  EXPECT_EQ(host.count("/usr/bin/firewall-cmd"), 0);
}

// Each case plants one blocking state on disk and removes it afterwards, so the next refusal can
// only come from its own cause.
TEST_F(InterfaceFirewallRoute, PendingNetworkWorkHoldsChangesBack) {
  const std::string refusal = "Finish pending network work before changing the firewall";
  struct Case {
    std::string name;
    std::function<void()> setup, undo;
  } cases[] = {
      {"unreadable SSL VPN journal", [&] { tree.write("state/tls.json", "garbage"); },
       [&] { ::unlink(tree.path("state/tls.json").c_str()); }},
      {"routing rollback failed",
       [&] {
         routingState st;
         st.transaction = testrecords::transaction(testrecords::record(testplans::basic()), std::nullopt);
         // This status is finished but unresolved, and must block a change just as "pending" does.
         st.transaction->status = "rollback_failed";
         ASSERT_OK(s.routingSave(st));
       },
       [&] { ::unlink(tree.path("state/routing.json").c_str()); }},
      {"firewall change pending",
       [&] {
         interfaceFirewallRecord r;
         // Only the pending member is set, which is enough to hold back the next change.
         r.pending = interfacefirewall::Config{.Revision = 1};
         ASSERT_OK(s.interfaceFirewallSave(r));
       },
       [&] { ::unlink(tree.path("state/interface-firewall.json").c_str()); }},
  };
  for (const auto& c : cases) {
    c.setup();
    auto res = call("POST", body(0, "[]"));
    EXPECT_EQ(res.status, 409) << c.name << ": " << res.body;
    EXPECT_EQ(json::Value::parse(res.body)["error"], refusal) << c.name;
    c.undo();
  }
  // None of the refused changes reached nft.
  EXPECT_EQ(host.count("/usr/sbin/nft"), 0);
}

// Breaks the inputs one after another to pin down the order of the checks: the firewall record
// first, then the inventory, then the method.
TEST_F(InterfaceFirewallRoute, OtherMethodsAndUnreadableStateAnswerTheirStatus) {
  auto res = call("DELETE");
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(json::Value::parse(res.body)["error"], "Unsupported firewall operation");

  // The same DELETE now gets 503, because the roles are read before the method is judged.
  tree.write("roles.json", "{");
  res = call("DELETE");
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(json::Value::parse(res.body)["error"], "Interface roles are unavailable");

  // The roles file is still broken here, so this message also shows that the firewall record is
  // loaded before it.
  tree.write("state/interface-firewall.json", R"({"config":{},"bindings":{},"sockets":["kiv-inside-ssh-ABCDEF012345.socket"]})");
  for (const char* method : {"GET", "POST", "DELETE"}) {
    res = call(method, body(0, "[]"));
    EXPECT_EQ(res.status, 503) << method;
    EXPECT_EQ(json::Value::parse(res.body)["error"], "Firewall state is unavailable");
  }
}

// A change that fails late must leave the host as it was, keep the error visible and not block the
// next change.
TEST_F(InterfaceFirewallRoute, AFailedChangeIsUndoneByApplyingThePreviousConfiguration) {
  ASSERT_EQ(call("POST", body(0, kTwo)).status, 200);
  // SSH on br0, which has no IPv4 address now: the change fails at its last
  // step and the previous configuration goes back on.
  host.links[3].addresses = {};
  // The body leaves eth1 out, so finding eth1 filtered afterwards proves that the previous
  // configuration was applied again.
  auto res = call("POST", body(1, R"([{"name":"br0","defaultRule":"permit","ssh":true}])"));
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(json::Value::parse(res.body)["error"], "br0 needs an IPv4 address before enabling SSH");
  EXPECT_EQ(host.zones["eth1"], "trusted");
  EXPECT_NE(host.tableText.find("iifname \"eth1\""), std::string::npos);

  auto g = get();
  EXPECT_EQ(g["pending"], false);
  EXPECT_EQ(g["error"], "br0 needs an IPv4 address before enabling SSH");
  // The undo succeeded and nothing is pending, yet the recorded error alone is enough to withhold
  // the counters.
  EXPECT_EQ(g["countersAvailable"], false);
  EXPECT_EQ(g["counters"], json::Value::array());
  // The failed candidate would have been revision 2; the stored one stays at 1, so the next change
  // must send 1 again.
  EXPECT_EQ(g["config"]["revision"], 1);

  // The next accepted change clears the error.
  res = call("POST", body(1, "[]"));
  ASSERT_EQ(res.status, 200) << res.body;
  g = get();
  EXPECT_EQ(g["error"], "");
  EXPECT_EQ(g["config"]["revision"], 2);
  // With no interfaces configured any more, eth1 goes back to the zone it had before the first
  // change.
  EXPECT_EQ(host.zones["eth1"], "internal");
}

// Covers the case where both the change and its undo fail, and the way out of it.
TEST_F(InterfaceFirewallRoute, AFailedUndoStaysPendingUntilTheReconciliationAppliesTheStoredConfiguration) {
  ASSERT_EQ(call("POST", body(0, kTwo)).status, 200);
  // Loading a table fails from here on, which defeats the new configuration and the undo alike.
  host.fail = {"/usr/sbin/nft -f"};
  auto res = call("POST", body(1, "[]"));
  EXPECT_EQ(res.status, 503);
  // The part after the semicolon is added only because the undo failed too.
  const std::string error = "The interface firewall candidate could not be installed; recovery needs inspection";
  EXPECT_EQ(json::Value::parse(res.body)["error"], error);
  auto g = get();
  EXPECT_EQ(g["pending"], true);
  EXPECT_EQ(g["error"], error);
  // The revision is right this time; the refusal comes from the pending change.
  EXPECT_EQ(call("POST", body(1, "[]")).status, 409);

  host.fail.clear();
  {
    // The reconciliation is called directly instead of through a request, so the test takes the
    // server's lock itself.
    std::lock_guard held(s.mu);
    ASSERT_OK(s.interfaceFirewallReconcile(platform::Context::background().withTimeout(30s), false));
  }
  g = get();
  EXPECT_EQ(g["pending"], false);
  // Reconciling drops the recovery note and the pending change but keeps the reason for the
  // original failure.
  EXPECT_EQ(g["error"], "The interface firewall candidate could not be installed");
  // What was put back is the stored configuration, not the candidate that had been pending.
  EXPECT_EQ(g["config"]["revision"], 1);
  EXPECT_EQ(host.zones["eth1"], "trusted");
}

}  // namespace
}  // namespace kiv::hostnetwork
