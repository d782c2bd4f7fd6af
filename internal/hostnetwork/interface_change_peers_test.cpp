// The interface change transaction of the real kiv-network program against a
// real NetworkManager on a private bus: what the administrator's routes do to
// the device, the saved profile and the checkpoint, and what a restart finds
// after the program was killed at each journaled stage.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kivtest/assert_ok.h"
#include "kivtest/network_daemon.h"
#include "kivtest/network_manager_fixture.h"
#include "kivtest/paths.h"
#include "kivtest/tempdir.h"
#include "platform/context.h"
#include "platform/process.h"
#include "platform/socket.h"

#ifndef KIV_NETWORK_BINARY
#error "KIV_NETWORK_BINARY names the kiv-network program under test"
#endif

namespace kiv::hostnetwork {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using kivtest::waitFor;
using kivtest::waitForAddress;

constexpr char kJournal[] = "/var/lib/kiv-network/transaction.json";
const std::string kOwner = std::string(32, '0') + std::string(32, 'e');
const std::string kOtherOwner = std::string(64, 'f');

constexpr char kDevice[] = "eth1";
constexpr char kOldAddress[] = "10.10.0.1/24";
constexpr char kNewAddress[] = "10.20.0.1/24";
// A static request that changes every property the transaction writes.
const std::string kRequest =
    R"({"interface":"eth1","method":"static","address":"10.20.0.1/24","addresses":["10.20.0.1/24"],)"
    R"("gateway":"10.20.0.254","dns":["10.20.0.53"],"dnsMode":"manual"})";
const std::vector<std::string> kRequestedProfile = {
    "ipv4.method",          "manual",      "ipv4.addresses",         "10.20.0.1/24",
    "ipv4.gateway",         "10.20.0.254", "ipv4.dns",               "10.20.0.53",
    "ipv4.ignore-auto-dns", "yes",         "connection.autoconnect", "yes"};
const char kExpired[] = "checkpoint expired or removed; previous saved configuration retained";

using Answer = kivtest::ParsedAnswer<json>;

Answer post(const std::string& path, const std::string& body, const std::string& owner = kOwner) {
  return kivtest::networkCallJSON<json>("POST", path, body, owner);
}

std::string idBody(const std::string& id) { return json{{"id", id}}.dump(); }

// The journal as the program left it; null when there is none (or it is torn).
json journal() {
  std::ifstream in(kJournal);
  if (!in) return nullptr;
  std::stringstream s;
  s << in.rdbuf();
  json j = json::parse(s.str(), nullptr, false);
  return j.is_discarded() ? json(nullptr) : j;
}

std::string checkpointOf(const json& j) {
  return j.is_object() ? j.value("checkpoint", "") : "";
}

// Rewrites the journal the way the program writes it at a stage we cannot hit by
// timing: one compact JSON object in the program's member order, mode 0600,
// replaced atomically.
void editJournal(const std::function<void(nlohmann::ordered_json&)>& change) {
  std::ifstream in(kJournal);
  std::stringstream s;
  s << in.rdbuf();
  auto j = nlohmann::ordered_json::parse(s.str(), nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << s.str();
  change(j);
  const std::string tmp = std::string(kJournal) + ".test";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << j.dump();
  }
  ASSERT_EQ(::chmod(tmp.c_str(), 0600), 0);
  ASSERT_EQ(std::rename(tmp.c_str(), kJournal), 0);
}

std::string rfc3339In(std::chrono::seconds from) {
  auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + from);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return buf;
}

platform::Status waitForJournal(const std::function<bool(const json&)>& done, const std::string& what,
                                std::chrono::milliseconds limit = 90s) {
  json last;
  auto s = waitFor(
      [&] {
        last = journal();
        return last.is_object() && done(last);
      },
      limit, "journal: " + what);
  if (!s) return platform::fail(s.error().message() + " (last: " + last.dump() + ")");
  return {};
}

// A real NetworkManager with eth1 managed and running its saved static profile
// at 10.10.0.1/24, the management identity on another interface (no address
// move), and kiv-network serving.
class InterfaceChangePeers : public kivtest::NetworkManagerTest {
 public:
  void SetUp() override {
    NetworkManagerTest::SetUp();
    if (HasFatalFailure()) return;
    auto id = nm.addConnectedEthernet({.name = "eth1", .interface = kDevice, .address = kOldAddress}, "eth1peer");
    ASSERT_TRUE(id) << id.error().message();
    uuid = *id;
    ASSERT_OK(waitForAddress(kDevice, kOldAddress, true));
    ASSERT_OK(kivtest::prepareNetworkHost());
    startDaemon();
  }

