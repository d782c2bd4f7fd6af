// The real kiv-network program, asked over its control socket with curl, while
// tls.json holds an active SSL VPN in VRF blue: interface changes that touch
// what the SSL VPN depends on are refused, others go ahead, and a routing
// journal whose SSL VPN records are bound to the wrong plan cannot be read.
// No VRF devices here: bridges named blue and red stand in for them, as the
// guard reads only link names and masters.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hostnetwork/routing_journal_testing.h"
#include "hostnetwork/routing_peers_testing.h"
#include "hostnetwork/tls_testing.h"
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

constexpr char kSocket[] = "/run/kiv-network/control.sock";
constexpr char kTLSJournal[] = "/var/lib/kiv-network/tls.json";
constexpr char kRoutingJournal[] = "/var/lib/kiv-network/routing.json";
const std::string kOwner = std::string(32, '0') + std::string(32, 'e');
constexpr char kBlocked[] = "This interface change affects active VPN devices; pause SSL VPN before applying it";

struct Answer {
  int status = 0;
  json body;
};

// One request through curl: its status and JSON body.
Answer curl(const std::string& method, const std::string& path, const std::string& body = "") {
  std::vector<std::string> args = {"-s",   "-w", "\n%{http_code}", "--unix-socket", kSocket, "-X", method,
                                   "-H",   "X-KIV-Network-Owner: " + kOwner};
  if (!body.empty()) {
    for (const char* a : {"-H", "Content-Type: application/json", "--data-binary"}) args.emplace_back(a);
    args.push_back(body);
  }
  args.push_back("http://kiv" + path);
  auto r = platform::runProcess(platform::Context::background().withTimeout(60s), "/usr/bin/curl", args);
  const auto cut = r.output.rfind('\n');
  if (cut == std::string::npos) return {};
  return {std::atoi(r.output.c_str() + cut + 1), json::parse(r.output.substr(0, cut), nullptr, false)};
}

std::string configureBody(const std::string& interface, const std::string& address) {
  return json{{"interface", interface}, {"method", "static"}, {"address", address},
              {"addresses", {address}}, {"gateway", ""},      {"dns", json::array()},
              {"dnsMode", "manual"}}
      .dump();
}

void writePrivate(const char* path, const std::string& bytes) {
  {
    std::ofstream out(path, std::ios::trunc);
    out << bytes;
  }
  ASSERT_EQ(::chmod(path, 0600), 0);
}

class TLSInterfaceGuardPeers : public kivtest::NetworkManagerTest {
 public:
  void SetUp() override {
    NetworkManagerTest::SetUp();
    if (HasFatalFailure()) return;
    // eth2 runs a saved static profile under red; eth3 sits under blue. (A
    // bridge cannot hold a bridge, so chains through a bridge are left to the
    // unit tests.)
    auto id = nm.addConnectedEthernet({.name = "eth2", .interface = "eth2", .address = "10.30.0.1/24"}, "eth2peer");
    ASSERT_TRUE(id) << id.error().message();
    for (const char* bridge : {"blue", "red"}) ip({"link", "add", bridge, "type", "bridge"});
    ip({"link", "add", "eth3", "type", "veth", "peer", "name", "eth3peer"});
    ip({"link", "set", "dev", "eth2", "master", "red"});
    ip({"link", "set", "dev", "eth3", "master", "blue"});

    ASSERT_OK(kivtest::prepareNetworkHost());
    ASSERT_OK(kivtest::startNetwork(daemon, KIV_NETWORK_BINARY, tree.path("kiv-network.log")));
    // Written after start-up, so recovery does not try to bring it back up.
    tlsState tls;
    tls.active = testtls::record(testtls::plan());
    writePrivate(kTLSJournal, encodeTLSState(tls));
  }

  std::string diagnostics() { return "\nkiv-network:\n" + daemon.logTail() + "\nNetworkManager:\n" + nm.logTail(2000); }

  kivtest::TempTree tree;
  kivtest::BackgroundProcess daemon;
};

TEST_F(TLSInterfaceGuardPeers, ChangesUnderTheSSLVPNAreRefusedOthersAccepted) {
  struct Case {
    const char* interface;
    int status;
  };
  for (const Case& c : {Case{"eth3", 409}, Case{"blue", 409}, Case{"mgmt0", 409}, Case{"wan0", 409},
                        Case{"ethX", 409}}) {
    Answer a = curl("POST", "/network/configure", configureBody(c.interface, "10.40.0.1/24"));
    EXPECT_EQ(a.status, c.status) << c.interface << ": " << a.body.dump() << diagnostics();
    EXPECT_EQ(a.body.value("error", ""), kBlocked) << c.interface;
  }
  Answer accepted = curl("POST", "/network/configure", configureBody("eth2", "10.31.0.1/24"));
  EXPECT_EQ(accepted.status, 202) << accepted.body.dump() << diagnostics();
  EXPECT_TRUE(accepted.body.contains("id")) << accepted.body.dump();
}

TEST_F(TLSInterfaceGuardPeers, AnUnreadableSSLVPNJournalRefusesEveryChange) {
  writePrivate(kTLSJournal, "{\"format\":1,\"bogus\":1}");
  Answer a = curl("POST", "/network/configure", configureBody("eth2", "10.31.0.1/24"));
  EXPECT_EQ(a.status, 409) << a.body.dump() << diagnostics();
  EXPECT_EQ(a.body.value("error", ""), kBlocked);
}

TEST_F(TLSInterfaceGuardPeers, ARoutingJournalWithABaselineOnAnotherTableCannotBeRead) {
  RoutingPlan plan;
  plan.management = "mgmt0";
  plan.wan = "wan0";
  plan.managementCIDRs = {"10.10.0.0/24"};
  plan.vrfs = {RoutingVRF{.name = "blue", .table = 1001, .interfaces = {"eth3"},
                          .addresses = {{"eth3", "10.20.0.254/24"}}}};
  RoutingPlan next = plan;
  next.vrfs[0].table = 1002;
  // A change rolled back: nothing is active, so the daemon's passes leave the
  // host alone while the journal keeps its records.
  routingState state;
  state.format = 5;
  state.transaction = testrecords::transaction(testrecords::record(next, 2), testrecords::record(plan));
  state.transaction->status = "rolled_back";
  state.transaction->tlsBefore = testtls::record(testtls::plan());
  tlsRecord after = *state.transaction->tlsBefore;
  state.transaction->tlsAfter = after;  // still on table 1001
  writePrivate(kRoutingJournal, toValue(state).dump());

  Answer a = curl("GET", "/network/routing");
  EXPECT_EQ(a.status, 503) << a.body.dump() << diagnostics();
  EXPECT_EQ(a.body.value("error", ""), "routing TLS recovery binding mismatch");

  // Bound to the new table, the same journal reads.
  state.transaction->tlsAfter->table = 1002;
  writePrivate(kRoutingJournal, toValue(state).dump());
  Answer fine = curl("GET", "/network/routing");
  EXPECT_EQ(fine.status, 200) << fine.body.dump() << diagnostics();
}

}  // namespace
}  // namespace kiv::hostnetwork
