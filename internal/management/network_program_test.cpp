// kiv-api's network routes through the real program: curl against kiv-api,
// which talks to the real kiv-network (driving a private NetworkManager), or to
// a scripted control socket for the answers kiv-network does not give.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "hostnetwork/remote_logging_testing.h"
#include "kivtest/assert_ok.h"
#include "kivtest/network_daemon.h"
#include "kivtest/network_manager.h"
#include "kivtest/paths.h"
#include "management/network_testing.h"
#include "management/program_testing.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/socket.h"

#ifndef KIV_NETWORK_BINARY
#error "KIV_NETWORK_BINARY names the kiv-network program"
#endif

namespace kiv::management {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using nlohmann::json;

// The real kiv-network and the scripted socket both serve this one fixed path, and kiv-api is
// pointed at it through its environment. The tests therefore share state of the whole machine,
// here and under /var/lib/kiv-network, and would collide if they ran side by side.
constexpr char kSocket[] = "/run/kiv-network/control.sock";
// It has the form of a real owner, 64 hex digits as a SHA-256 gives, but is not the one kiv-api
// sends, so kiv-network takes its requests as coming from somebody else.
const std::string kOtherOwner(64, 'f');

// Adds the control socket to the common program environment, so that the started kiv-api calls
// whatever listens on kSocket.
Env networkEnv(const kivtest::TempTree& tree) {
  Env env = programEnv(tree);
  env["KIV_NETWORK_SOCKET"] = kSocket;
  return env;
}

// A request straight on the control socket.
kivtest::NetworkAnswer onSocket(const std::string& path, const std::string& body, const std::string& owner) {
  // Going around kiv-api lets the caller choose the owner, which no request through the HTTP
  // routes can do in these tests.
  return kivtest::networkCall("POST", path, body, owner);
}

// The interface change journal of kiv-network, null while there is none.
json journal() {
  // With exceptions turned off, text that does not parse gives a discarded value instead of a
  // throw. It becomes null, so a poll that meets an empty or half-written file just tries again.
  auto j = json::parse(slurp("/var/lib/kiv-network/transaction.json"), nullptr, false);
  return j.is_discarded() ? json(nullptr) : j;
}

// Polls the journal for up to 90 seconds until done accepts it; what names the awaited state for
// the failure message.
platform::Status waitForJournal(const std::function<bool(const json&)>& done, const std::string& what) {
  return kivtest::waitFor(
      [&] {
        // The file is read anew in each round. done is called for an object only, because indexing
        // null by a member name would throw inside the predicate.
        json j = journal();
        return j.is_object() && done(j);
      },
      90s, what);
}

// Takes one change from configure to confirm, then a second one, started by another owner, from
// configure to rollback. Each step waits for the journal, because the answers come before
// kiv-network has finished the work. The last part stops kiv-network and checks what kiv-api
// answers alone.
TEST(NetworkProgram, InterfaceChangesReachTheRealNetworkService) {
  kivtest::TempTree tree;
  kivtest::SystemBus bus;
  kivtest::NetworkManager nm;
  // The private bus must be up before NetworkManager is started on it.
  ASSERT_OK(bus.start());
  ASSERT_OK(nm.start(bus));
  auto uuid = nm.addConnectedEthernet({.name = "eth1", .interface = "eth1", .address = "10.10.0.1/24"}, "eth1peer");
  ASSERT_TRUE(uuid) << uuid.error().message();
  ASSERT_OK(kivtest::prepareNetworkHost());

  kivtest::BackgroundProcess network;
  // The log is kept in the temporary tree so that a failed assertion can print its tail.
  ASSERT_OK(kivtest::startNetwork(network, KIV_NETWORK_BINARY, tree.path("kiv-network.log")));

  Api api(tree, networkEnv(tree));
  ASSERT_TRUE(serving()) << api.err();
  Client admin = setUpAdministrator();
  ASSERT_EQ(curl("POST", "/api/administrators", admin, credentials("operator1")).status, 201);
  // Login is sent with the session taken from the status answer to a client that has none yet; the
  // answer to the login then gives op its own session.
  auto login = curl("POST", "/api/login", signedIn(curl("GET", "/api/status", {})), credentials("operator1"));
  ASSERT_EQ(login.status, 200) << login.body;
  Client op = signedIn(login);

  const std::string change =
      R"({"confirmation":"apply","interface":"eth1","method":"static","address":"10.20.0.1/24",)"
      R"("addresses":["10.20.0.1/24"],"gateway":"10.20.0.254","dns":["10.20.0.53"],"dnsMode":"manual"})";
  auto configured = curl("POST", "/api/network/configure", admin, change);
  ASSERT_EQ(configured.status, 202) << configured.body << network.logTail();
  // Relayed as kiv-network wrote it: its members, in its order, its one line.
  EXPECT_EQ(configured.body.rfind(R"({"applied":false,"expiresAt":")", 0), 0u) << configured.body;
  // Only the beginning of the body could be compared as text, since the expiry time and the id
  // differ from run to run. The id is needed to confirm this very change.
  auto pending = json::parse(configured.body);
  const std::string id = pending["id"];
  // kiv-network echoes the request it received, so this shows that kiv-api took the confirmation
  // word out before sending.
  EXPECT_EQ(pending["request"].contains("confirmation"), false);
  // The owner on record is the one kiv-api derives, not a name from the request body; the confirm
  // and rollback steps depend on it.
  EXPECT_EQ(journal()["owner"], localOwner());
  // The configure answer still said applied false. The change has to be in force before the next
  // step confirms it.
  ASSERT_OK(waitForJournal([](const json& j) { return j["applied"] == true; }, "applied"));

  // Another local administrator is the same owner to kiv-network.
  auto confirmed = curl("POST", "/api/network/confirm", op, R"({"confirmation":"confirm","id":")" + id + "\"}");
  EXPECT_EQ(confirmed.status, 202) << confirmed.body;
  ASSERT_OK(waitForJournal([](const json& j) { return j["status"] == "confirmed"; }, "confirmed"));

  // A change that another owner started on the socket is not ours to undo.
  auto foreign = onSocket("/network/configure",
                          R"({"interface":"eth1","method":"static","address":"10.30.0.1/24",)"
                          R"("addresses":["10.30.0.1/24"],"gateway":"10.30.0.254","dns":["10.30.0.53"],"dnsMode":"manual"})",
                          kOtherOwner);
  // The first change is already confirmed by now, so this one can become the pending change in the
  // journal.
  ASSERT_EQ(foreign.status, 202) << foreign.body;
  const std::string foreignID = json::parse(foreign.body)["id"];
  ASSERT_OK(waitForJournal([](const json& j) { return j["applied"] == true; }, "foreign change applied"));
  // admin sends the right word and the right id, so the owner is what is left to refuse it for.
  auto refused = curl("POST", "/api/network/rollback", admin,
                      R"({"confirmation":"rollback","id":")" + foreignID + "\"}");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, R"({"error":"network change is no longer pending"})" "\n");
  // The same id is accepted from its real owner. The change was thus still pending when admin was
  // refused, and the 409 did not come from an expired or finished change.
  EXPECT_EQ(onSocket("/network/rollback", R"({"id":")" + foreignID + "\"}", kOtherOwner).status, 202);
  ASSERT_OK(waitForJournal([](const json& j) { return j["status"] == "rolled_back"; }, "rolled back"));

  // Once the program is stopped and the socket file removed, kiv-api has nothing to connect to and
  // must answer with its own sentence.
  network.stop();
  ::unlink(kSocket);
  auto stopped = curl("GET", "/api/network", admin);
  EXPECT_EQ(stopped.status, 503);
  EXPECT_EQ(stopped.body, R"({"error":"NIC helper is unavailable; inspect kiv-network.service"})" "\n");
}

