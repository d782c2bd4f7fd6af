// Routing activation through the real programs: curl against kiv-api, which
// builds the activation from its saved draft and sends it to the real
// kiv-network (driving a private NetworkManager). This kernel has no VRF, so
// kiv-network takes the activation, its apply fails and is undone; what
// kiv-network answers comes back through kiv-api unchanged.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "kivtest/assert_ok.h"
#include "kivtest/network_daemon.h"
#include "kivtest/network_manager.h"
#include "kivtest/paths.h"
#include "management/program_testing.h"
#include "platform/crypto.h"
#include "platform/encoding.h"

#ifndef KIV_NETWORK_BINARY
#error "KIV_NETWORK_BINARY names the kiv-network program"
#endif

namespace kiv::management {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kJournal[] = "/var/lib/kiv-network/routing.json";

// VRF blue on table 1001 without ports: the sandbox's only ports are veth
// pairs, which kiv-network refuses as data ports; management and WAN stay out
// of it.
constexpr char kDraft[] =
    R"({"name":"lab","management":{"interface":"mgmt0","allowed_cidrs":["192.168.100.0/24"]},)"
    R"("wan":{"interface":"wan0"},"vpn":{},"routing":{"vrfs":[{"name":"blue","table":1001}]},"tls":{}})";

json journal() {
  auto j = json::parse(slurp(kJournal), nullptr, false);
  return j.is_discarded() ? json(nullptr) : j;
}

// Rewrites the journal the way kiv-network writes it: whole, by a rename, 0600.
void writeJournal(const json& j) {
  const std::string next = std::string(kJournal) + ".test";
  std::ofstream(next) << j.dump();
  ASSERT_EQ(::chmod(next.c_str(), 0600), 0);
  ASSERT_EQ(::rename(next.c_str(), kJournal), 0);
}

TEST(RoutingProgram, ActivationFromTheSavedDraftReachesTheRealNetworkService) {
  kivtest::TempTree tree;
  kivtest::SystemBus bus;
  kivtest::NetworkManager nm;
  ASSERT_OK(bus.start());
  ASSERT_OK(nm.start(bus));
  // A LAN port for the roles file; the plan itself uses none.
  ASSERT_OK(nm.addVeth("lan1", "lan1p"));
  ASSERT_OK(nm.manage("lan1"));
  ASSERT_OK(kivtest::prepareNetworkHost());
  std::ofstream("/etc/kiv/network-roles.json")
      << R"({"managementInterface":"mgmt0","wanInterface":"wan0","lanInterfaces":["lan1"]})";
  ASSERT_EQ(::chmod("/etc/kiv/network-roles.json", 0644), 0);
  ASSERT_EQ(::mkdir("/var/lib/kiv-network", 0700) == 0 || errno == EEXIST, true);

  kivtest::BackgroundProcess network;
  ASSERT_OK(kivtest::startNetwork(network, KIV_NETWORK_BINARY, tree.path("kiv-network.log")));
  Env env = programEnv(tree);
  env["KIV_NETWORK_SOCKET"] = kivtest::kNetworkSocket;
  Api api(tree, env);
  ASSERT_TRUE(serving()) << api.err();
  Client admin = setUpAdministrator();
  const std::int64_t before = json::parse(curl("GET", "/api/config", admin).body)["revision"];
  auto saved = curl("PUT", "/api/config", admin,
                    R"({"revision":)" + std::to_string(before) + R"(,"config":)" + kDraft + "}");
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string activate =
      R"({"confirmation":"activate","revision":)" + std::to_string(before + 1) + "}";

  auto activated = curl("POST", "/api/routing/activate", admin, activate);
  ASSERT_EQ(activated.status, 202) << activated.body << network.logTail();
  auto pending = json::parse(activated.body);
  EXPECT_EQ(pending["status"], "pending") << activated.body;
  const std::string id = pending["id"];

  // The apply fails here and is undone; the journal says how it ended.
  ASSERT_OK(kivtest::waitFor(
      [&] {
        json j = journal();
        return j.is_object() && j.contains("transaction") && j["transaction"]["id"] == id &&
               j["transaction"]["status"] != "pending";
      },
      90s, "the failed activation undone"));
  const json settled = journal()["transaction"];
  EXPECT_EQ(settled["owner"], localOwner());
  EXPECT_EQ(settled["request"]["configDigest"],
            platform::hexEncode(platform::sha256(std::string_view(kDraft))));

  auto status = curl("GET", "/api/routing/activation", admin);
  ASSERT_EQ(status.status, 200) << status.body;
  auto shown = json::parse(status.body);
  EXPECT_EQ(shown["activation"]["id"], id) << status.body;
  EXPECT_EQ(shown["activation"]["status"], settled["status"]) << status.body;
  const auto direct = kivtest::networkCall("GET", "/network/routing", "", localOwner());
  EXPECT_EQ(status.body, direct.body);

  // kiv-network's refusal, relayed as it wrote it.
  const std::string idBody = R"({"id":")" + id + "\"}";
  auto confirmed = curl("POST", "/api/routing/confirm", admin, R"({"confirmation":"confirm","id":")" + id + "\"}");
  EXPECT_EQ(confirmed.status, 409) << confirmed.body;
  EXPECT_EQ(confirmed.body, R"({"error":"routing activation is no longer pending"})" "\n");
  const auto directConfirm = kivtest::networkCall("POST", "/network/routing/confirm", idBody, localOwner());
  EXPECT_EQ(directConfirm.status, 409);
  EXPECT_EQ(confirmed.body, directConfirm.body);

  // A failed recovery holds activation and confirmation until the console.
  json marked = journal();
  marked["recoveryError"] = "committed or pending routing recovery needs console inspection";
  writeJournal(marked);
  const std::string needsRecovery =
      R"({"error":"standalone routing needs recovery before activation or confirmation"})" "\n";
  auto again = curl("POST", "/api/routing/activate", admin, activate);
  EXPECT_EQ(again.status, 503) << again.body;
  EXPECT_EQ(again.body, needsRecovery);
  auto confirmAgain = curl("POST", "/api/routing/confirm", admin, R"({"confirmation":"confirm","id":")" + id + "\"}");
  EXPECT_EQ(confirmAgain.status, 503);
  EXPECT_EQ(confirmAgain.body, needsRecovery);

  network.stop();
  ::unlink(kivtest::kNetworkSocket);
  auto stopped = curl("GET", "/api/routing/activation", admin);
  EXPECT_EQ(stopped.status, 503);
  EXPECT_EQ(stopped.body, R"({"error":"standalone routing helper is unavailable; inspect kiv-network.service"})" "\n");
}

