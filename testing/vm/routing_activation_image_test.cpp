// Routing activation through the real kiv-network in the full image. Three
// virtio adapters with saved Ethernet profiles are the data ports; the roles
// file makes them LAN interfaces. The cases run in order on one boot, each
// starting from where the one before left the host: two activations killed
// (mid-apply, then applied) and rolled back by the restart, an activation
// confirmed, kill -9 and restart in the confirmed state (untouched, a VLAN
// deleted by hand, a VRF table changed by hand, a journal and blackholes as
// an older version left them), a failed rollback, a rolled
// back transaction, an applied transaction journaled to commit at once, and
// an activation built by kiv-api from its saved draft, which another owner
// cannot confirm and its administrator does. (A DHCP VLAN has its own boot:
// routing_dhcp_image_test.cpp.)
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hostnetwork/command.h"
#include "image_support.h"
#include "kivtest/assert_ok.h"
#include "kivtest/network_daemon.h"
#include "kivtest/nft_comments.h"
#include "kivtest/paths.h"
#include "kivtest/tempdir.h"
#include "management/program_testing.h"
#include "routing_image_plans.h"

#ifndef KIV_NETWORK_BINARY
#error "KIV_NETWORK_BINARY names the kiv-network program under test"
#endif

namespace {

using namespace std::chrono_literals;
using namespace kiv::vmtest;
using nlohmann::json;
namespace hn = kiv::hostnetwork;
namespace api = kiv::management::testing;

constexpr char kSocket[] = "/run/kiv-network/control.sock";
constexpr char kJournal[] = "/var/lib/kiv-network/routing.json";
constexpr char kRecoveryMark[] = "committed or pending routing recovery needs console inspection";
const std::string kOwner(64, 'a');

bool exists(const std::string& link) { return ::access(("/sys/class/net/" + link).c_str(), F_OK) == 0; }

int linkIndex(const std::string& link) {
  return std::atoi(readFile("/sys/class/net/" + link + "/ifindex").c_str());
}

// `ip -d link show` of a link: the ownership markers show there.
std::string details(const std::string& link) { return ip({"-d", "link", "show", "dev", link}); }

class RoutingActivationImage : public ::testing::Test {
 protected:
  // The ports are prepared once, by the first case; a failure there fails
  // every case after it.
  void SetUp() override {
    if (!prepared) {
      prepared = true;
      ASSERT_NO_FATAL_FAILURE(preparePorts({"52:54:00:4b:49:61", "52:54:00:4b:49:62", "52:54:00:4b:49:63"}, "10.99.1.2/24",
                                           "10.99.3.2/24", ports));
      ASSERT_NO_FATAL_FAILURE(applianceFiles({ports.a, ports.b, ports.c}));
      baseA = portState(ports.a);
      baseB = portState(ports.b);
      baseC = portState(ports.c);
      ready = true;
    }
    ASSERT_TRUE(ready) << "the ports could not be prepared";
    if (!daemon || !daemon->running()) {
      ASSERT_NO_FATAL_FAILURE(start());
    }
  }

  static void TearDownTestSuite() {
    if (daemon) daemon->stop();
    daemon.reset();
    nftComments.reset();
  }

  // kiv-network from scratch; recovery runs before the socket exists, so a
  // connection means recovery has ended.
  static void start() {
    daemon = std::make_unique<kiv::kivtest::BackgroundProcess>();
    const std::string log = "/run/kiv-network." + std::to_string(++starts) + ".log";
    ASSERT_OK(kiv::kivtest::startNetwork(*daemon, KIV_NETWORK_BINARY, log, 300s));
  }

  static void crash() {
    daemon->kill();
    ASSERT_FALSE(daemon->running());
  }

  static void restart() {
    crash();
    ASSERT_NO_FATAL_FAILURE(start());
  }

  static Answer call(const std::string& method, const std::string& path, const std::string& body = "") {
    return kiv::vmtest::call(kSocket, kOwner, method, path, body);
  }

  static json status() { return routingStatus(kSocket, kOwner); }

  static json waitStatus(const std::function<bool(const json&)>& done, const std::string& what) {
    return waitRouting(kSocket, kOwner, done, what, [] { return daemon->logTail(); });
  }