  void startDaemon() {
    daemon = std::make_unique<kivtest::BackgroundProcess>();
    ASSERT_OK(kivtest::startNetwork(*daemon, KIV_NETWORK_BINARY,
                                    tree.path("kiv-network." + std::to_string(++starts) + ".log")));
  }

  // kill -9: nothing of the program's own runs after it.
  void crash() { daemon->kill(); }

  std::string diagnostics() {
    return "\nkiv-network:\n" + daemon->logTail() + "\nNetworkManager:\n" + nm.logTail(3000) +
           "\njournal: " + journal().dump();
  }

  std::string settingsFlags() {
    auto path = kivtest::NetworkManager::objectPath(
        nm.busctl({"call", "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager/Settings",
                   "org.freedesktop.NetworkManager.Settings", "GetConnectionByUuid", "s", uuid})
            .output);
    auto r = nm.busctl({"get-property", "org.freedesktop.NetworkManager", path,
                        "org.freedesktop.NetworkManager.Settings.Connection", "Flags"});
    std::string s = r.output;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  std::string field(const std::string& name) { return nm.profileField(uuid, name).value_or("<unreadable>"); }

  // The saved profile, the device and the checkpoints as the original
  // configuration left them.
  void expectOriginalRestored() {
    ASSERT_OK(waitForAddress(kDevice, kOldAddress, true));
    EXPECT_EQ(kivtest::ipv4Addresses(kDevice), std::vector<std::string>{kOldAddress}) << diagnostics();
    EXPECT_EQ(field("ipv4.addresses"), kOldAddress);
    EXPECT_EQ(field("ipv4.gateway"), "");
    EXPECT_EQ(field("ipv4.dns"), "");
    EXPECT_EQ(field("ipv4.ignore-auto-dns"), "no");
    EXPECT_EQ(field("connection.autoconnect"), "no");
    EXPECT_EQ(settingsFlags(), "u 0");  // saved, not a change in memory only
    EXPECT_EQ(nm.activeProfile(kDevice), uuid);
    EXPECT_EQ(nm.checkpoints(), "ao 0");
  }

  void expectRequestCommitted() {
    ASSERT_OK(waitForAddress(kDevice, kNewAddress, true));
    EXPECT_EQ(kivtest::ipv4Addresses(kDevice), std::vector<std::string>{kNewAddress}) << diagnostics();
    for (std::size_t i = 0; i < kRequestedProfile.size(); i += 2)
      EXPECT_EQ(field(kRequestedProfile[i]), kRequestedProfile[i + 1]) << kRequestedProfile[i];
    EXPECT_EQ(settingsFlags(), "u 0");
    EXPECT_EQ(nm.activeProfile(kDevice), uuid);
    EXPECT_EQ(nm.checkpoints(), "ao 0");
  }

  // POST /network/configure with kRequest (or `body`); returns the id.
  // An empty id (with a test failure) when it was refused.
  std::string configure(const std::string& body = kRequest) {
    Answer a = post("/network/configure", body);
    EXPECT_EQ(a.status, 202) << a.raw << diagnostics();
    return a.status == 202 && a.body.is_object() ? a.body.value("id", "") : "";
  }

  platform::Status waitApplied() {
    KIV_TRY(waitForJournal([](const json& j) { return j.value("applied", false); }, "applied"));
    return waitForAddress(kDevice, kNewAddress, true);
  }

  kivtest::TempTree tree;
  std::unique_ptr<kivtest::BackgroundProcess> daemon;
  std::string uuid;
  int starts = 0;
};

TEST_F(InterfaceChangePeers, ConfigureAnswersThePublicViewAndConfirmMakesTheChangePermanent) {
  Answer a = post("/network/configure", kRequest);
  ASSERT_EQ(a.status, 202) << a.raw << diagnostics();
  ASSERT_TRUE(a.body.is_object()) << a.raw;
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"applied", "expiresAt", "id", "managementUrls", "request", "status"}))
      << a.raw;
  // Members in sorted order, as a generic object is written.
  EXPECT_EQ(a.raw.rfind(R"({"applied":false,"expiresAt":")", 0), 0u) << a.raw;
  EXPECT_EQ(a.body["status"], "pending");
  EXPECT_EQ(a.body["applied"], false);
  EXPECT_EQ(a.body["managementUrls"], json::array());
  EXPECT_EQ(a.body["request"], json::parse(kRequest));
  const std::string id = a.body.value("id", "");
  EXPECT_EQ(id.size(), 43u);

  // Journaled with its checkpoint before anything on the host changed.
  json j = journal();
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j["id"], id);
  EXPECT_EQ(j["owner"], kOwner);
  EXPECT_EQ(j["connectionUUID"], uuid);
  const std::string checkpoint = checkpointOf(j);
  EXPECT_EQ(nm.checkpoints(), "ao 1 \"" + checkpoint + "\"");
  EXPECT_EQ(j["original"]["addresses"], json::array({kOldAddress}));
  EXPECT_EQ(j["wasActive"], true);
  EXPECT_EQ(j["originalAutoconnect"], false);

  // Live in NetworkManager only: the saved profile is untouched until confirmed.
  ASSERT_OK(waitApplied());
  EXPECT_EQ(kivtest::ipv4Addresses(kDevice), std::vector<std::string>{kNewAddress});
  EXPECT_EQ(settingsFlags(), "u 1");
  EXPECT_EQ(nm.checkpoints(), "ao 1 \"" + checkpoint + "\"");

  Answer c = post("/network/confirm", idBody(id));
  ASSERT_EQ(c.status, 202) << c.raw << diagnostics();
  EXPECT_EQ(c.body["status"], "pending");
  EXPECT_EQ(c.body["applied"], true);
  EXPECT_FALSE(c.body.contains("checkpoint"));
  EXPECT_FALSE(c.body.contains("owner"));

  ASSERT_OK(waitForJournal([](const json& x) { return x["status"] == "confirmed"; }, "confirmed"));
  j = journal();
  EXPECT_EQ(j["applied"], true);
  EXPECT_EQ(j["commitReady"], true);
  EXPECT_FALSE(j.contains("error")) << j.dump();
  EXPECT_FALSE(j["request"].contains("commitImmediately"));
  expectRequestCommitted();

  // A confirmed change is no longer pending for anyone.
  Answer again = post("/network/confirm", idBody(id));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, json({{"error", "network change is no longer pending"}}));
}

