// The FRR backend in the full image, on one boot: the real kiv-network refuses
// an FRR activation beside an unowned bgpd.conf; then, as a library, the start
// of the private kiv-zebra and kiv-bgpd units under the real systemd waits out
// a bgpd restart inside its stable span, bgpd runs the plan's VRF with its
// router ID, and the stop leaves both units inactive and the files in place;
// last, the real kiv-network activates an FRR plan, whose peer rules firewalld
// holds and whose bgpd runs while it is applied, and the owner's rollback
// takes both away.
//
// Then the BIRD backend on the same boot: in FIPS mode (a tmpfs over
// /proc/sys/crypto in kiv-network's own mount namespace) the key list says so
// and a plan with an MD5 neighbour is refused; the real kiv-network activates
// and confirms a BIRD plan whose MD5 neighbour reaches Established with a peer
// BIRD in a namespace of its own, behind a wire from the plan's port; a key
// added and preferred moves the session to the new key (the old one no longer
// gets it up); with kiv-bird stopped an edit falls back to a pending store
// of the old keys, which the next start of kiv-network settles; last, the
// plan moves the wired port into an access VLAN whose bridge holds the VRF's
// only address; confirmed inside kiv-network's window, the session then comes
// up through the peer's own connect, which the bridge's peer rule admits.
//
// The units are the appliance's, not the system's: the test installs those
// the tree ships, and links the appliance's zebra and bgpd paths to Debian's.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hostnetwork/command.h"
#include "hostnetwork/routing_bgp_peer.h"
#include "hostnetwork/routing_bird.h"
#include "hostnetwork/routing_firewall.h"
#include "hostnetwork/server.h"
#include "hostnetwork/transition.h"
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

// Installs the appliance's own units, as shipped in the tree, into
// /etc/systemd/system and has systemd read them.
void installUnits(const std::vector<std::string>& units) {
  std::string files;
  for (const auto& u : units) files += std::string(kiv::kivtest::sourceRoot()) + "/cmd/kiv-network/" + u + " ";
  sh("install -m 0644 " + files + "/etc/systemd/system/");
  run("/usr/bin/systemctl", {"daemon-reload"});
}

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
  sh("mkdir -p /usr/libexec/frr && ln -sfn /usr/lib/frr/bgpd /usr/libexec/frr/bgpd && "
     "ln -sfn /usr/lib/frr/zebra /usr/libexec/frr/zebra");
  ASSERT_NO_FATAL_FAILURE(installUnits({"kiv-zebra.service", "kiv-bgpd.service"}));
  sh("ip link show blue >/dev/null 2>&1 || ip link add blue type vrf table 100; ip link set blue up");

  hn::RoutingPlan plan;
  plan.bgp = {blueBGP()};
  hn::Server server;
  server.EnableManagement = true;
  server.StateDir = "/var/lib/kiv-network";

  // Kill bgpd once both daemons look ready to the start: right after the
  // first of its questions to systemd that finds both running, before the
  // start has the answer, so the kill always lands inside the stable span it
  // waits out. systemd restarts bgpd with a new main process, which must
  // start the span again. (A thread of the test's own that watched the units
  // and killed a second later was, on a slowed guest, later than the whole
  // span.)
  bool killed = false;
  std::chrono::steady_clock::time_point killedAt{};
  server.Run = [&](const kiv::platform::Context& ctx, const std::string& program,
                   const std::vector<std::string>& args) {
    auto r = hn::Command(ctx, program, args);
    if (!killed && program == hn::kSystemctl && !args.empty() && args[0] == "show") {
      std::size_t running = 0;
      for (auto at = r.output.find("SubState=running"); at != std::string::npos;
           at = r.output.find("SubState=running", at + 1))
        ++running;
      if (running == 2) {
        run("/usr/bin/systemctl", {"kill", "--signal=KILL", "kiv-bgpd.service"});
        killedAt = std::chrono::steady_clock::now();
        killed = true;
      }
    }
    return r;
  };
  auto s = server.routingFRRStart(kiv::platform::Context::background().withTimeout(120s), plan);
  const auto done = std::chrono::steady_clock::now();
  server.Run = {};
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
  // FRR's daemons must start and stay up within kiv-network's own limits (the
  // task's 90 s, FRR's readiness wait inside it). On a guest too slow for
  // them the change is rolled back with the cause named, and nothing of it
  // stays: that outcome is checked in full instead.
  nlohmann::json settled = waitRouting(
      kSocket, kOwner,
      [](const nlohmann::json& v) { return routingApplied(v) || at(v, {"activation", "status"}) != "pending"; },
      "applied or rolled back", [&] { return daemon.logTail(); }, kApplyThenRollback);
  const auto rules = journaledPeerRules();
  ASSERT_FALSE(rules.empty()) << readFile(kJournal);
  if (!routingApplied(settled)) {
    std::cout << "FRR's start ran out of kiv-network's time and the change was rolled back\n";
    EXPECT_EQ(at(settled, {"activation", "status"}), "rolled_back") << settled.dump();
    EXPECT_TRUE(settled["active"].is_null()) << settled.dump();
    const std::string log = daemon.logTail();
    EXPECT_TRUE(log.find("KIV FRR daemons did not remain ready after startup") != std::string::npos ||
                log.find("ran out of time") != std::string::npos)
        << log;
    for (const auto& [zone, rule] : rules) EXPECT_EQ(richRuleQuery(zone, rule), "no") << zone << ": " << rule;
    for (const char* unit : {"kiv-zebra.service", "kiv-bgpd.service"})
      EXPECT_EQ(unitValue(unit, "ActiveState"), "inactive") << unit;
    daemon.stop();
    return;
  }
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