// Live inspection without a routing record: kiv-network's exact bytes, with
// no final newline, come back through kiv-api's route unchanged.
TEST(RoutingProgram, InspectionIsRelayedByteForByte) {
  kivtest::TempTree tree;
  ASSERT_OK(kivtest::prepareNetworkHost());
  ASSERT_EQ(::mkdir("/var/lib/kiv-network", 0700) == 0 || errno == EEXIST, true);
  kivtest::BackgroundProcess network;
  ASSERT_OK(kivtest::startNetwork(network, KIV_NETWORK_BINARY, tree.path("kiv-network.log")));
  Env env = programEnv(tree);
  env["KIV_NETWORK_SOCKET"] = kivtest::kNetworkSocket;
  Api api(tree, env);
  ASSERT_TRUE(serving()) << api.err();
  Client admin = setUpAdministrator();

  const std::pair<const char*, const char*> cases[] = {
      {R"({"kind":"routes"})", R"({"kind":"routes","source":"live","data":{}})"},
      {R"({"kind":"configuration"})", R"({"kind":"configuration","source":"applied-intent","data":null})"},
  };
  for (const auto& [body, answer] : cases) {
    const auto direct = kivtest::networkCall("POST", "/network/inspect", body, localOwner());
    EXPECT_EQ(direct.status, 200) << direct.raw;
    EXPECT_EQ(direct.body, answer);
    auto relayed = curl("POST", "/api/routing/inspect", admin, body);
    EXPECT_EQ(relayed.status, 200) << relayed.body;
    EXPECT_EQ(relayed.body, answer);
  }
  auto refused = curl("POST", "/api/routing/inspect", admin, R"({"kind":"routes","vrf":"blue"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"error":"VRF is not configured for this inspection"})" "\n");
}

}  // namespace
}  // namespace kiv::management
