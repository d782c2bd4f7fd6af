// Verification of a committed routing record and the audit of its owned
// tables against a scripted host: the answers of `ip` and nmcli come from a
// small model of the host that each case changes in one place.
#include <functional>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hostnetwork/routing.h"
#include "hostnetwork/routing_host_testing.h"
#include "hostnetwork/routing_verify_testing.h"
#include "hostnetwork/server.h"

namespace kiv::hostnetwork {
namespace {

using namespace std::chrono_literals;
using platform::Context;

Context ctx() { return Context::background().withTimeout(30s); }

using testverify::Host;
using testverify::kBlackholes;
using testverify::replace;

// Each row changes one applied host and names one of three answers. In these rows, recorded state
// that is missing or switched off gives "incomplete", while a foreign address, route, rule or
// master, a vanished port or a failed read gives an error.
TEST(RoutingVerifyTest, CompleteIncompleteOrError) {
  struct Case {
    std::string name;
    std::function<void(Host&)> change;
    std::string want;  // "complete", "incomplete" or the error
  };
  const std::vector<Case> cases = {
      {"as applied", [](Host&) {}, "complete"},
      {"VRF down", [](Host& h) { replace(h.links["blue"], R"(["UP"])", "[]"); }, "incomplete"},
      {"VRF gone, its port released",
       [](Host& h) {
         // The model's entries are not linked to each other. Erasing blue would leave eth1 naming
         // a master that is gone, so the second edit releases the port as the kernel does.
         h.links.erase("blue");
         replace(h.links["eth1"], R"(,"master":"blue")", "");
       },
       "incomplete"},
      {"IPv6 blackhole lost",
       [](Host& h) { replace(h.v6, R"({"type":"6","dst":"default","table":"200","protocol":"200","metric":4278198272})",
                             R"({"type":"6","dst":"default","table":"200","protocol":"200","metric":1})"); },
       "owned routing table contains an unowned route; console reconciliation required: table=200 family=-6 "
       R"(dst="default" protocol="200" type="6" gateway="" dev="" metric=1)"},
      {"IPv6 blackhole gone",
       [](Host& h) { replace(h.v6, R"(,{"type":"6","dst":"default","table":"200","protocol":"200","metric":4278198272})", ""); },
       "incomplete"},
      {"static route gone",
       [](Host& h) { replace(h.v4, R"(,{"dst":"198.51.100.0/24","gateway":"10.1.0.9","dev":"eth1","table":"100","protocol":"200","metric":10})", ""); },
       "incomplete"},
      {"extra global IPv4 address",
       [](Host& h) { h.addresses["eth3"] = R"({"family":"inet","local":"10.9.9.9","prefixlen":24,"scope":"global"})"; },
       "committed data port has an unowned IPv4 address"},
      {"same address, other length",
       [](Host& h) { replace(h.addresses["eth2"], R"("prefixlen":24)", R"("prefixlen":25)"); },
       "committed data port has an unowned IPv4 address"},
      {"extra IPv6 and link-scope addresses",
       [](Host& h) {
         h.addresses["eth3"] = R"({"family":"inet6","local":"2001:db8::1","prefixlen":64,"scope":"global"},)"
                               R"({"family":"inet","local":"169.254.1.1","prefixlen":16,"scope":"link"})";
       },
       "complete"},
      {"committed address lost", [](Host& h) { h.addresses["kivv20"] = ""; }, "incomplete"},
      {"port in a bridge of its own",
       [](Host& h) { replace(h.links["eth4"], R"("master":"kivv20")", R"("master":"opbr")"); },
       "committed data port belongs to another master"},
      {"port in another VRF of the plan",
       [](Host& h) { replace(h.links["eth4"], R"("master":"kivv20")", R"("master":"blue")"); },
       "incomplete"},
      {"port out of its VRF", [](Host& h) { replace(h.links["eth2"], R"(,"master":"red")", ""); }, "incomplete"},
      {"port down", [](Host& h) { replace(h.links["eth5"], R"(["UP"])", R"(["BROADCAST"])"); }, "incomplete"},
      {"port managed again", [](Host& h) { h.managed["eth3"] = "yes"; }, "incomplete"},
      {"bridge managed again", [](Host& h) { h.managed["kivv20"] = "yes"; }, "incomplete"},
      {"port gone", [](Host& h) { h.links.erase("eth3"); }, "committed data port disappeared"},
      {"NetworkManager read fails", [](Host& h) { h.failNM = "eth2"; }, "exit status 10"},
      {"hand-added route in an owned table",
       [](Host& h) { h.v4 += R"(,{"dst":"203.0.113.0/24","gateway":"10.2.0.9","dev":"eth2","table":"200","protocol":"4","metric":0})"; },
       "owned routing table contains an unowned route; console reconciliation required: table=200 family=-4 "
       R"(dst="203.0.113.0/24" protocol="4" type="" gateway="10.2.0.9" dev="eth2" metric=0)"},
      {"policy rule into an owned table",
       [](Host& h) { replace(h.rules, R"({"priority":0,)", R"({"priority":5,"src":"all","table":"100"},{"priority":0,)"); },
       "owned table has an external policy rule; console reconciliation required"},
  };
  const routingRecord record = testrecords::hostRecord();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host for each row, so that no edit carries over into the next one.
    Host host;
    c.change(host);
    Server server;
    // The lambda holds the host by reference, so the server sees the edited state and its commands
    // land in host.calls.
    server.Run = [&](const Context&, const std::string& p, const std::vector<std::string>& a) { return host(p, a); };
    // The link map is built after the edit, so the links passed in agree with what the scripted
    // commands answer.
    auto got = server.routingVerify(ctx(), record, host.linkMap());
    // Folds the result into one string: an error gives its message, a value of true "complete" and
    // false "incomplete".
    const std::string answer = !got ? got.error().message() : *got ? "complete" : "incomplete";
    EXPECT_EQ(answer, c.want);
  }
}

// Runs on the unchanged host and checks the recorded commands rather than the answer, which only
// has to be complete for all the reads to have happened.
TEST(RoutingVerifyTest, ReadsEachPortsNetworkManagerStateOnceAndVisitsPortsInNameOrder) {
  const routingRecord record = testrecords::hostRecord();
  Host host;
  Server server;
  server.Run = [&](const Context&, const std::string& p, const std::vector<std::string>& a) { return host(p, a); };
  auto got = server.routingVerify(ctx(), record, host.linkMap());
  ASSERT_TRUE(got && *got);
  // Keeps the nmcli calls in the order they were made. Comparing the whole list catches a repeated
  // read, a missing one and a changed order at once; vlan5 and the two VRFs must not appear in it.
  std::vector<std::string> nm;
  for (const auto& c : host.calls) {
    if (c.starts_with("nmcli")) nm.push_back(c);
  }
  const std::vector<std::string> want = {
      "nmcli -g GENERAL.NM-MANAGED device show eth1", "nmcli -g GENERAL.NM-MANAGED device show eth2",
      "nmcli -g GENERAL.NM-MANAGED device show eth3", "nmcli -g GENERAL.NM-MANAGED device show eth4",
      "nmcli -g GENERAL.NM-MANAGED device show eth5", "nmcli -g GENERAL.NM-MANAGED device show kivv20"};
  EXPECT_EQ(nm, want);
  // Routes: per VRF one audit listing of each family, then the verification's own.
  EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "ip -N -4 -j route show table all"), 4);
  EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "ip -N -j rule show"), 2);
}