  // Activates and expects the 202 answer with the pending, not yet applied
  // transaction; returns its id.
  static std::string activate(const hn::RoutingRequest& r, bool commitImmediately = false) {
    Answer a = call("POST", "/network/routing/activate", activateBody(r, commitImmediately));
    EXPECT_EQ(a.status, 202) << a.raw << daemon->logTail();
    EXPECT_EQ(at(a.body, {"status"}), "pending") << a.raw;
    EXPECT_EQ(at(a.body, {"applied"}), false) << a.raw;
    return text(a.body, {"id"});
  }

  // The ports of a first activation back as they were before it, and no
  // owned link left.
  void expectHandedBack() {
    EXPECT_FALSE(exists("blue"));
    EXPECT_FALSE(exists("vl10"));
    for (auto [port, base] : {std::pair{ports.a, baseA}, std::pair{ports.b, baseB}}) {
      auto handed =
          kiv::kivtest::waitFor([&] { return portState(port) == base; }, 60s, port + " handed back", kServicePoll);
      EXPECT_TRUE(handed) << port << ": " << describe(portState(port)) << ", before: " << describe(base);
    }
  }

  // VRF blue and VLAN vl10 as the blue plan builds them.
  void expectBlue() {
    const std::string blue = details("blue");
    EXPECT_NE(blue.find("group 31999"), std::string::npos) << blue;
    EXPECT_NE(blue.find("alias kiv:standalone:v1"), std::string::npos) << blue;
    EXPECT_NE(blue.find("vrf table 100"), std::string::npos) << blue;
    const std::string vlan = details("vl10");
    EXPECT_NE(vlan.find("master blue"), std::string::npos) << vlan;
    EXPECT_NE(vlan.find("alias kiv:standalone:v1"), std::string::npos) << vlan;
    EXPECT_NE(ip({"-4", "address", "show", "dev", "vl10"}).find("10.10.0.1/24"), std::string::npos);
    const PortState a = portState(ports.a);
    EXPECT_EQ(a.master, "blue");
    EXPECT_EQ(a.managed, "no");
    // Only the plan's address: the profile's own went with the takeover.
    EXPECT_EQ(a.addresses, "10.1.0.1/24");
    EXPECT_EQ(portState(ports.b).managed, "no");
  }

  void expectConfirmed(const json& s, std::int64_t revision) {
    EXPECT_EQ(at(s, {"active", "revision"}), revision) << s.dump();
    EXPECT_EQ(at(s, {"recoveryError"}), "") << s.dump();
    EXPECT_EQ(at(s, {"routingBusy"}), false) << s.dump();
  }