// ---- The BIRD backend ----

constexpr char kBIRDConfDir[] = "/etc/kiv/routing-bird";
constexpr char kCredential[] = "/etc/kiv/routing-bird/credentials/edge.conf";
constexpr char kPeerDir[] = "/run/kiv-bird-peer";
constexpr char kFirstKey[] = "first-Key1";
// BIRD takes every character here inside its quotes as it is.
constexpr char kSecondKey[] = "n3w'$ec{r}#t";

// BIRD 2.0.12 (Debian 12, the image's) refuses two statements the
// appliance's BIRD reads, "learn all;" and "authentication md5;": the
// appliance's program paths hold wrappers that hand Debian's BIRD copies with
// those two undone, the parse check its own copy and the daemon one that
// `configure` refreshes first. The files kiv-network writes stay as they are.
constexpr char kBoundCopies[] = R"(set -eu
umask 077
copies=/run/kiv-bird-2012
creds=/etc/kiv/routing-bird/credentials
bound() {
  mkdir -p "$2"
  for c in "$creds"/*.conf; do
    [ -f "$c" ] || continue
    sed '/^authentication md5;$/d' "$c" > "$2/cred-${c##*/}"
  done
  sed -e 's/learn all;/learn;/g' -e "s|include \"$creds/|include \"$2/cred-|g" "$1" > "$2/bird.conf"
}
)";