// Audits one host with and without a second record, to show how far an alternate can account for
// routes that the first record does not have.
TEST(RoutingOwnedTablesTest, AnAlternateExplainsOnlyWhatItsVRFOfTheSameTableHolds) {
  // The record replacing hostRecord() adds 10.1.1.1/24 to eth1 in blue, and
  // puts red's 10.7.0.1/24 in table 300.
  const routingRecord record = testrecords::hostRecord();
  // A copy, so the edits below leave the record under audit as it was.
  routingRecord next = record;
  next.plan.vrfs[0].addresses.push_back({"eth1", "10.1.1.1/24"});
  // Red moves from table 200 to 300, so what next says about red must no longer explain anything
  // found in table 200.
  next.plan.vrfs[1].table = 300;
  next.plan.vrfs[1].addresses = {{"eth2", "10.7.0.1/24"}};
  Host host;
  host.v4 += R"(,{"dst":"10.1.1.0/24","dev":"eth1","table":"100","protocol":"2","scope":"253"})";
  Server server;
  server.Run = [&](const Context&, const std::string& p, const std::vector<std::string>& a) { return host(p, a); };
  EXPECT_FALSE(server.routingOwnedTables(ctx(), record, {}));
  EXPECT_TRUE(server.routingOwnedTables(ctx(), record, {&next}));
  EXPECT_TRUE(server.routingOwnedTables(ctx(), record, {nullptr, &next}));

  host.v4 += R"(,{"dst":"10.7.0.0/24","dev":"eth2","table":"200","protocol":"2","scope":"253"})";
  auto st = server.routingOwnedTables(ctx(), record, {&next});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find(R"(table=200 family=-4 dst="10.7.0.0/24")"), std::string::npos)
      << st.error().message();

  // Kernel-looking routes that no address explains in that form.
  for (const std::string route :
       {R"({"dst":"10.1.0.0/24","gateway":"10.1.0.9","dev":"eth1","table":"100","protocol":"2"})",
        R"({"type":"5","dst":"10.1.0.0/24","dev":"eth1","table":"100","protocol":"2"})",
        R"({"type":"blackhole","dst":"10.1.0.0/24","table":"100","protocol":"2"})",
        R"({"dst":"10.1.0.0/24","dev":"eth2","table":"100","protocol":"2"})",
        R"({"dst":"10.1.0.0/24","dev":"eth1","table":"100","protocol":"static"})"}) {
    Host h;
    h.v4 += "," + route;
    // Run must be set again in each round, because the lambda refers to this round's h, which is
    // gone when the round ends.
    server.Run = [&](const Context&, const std::string& p, const std::vector<std::string>& a) { return h(p, a); };
    EXPECT_FALSE(server.routingOwnedTables(ctx(), record, {})) << route;
  }
}

// Fails each of the audit's three reads in turn and expects the bare error text, with nothing
// added around it.
TEST(RoutingOwnedTablesTest, ReadFailuresComeBackUnchanged) {
  const routingRecord record = testrecords::hostRecord();
  for (const std::string failing : {"ip -N -4 -j route show table all", "ip -N -6 -j route show table all",
                                    "ip -N -j rule show"}) {
    Host host;
    Server server;
    server.Run = [&](const Context&, const std::string& p, const std::vector<std::string>& a) {
      // The host answers first so that the command is logged; its last entry then tells whether
      // this is the one to fail.
      auto r = host(p, a);
      if (host.calls.back() == failing) return platform::CommandResult{.error = platform::Error("exit status 2")};
      return r;
    };
    auto st = server.routingOwnedTables(ctx(), record, {});
    ASSERT_FALSE(st) << failing;
    EXPECT_EQ(st.error().message(), "exit status 2");
  }
}

}  // namespace
}  // namespace kiv::hostnetwork