  static inline bool prepared = false, ready = false;
  static inline Ports ports;
  static inline PortState baseA, baseB, baseC;
  static inline std::unique_ptr<kiv::kivtest::BackgroundProcess> daemon;
  static inline int starts = 0;
  static inline std::unique_ptr<kiv::kivtest::NftTableComments> nftComments;
};

TEST_F(RoutingActivationImage, KillDuringApplyRollsBackAtRestart) {
  ASSERT_TRUE(status()["active"].is_null());
  const std::string id = activate(bluePlan(ports, 1));
  ASSERT_FALSE(id.empty());
  // The apply task has begun once the VRF exists; kill it there. Under a
  // loaded host the task may finish first: the journal then holds the
  // applied transaction, which the restart rolls back the same way.
  auto begun = kiv::kivtest::waitFor([] { return exists("blue"); }, 120s, "the apply task creating blue");
  crash();
  ASSERT_TRUE(begun) << daemon->logTail();
  json journal = json::parse(readFile(kJournal), nullptr, false);
  std::cout << "killed with the transaction applied=" << at(journal, {"transaction", "applied"}) << "\n";
  ASSERT_NO_FATAL_FAILURE(start());
  json s = status();
  EXPECT_EQ(at(s, {"activation", "status"}), "rolled_back") << s.dump();
  EXPECT_EQ(at(s, {"activation", "id"}), id);
  EXPECT_TRUE(s["active"].is_null()) << s.dump();
  EXPECT_EQ(at(s, {"recoveryError"}), "") << s.dump();
  expectHandedBack();
}

TEST_F(RoutingActivationImage, KillWhenAppliedRollsBackAtRestart) {
  const std::string id = activate(bluePlan(ports, 2));
  waitStatus(routingApplied, "applied");
  expectBlue();
  ASSERT_NO_FATAL_FAILURE(restart());
  json s = status();
  EXPECT_EQ(at(s, {"activation", "status"}), "rolled_back") << s.dump();
  EXPECT_EQ(at(s, {"activation", "id"}), id);
  EXPECT_TRUE(s["active"].is_null()) << s.dump();
  expectHandedBack();
}

TEST_F(RoutingActivationImage, ActivateThenConfirm) {
  const std::string id = activate(bluePlan(ports, 3));
  json s = waitStatus(routingApplied, "applied");
  EXPECT_EQ(at(s, {"activation", "status"}), "pending");
  EXPECT_EQ(at(s, {"routingBusy"}), true);
  expectBlue();
  Answer c = call("POST", "/network/routing/confirm", json{{"id", id}}.dump());
  EXPECT_EQ(c.status, 200) << c.raw << daemon->logTail();
  EXPECT_EQ(at(c.body, {"status"}), "confirmed") << c.raw;
  s = status();
  EXPECT_EQ(at(s, {"activation", "status"}), "confirmed") << s.dump();
  expectConfirmed(s, 3);
}

TEST_F(RoutingActivationImage, ConfirmedStateIsLeftAloneAtRestart) {
  const int blue = linkIndex("blue"), vlan = linkIndex("vl10");
  const PortState a = portState(ports.a), b = portState(ports.b);
  ASSERT_NO_FATAL_FAILURE(restart());
  expectConfirmed(status(), 3);
  EXPECT_EQ(linkIndex("blue"), blue);
  EXPECT_EQ(linkIndex("vl10"), vlan);
  EXPECT_EQ(portState(ports.a), a) << describe(portState(ports.a));
  EXPECT_EQ(portState(ports.b), b) << describe(portState(ports.b));
}

TEST_F(RoutingActivationImage, AVLANDeletedByHandIsReplayedAtRestart) {
  ASSERT_NO_FATAL_FAILURE(crash());
  ip({"link", "delete", "dev", "vl10"});
  ASSERT_NO_FATAL_FAILURE(start());
  expectConfirmed(status(), 3);
  ASSERT_TRUE(exists("vl10"));
  expectBlue();
}

TEST_F(RoutingActivationImage, AVRFTableChangedByHandSetsTheRecoveryMark) {
  auto recreate = [](const std::string& table) {
    ip({"link", "delete", "dev", "blue"});
    ip({"link", "add", "name", "blue", "group", "31999", "type", "vrf", "table", table});
    ip({"link", "set", "dev", "blue", "alias", "kiv:standalone:v1"});
    ip({"link", "set", "dev", "blue", "up"});
  };
  ASSERT_NO_FATAL_FAILURE(crash());
  recreate("101");
  ASSERT_NO_FATAL_FAILURE(start());
  json s = status();
  EXPECT_EQ(at(s, {"recoveryError"}), kRecoveryMark) << s.dump();
  Answer a = call("POST", "/network/routing/activate", activateBody(blueRedPlan(ports, 4)));
  EXPECT_EQ(a.status, 503) << a.raw;
  EXPECT_EQ(at(a.body, {"error"}), "standalone routing needs recovery before activation or confirmation");
  EXPECT_TRUE(exists("blue"));
  EXPECT_NE(details("blue").find("vrf table 101"), std::string::npos);

  // Put back as it was, the next start-up recovery replays the record and
  // clears the mark.
  ASSERT_NO_FATAL_FAILURE(crash());
  recreate("100");
  ASSERT_NO_FATAL_FAILURE(start());
  expectConfirmed(status(), 3);
  expectBlue();
}

// The confirmed blue plan as an older version left it: no route protocol
// identity in the journal and blue's blackholes under protocol 196. The
// restart's recovery moves them to 200 and records identity 200, with
// nothing for the console.
TEST_F(RoutingActivationImage, ARestartMovesARecordLeftByAnOlderVersionToProtocol200) {
  ASSERT_NO_FATAL_FAILURE(crash());
  const json journal = json::parse(readFile(kJournal), nullptr, false);
  ASSERT_NO_FATAL_FAILURE(leaveAsAnOlderVersion(kJournal, journal, 100));
  ASSERT_NO_FATAL_FAILURE(start());
  expectConfirmed(status(), 3);
  expectMovedToProtocol200(kJournal, 100);
  expectBlue();
}

// The interface firewall over the confirmed blue plan: both members of VRF
// blue filtered, so blue itself moves into "trusted" with them; the inside
// SSH listener on port a binds to blue and answers there; switched off, its
// socket unit stops. An empty configuration at the end hands the zones back.
// The image's nft 1.0.6 leaves the table's ownership comment out of its JSON
// listing, which the target's nft keeps: the comment wrapper stands in for
// nft from here to the end of the boot, since every later link change makes
// kiv-network check the table it owns again.
TEST_F(RoutingActivationImage, TheInterfaceFirewallFiltersBlueAndRunsItsSSHListener) {
  if (!nftComments) {
    nftComments = std::make_unique<kiv::kivtest::NftTableComments>();
    ASSERT_OK(nftComments->start());
  }
  // Asked as kiv-network asks, the wrapper answers as nft does for a table
  // that is not there yet.
  const auto absent = kiv::hostnetwork::commandProcess(ctx(), "/usr/sbin/nft",
                                                       {"-j", "list", "table", "inet", "kiv_interface_acl"});
  ASSERT_TRUE(absent.error.has_value()) << absent.output;
  ASSERT_NE(absent.output.find("No such file or directory"), std::string::npos)
      << absent.error->message() << "\n" << absent.output;
  // Debian's own sshd listens on port 22 of every address, which a listener
  // bound to a VRF cannot share; the appliance's sshd keeps to the management
  // address. sshd -i needs /run/sshd, which goes with Debian's unit.
  ASSERT_NO_FATAL_FAILURE(sh("systemctl stop ssh.service ssh.socket >/dev/null 2>&1 || true\n"
                             "mkdir -p -m 0755 /run/sshd\n"));
  auto zone = [](const std::string& device) {
    return trimmed(tryRun("/usr/bin/firewall-cmd", {"--get-zone-of-interface=" + device}).output);
  };
  auto firewall = [&](std::int64_t revision, bool ssh) {
    json body = {{"revision", revision},
                 {"interfaces", json::array({{{"name", ports.a}, {"defaultRule", "permit"}, {"ssh", ssh}},
                                             {{"name", "vl10"}, {"defaultRule", "deny"}, {"ssh", false}}})}};
    return call("POST", "/network/interface-firewall", body.dump());
  };
  // Filtering first, the listener in a change of its own: each answer has
  // its own deadline, which the emulated guest makes tight.
  auto post = [&](std::int64_t revision, bool ssh) {
    const auto asked = std::chrono::steady_clock::now();
    Answer answer = firewall(revision, ssh);
    EXPECT_EQ(answer.status, 200) << answer.raw << daemon->logTail() << "answered after "
                                  << std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::steady_clock::now() - asked)
                                         .count()
                                  << " s";
    return answer.status == 200;
  };
  ASSERT_TRUE(post(0, false));
  // After the VLAN replay earlier in this boot NetworkManager holds vl10 as
  // an external connection and can drop its zone once more after the change;
  // kiv-network's next check binds it again.
  for (const std::string& device : {ports.a, std::string("vl10"), std::string("blue")}) {
    if (kiv::kivtest::waitFor([&] { return zone(device) == "trusted"; }, 30s, device, kServicePoll)) continue;
    ADD_FAILURE() << device << " is in zone \"" << zone(device) << "\"; NetworkManager: "
                  << tryRun("/usr/bin/nmcli", {"-g", "GENERAL.STATE,GENERAL.CONNECTION", "device", "show", device}).output
                  << readFile("/var/lib/kiv-network/interface-firewall.json") << daemon->logTail();
  }
  std::string table = run("/usr/sbin/nft", {"list", "table", "inet", "kiv_interface_acl"});
  EXPECT_NE(table.find("comment \"KIV interface firewall v1\""), std::string::npos) << table;
  EXPECT_EQ(table.find("kiv-inside-ssh"), std::string::npos) << table;