TEST_F(InterfaceChangePeers, RollbackAfterTheHandOverRestoresTheProfile) {
  const std::string id = configure();
  ASSERT_FALSE(id.empty());
  ASSERT_OK(waitApplied());
  Answer r = post("/network/rollback", idBody(id));
  ASSERT_EQ(r.status, 202) << r.raw << diagnostics();
  EXPECT_EQ(r.body["status"], "pending");
  // The task waits 2 s so that the answer is out before anything moves.
  EXPECT_EQ(journal()["status"], "pending");
  EXPECT_EQ(kivtest::ipv4Addresses(kDevice), std::vector<std::string>{kNewAddress});

  ASSERT_OK(waitForJournal([](const json& x) { return x["status"] == "rolled_back"; }, "rolled back"));
  json j = journal();
  EXPECT_EQ(j["applied"], false);
  EXPECT_FALSE(j.contains("error")) << j.dump();
  expectOriginalRestored();
}

// NetworkManager's own expiry is a rollback of the device followed by the
// removal of the checkpoint; the test does exactly that over the bus instead of
// waiting 120 s (the real timeout has its own test below).
TEST_F(InterfaceChangePeers, CheckpointRolledBackWithoutConfirmationRestoresTheSavedProfile) {
  ASSERT_FALSE(configure().empty());
  ASSERT_OK(waitApplied());
  const std::string checkpoint = checkpointOf(journal());
  auto rolled = nm.call("CheckpointRollback", "o", {checkpoint});
  ASSERT_FALSE(rolled.error) << rolled.output;

  ASSERT_OK(waitForJournal([](const json& x) { return x["status"] == "rolled_back"; }, "rolled back", 30s));
  json j = journal();
  EXPECT_EQ(j["error"], kExpired);
  EXPECT_EQ(j["applied"], false);
  expectOriginalRestored();
}

// Waits for NetworkManager's real 120 s checkpoint timeout: the one slow case.
TEST_F(InterfaceChangePeers, UnconfirmedChangeRollsBackAtTheRealCheckpointTimeout) {
  ASSERT_FALSE(configure().empty());
  ASSERT_OK(waitApplied());
  ASSERT_OK(waitForJournal([](const json& x) { return x["status"] == "rolled_back"; },
                           "rolled back by the checkpoint timeout", 200s));
  EXPECT_EQ(journal()["error"], kExpired);
  expectOriginalRestored();
}

