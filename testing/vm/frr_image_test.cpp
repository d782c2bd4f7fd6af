// The FRR backend in the full image, on one boot: the real kiv-network refuses
// an FRR activation beside an unowned bgpd.conf; then, as a library, the start
// of the private kiv-zebra and kiv-bgpd units under the real systemd waits out
// a bgpd restart inside its stable span, bgpd runs the plan's VRF with its
// router ID, and the stop leaves both units inactive and the files in place;
// last, the real kiv-network activates an FRR plan, whose peer rules firewalld
// holds and whose bgpd runs while it is applied, and the owner's rollback
// takes both away.
//
// The units are the appliance's, not the system's: the test installs its own
// forms of them, and the link from the appliance's bgpd path to Debian's.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hostnetwork/routing_bgp_peer.h"
#include "hostnetwork/routing_firewall.h"
#include "hostnetwork/server.h"
#include "image_support.h"
#include "kivtest/assert_ok.h"
#include "kivtest/network_daemon.h"
#include "kivtest/paths.h"
#include "routing_image_plans.h"

#ifndef KIV_NETWORK_BINARY
#error "KIV_NETWORK_BINARY names the kiv-network program under test"
#endif

namespace {

using namespace std::chrono_literals;
using namespace kiv::vmtest;
namespace hn = kiv::hostnetwork;

constexpr char kSocket[] = "/run/kiv-network/control.sock";
constexpr char kJournal[] = "/var/lib/kiv-network/routing.json";
constexpr char kBgpdConf[] = "/etc/kiv/routing-frr/bgpd.conf";
const std::string kOwner(64, 'a');

// The units hand the run directory that the check left to root back to frr
// before either daemon starts, and keep away from the host's frr.service.
constexpr char kZebraUnit[] = R"([Unit]
Description=KIV private zebra
Conflicts=frr.service

[Service]
Type=simple
ExecStartPre=/usr/bin/install -d -o frr -g frr -m 0755 /run/frr/kiv
ExecStart=/usr/lib/frr/zebra -N kiv -P 0 -f /etc/kiv/routing-frr/zebra.conf
Restart=on-failure
RestartSec=100ms
)";

constexpr char kBgpdUnit[] = R"([Unit]
Description=KIV private bgpd
Conflicts=frr.service
BindsTo=kiv-zebra.service
After=kiv-zebra.service

[Service]
Type=simple
ExecStartPre=/usr/bin/install -d -o frr -g frr -m 0755 /run/frr/kiv
ExecStart=/usr/libexec/frr/bgpd -N kiv -P 0 -f /etc/kiv/routing-frr/bgpd.conf
Restart=on-failure
RestartSec=100ms
)";

hn::RoutingBGP blueBGP() {
  hn::RoutingBGPNeighbor n{.address = "10.1.0.2", .remoteAS = 65001, .maximumPrefix = 100};
  n.importPrefixes = {"203.0.113.0/24"};
  n.exportPrefixes = hn::PlanList<std::string>::emptyList();
  return hn::RoutingBGP{.vrf = "blue", .localAS = 65000, .routerID = "10.1.0.1", .networks = {},
                        .neighbors = {n}};
}

// Each runtime rich rule of the transaction's request, with its zone, as the
// journal holds them.
std::vector<std::pair<std::string, std::string>> journaledPeerRules() {
  std::vector<std::pair<std::string, std::string>> out;
  const nlohmann::json journal = nlohmann::json::parse(readFile(kJournal), nullptr, false);
  const nlohmann::json rules = at(journal, {"transaction", "request", "firewall"});
  if (!rules.is_array()) return out;
  for (const auto& r : rules) {
    hn::routingFirewallRule rule{.zone = text(r, {"zone"}), .source = text(r, {"source"}),
                                 .destination = text(r, {"destination"})};
    out.emplace_back(rule.zone, hn::rule(rule));
  }
  return out;
}

std::string richRuleQuery(const std::string& zone, const std::string& rule) {
  return trimmed(tryRun("/usr/bin/firewall-cmd", {"--zone=" + zone, "--query-rich-rule=" + rule}).output);
}

std::string unitValue(const std::string& unit, const std::string& property) {
  return trimmed(run("/usr/bin/systemctl", {"show", "--value", "--property=" + property, unit}));
}

