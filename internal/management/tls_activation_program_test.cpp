// SSL VPN activation through the real kiv-api: curl against it, which forwards
// the setup console to the real kiv-network (driving a private NetworkManager)
// and builds the activation from its saved draft; a scripted control socket
// records the exact activation body and answers what the sandbox cannot give
// (an accepted activation, an active gateway, a call held open).
#include <sys/stat.h>

#include <future>

#include <nlohmann/json.hpp>

#include "hostnetwork/tls_plan.h"
#include "kivtest/assert_ok.h"
#include "kivtest/network_daemon.h"
#include "kivtest/network_manager.h"
#include "kivtest/paths.h"
#include "management/network_testing.h"
#include "management/objects.h"
#include "management/program_testing.h"
#include "management/tls_activation.h"
#include "management/tls_activation_testing.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/json.h"

#ifndef KIV_NETWORK_BINARY
#error "KIV_NETWORK_BINARY names the kiv-network program"
#endif

namespace kiv::management {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using nlohmann::json;

// Path on which the second test's scripted socket listens; kiv-api reads it from
// KIV_NETWORK_SOCKET, so the fake and the client must agree on it.
constexpr char kSocket[] = "/run/kiv-network/control.sock";
constexpr char kGolden[] = "internal/management/testdata/tls-activation.json";
// Compared with whole answers, so it must equal the sentence in tls_activation.cpp byte for byte.
// The newline is a separate ordinary literal because a raw string would keep the backslash and the
// n as two characters.
constexpr char kApplying[] =
    R"({"error":"SSL VPN changes are still applying; your edits can be saved after this operation"})" "\n";

// The draft of the route tests' golden body: profiles 2, 5 (disabled) and 7.
const std::string& kDraft = kTLSDraft;

Env networkEnv(const kivtest::TempTree& tree) {
  Env env = programEnv(tree);
  env["KIV_NETWORK_SOCKET"] = kSocket;
  return env;
}

// Saves kDraft; the revision it got.
std::int64_t saveDraft(const Client& admin) {
  // A save must name the revision it replaces, so the current one is read first.
  const std::int64_t before = json::parse(curl("GET", "/api/config", admin).body)["revision"];
  // The draft is spliced in as a JSON object, not as a quoted string. Its text has to be stored
  // unchanged, because configDigest is a hash of the saved bytes.
  auto saved = curl("PUT", "/api/config", admin, R"({"revision":)" + std::to_string(before) + R"(,"config":)" + kDraft + "}");
  // EXPECT and not ASSERT: the fatal macros return without a value and do not compile in a
  // function that returns one.
  EXPECT_EQ(saved.status, 200) << saved.body;
  return before + 1;
}

// kiv-api compares this revision with the saved draft's and answers 409 when they differ, so
// callers pass what saveDraft returned.
std::string activation(std::int64_t revision) {
  return R"({"confirmation":"activate","revision":)" + std::to_string(revision) + "}";
}

// Makes the same calls twice, through kiv-api and straight to the kiv-network socket, and compares
// the answers, so no wording of kiv-network has to be repeated here.
TEST(TLSActivationProgram, SetupAndRefusalsComeFromTheRealNetworkService) {
  kivtest::TempTree tree;
  kivtest::SystemBus bus;
  kivtest::NetworkManager nm;
  ASSERT_OK(bus.start());
  ASSERT_OK(nm.start(bus));
  // Gives the interface change further down a connected eth1 to act on.
  auto uuid = nm.addConnectedEthernet({.name = "eth1", .interface = "eth1", .address = "10.10.0.1/24"}, "eth1peer");
  ASSERT_TRUE(uuid) << uuid.error().message();
  ASSERT_OK(kivtest::prepareNetworkHost());
  ASSERT_TRUE(::mkdir("/var/lib/kiv-network", 0700) == 0 || errno == EEXIST);
  kivtest::BackgroundProcess network;
  ASSERT_OK(kivtest::startNetwork(network, KIV_NETWORK_BINARY, tree.path("kiv-network.log")));
  Api api(tree, networkEnv(tree));
  ASSERT_TRUE(serving()) << api.err();
  Client admin = setUpAdministrator();

  // A console account made through kiv-api, its members re-encoded in byte order.
  auto made = curl("POST", "/api/vpn/tls/setup", admin,
                   R"({"username":"alice","password":"alice's first password","action":"user"})");
  ASSERT_EQ(made.status, 200) << made.body << network.logTail();
  auto shownMade = json::parse(made.body);
  EXPECT_EQ(shownMade["users"][0]["username"], "alice") << made.body;
  EXPECT_EQ(made.body.find("alice's first password"), std::string::npos);
  // Shows that the account really was stored, so the missing password in the answer above and in
  // the logs below is not merely the result of nothing having happened.
  EXPECT_NE(slurp("/var/lib/kiv-vpn/console-users.json").find("alice"), std::string::npos);
  EXPECT_EQ(api.err().find("alice's first password"), std::string::npos);
  EXPECT_EQ(api.out().find("alice's first password"), std::string::npos);

  auto listed = curl("GET", "/api/vpn/tls/setup", admin);
  ASSERT_EQ(listed.status, 200) << listed.body;
  const auto direct = kivtest::networkCall("GET", "/network/tls/setup", "", localOwner());
  EXPECT_EQ(listed.body, direct.body);

  // kiv-network's own answers to the lifecycle calls, relayed as it wrote them.
  const std::int64_t revision = saveDraft(admin);
  auto activated = curl("POST", "/api/vpn/tls/activate", admin, activation(revision));
  auto request = tlsActivationRequest(kDraft, revision);
  ASSERT_TRUE(request) << request.error();
  // Rebuilds the body kiv-api should have sent, from the same draft and revision, and posts it
  // directly. Equal answers are only possible while both calls are refused: an accepted first
  // activation would change the state the second one meets.
  const auto directActivate = kivtest::networkCall("POST", "/network/tls/activate",
                                                   platform::json::encode(hostnetwork::toValue(*request)), localOwner());
  EXPECT_EQ(activated.status, directActivate.status) << activated.body;
  EXPECT_EQ(activated.body, directActivate.body);
  EXPECT_NE(activated.status, 202) << activated.body;
  auto status = curl("GET", "/api/vpn/tls/activation", admin);
  const auto directStatus = kivtest::networkCall("GET", "/network/tls", "", localOwner());
  EXPECT_EQ(status.status, directStatus.status);
  // Only answers other than 200 are relayed untouched. A 200 passes through tlsStatusWithMatch,
  // which adds a member and reorders the rest, so its bytes may differ from the direct answer.
  if (status.status != 200) {
    EXPECT_EQ(status.body, directStatus.body);
  }

  // A pending interface change is told before the body is looked at.
  const std::string change =
      R"({"confirmation":"apply","interface":"eth1","method":"static","address":"10.30.0.1/24",)"
      R"("addresses":["10.30.0.1/24"],"gateway":"10.30.0.254","dns":["10.30.0.53"],"dnsMode":"manual"})";
  auto configured = curl("POST", "/api/network/configure", admin, change);
  ASSERT_EQ(configured.status, 202) << configured.body << network.logTail();
  // The second body cannot be decoded as a map of strings and would fail on its own. Getting the
  // same 409 for both shows that requireNetworkIdle runs before decode.
  for (std::string body : {R"({"action":"user","username":"bob","password":"bob's first password"})",
                           R"({"action":1})"}) {
    auto refused = curl("POST", "/api/vpn/tls/setup", admin, body);
    EXPECT_EQ(refused.status, 409) << refused.body;
    EXPECT_EQ(refused.body,
              R"({"error":"confirm or undo the pending NIC change before appliance maintenance"})" "\n");
  }
  EXPECT_EQ(slurp("/var/lib/kiv-vpn/console-users.json").find("bob"), std::string::npos);
  const std::string id = json::parse(configured.body)["id"];
  EXPECT_EQ(curl("POST", "/api/network/rollback", admin, R"({"confirmation":"rollback","id":")" + id + "\"}").status,
            202);

  // With the daemon stopped and its socket file gone, releasedCall gets no reply, which setup
  // turns into the 503 below. A GET skips the pending-change check, so that check cannot be the
  // source of the answer.
  network.stop();
  ::unlink(kSocket);
  auto stopped = curl("GET", "/api/vpn/tls/setup", admin);
  EXPECT_EQ(stopped.status, 503);
  EXPECT_EQ(stopped.body,
            R"({"error":"SSL VPN setup could not complete; refresh its status before retrying"})" "\n");
}

TEST(TLSActivationProgram, TheScriptedSocketGetsTheExactActivationAndItsAnswersComeBack) {
  kivtest::TempTree tree;
  ASSERT_EQ(::mkdir("/run/kiv-network", 0755), 0);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The activation refused (no future to wait on) or held until released; the
  // status answers `active`.
  auto script = [released](bool hold, std::string active) {
    // Captures by value because the handler outlives this call. The future is shared since a plain
    // std::future cannot be copied into the handlers.
    return [released, hold, active](const Received& got) {
      if (got.target == "/network/tls/activate") {
        if (!hold)
          return ScriptedSocket::Answer{409, R"({"error":"confirm the standalone data VRF before TLS activation"})" "\n"};
        released.wait();
        return ScriptedSocket::Answer{202, R"({"id":"tx1","status":"pending"})" "\n"};
      }
      if (got.target == "/network/tls") return ScriptedSocket::Answer{200, active};
      // Answers every other target, including the stop at the end of the test, which therefore
      // gets a 200.
      return ScriptedSocket::Answer{200, R"({"networkBusy":false})"};
    };
  };
  ScriptedSocket socket(kSocket, script(false, "{}"));
  Api api(tree, networkEnv(tree));
  ASSERT_TRUE(serving()) << api.err();
  Client admin = setUpAdministrator();
  const std::int64_t revision = saveDraft(admin);

  auto refused = curl("POST", "/api/vpn/tls/activate", admin, activation(revision));
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, R"({"error":"confirm the standalone data VRF before TLS activation"})" "\n");
  auto got = socket.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].owner, localOwner());
  EXPECT_EQ(got[0].contentType, "application/json");
  // The golden body of the route tests was built at revision 7.
  auto sent = json::parse(got[0].body);
  auto golden = json::parse(slurp(std::string(KIV_SOURCE_DIR) + "/" + kGolden));
  // The revision is the one member that depends on this run, so it is checked alone and then
  // written into the golden tree before the two are compared as parsed values.
  EXPECT_EQ(sent["revision"], revision);
  golden["revision"] = revision;
  EXPECT_EQ(sent, golden);
  EXPECT_EQ(sent["configDigest"], platform::hexEncode(platform::sha256(kDraft)));
  hostnetwork::TLSRequest decoded;
  ASSERT_TRUE(platform::json::decode(got[0].body, decoded));
  EXPECT_TRUE(decoded.Validate());

  // An activation held open in kiv-network: other transaction calls are refused
  // by kiv-api itself, the status is still forwarded.
  const std::string activeRecord = R"({"transaction":null,"active":{"revision":)" + std::to_string(revision) + R"(,"configDigest":")" +
                 platform::hexEncode(platform::sha256(kDraft)) + R"(","policyDigest":")" +
                 *tlsConfigurationPolicyDigest(kDraft) + R"("}})";
  socket.script(script(true, activeRecord));
  // Runs on its own thread because this curl returns only after release is set, and the calls
  // below have to be made in the meantime.
  auto held = std::async(std::launch::async, [&] { return curl("POST", "/api/vpn/tls/activate", admin, activation(revision)); });
  // Call one was the refused activation, so a count of two means the held one has arrived. A stop
  // sent earlier could be handled first and miss the refusal tested here.
  ASSERT_OK(kivtest::waitFor([&] { return socket.received().size() == 2; }, 30s, "the held activation"));
  // The body is valid for a stop, so the 409 can only come from the networkApplying check, which
  // lifecycle makes before reading the body.
  auto stop = curl("POST", "/api/vpn/tls/stop", admin, R"({"confirmation":"stop","revision":1})");
  EXPECT_EQ(stop.status, 409);
  EXPECT_EQ(stop.body, kApplying);
  auto during = curl("GET", "/api/vpn/tls/activation", admin);
  EXPECT_EQ(during.status, 200);
  EXPECT_EQ(json::parse(during.body)["matchesSavedConfiguration"], true) << during.body;
  release.set_value();
  auto accepted = held.get();
  EXPECT_EQ(accepted.status, 202);
  EXPECT_EQ(accepted.body, R"({"id":"tx1","status":"pending"})" "\n");

  // A later save outside the SSL VPN policy keeps the gateway current.
  auto edited = curl("PUT", "/api/config", admin,
                     R"({"revision":)" + std::to_string(revision) + R"(,"config":)" +
                         std::string(kDraft).replace(kDraft.find(R"("name":"lab")"), 12, R"("name":"lab2")") + "}");
  ASSERT_EQ(edited.status, 200) << edited.body;
  auto after = curl("GET", "/api/vpn/tls/activation", admin);
  // The new name changes the hash of the draft, so configDigest no longer matches; the flag stays
  // true through the equal policyDigest alone.
  EXPECT_EQ(json::parse(after.body)["matchesSavedConfiguration"], true) << after.body;
  socket.script(script(true, R"({"transaction":null,"active":null})"));
  after = curl("GET", "/api/vpn/tls/activation", admin);
  // A null active record yields two empty digests, and an empty digest never counts as a match,
  // hence false. The members come back in byte order although the socket sent transaction first.
  EXPECT_EQ(after.body, R"({"active":null,"matchesSavedConfiguration":false,"transaction":null})");

  // Nothing of a refused stop reached the socket.
  const std::size_t before = socket.received().size();
  EXPECT_EQ(curl("POST", "/api/vpn/tls/stop", admin, R"({"confirmation":"stop","revision":0})").status, 400);
  EXPECT_EQ(socket.received().size(), before);
  // Revision 4 names the active SSL VPN, not the saved draft, so kiv-api requires only that it be
  // at least 1. stopBody forwards the revision and drops the confirmation word.
  auto stopped = curl("POST", "/api/vpn/tls/stop", admin, R"({"confirmation":"stop","revision":4})");
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(socket.received().back().target, "/network/tls/stop");
  EXPECT_EQ(socket.received().back().body, R"({"revision":4})");
}

}  // namespace
}  // namespace kiv::management