// Replaces kiv-network by a script on the same path. This shows the exact bytes kiv-api sends, and
// how it treats answers that are too large, carry a secret or need labels added.
TEST(NetworkProgram, WhatIsSentAndWhatComesBackFromAScriptedSocket) {
  kivtest::TempTree tree;
  // The directory must not exist yet, as mkdir would then fail and end the test.
  ASSERT_EQ(::mkdir("/run/kiv-network", 0755), 0);
  ScriptedSocket socket(kSocket);
  Api api(tree, networkEnv(tree));
  ASSERT_TRUE(serving()) << api.err();
  Client admin = setUpAdministrator();

  // The members are sent in another order than the one expected below, to make the reordering
  // visible.
  auto configured =
      curl("POST", "/api/network/configure", admin, R"({"method":"dhcp","confirmation":"apply","interface":"eth1"})");
  EXPECT_EQ(configured.status, 200);
  auto got = socket.received();
  // Exactly one request also means that neither the start of kiv-api nor the setup of the
  // administrator called kiv-network.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/network/configure");
  EXPECT_EQ(got[0].contentType, "application/json");
  EXPECT_EQ(got[0].owner, localOwner());
  // The confirmation word is gone and the other members are sorted by name: method came first and
  // now follows interface.
  EXPECT_EQ(got[0].body, R"({"interface":"eth1","method":"dhcp"})");

  // Answers out of bounds: the route's own 503, nothing of the answer relayed.
  socket.script([](const Received&) { return ScriptedSocket::Answer{200, "\"" + std::string(262143, 's') + "\""}; });
  // 262143 letters and two quotes make 262145 bytes, one more than 256 KiB. The text is valid
  // JSON, so its size alone is the reason for the refusal.
  auto oversize = curl("GET", "/api/network", admin);
  EXPECT_EQ(oversize.status, 503);
  EXPECT_EQ(oversize.body, R"({"error":"NIC helper is unavailable; inspect kiv-network.service"})" "\n");
  // 204799 letters and two quotes make 204801 bytes, one more than 200 KiB but well below the size
  // used above. The inspection route has this smaller bound of its own, and its own sentence for
  // it.
  socket.script([](const Received&) { return ScriptedSocket::Answer{200, "\"" + std::string(204799, 'i') + "\""}; });
  auto inspection = curl("POST", "/api/routing/inspect", admin, R"({"kind":"interfaces"})");
  EXPECT_EQ(inspection.status, 503);
  EXPECT_EQ(inspection.body, R"({"error":"invalid live inspection helper response"})" "\n");
  socket.script([](const Received&) {
    // An answer that holds a key's secret is refused as a whole; it is not relayed with the member
    // cut out.
    return ScriptedSocket::Answer{200, R"({"chains":[{"keys":[{"id":1,"Secret":"leaked-key"}]}]})"};
  });
  auto keys = curl("GET", "/api/routing/bgp-keys", admin);
  EXPECT_EQ(keys.status, 503);
  EXPECT_EQ(keys.body, R"({"error":"Invalid BGP key helper response"})" "\n");
  // The exact body above shows that the client does not get the secret; this shows that the
  // refusal does not write it to the log either.
  EXPECT_EQ(api.err().find("leaked-key"), std::string::npos);

  // Interface labels over the scripted inventory.
  socket.script([](const Received&) {
    return ScriptedSocket::Answer{200, R"({"interfaces":[{"mac":"00:1a:2b:3c:4d:5e","name":"eth1"}],"networkBusy":false})"};
  });
  // No label is stored yet, so an empty previousLabel matches and the save goes through.
  auto named = curl("PUT", "/api/network/interface-label", admin,
                    R"({"interface":"eth1","mac":"00:1a:2b:3c:4d:5e","label":"Uplink","previousLabel":""})");
  EXPECT_EQ(named.status, 200) << named.body;
  auto listed = curl("GET", "/api/network", admin);
  EXPECT_EQ(listed.status, 200);
  // The scripted inventory has no displayName. kiv-api adds it from its own label store, found by
  // the interface in the answer.
  EXPECT_EQ(json::parse(listed.body)["interfaces"][0]["displayName"], "Uplink") << listed.body;
  // previousLabel still claims that there is no label while Uplink is stored, so the save is
  // refused and does not overwrite the newer value.
  auto stale = curl("PUT", "/api/network/interface-label", admin,
                    R"({"interface":"eth1","mac":"00:1a:2b:3c:4d:5e","label":"Core","previousLabel":""})");
  EXPECT_EQ(stale.status, 409);
  struct stat st {};
  ASSERT_EQ(::stat("/var/lib/kiv/interface-labels.json", &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the comparison
  // covers the whole mode.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A TLS logging save through kiv-api reaches the real kiv-network, whose drop-in
// the production rsyslog check accepts; the private key is never answered.
TEST(NetworkProgram, RemoteLoggingSaveReachesTheRealNetworkService) {
  kivtest::TempTree tree;
  auto pki = hostnetwork::testsyslog::makePKI(tree);
  hostnetwork::testsyslog::SyslogHost host(tree);
  ASSERT_OK(kivtest::prepareNetworkHost());
  kivtest::BackgroundProcess network;
  ASSERT_OK(kivtest::startNetwork(network, KIV_NETWORK_BINARY, tree.path("kiv-network.log")));
  Api api(tree, networkEnv(tree));
  ASSERT_TRUE(serving()) << api.err();
  Client admin = setUpAdministrator();

  auto before = curl("GET", "/api/logging", admin);
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_EQ(json::parse(before.body)["revision"], 0);
  // The revision must equal the stored one, 0 before the first save. The same body is sent again
  // further down to serve as a stale save.
  const json body{{"revision", 0},
                  {"config",
                   {{"enabled", true}, {"host", "127.0.0.1"}, {"port", 6514}, {"transport", "tls"},
                    {"severity", 6}, {"serverName", "syslog.test"}}},
                  {"material", {{"ca", pki.ca.cert}, {"certificate", pki.client.cert}, {"privateKey", pki.client.key}}}};
  auto saved = curl("POST", "/api/logging", admin, body.dump());
  ASSERT_EQ(saved.status, 200) << saved.body << network.logTail();
  auto answer = json::parse(saved.body);
  // The save raises the revision from 0 to 1. Certificates are reported as flags only.
  EXPECT_EQ(answer["revision"], 1);
  EXPECT_EQ(answer["caConfigured"], true);
  EXPECT_EQ(answer["clientCertificateConfigured"], true);
  EXPECT_EQ(saved.body.find("PRIVATE KEY"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat("/etc/rsyslog.d/60-kiv-remote.conf", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // With -N1 rsyslogd checks its configuration and exits without starting to log, so a faulty
  // drop-in shows up as a nonzero exit status.
  auto check = platform::runProcess(platform::Context::background(), "/usr/sbin/rsyslogd", {"-N1"});
  EXPECT_EQ(check.exitStatus, 0) << check.output;

  // The body still names revision 0 while 1 is stored.
  auto stale = curl("POST", "/api/logging", admin, body.dump());
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body, R"({"error":"Logging settings changed; reload before saving"})" "\n");
  // The logging test names the revision it is meant for, here the one just saved.
  EXPECT_EQ(curl("POST", "/api/logging/test", admin, R"({"revision":1})").status, 200);
  EXPECT_EQ(network.stop(), 0) << network.logTail();
}

// BGP keychains through kiv-api to the real kiv-network: the list comes back
// as kiv-network wrote it, an added key's secret reaches only the store, and
// kiv-network's refusals keep their status and sentence.
TEST(NetworkProgram, BGPKeysListedAndEditedThroughTheRealNetworkService) {
  constexpr char kStore[] = "/var/lib/kiv-network/bgp-keys.json";
  // The quote, dollar sign, braces and hash are characters that careless quoting would change on
  // the way. Double quotes and backslashes are absent because kiv-network refuses them, as shown
  // below.
  constexpr char kSecret[] = "Pe3r'$ec{}#";
  kivtest::TempTree tree;
  ASSERT_OK(kivtest::prepareNetworkHost());
  kivtest::BackgroundProcess network;
  ASSERT_OK(kivtest::startNetwork(network, KIV_NETWORK_BINARY, tree.path("kiv-network.log")));
  Api api(tree, networkEnv(tree));
  ASSERT_TRUE(serving()) << api.err();
  Client admin = setUpAdministrator();

  auto empty = curl("GET", "/api/routing/bgp-keys", admin);
  ASSERT_EQ(empty.status, 200) << empty.body << network.logTail();
  // The same question asked directly on the socket, with the same owner, gives the bytes to
  // compare with, so any rewriting by kiv-api would show.
  EXPECT_EQ(empty.body, kivtest::networkCall("GET", "/network/bgp-keys", "", localOwner()).body);
  EXPECT_EQ(json::parse(empty.body)["chains"], json::array());
  EXPECT_EQ(json::parse(empty.body)["generation"], 0);

  // An edit names the generation it was based on. It is 0 for the empty store and 1 after this key
  // is added.
  const json add{{"operation", "add"},
                 {"generation", 0},
                 {"chain", "edge"},
                 {"mode", "md5"},
                 {"key", {{"id", 1}, {"algorithm", "md5"}, {"secret", kSecret}}}};
  auto added = curl("POST", "/api/routing/bgp-keys", admin, add.dump());
  ASSERT_EQ(added.status, 200) << added.body << network.logTail();
  auto answer = json::parse(added.body);
  EXPECT_EQ(answer["generation"], 1);
  EXPECT_EQ(answer["pending"], false);
  ASSERT_EQ(answer["chains"].size(), 1u) << added.body;
  EXPECT_EQ(answer["chains"][0]["name"], "edge");
  EXPECT_EQ(answer["chains"][0]["mode"], "md5");
  ASSERT_EQ(answer["chains"][0]["keys"].size(), 1u) << added.body;
  EXPECT_EQ(answer["chains"][0]["keys"][0]["id"], 1);
  EXPECT_FALSE(answer["chains"][0]["keys"][0].contains("secret")) << added.body;

  auto listed = curl("GET", "/api/routing/bgp-keys", admin);
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, added.body);
  EXPECT_EQ(listed.body, kivtest::networkCall("GET", "/network/bgp-keys", "", localOwner()).body);

  // The secret lives in the store, root's alone, and nowhere kiv-api answers or logs.
  struct stat st {};
  ASSERT_EQ(::stat(kStore, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The search is for the secret as a JSON string, with its quotes, which is how it stands in the
  // store.
  EXPECT_NE(slurp(kStore).find(json(kSecret).dump()), std::string::npos);
  // The digest is taken before the refused edits and compared after them, to show that none of
  // them touched the store.
  const std::string before = platform::hexEncode(platform::sha256(slurp(kStore)));

  struct Refusal {
    std::string body;
    int status;
    std::string error;
  };
  // The first body repeats the add with generation 0, now out of date. The others name the current
  // generation 1, so they get past that check and fail for their own reason: a double quote in the
  // secret, an ID in use, and an ID that does not exist.
  const Refusal refusals[] = {
      {add.dump(), 409, "keychains changed; refresh before editing"},
      {R"({"operation":"add","generation":1,"chain":"edge","key":{"id":2,"algorithm":"md5","secret":"x\";multihop 255;#"}})",
       400, "keys cannot contain double quotes or backslashes"},
      {R"({"operation":"add","generation":1,"chain":"edge","key":{"id":1,"algorithm":"md5","secret":"another"}})", 409,
       "key ID already exists; add a new ID to rotate keys"},
      {R"({"operation":"prefer","generation":1,"chain":"edge","id":9})", 400, "key ID was not found"},
  };
  for (const auto& r : refusals) {
    auto refused = curl("POST", "/api/routing/bgp-keys", admin, r.body);
    EXPECT_EQ(refused.status, r.status) << r.body;
    // The error sentence is compared as a whole body, with the newline that ends it.
    EXPECT_EQ(refused.body, (json{{"error", r.error}}.dump() + "\n")) << r.body;
  }
  EXPECT_EQ(platform::hexEncode(platform::sha256(slurp(kStore))), before);

  // The program is stopped first so that its log is complete when it is searched.
  EXPECT_EQ(network.stop(), 0) << network.logTail();
  for (const std::string& log : {api.err(), network.log()}) {
    // The first four characters of the secret are enough and contain nothing that a log would
    // escape, so an escaped copy is found too. The second search does the same for the refused
    // secret.
    EXPECT_EQ(log.find("Pe3r"), std::string::npos);
    EXPECT_EQ(log.find("multihop"), std::string::npos);
  }
  ::unlink(kSocket);
  auto stopped = curl("GET", "/api/routing/bgp-keys", admin);
  EXPECT_EQ(stopped.status, 503);
  EXPECT_EQ(stopped.body, R"({"error":"BGP key helper is unavailable"})" "\n");
}

}  // namespace
}  // namespace kiv::management