TEST_F(InterfaceChangePeers, ConfirmationIsRefusedWhenNotReadyForeignOrTooLate) {
  const std::string id = configure();
  ASSERT_FALSE(id.empty());
  const json notReady = {{"error", "change not ready or confirmation deadline too close"}};
  const json notPending = {{"error", "network change is no longer pending"}};

  // Before the activation task has made the change live.
  Answer early = post("/network/confirm", idBody(id));
  EXPECT_EQ(early.status, 409) << early.raw;
  EXPECT_EQ(early.body, notReady);
  ASSERT_OK(waitApplied());

  Answer foreign = post("/network/confirm", idBody(id), kOtherOwner);
  EXPECT_EQ(foreign.status, 409) << foreign.raw;
  EXPECT_EQ(foreign.body, notPending);
  Answer unknown = post("/network/confirm", idBody(std::string(43, 'A')));
  EXPECT_EQ(unknown.status, 409) << unknown.raw;
  EXPECT_EQ(unknown.body, notPending);

  // 14 s before the deadline is too late to confirm; a rollback is still taken.
  editJournal([](nlohmann::ordered_json& j) { j["expiresAt"] = rfc3339In(14s); });
  Answer late = post("/network/confirm", idBody(id));
  EXPECT_EQ(late.status, 409) << late.raw;
  EXPECT_EQ(late.body, notReady);
  EXPECT_EQ(journal()["status"], "pending");

  // With time to spare it is queued, and a second completion waits its turn.
  editJournal([](nlohmann::ordered_json& j) { j["expiresAt"] = rfc3339In(30s); });
  Answer ok = post("/network/confirm", idBody(id));
  EXPECT_EQ(ok.status, 202) << ok.raw;
  Answer queued = post("/network/rollback", idBody(id));
  EXPECT_EQ(queued.status, 409) << queued.raw;
  EXPECT_EQ(queued.body, json({{"error", "network completion already queued"}}));
  ASSERT_OK(waitForJournal([](const json& x) { return x["status"] == "confirmed"; }, "confirmed"));
  expectRequestCommitted();
}

TEST_F(InterfaceChangePeers, CommitImmediatelyNeedsNoConfirmation) {
  auto body = json::parse(kRequest);
  body["commitImmediately"] = true;
  ASSERT_FALSE(configure(body.dump()).empty());
  ASSERT_OK(waitForJournal([](const json& x) { return x["status"] == "confirmed"; }, "confirmed"));
  json j = journal();
  EXPECT_EQ(j["applied"], true);
  EXPECT_FALSE(j["request"].contains("commitImmediately")) << j.dump();
  expectRequestCommitted();
}

// ---- What a restart finds ----

enum class Outcome { rolledBack, rolledBackExpired, confirmed };

struct RestartCase {
  const char* name;
  // Brings the transaction to its stage and kills the program there; stages no
  // timing can hit are finished by hand from the last one the program reached.
  std::function<void(InterfaceChangePeers&)> arrange;
  Outcome outcome;
};

// The saved profile as confirmation writes it before it sets "commitReady".
void saveRequestedProfile(InterfaceChangePeers& t, const std::string& address = kNewAddress) {
  std::vector<std::string> args = {"connection", "modify", "uuid", t.uuid};
  args.insert(args.end(), kRequestedProfile.begin(), kRequestedProfile.end());
  args[7] = address;
  auto r = t.nm.nmcli(args);
  ASSERT_FALSE(r.error) << r.output;
}

void killedOnceApplied(InterfaceChangePeers& t) {
  ASSERT_FALSE(t.configure().empty());
  ASSERT_OK(t.waitApplied());
  t.crash();
}

// Confirmation cut after "commitReady" was saved: the profile is saved, the
// deadline pushed 120 s away.
void killedWithCommitReady(InterfaceChangePeers& t) {
  killedOnceApplied(t);
  if (::testing::Test::HasFatalFailure()) return;
  saveRequestedProfile(t);
  editJournal([](nlohmann::ordered_json& j) {
    j["expiresAt"] = rfc3339In(120s);
    j["commitReady"] = true;
  });
}