constexpr char kBIRDWrapper[] = R"(
if [ $# = 3 ] && [ "$1" = -p ] && [ "$2" = -c ]; then
  bound "$3" "$copies/parse"
  exec /usr/sbin/bird -p -c "$copies/parse/bird.conf"
fi
if [ $# = 5 ] && [ "$1" = -f ] && [ "$2" = -c ] && [ "$4" = -s ]; then
  bound "$3" "$copies/daemon"
  exec /usr/sbin/bird -f -c "$copies/daemon/bird.conf" -s "$5"
fi
echo "bird wrapper: unexpected arguments: $*" >&2
exit 2
)";

constexpr char kBIRDClientWrapper[] = R"(
if [ $# = 3 ] && [ "$3" = configure ]; then
  bound /etc/kiv/routing-bird/bird.conf "$copies/daemon"
fi
exec /usr/sbin/birdc "$@"
)";

hn::RoutingBGP birdBGP() {
  hn::RoutingBGPNeighbor n{.address = "10.1.0.2", .remoteAS = 65001, .maximumPrefix = 100};
  n.importPrefixes = {"203.0.113.0/24"};
  n.exportPrefixes = {"198.51.100.0/24"};
  n.authentication = hn::BGPAuthentication{"md5", "edge"};
  return hn::RoutingBGP{.backend = "bird", .vrf = "blue", .localAS = 65000, .routerID = "10.1.0.1",
                        .networks = {"198.51.100.0/24"}, .neighbors = {n}};
}

std::string peerConfig(const std::string& secret) {
  return "router id 10.1.0.2;\nprotocol device {}\n"
         "protocol bgp kiv { local 10.1.0.2 as 65001; neighbor 10.1.0.1 as 65000; direct;\n"
         // Retries in seconds, not BIRD's minutes: a session a case waits for
         // comes up soon after the appliance can take it.
         "connect retry time 10; error wait time 5, 30;\n"
         "password \"" + secret + "\";\nipv4 { import all; export none; }; }\n";
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

nlohmann::json addKey(std::uint64_t generation, int id, const std::string& secret) {
  return {{"operation", "add"},
          {"generation", generation},
          {"chain", "edge"},
          {"mode", "md5"},
          {"key", {{"id", id}, {"algorithm", "md5"}, {"secret", secret}}}};
}

class BIRDImage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ports.a.empty()) {
      ASSERT_NO_FATAL_FAILURE(preparePorts({"52:54:00:4b:49:81", "52:54:00:4b:49:82", "52:54:00:4b:49:83"},
                                           "10.99.1.2/24", "", ports));
    }
  }

  Answer keys(const nlohmann::json& body) {
    return call(kSocket, kOwner, "POST", "/network/bgp-keys/edit", body.dump());
  }
  Answer listKeys() { return call(kSocket, kOwner, "GET", "/network/bgp-keys"); }

  // Activates the plan through kiv-network and waits until it is applied; the
  // transaction's id, "" when the activation was refused or never applied.
  // The apply takes most of kiv-network's 90 s on a slowed guest: a try that
  // ran out of that time is checked rolled back to no plan, and the plan is
  // activated again, three tries at most.
  std::string activateApplied(const hn::RoutingRequest& r) {
    EXPECT_TRUE(r.plan.Validate());
    for (int tries = 1; tries <= 3; ++tries) {
      const auto started = std::chrono::steady_clock::now();
      Answer a = call(kSocket, kOwner, "POST", "/network/routing/activate", activateBody(r));
      EXPECT_EQ(a.status, 202) << a.raw << context();
      if (a.status != 202) return "";
      const std::string id = text(a.body, {"id"});
      if (settlePending(kSocket, kOwner, id, 0, "the BIRD plan applied", started, [] { return daemon->log(); },
                        [&] { return context(); }))
        return id;
    }
    ADD_FAILURE() << "the BIRD plan never applied within kiv-network's time";
    return "";
  }

  // The neighbour's line in kiv-bird's protocol listing.
  static std::string session() {
    return tryRun("/usr/sbin/birdc", {"-s", hn::kBIRDSocket, "show", "protocols", hn::birdPeerName("blue", "10.1.0.2")})
        .output;
  }
  static bool established() { return session().find("Established") != std::string::npos; }
  static std::string peerSession() {
    return tryRun("/usr/sbin/birdc", {"-s", std::string(kPeerDir) + "/bird.ctl", "show", "protocols", "all", "kiv"})
        .output;
  }

  // The peer BIRD in namespace "peer" on the wire's far end (10.1.0.2/24),
  // started on its first call and reconfigured on the later ones.
  static void peerBIRD(const std::string& secret) {
    if (peerStarted) {
      std::ofstream(std::string(kPeerDir) + "/bird.conf", std::ios::trunc) << peerConfig(secret);
      const std::string out = run("/usr/sbin/birdc", {"-s", std::string(kPeerDir) + "/bird.ctl", "configure"});
      ASSERT_NE(out.find("Reconfigur"), std::string::npos) << out;
      return;
    }
    const std::string wire = adapter("52:54:00:4b:49:84");
    ASSERT_FALSE(wire.empty()) << run("/usr/sbin/ip", {"link", "show"});
    sh("ip netns add peer && ip link set " + wire + " netns peer && ip -n peer link set lo up && ip -n peer address add "
       "10.1.0.2/24 dev " + wire + " && ip -n peer link set " + wire + " up && install -d -m 0700 " + kPeerDir);
    std::ofstream(std::string(kPeerDir) + "/bird.conf") << peerConfig(secret);
    run("/usr/sbin/ip", {"netns", "exec", "peer", "/usr/sbin/bird", "-c", std::string(kPeerDir) + "/bird.conf", "-s",
                        std::string(kPeerDir) + "/bird.ctl", "-P", std::string(kPeerDir) + "/bird.pid"});
    peerStarted = true;
  }

  // The peer BIRD runs until the suite ends.
  static void TearDownTestSuite() {
    if (peerStarted) sh("kill $(cat /run/kiv-bird-peer/bird.pid)");
  }

  static int reconfiguredLines() {
    const std::string log = run("/usr/bin/journalctl", {"--no-pager", "-o", "cat", "-u", "kiv-bird.service"});
    int n = 0;
    for (std::string::size_type at = 0; (at = log.find("Reconfigured", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  std::string context() {
    return daemon ? daemon->logTail() + "\n" + session() + "\n" + peerSession() +
                        run("/usr/bin/journalctl", {"--no-pager", "-n", "40", "-u", "kiv-bird.service"})
                  : "";
  }

  static inline Ports ports;
  static inline bool peerStarted = false;
  static inline std::unique_ptr<kiv::kivtest::BackgroundProcess> daemon;
};

TEST_F(BIRDImage, FIPSModeIsShownAndRefusesAnMD5Neighbour) {
  // kiv-network alone sees FIPS on: a tmpfs over /proc/sys/crypto in a mount
  // namespace of its own.
  ASSERT_EQ(::access("/proc/sys/crypto/fips_enabled", R_OK), 0);
  kiv::kivtest::BackgroundProcess fips;
  ASSERT_OK(fips.start({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                        "mount -t tmpfs -o mode=0555 fips /proc/sys/crypto && echo 1 > /proc/sys/crypto/fips_enabled "
                        "&& exec \"$0\"",
                        std::string(KIV_NETWORK_BINARY)},
                       "/run/kiv-network.fips.log"));
  ASSERT_TRUE(kiv::kivtest::networkServing(fips, 300s)) << fips.logTail();
  EXPECT_EQ(trimmed(readFile("/proc/sys/crypto/fips_enabled")), "0");
  Answer listed = listKeys();
  EXPECT_EQ(listed.status, 200) << listed.raw;
  EXPECT_EQ(at(listed.body, {"fipsMode"}), true) << listed.raw;

  const bool journaled = ::access(kJournal, F_OK) == 0;
  const std::string journal = journaled ? readFile(kJournal) : "";
  hn::RoutingRequest r = bluePlan(ports, 1);
  r.plan.bgp = {birdBGP()};
  ASSERT_TRUE(r.plan.Validate());
  Answer a = call(kSocket, kOwner, "POST", "/network/routing/activate", activateBody(r));
  EXPECT_EQ(a.status, 409) << a.raw;
  EXPECT_EQ(text(a.body, {"error"}),
            "BGP VRF blue neighbor 10.1.0.2: MD5 authentication is disabled by FIPS mode. Select SHA TCP-AO or "
            "explicitly change the appliance's FIPS policy.")
      << a.raw;
  EXPECT_EQ(text(a.body, {"field"}), "routing.bgp[0].neighbors[0].authentication") << a.raw;
  EXPECT_EQ(::access(kJournal, F_OK) == 0, journaled);
  if (journaled) {
    EXPECT_EQ(readFile(kJournal), journal);
  }
  EXPECT_EQ(fips.stop(), 0) << fips.logTail();
}

TEST_F(BIRDImage, MD5SessionComesUpAndMovesToAPreferredKey) {
  sh("install -d -m 0755 /etc/kiv/runtime/bin");
  {
    std::ofstream("/etc/kiv/runtime/bin/bird") << "#!/bin/sh\n" << kBoundCopies << kBIRDWrapper;
    std::ofstream("/etc/kiv/runtime/bin/birdc") << "#!/bin/sh\n" << kBoundCopies << kBIRDClientWrapper;
  }
  sh("chmod 0755 /etc/kiv/runtime/bin/bird /etc/kiv/runtime/bin/birdc");
  ASSERT_NO_FATAL_FAILURE(installUnits({"kiv-bird.service"}));
  ASSERT_NO_FATAL_FAILURE(peerBIRD(kFirstKey));

  daemon = std::make_unique<kiv::kivtest::BackgroundProcess>();
  ASSERT_OK(kiv::kivtest::startNetwork(*daemon, KIV_NETWORK_BINARY, "/run/kiv-network.bird.log", 300s));
  Answer first = keys(addKey(0, 1, kFirstKey));
  ASSERT_EQ(first.status, 200) << first.raw << context();
  EXPECT_EQ(at(first.body, {"generation"}), 1);

  hn::RoutingRequest r = bluePlan(ports, 1);
  r.plan.bgp = {birdBGP()};
  const std::string id = activateApplied(r);
  ASSERT_FALSE(id.empty());
  Answer c = call(kSocket, kOwner, "POST", "/network/routing/confirm", nlohmann::json{{"id", id}}.dump());
  EXPECT_EQ(c.status, 200) << c.raw << context();
  EXPECT_EQ(at(c.body, {"status"}), "confirmed") << c.raw;

  EXPECT_EQ(unitValue("kiv-bird.service", "ActiveState"), "active");
  EXPECT_EQ(modeOf(std::string(kBIRDConfDir) + "/bird.conf"), 0600u);
  EXPECT_EQ(modeOf(kCredential), 0600u);
  EXPECT_EQ(readFile(kCredential), "authentication md5;\npassword \"" + std::string(kFirstKey) + "\";\n");
  auto up = kiv::kivtest::waitFor(established, 180s, "the MD5 session on the first key");
  ASSERT_TRUE(up) << up.error().message() << "\n" << context();

  // An MD5 keychain hands BIRD its preferred key only: the added key changes
  // nothing there until it is preferred.
  Answer second = keys(addKey(1, 2, kSecondKey));
  ASSERT_EQ(second.status, 200) << second.raw << context();
  EXPECT_EQ(readFile(kCredential), "authentication md5;\npassword \"" + std::string(kFirstKey) + "\";\n");
  const int reconfigured = reconfiguredLines();
  Answer prefer = keys({{"operation", "prefer"}, {"generation", 2}, {"chain", "edge"}, {"id", 2}});
  ASSERT_EQ(prefer.status, 200) << prefer.raw << context();
  EXPECT_EQ(at(prefer.body, {"generation"}), 3);
  EXPECT_EQ(at(prefer.body, {"pending"}), false);
  EXPECT_EQ(prefer.raw.find("secret"), std::string::npos) << prefer.raw;
  EXPECT_EQ(modeOf(kCredential), 0600u);
  EXPECT_EQ(readFile(kCredential), "authentication md5;\npassword \"" + std::string(kSecondKey) + "\";\n");
  auto said = kiv::kivtest::waitFor([&] { return reconfiguredLines() > reconfigured; }, 60s, "BIRD reconfigured");
  EXPECT_TRUE(said) << context();

  // The peer still signs with the first key: the session stays down.
  auto down = kiv::kivtest::waitFor([] { return !established(); }, 60s, "the session dropped");
  ASSERT_TRUE(down) << context();
  for (int i = 0; i < 15; ++i) {
    std::this_thread::sleep_for(1s);
    ASSERT_FALSE(established()) << "up on mismatched keys\n" << context();
  }
  ASSERT_NO_FATAL_FAILURE(peerBIRD(kSecondKey));
  up = kiv::kivtest::waitFor(established, 180s, "the MD5 session on the preferred key");
  EXPECT_TRUE(up) << context();

  for (const char* secret : {kFirstKey, kSecondKey}) {
    EXPECT_EQ(daemon->log().find(secret), std::string::npos) << secret;
  }
}

// Runs after the case above: the BIRD plan is active and confirmed on the
// second key.
TEST_F(BIRDImage, StoppedBIRDLeavesTheOldKeysPendingUntilTheNextStart) {
  ASSERT_TRUE(daemon && daemon->running());
  const std::string before = readFile(kCredential);
  run("/usr/bin/systemctl", {"stop", "kiv-bird.service"});
  Answer third = keys(addKey(3, 3, "third-Key3"));
  EXPECT_EQ(third.status, 503) << third.raw << context();
  EXPECT_EQ(text(third.body, {"error"}), "key change could not be applied; refresh keychain and neighbor status");
  Answer listed = listKeys();
  EXPECT_EQ(listed.status, 200) << listed.raw;
  EXPECT_EQ(at(listed.body, {"generation"}), 3) << listed.raw;
  EXPECT_EQ(at(listed.body, {"pending"}), true) << listed.raw;
  EXPECT_EQ(readFile(kCredential), before);
  Answer blocked = keys({{"operation", "prefer"}, {"generation", 3}, {"chain", "edge"}, {"id", 1}});
  EXPECT_EQ(blocked.status, 409) << blocked.raw;
  EXPECT_EQ(text(blocked.body, {"error"}), "finish pending configuration or key recovery first");

  EXPECT_EQ(daemon->stop(), 0) << daemon->logTail();
  EXPECT_EQ(daemon->log().find("third-Key3"), std::string::npos);
  // kiv-bird is not running: the start settles the store without asking it
  // to reconfigure.
  const int reconfigured = reconfiguredLines();
  daemon = std::make_unique<kiv::kivtest::BackgroundProcess>();
  ASSERT_OK(kiv::kivtest::startNetwork(*daemon, KIV_NETWORK_BINARY, "/run/kiv-network.bird-restart.log", 300s));
  listed = listKeys();
  EXPECT_EQ(listed.status, 200) << listed.raw << context();
  EXPECT_EQ(at(listed.body, {"generation"}), 3) << listed.raw;
  EXPECT_EQ(at(listed.body, {"pending"}), false) << listed.raw;
  const nlohmann::json chain = at(listed.body, {"chains"});
  ASSERT_TRUE(chain.is_array() && chain.size() == 1) << listed.raw;
  EXPECT_EQ(chain[0]["keys"].size(), 2u) << listed.raw;
  EXPECT_EQ(readFile(kCredential), before);
  EXPECT_EQ(reconfiguredLines(), reconfigured) << context();
  EXPECT_EQ(daemon->stop(), 0) << daemon->logTail();
  daemon.reset();
}

// Runs after the cases above: the peer BIRD signs with the second key, which
// the store prefers. The plan moves the wired port into the access VLAN
// kivv20, whose bridge holds blue's only address, 10.1.0.1/24. The peer drops
// the appliance's own connects to it, so the session comes up only through
// the peer's connect to 10.1.0.1:179, which the bridge's peer rule admits.
TEST_F(BIRDImage, ANeighbourOnAnAccessVLANConnectsThroughItsPeerRule) {
  ASSERT_TRUE(peerStarted);
  sh("ip netns exec peer nft add table inet kivpeer && ip netns exec peer nft add chain inet kivpeer in "
     "'{ type filter hook input priority 0; }' && ip netns exec peer nft add rule inet kivpeer in tcp dport 179 "
     "drop");
  daemon = std::make_unique<kiv::kivtest::BackgroundProcess>();
  ASSERT_OK(kiv::kivtest::startNetwork(*daemon, KIV_NETWORK_BINARY, "/run/kiv-network.bird-access.log", 300s));

  hn::RoutingRequest r = bluePlan(ports, 2);
  r.plan.vrfs[0].interfaces = hn::PlanList<std::string>::emptyList();
  r.plan.vrfs[0].addresses = hn::PlanList<hn::RoutingAddress>::emptyList();
  r.plan.vlans = hn::PlanList<hn::RoutingVLAN>::emptyList();
  r.plan.switchVLANs = {hn::RoutingSwitchVLAN{.name = "kivv20", .id = 20, .vrf = "blue", .ports = {ports.a},
                                              .addresses = {"10.1.0.1/24"}}};
  r.plan.bgp = {birdBGP()};
  ASSERT_TRUE(r.plan.Validate());
  // The change is confirmed inside kiv-network's window, before anything
  // outside it (the session) is waited for. On a host too slow for its
  // limits, kiv-network promises the change rolled back to the confirmed
  // plan of the case before instead, and the case checks that.
  const auto started = std::chrono::steady_clock::now();
  Answer a = call(kSocket, kOwner, "POST", "/network/routing/activate", activateBody(r));
  ASSERT_EQ(a.status, 202) << a.raw << context();
  const std::string id = text(a.body, {"id"});
  if (!settlePending(kSocket, kOwner, id, 1, "the access VLAN plan applied", started, [] { return daemon->log(); },
                     [&] { return context(); })) {
    EXPECT_EQ(daemon->stop(), 0) << daemon->logTail();
    daemon.reset();
    return;
  }
  const auto applied = std::chrono::steady_clock::now();

  // The rule for the bridge's own address is journaled. Asking firewalld
  // waits for the confirmation: on a slowed guest its questions took a
  // quarter of the window.
  const auto rules = journaledPeerRules();
  const std::string own = hn::rule({.source = "10.1.0.2", .destination = "10.1.0.1"});
  EXPECT_NE(std::find_if(rules.begin(), rules.end(), [&](const auto& z) { return z.second == own; }), rules.end())
      << readFile(kJournal);
  const bool confirmed =
      confirmOrDeadlineRollback(kSocket, kOwner, id, 1, "the access VLAN plan", [&] { return context(); });
  took("the access VLAN plan confirmed, since applied,", applied);
  if (confirmed) {
    // The bridge's zone holds that rule, and every journaled peer rule is in
    // force with the confirmed plan.
    std::string bridgeZone = trimmed(tryRun("/usr/bin/firewall-cmd", {"--get-zone-of-interface=kivv20"}).output);
    if (bridgeZone == "no zone") bridgeZone = trimmed(run("/usr/bin/firewall-cmd", {"--get-default-zone"}));
    EXPECT_NE(std::find(rules.begin(), rules.end(), std::pair{bridgeZone, own}), rules.end()) << readFile(kJournal);
    for (const auto& [zone, rule] : rules) {
      EXPECT_EQ(richRuleQuery(zone, rule), "yes") << zone << ": " << rule;
    }
    auto up = kiv::kivtest::waitFor(established, 300s, "the MD5 session on the access VLAN");
    ASSERT_TRUE(up) << up.error().message() << "\n" << context();
    took("the MD5 session on the access VLAN up, since applied,", applied);
    // The session is the peer's own connect: from an ephemeral port of
    // 10.1.0.2 to 10.1.0.1:179.
    const std::string sockets =
        run("/usr/sbin/ip", {"netns", "exec", "peer", "/usr/bin/ss", "-Htn", "state", "established"});
    EXPECT_NE(sockets.find("10.1.0.1:179"), std::string::npos) << sockets << session();
    EXPECT_EQ(sockets.find("10.1.0.2:179"), std::string::npos) << sockets;
    const nlohmann::json s = routingStatus(kSocket, kOwner);
    EXPECT_EQ(at(s, {"active", "revision"}), 2) << s.dump();
  }
  EXPECT_EQ(daemon->stop(), 0) << daemon->logTail();
  daemon.reset();
}

}  // namespace