  ASSERT_TRUE(post(1, true));
  table = run("/usr/sbin/nft", {"list", "table", "inet", "kiv_interface_acl"});
  EXPECT_NE(table.find("kiv-inside-ssh"), std::string::npos) << table;

  // A client bound to blue reaches sshd through the listener on 10.1.0.1.
  std::string banner;
  auto answered = kiv::kivtest::waitFor(
      [&] {
        auto r = tryRun("/usr/bin/python3",
                        {"-c",
                         "import socket\n"
                         "s = socket.socket()\n"
                         "s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b'blue')\n"
                         "s.settimeout(10)\n"
                         "s.connect(('10.1.0.1', 22))\n"
                         "print(s.recv(64).decode(errors='replace'))\n"});
        banner = r.output;
        return banner.starts_with("SSH-2.0-");
      },
      60s, "the inside SSH listener");
  EXPECT_TRUE(answered) << banner << daemon->logTail();
  json record = json::parse(readFile("/var/lib/kiv-network/interface-firewall.json"));
  ASSERT_EQ(record["sockets"].size(), 1u) << record.dump();
  const std::string unit = record["sockets"][0];
  EXPECT_EQ(trimmed(tryRun("/usr/bin/systemctl", {"is-active", unit}).output), "active");

  ASSERT_TRUE(post(2, false));
  EXPECT_NE(trimmed(tryRun("/usr/bin/systemctl", {"is-active", unit}).output), "active");
  record = json::parse(readFile("/var/lib/kiv-network/interface-firewall.json"));
  EXPECT_FALSE(record.contains("sockets")) << record.dump();