void destroyCheckpoint(InterfaceChangePeers& t) {
  if (::testing::Test::HasFatalFailure()) return;
  auto r = t.nm.call("CheckpointDestroy", "o", {checkpointOf(journal())});
  ASSERT_FALSE(r.error) << r.output;
  ASSERT_EQ(t.nm.checkpoints(), "ao 0");
}

// As the program prepares a request that commits at once: the flag first in the
// request, a checkpoint without timeout.
void commitImmediately(InterfaceChangePeers& t) {
  if (::testing::Test::HasFatalFailure()) return;
  editJournal([](nlohmann::ordered_json& j) {
    nlohmann::ordered_json request = {{"commitImmediately", true}};
    for (const auto& [k, v] : j["request"].items()) request[k] = v;
    j["request"] = request;
  });
  auto r = t.nm.call("CheckpointAdjustRollbackTimeout", "ou", {checkpointOf(journal()), "0"});
  ASSERT_FALSE(r.error) << r.output;
}

const RestartCase kRestartCases[] = {
    {"KilledDuringTheHandOver",
     [](InterfaceChangePeers& t) {
       ASSERT_FALSE(t.configure().empty());
       t.crash();
       // The task had not started: prepared, nothing live.
       ASSERT_EQ(journal()["applied"], false) << "the program was not stopped within its 2 s wait";
       EXPECT_EQ(kivtest::ipv4Addresses(kDevice), std::vector<std::string>{kOldAddress});
     },
     Outcome::rolledBack},
    {"KilledOnceApplied", killedOnceApplied, Outcome::rolledBack},
    {"KilledOnceAppliedCommittingImmediately",
     [](InterfaceChangePeers& t) {
       killedOnceApplied(t);
       commitImmediately(t);
     },
     Outcome::confirmed},
    {"CommitReadyWithTheCheckpointAlive", killedWithCommitReady, Outcome::rolledBack},
    {"CommitReadyWithTheCheckpointAliveCommittingImmediately",
     [](InterfaceChangePeers& t) {
       killedWithCommitReady(t);
       commitImmediately(t);
     },
     Outcome::confirmed},
    {"CommitReadyCheckpointGoneProfileAsRequested",
     [](InterfaceChangePeers& t) {
       killedWithCommitReady(t);
       destroyCheckpoint(t);
     },
     Outcome::confirmed},
    {"CommitReadyCheckpointGoneProfileDiffers",
     [](InterfaceChangePeers& t) {
       killedWithCommitReady(t);
       if (::testing::Test::HasFatalFailure()) return;
       saveRequestedProfile(t, "10.20.0.2/24");
       destroyCheckpoint(t);
     },
     Outcome::rolledBackExpired},
    {"CheckpointGoneWithoutCommitReady",
     [](InterfaceChangePeers& t) {
       killedOnceApplied(t);
       destroyCheckpoint(t);
     },
     Outcome::rolledBackExpired},
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class RestartFinds : public InterfaceChangePeers, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(RestartFinds, TheOutcomeOfItsStage) {
  GetParam().arrange(*this);
  if (HasFatalFailure()) return;
  ASSERT_EQ(journal()["status"], "pending") << journal().dump();

  // Start-up recovery settles the record before the socket is served.
  startDaemon();
  if (HasFatalFailure()) return;
  json j = journal();
  switch (GetParam().outcome) {
    case Outcome::confirmed:
      EXPECT_EQ(j["status"], "confirmed") << diagnostics();
      EXPECT_EQ(j["applied"], true);
      EXPECT_FALSE(j["request"].contains("commitImmediately"));
      expectRequestCommitted();
      break;
    case Outcome::rolledBack:
      EXPECT_EQ(j["status"], "rolled_back") << diagnostics();
      EXPECT_EQ(j["applied"], false);
      EXPECT_FALSE(j.contains("error")) << j.dump();
      expectOriginalRestored();
      break;
    case Outcome::rolledBackExpired:
      EXPECT_EQ(j["status"], "rolled_back") << diagnostics();
      EXPECT_EQ(j["applied"], false);
      EXPECT_EQ(j["error"], kExpired);
      expectOriginalRestored();
      break;
  }
  // Settled for good: the daemon's passes find nothing more to do.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(journal(), j);
}

INSTANTIATE_TEST_SUITE_P(Stages, RestartFinds, ::testing::ValuesIn(kRestartCases),
                         [](const ::testing::TestParamInfo<RestartCase>& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace kiv::hostnetwork