TEST(FRRImage, ActivationBesideAnUnownedConfigurationIsRefused) {
  Ports ports;
  ASSERT_NO_FATAL_FAILURE(preparePorts({"52:54:00:4b:49:81", "52:54:00:4b:49:82", "52:54:00:4b:49:83"},
                                       "10.99.1.2/24", "", ports));
  ASSERT_NO_FATAL_FAILURE(applianceFiles({ports.a, ports.b, ports.c}));
  sh("install -d -m 0750 /etc/kiv/routing-frr && printf 'hostname theirs\\n' > /etc/kiv/routing-frr/bgpd.conf");
  kiv::kivtest::BackgroundProcess daemon;
  ASSERT_OK(kiv::kivtest::startNetwork(daemon, KIV_NETWORK_BINARY, "/run/kiv-network.frr.log", 300s));
  // Start-up may write the journal; the refusal must not.
  const bool journaled = ::access(kJournal, F_OK) == 0;
  const std::string before = journaled ? readFile(kJournal) : "";
  hn::RoutingRequest r = bluePlan(ports, 1);
  r.plan.bgp = {blueBGP()};
  ASSERT_TRUE(r.plan.Validate());
  Answer a = call(kSocket, kOwner, "POST", "/network/routing/activate", activateBody(r));
  EXPECT_EQ(a.status, 409) << a.raw << daemon.logTail();
  EXPECT_EQ(text(a.body, {"error"}), "refusing unowned FRR configuration") << a.raw;
  EXPECT_EQ(::access(kJournal, F_OK) == 0, journaled);
  if (journaled) {
    EXPECT_EQ(readFile(kJournal), before);
  }
  EXPECT_EQ(readFile(kBgpdConf), "hostname theirs\n");
  daemon.stop();
  sh("rm -f /etc/kiv/routing-frr/bgpd.conf");
}