  Answer a = call("POST", "/network/interface-firewall", json{{"revision", 3}, {"interfaces", json::array()}}.dump());
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_NE(zone(ports.a), "trusted");
  EXPECT_NE(zone("blue"), "trusted");
}

TEST_F(RoutingActivationImage, ARollbackBlockedByAForeignRouteFinishesAtRestartOnceItIsGone) {
  const std::string id = activate(blueRedPlan(ports, 4));
  waitStatus(routingApplied, "applied");
  ASSERT_TRUE(exists("red"));
  EXPECT_EQ(portState(ports.c).master, "red");
  ip({"route", "add", "blackhole", "203.0.113.0/24", "table", "200"});
  Answer r = call("POST", "/network/routing/rollback", json{{"id", id}}.dump());
  EXPECT_EQ(r.status, 202) << r.raw << daemon->logTail();
  json s = waitStatus([](const json& v) { return at(v, {"activation", "status"}) == "rollback_failed"; },
                      "rollback_failed");
  EXPECT_EQ(at(s, {"activation", "error"}), "routing rollback needs root console recovery") << s.dump();
  EXPECT_EQ(at(s, {"routingBusy"}), true);

  ASSERT_NO_FATAL_FAILURE(crash());
  ip({"route", "delete", "blackhole", "203.0.113.0/24", "table", "200"});
  ASSERT_NO_FATAL_FAILURE(start());
  s = status();
  EXPECT_EQ(at(s, {"activation", "status"}), "rolled_back") << s.dump();
  expectConfirmed(s, 3);
  EXPECT_FALSE(exists("red"));
  expectBlue();
  auto handed =
      kiv::kivtest::waitFor([&] { return portState(ports.c) == baseC; }, 60s, "c handed back", kServicePoll);
  EXPECT_TRUE(handed) << describe(portState(ports.c)) << ", before: " << describe(baseC);
}

TEST_F(RoutingActivationImage, ARolledBackTransactionIsLeftAloneAtRestart) {
  const std::string before = readFile(kJournal);
  const int blue = linkIndex("blue"), vlan = linkIndex("vl10");
  const PortState c = portState(ports.c);
  ASSERT_NO_FATAL_FAILURE(restart());
  json s = status();
  EXPECT_EQ(at(s, {"activation", "status"}), "rolled_back") << s.dump();
  expectConfirmed(s, 3);
  EXPECT_EQ(readFile(kJournal), before);
  EXPECT_EQ(linkIndex("blue"), blue);
  EXPECT_EQ(linkIndex("vl10"), vlan);
  EXPECT_EQ(portState(ports.c), c) << describe(portState(ports.c));
}

TEST_F(RoutingActivationImage, AnAppliedTransactionToCommitAtOnceIsCommittedAtRestart) {
  // The task commits at once after its apply, so the journal between the two
  // is made here: an applied transaction, then the daemon killed and the
  // transaction marked to commit at once.
  activate(blueRedPlan(ports, 5));
  waitStatus(routingApplied, "applied");
  ASSERT_NO_FATAL_FAILURE(crash());
  json journal = json::parse(readFile(kJournal), nullptr, false);
  ASSERT_TRUE(journal.is_object());
  ASSERT_EQ(at(journal, {"transaction", "status"}), "pending");
  ASSERT_EQ(at(journal, {"transaction", "applied"}), true);
  journal["transaction"]["commitImmediately"] = true;
  ASSERT_NO_FATAL_FAILURE(writeJournal(kJournal, journal));
  ASSERT_NO_FATAL_FAILURE(start());
  json s = status();
  EXPECT_EQ(at(s, {"activation", "status"}), "confirmed") << s.dump() << daemon->logTail();
  expectConfirmed(s, 5);
  journal = json::parse(readFile(kJournal), nullptr, false);
  EXPECT_FALSE(journal["transaction"].contains("commitImmediately")) << journal.dump();
  expectBlue();
  EXPECT_NE(details("red").find("group 31999"), std::string::npos);
  EXPECT_EQ(portState(ports.c).master, "red");
  EXPECT_EQ(portState(ports.c).addresses, "10.2.0.1/24");
}

