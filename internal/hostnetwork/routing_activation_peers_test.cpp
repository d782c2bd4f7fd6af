// The routing control routes of the real kiv-network program, with a real
// NetworkManager on a private bus and the real `ip` in the test's own network
// namespace: bad requests, a start-up rollback that fails for real and leaves
// the recovery mark, the owner's rollback that clears it, and a new routing
// table already in use by a policy rule. This kernel has no VRF, so no plan
// goes live here; the whole road runs in the VM tier.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hostnetwork/routing_journal_testing.h"
#include "hostnetwork/routing_peers_testing.h"
#include "kivtest/assert_ok.h"
#include "kivtest/network_daemon.h"
#include "kivtest/network_manager_fixture.h"
#include "kivtest/paths.h"
#include "kivtest/tempdir.h"
#include "platform/context.h"
#include "platform/process.h"

#ifndef KIV_NETWORK_BINARY
#error "KIV_NETWORK_BINARY names the kiv-network program under test"
#endif

namespace kiv::hostnetwork {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using peers::ip;

constexpr char kStateDir[] = "/var/lib/kiv-network";
constexpr char kJournal[] = "/var/lib/kiv-network/routing.json";
constexpr char kLock[] = "/run/kiv-maintenance/lock";
constexpr char kTables[] = "/etc/iproute2/rt_tables";
const std::string kOwner(64, 'a');  // the owner of the journaled transactions
const std::string kOtherOwner(64, 'f');
constexpr char kNeedsRecovery[] = "standalone routing needs recovery before activation or confirmation";

using Answer = kivtest::ParsedAnswer<json>;

Answer call(const std::string& method, const std::string& path, const std::string& body = "",
            const std::string& owner = kOwner) {
  return kivtest::networkCallJSON<json>(method, path, body, owner);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether some process holds the maintenance lock (a missing file: nobody).
bool maintenanceHeld() {
  int fd = ::open(kLock, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

// blue on table 1001 with lan1; management and WAN stay out of it.
routingRecord plan() {
  RoutingPlan p = testplans::basic();
  p.vrfs = {RoutingVRF{.name = "blue", .table = 1001, .interfaces = {"lan1"},
                       .addresses = {{"lan1", "10.1.0.1/24"}}}};
  return testrecords::record(p);
}

std::string activation(const RoutingPlan& p = plan().plan, const std::string& extra = "") {
  routingRecord r = plan();
  r.plan = p;
  std::string body = platform::json::encode(toValue(static_cast<const RoutingRequest&>(r)));
  if (!extra.empty()) body.insert(body.size() - 1, "," + extra);
  return body;
}

class RoutingActivationPeers : public kivtest::NetworkManagerTest {
 public:
  void SetUp() override {
    NetworkManagerTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_OK(kivtest::prepareNetworkHost());
    std::ofstream("/etc/kiv/network-roles.json")
        << R"({"managementInterface":"mgmt0","wanInterface":"wan0","lanInterfaces":["lan1"]})";
    ASSERT_EQ(::chmod("/etc/kiv/network-roles.json", 0644), 0);
    ASSERT_EQ(::mkdir(kStateDir, 0700) == 0 || errno == EEXIST, true);
  }

  void start() { ASSERT_OK(kivtest::startNetwork(daemon, KIV_NETWORK_BINARY, tree.path("kiv-network.log"))); }

  std::string diagnostics() {
    return "\nkiv-network:\n" + daemon.logTail() + "\njournal: " + slurp(kJournal);
  }

  // The GET /network/routing answer once `done` holds, or the last one.
  Answer statusWhen(const std::function<bool(const json&)>& done) {
    Answer a;
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      a = call("GET", "/network/routing");
      if (a.status == 200 && done(a.body)) break;
      std::this_thread::sleep_for(100ms);
    }
    return a;
  }

  kivtest::TempTree tree;
  kivtest::BackgroundProcess daemon;
};

TEST_F(RoutingActivationPeers, RefusesBadRequestsWithoutJournalingOrLocking) {
  start();
  if (HasFatalFailure()) return;
  RoutingPlan unknownVRF = plan().plan;
  unknownVRF.staticRoutes = {RoutingStaticRoute{.vrf = "green", .destination = "198.51.100.0/24",
                                                .nextHop = "10.1.0.9", .metric = 10}};
  std::string big = activation(plan().plan, R"("restartTLS":false)");
  big.insert(big.size() - 1, std::string(131073 - big.size(), ' '));
  ASSERT_EQ(big.size(), 131073u);
  struct Case {
    std::string name;
    std::string method = "POST";
    std::string path;
    std::string body;
    int want;
    json wantBody;
  };
  const std::vector<Case> cases = {
      {"body over 128 KiB", "POST", "/network/routing/activate", big, 400,
       {{"error", "invalid standalone routing request"}}},
      {"undeclared member", "POST", "/network/routing/activate", activation(plan().plan, R"("extra":true)"), 400,
       {{"error", "invalid standalone routing request"}}},
      {"two objects", "POST", "/network/routing/activate", activation() + R"({"id":"x"})", 400,
       {{"error", "one JSON object required"}}},
      {"plan error", "POST", "/network/routing/activate", activation(unknownVRF), 400,
       {{"error", "Static route 1: choose an existing VRF."}, {"field", "routing.static_routes[0].vrf"}}},
      {"confirm without a transaction", "POST", "/network/routing/confirm", R"({"id":"x"})", 409,
       {{"error", "routing activation is no longer pending"}}},
      {"unknown path", "POST", "/network/routing/other", "{}", 404,
       {{"error", "unknown standalone routing operation"}}},
      {"unknown method", "DELETE", "/network/routing", "", 404, {{"error", "unknown standalone routing operation"}}},
  };
  // Start-up recovery writes the empty journal once.
  const std::string journal = slurp(kJournal);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.want) << a.raw << diagnostics();
    EXPECT_EQ(a.body, c.wantBody) << a.raw;
    EXPECT_EQ(slurp(kJournal), journal);
    EXPECT_FALSE(maintenanceHeld());
  }
  Answer status = call("GET", "/network/routing");
  ASSERT_EQ(status.status, 200) << status.raw;
  EXPECT_EQ(status.body["activation"], nullptr);
  EXPECT_EQ(status.body["active"], nullptr);
  EXPECT_EQ(status.body["routingBusy"], false);
  EXPECT_EQ(status.body["recoveryError"], "");
  EXPECT_EQ(status.body["limitations"].size(), 4u);
}

TEST_F(RoutingActivationPeers, NewTableNamedByAPolicyRuleThroughRtTablesIsRefused) {
  ip({"link", "add", "lan1", "type", "veth", "peer", "name", "lan1p"});
  std::filesystem::create_directories("/etc/iproute2");
  std::ofstream(kTables, std::ios::app) << "\n1001\tguests\n";
  ip({"rule", "add", "priority", "100", "iif", "lan1", "table", "guests"});
  start();
  if (HasFatalFailure()) return;
  const std::string journal = slurp(kJournal);
  Answer a = call("POST", "/network/routing/activate", activation());
  EXPECT_EQ(a.status, 409) << a.raw << diagnostics();
  EXPECT_EQ(a.body, json({{"error", "refusing routing table referenced by an existing policy rule"}})) << a.raw;
  EXPECT_EQ(slurp(kJournal), journal);
  EXPECT_FALSE(maintenanceHeld());
}

TEST_F(RoutingActivationPeers, FailedStartupRollbackSetsTheMarkUntilTheOwnersRollbackSucceeds) {
  // A pending activation of blue over nothing, left by a killed process. Its
  // port lan1 is gone, so the start-up rollback cannot look at its address.
  routingState s;
  s.transaction = testrecords::transaction(plan(), std::nullopt);
  s.transaction->request.baselines["lan1"] = routingBaseline{testrecords::uuid(1), false, false};
  s.format = routingStateFormat(s);
  {
    std::ofstream out(kJournal);
    out << encodeRoutingState(s);
  }
  ASSERT_EQ(::chmod(kJournal, 0600), 0);
  start();
  if (HasFatalFailure()) return;

  Answer marked = call("GET", "/network/routing");
  ASSERT_EQ(marked.status, 200) << marked.raw;
  EXPECT_EQ(marked.body["recoveryError"], "committed or pending routing recovery needs console inspection")
      << marked.raw << diagnostics();
  EXPECT_EQ(marked.body["routingBusy"], true);
  EXPECT_EQ(marked.body["activation"]["status"], "rollback_failed");
  EXPECT_EQ(marked.body["activation"]["error"], "routing rollback needs root console recovery");
  EXPECT_TRUE(maintenanceHeld());

  const std::string id = R"({"id":")" + s.transaction->id + R"("})";
  for (const char* path : {"/network/routing/activate", "/network/routing/confirm"}) {
    Answer a = call("POST", path, std::string(path).ends_with("activate") ? activation() : id);
    EXPECT_EQ(a.status, 503) << path << " " << a.raw;
    EXPECT_EQ(a.body, json({{"error", kNeedsRecovery}})) << a.raw;
  }
  Answer theirs = call("POST", "/network/routing/rollback", id, kOtherOwner);
  EXPECT_EQ(theirs.status, 409) << theirs.raw;
  EXPECT_EQ(theirs.body, json({{"error", "routing activation is no longer pending"}}));

  // The port is back: the owner's rollback goes through and clears the mark.
  ASSERT_OK(nm.addVeth("lan1", "lan1p"));
  ASSERT_OK(nm.manage("lan1"));
  Answer mine = call("POST", "/network/routing/rollback", id);
  EXPECT_EQ(mine.status, 202) << mine.raw;
  EXPECT_EQ(mine.body["id"], s.transaction->id);
  Answer after = statusWhen([](const json& b) { return b["activation"]["status"] != "rollback_failed"; });
  EXPECT_EQ(after.body["activation"]["status"], "rolled_back") << after.raw << diagnostics();
  EXPECT_EQ(after.body["recoveryError"], "");
  EXPECT_EQ(after.body["routingBusy"], false);
  EXPECT_FALSE(maintenanceHeld());
  // Handed back as remembered: NetworkManager manages it again, the link down.
  auto managed = nm.nmcli({"-g", "GENERAL.NM-MANAGED", "device", "show", "lan1"});
  EXPECT_EQ(managed.output, "yes\n");
}

TEST_F(RoutingActivationPeers, ManagementRulesInTwoZonesMakeTheJournalUnreadable) {
  start();
  if (HasFatalFailure()) return;
  // Written after start-up recovery, which would have stopped at it: an active
  // record with management inside blue whose second rule names another zone.
  routingRecord r = plan();
  r.plan.vrfs[0].profileInterfaces = {"mgmt0"};
  ASSERT_TRUE(r.plan.Validate());
  r = testrecords::record(r.plan);
  r.profiles["mgmt0"] = {testrecords::uuid(50), true, true, {"", "", "0", "0"}, std::string(64, 'e')};
  r.controllers["blue"] = {testrecords::uuid(60)};
  const std::string cidr = r.plan.managementCIDRs.at(0);
  auto put = [&](const std::string& secondZone) {
    r.managementFirewall = {{"public", cidr, "192.0.2.10", 22, false}, {secondZone, cidr, "192.0.2.10", 443, false}};
    routingState s{.active = r};
    s.format = routingStateFormat(s);
    {
      std::ofstream out(kJournal);
      out << encodeRoutingState(s);
    }
    ASSERT_EQ(::chmod(kJournal, 0600), 0);
  };
  put("public");
  Answer fine = call("GET", "/network/routing");
  EXPECT_EQ(fine.status, 200) << fine.raw << diagnostics();
  put("internal");
  Answer a = call("GET", "/network/routing");
  EXPECT_EQ(a.status, 503) << a.raw << diagnostics();
  EXPECT_EQ(a.body, json({{"error", "invalid management firewall recovery"}})) << a.raw;
}

// Written after start: at start an invalid journal ends recovery.
TEST_F(RoutingActivationPeers, StatusShowsJournaledDHCPLeasesAndRefusesASharedProfile) {
  start();
  if (HasFatalFailure()) return;
  auto write = [](const routingState& s) {
    {
      std::ofstream out(std::string(kJournal) + ".new");
      out << encodeRoutingState(s);
    }
    ASSERT_EQ(::chmod((std::string(kJournal) + ".new").c_str(), 0600), 0);
    std::filesystem::rename(std::string(kJournal) + ".new", kJournal);
  };
  routingState s;
  s.active = plan();
  RoutingVLAN v = testplans::vlan("vl30", "lan1", 30, "blue");
  v.ipv4Method = "dhcp";
  v.dhcpDefaultRoute = true;
  s.active->plan.vlans = {v};
  // Not ready: the reconciliation finds no vl30 here and clears a ready flag,
  // rewriting the journal while this test writes it.
  s.active->dhcp["vl30"] = {testrecords::uuid(30), false, {"192.0.2.10/24", "192.0.2.1"}, std::nullopt};
  s.format = routingStateFormat(s);
  write(s);
  Answer shown = call("GET", "/network/routing");
  ASSERT_EQ(shown.status, 200) << shown.raw << diagnostics();
  EXPECT_EQ(shown.body["active"]["dhcp"],
            json::parse(R"([{"interface":"vl30","address":"192.0.2.10/24","gateway":"192.0.2.1","ready":false}])"))
      << shown.raw;

  RoutingVLAN w = testplans::vlan("vl31", "lan1", 31, "blue");
  w.ipv4Method = "dhcp";
  s.active->plan.vlans.push_back(w);
  s.active->dhcp["vl31"] = {.uuid = testrecords::uuid(30)};
  write(s);
  const std::string journal = slurp(kJournal);
  Answer refused = call("GET", "/network/routing");
  EXPECT_EQ(refused.status, 503) << refused.raw;
  EXPECT_EQ(refused.body, json({{"error", "incomplete DHCP recovery identity"}})) << refused.raw;
  // Passes of the reconciliation in between leave it as it is.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(slurp(kJournal), journal) << diagnostics();
}

}  // namespace
}  // namespace kiv::hostnetwork