TEST(FRRImage, StartWaitsOutARestartAndStopKeepsTheFiles) {
  sh("mkdir -p /usr/libexec/frr && ln -sfn /usr/lib/frr/bgpd /usr/libexec/frr/bgpd");
  {
    std::ofstream("/etc/systemd/system/kiv-zebra.service") << kZebraUnit;
    std::ofstream("/etc/systemd/system/kiv-bgpd.service") << kBgpdUnit;
  }
  run("/usr/bin/systemctl", {"daemon-reload"});
  sh("ip link show blue >/dev/null 2>&1 || ip link add blue type vrf table 100; ip link set blue up");

  hn::RoutingPlan plan;
  plan.bgp = {blueBGP()};
  hn::Server server;
  server.EnableManagement = true;
  server.StateDir = "/var/lib/kiv-network";

  // Kill bgpd once both daemons look ready: systemd restarts it with a new
  // main process, which must start the stable span again.
  std::atomic<bool> stop{false};
  std::atomic<bool> killed{false};
  std::chrono::steady_clock::time_point killedAt{};
  std::thread killer([&] {
    while (!stop) {
      if (unitValue("kiv-bgpd.service", "SubState") == "running" &&
          unitValue("kiv-zebra.service", "SubState") == "running") {
        std::this_thread::sleep_for(1s);
        run("/usr/bin/systemctl", {"kill", "--signal=KILL", "kiv-bgpd.service"});
        killedAt = std::chrono::steady_clock::now();
        killed = true;
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  auto s = server.routingFRRStart(kiv::platform::Context::background().withTimeout(120s), plan);
  const auto done = std::chrono::steady_clock::now();
  stop = true;
  killer.join();
  ASSERT_TRUE(s) << s.error().message() << "\n"
                 << run("/usr/bin/journalctl", {"--no-pager", "-n", "60", "-u", "kiv-zebra", "-u", "kiv-bgpd"});
  ASSERT_TRUE(killed);
  EXPECT_GE(done - killedAt, 3s);
  EXPECT_EQ(unitValue("kiv-bgpd.service", "NRestarts"), "1");

  const std::string summary =
      run("/usr/bin/vtysh", {"--vty_socket", "/run/frr/kiv", "-c", "show bgp vrf all summary json"});
  EXPECT_NE(summary.find("\"10.1.0.1\""), std::string::npos) << summary;

  // Live inspection's BGP log listing reads the real journal itself (no
  // runner): systemd's lines on kiv-bgpd.service (bgpd itself says nothing
  // at its start) and zebra's own.
  auto logs = server.inspectBGPLogs(kiv::platform::Context::background().withTimeout(10s));
  ASSERT_TRUE(logs) << logs.error().message();
  bool bgpdStarted = false, zebraLogged = false;
  for (const auto& e : *logs) {
    bgpdStarted = bgpdStarted || e.value("MESSAGE", "").starts_with("Started kiv-bgpd.service");
    zebraLogged = zebraLogged || e.value("_SYSTEMD_UNIT", "") == "kiv-zebra.service";
    EXPECT_TRUE(e.contains("__REALTIME_TIMESTAMP")) << e.dump();
  }
  EXPECT_TRUE(bgpdStarted && zebraLogged) << kiv::platform::json::encode(*logs).substr(0, 4000);

  hn::routingRecord record;
  record.plan = plan;
  EXPECT_TRUE(server.routingFRRCurrent(&record));

  ASSERT_TRUE(server.routingFRRStop(kiv::platform::Context::background().withTimeout(60s), plan));
  for (const char* unit : {"kiv-zebra.service", "kiv-bgpd.service"}) {
    EXPECT_EQ(unitValue(unit, "ActiveState"), "inactive") << unit;
  }
  EXPECT_EQ(readFile(kBgpdConf), hn::routingBGPConfigVersion(false, plan));
  EXPECT_EQ(readFile("/etc/kiv/routing-frr/zebra.conf"), hn::kFRRZebraConf);
  EXPECT_EQ(readFile("/etc/kiv/routing-frr/vtysh.conf"), hn::kFRRVtyshConf);
}

// Runs after the case above, which installed the appliance's FRR units.
TEST(FRRImage, ActivationHoldsPeerRulesAndBGPUntilRollback) {
  // The library case made VRF blue by hand; the activation makes its own.
  sh("ip link del blue 2>/dev/null || true");
  Ports ports;
  ASSERT_NO_FATAL_FAILURE(preparePorts({"52:54:00:4b:49:81", "52:54:00:4b:49:82", "52:54:00:4b:49:83"},
                                       "10.99.1.2/24", "", ports));
  kiv::kivtest::BackgroundProcess daemon;
  ASSERT_OK(kiv::kivtest::startNetwork(daemon, KIV_NETWORK_BINARY, "/run/kiv-network.frr-activate.log", 300s));
  hn::RoutingRequest r = bluePlan(ports, 1);
  r.plan.bgp = {blueBGP()};
  ASSERT_TRUE(r.plan.Validate());
  Answer a = call(kSocket, kOwner, "POST", "/network/routing/activate", activateBody(r));
  ASSERT_EQ(a.status, 202) << a.raw << daemon.logTail();
  const std::string id = text(a.body, {"id"});
  waitRouting(kSocket, kOwner, routingApplied, "applied", [&] { return daemon.logTail(); });

  const auto rules = journaledPeerRules();
  ASSERT_FALSE(rules.empty()) << readFile(kJournal);
  for (const auto& [zone, rule] : rules) {
    EXPECT_EQ(richRuleQuery(zone, rule), "yes") << zone << ": " << rule;
  }
  EXPECT_EQ(unitValue("kiv-bgpd.service", "ActiveState"), "active");

  Answer back = call(kSocket, kOwner, "POST", "/network/routing/rollback", nlohmann::json{{"id", id}}.dump());
  EXPECT_EQ(back.status, 202) << back.raw << daemon.logTail();
  nlohmann::json s = waitRouting(
      kSocket, kOwner, [](const nlohmann::json& v) { return at(v, {"activation", "status"}) == "rolled_back"; },
      "rolled_back", [&] { return daemon.logTail(); });
  EXPECT_TRUE(s["active"].is_null()) << s.dump();
  for (const auto& [zone, rule] : rules) {
    EXPECT_EQ(richRuleQuery(zone, rule), "no") << zone << ": " << rule;
  }
  for (const char* unit : {"kiv-zebra.service", "kiv-bgpd.service"}) {
    EXPECT_EQ(unitValue(unit, "ActiveState"), "inactive") << unit;
  }
  daemon.stop();
}

}  // namespace