TEST_F(RoutingActivationImage, AnActivationFromKivApisSavedDraftIsConfirmedByItsOwnerOnly) {
  kiv::kivtest::TempTree tree;
  api::Env env = api::programEnv(tree);
  env["KIV_NETWORK_SOCKET"] = kSocket;
  api::Api program(tree, env);
  ASSERT_TRUE(api::serving()) << program.err();
  const api::Client admin = api::setUpAdministrator();

  // The blue plan as an administrator saves it: red goes, port c is handed back.
  const json draft = {
      {"name", "lab"},
      {"management", {{"interface", "mgmt0"}, {"allowed_cidrs", {"192.168.100.0/24"}}}},
      {"wan", {{"interface", "wan0"}}},
      {"vpn", json::object()},
      {"routing",
       {{"vrfs", {{{"name", "blue"},
                   {"table", 100},
                   {"interfaces", {ports.a}},
                   {"addresses", {{{"interface", ports.a}, {"address", "10.1.0.1/24"}}}}}}},
        {"vlans", {{{"name", "vl10"}, {"parent", ports.b}, {"id", 10}, {"vrf", "blue"},
                    {"addresses", {"10.10.0.1/24"}}}}}}},
      {"tls", json::object()}};
  const std::int64_t before = json::parse(api::curl("GET", "/api/config", admin).body)["revision"];
  auto saved = api::curl("PUT", "/api/config", admin,
                         json{{"revision", before}, {"config", draft}}.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto activated = api::curl("POST", "/api/routing/activate", admin,
                             json{{"confirmation", "activate"}, {"revision", before + 1}}.dump());
  ASSERT_EQ(activated.status, 202) << activated.body << program.err() << daemon->logTail();
  const std::string id = json::parse(activated.body)["id"];

  json shown;
  auto applied = kiv::kivtest::waitFor(
      [&] {
        auto s = api::curl("GET", "/api/routing/activation", admin);
        shown = json::parse(s.body, nullptr, false);
        return s.status == 200 && shown.is_object() && routingApplied(shown);
      },
      300s, "the activation from kiv-api applied", kRoutingStatusPoll);
  ASSERT_TRUE(applied) << shown.dump() << daemon->logTail();
  EXPECT_EQ(at(shown, {"activation", "id"}), id) << shown.dump();
  expectBlue();
  EXPECT_FALSE(exists("red"));

  // Local administrators share one owner digest; another administrator is
  // another digest (a Tavik identity's), which kiv-network refuses.
  Answer foreign = call("POST", "/network/routing/confirm", json{{"id", id}}.dump());
  EXPECT_EQ(foreign.status, 409) << foreign.raw;
  EXPECT_EQ(at(foreign.body, {"error"}), "routing activation is no longer pending") << foreign.raw;
  const std::string confirm = json{{"confirmation", "confirm"}, {"id", id}}.dump();
  auto owned = api::curl("POST", "/api/routing/confirm", admin, confirm);
  ASSERT_EQ(owned.status, 200) << owned.body << daemon->logTail();
  EXPECT_EQ(at(json::parse(owned.body), {"status"}), "confirmed") << owned.body;
  auto s = api::curl("GET", "/api/routing/activation", admin);
  json settled = json::parse(s.body, nullptr, false);
  EXPECT_EQ(at(settled, {"activation", "status"}), "confirmed") << s.body;
  expectConfirmed(settled, before + 1);
  auto handed =
      kiv::kivtest::waitFor([&] { return portState(ports.c) == baseC; }, 60s, "c handed back", kServicePoll);
  EXPECT_TRUE(handed) << describe(portState(ports.c)) << ", before: " << describe(baseC);
}

}  // namespace
