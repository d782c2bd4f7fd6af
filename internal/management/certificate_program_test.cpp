// Certificates through the real kiv-api with curl, openssl as the outside CA,
// and provisioning through the real kiv-network with the VPN profile script's
// stand-in, or a scripted control socket for a call that never ends.
#include <sys/stat.h>

#include <future>

#include <nlohmann/json.hpp>

#include "kivtest/assert_ok.h"
#include "kivtest/network_daemon.h"
#include "kivtest/network_manager.h"
#include "management/certificate_testing.h"
#include "management/network_testing.h"
#include "management/program_testing.h"

#ifndef KIV_NETWORK_BINARY
#error "KIV_NETWORK_BINARY names the kiv-network program"
#endif

namespace kiv::management {
namespace {

using namespace testing;
using njson = nlohmann::json;
using namespace std::chrono_literals;

// These are absolute system paths outside the TempTree. The tests create and overwrite them, so
// they need an environment where that is allowed, and two runs at the same time would disturb each
// other.
constexpr char kSocket[] = "/run/kiv-network/control.sock";
constexpr char kStore[] = "/var/lib/kiv/certificates/store.json";
constexpr char kScript[] = "/etc/kiv/runtime/scripts/kiv-vpn-profiles.py";

// PEM text has line feeds, which dump() escapes; pasting the text into a JSON literal by hand
// would give an invalid body.
std::string body(const std::string& pem) { return njson{{"certificatePEM", pem}}.dump(); }

// The login request is sent with the client made from a status answer, and the client made from
// the login answer is the one for later requests. A failed login is only recorded, so the caller
// carries on and its own requests then fail as well.
Client signInAgain() {
  auto login = curl("POST", "/api/login", signedIn(curl("GET", "/api/status", {})), credentials("admin1"));
  EXPECT_EQ(login.status, 200) << login.body;
  return signedIn(login);
}

// The last line of a failed start.
void expectStartFails(const kivtest::TempTree& tree, const std::string& message) {
  Api api(tree, programEnv(tree));
  EXPECT_EQ(api.wait(), 1);
  // \z ties the sentence to the very end of the error output, while a prefix before it on the same
  // line is allowed. The output is read after wait(), when the program has finished writing.
  EXPECT_TRUE(RE2::PartialMatch(api.err(), RE2::QuoteMeta(message) + "\\n\\z")) << api.err();
}

// The test follows one certificate through two runs of the program. The first run creates the
// request, trusts a root and imports the signed chain; the second has to find the same record on
// disk. The store file is then altered twice, and each time the program must refuse to start.
TEST(CertificateProgram, RequestImportRestartAndRefusals) {
  kivtest::TempTree tree;
  OutsideCA ca;
  std::string id, rootID;
  {
    Api api(tree, programEnv(tree));
    ASSERT_TRUE(serving()) << api.err();
    Client admin = setUpAdministrator();
    EXPECT_EQ(curl("GET", "/api/certificates", admin).body, "{\"certificates\":[]}\n");

    auto created = curl("POST", "/api/certificates/csr", admin,
                        R"({"commonName":"gw.example.test","dnsNames":["gw.example.test"],)"
                        R"("ipAddresses":["192.0.2.10"],"web":true,"vpn":true})");
    ASSERT_EQ(created.status, 201) << created.body;
    auto doc = njson::parse(created.body);
    EXPECT_EQ(doc["status"], "csr_pending");
    id = doc["id"];
    const std::string csr = doc["csrPEM"];
    // The request as openssl reads it: the purposes serverAuth then ipsecIKE,
    // signed with SHA-384.
    const std::string parsed = openssl({"asn1parse"}, csr);
    EXPECT_NE(parsed.find(":X509v3 Extended Key Usage"), std::string::npos) << parsed;
    // The bytes read as 30 14, a sequence of 20 bytes, holding two identifiers of 10 bytes each.
    // The first ends in 01 for serverAuth and the second in 11, decimal 17, for ipsecIKE.
    EXPECT_NE(parsed.find("[HEX DUMP]:301406082B0601050507030106082B06010505070311"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find(":sha384WithRSAEncryption"), std::string::npos) << parsed;
    const std::string text = openssl({"req", "-noout", "-text", "-verify"}, csr);
    EXPECT_NE(text.find("TLS Web Server Authentication, ipsec Internet Key Exchange"), std::string::npos) << text;

    auto trusted = curl("POST", "/api/certificates/trusted-cas", admin, body(fixture("root.pem")));
    ASSERT_EQ(trusted.status, 201) << trusted.body;
    rootID = njson::parse(trusted.body)["trustedCAs"][0]["id"];

    // The names repeat those of the request, because the import compares them exactly. The purpose
    // ending in 17 is ipsecIKE again, written as a dotted number.
    const std::string ext =
        "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
        "extendedKeyUsage=serverAuth,1.3.6.1.5.5.7.3.17\nsubjectAltName=DNS:gw.example.test,IP:192.0.2.10\n";
    // This leaf differs from the accepted one below only in its SHA-256 signature, so the refusal
    // can be put down to the digest. The later import also shows that a refused one leaves the
    // request pending.
    auto weak = curl("POST", "/api/certificates/" + id + "/import", admin,
                     body(ca.sign(csr, fixturePath("inter.pem"), fixturePath("inter.key"), ext, "sha256") +
                          fixture("inter.pem")));
    EXPECT_EQ(weak.status, 400);
    EXPECT_EQ(weak.body, "{\"error\":\"certificate signatures must use SHA-384 or SHA-512\"}\n");

    const std::string leaf = ca.sign(csr, fixturePath("inter.pem"), fixturePath("inter.key"), ext);
    auto imported = curl("POST", "/api/certificates/" + id + "/import", admin, body(leaf + fixture("inter.pem")));
    ASSERT_EQ(imported.status, 200) << imported.body;
    auto read = njson::parse(curl("GET", "/api/certificates/" + id, admin).body);
    EXPECT_EQ(read["status"], "prepared");
    EXPECT_EQ(read["trustAnchorFingerprint"], rootID);
    // The upload held the leaf and the intermediate; the root at the end was added from the
    // trusted CAs when the path was built.
    EXPECT_EQ(read["certificatePEM"], leaf + fixture("inter.pem") + fixture("root.pem"));
    EXPECT_FALSE(read.contains("privateKeyPEM"));

    // The root is now the trust anchor of an imported certificate, so removing it is a conflict.
    auto anchored = curl("DELETE", "/api/certificates/trusted-cas/" + rootID, admin);
    EXPECT_EQ(anchored.status, 409) << anchored.body;
    auto p256 = curl("POST", "/api/certificates/trusted-cas", admin, body(ca.ca("/CN=P-256", fixturePath("p256.key"))));
    EXPECT_EQ(p256.status, 400);
    EXPECT_EQ(p256.body, "{\"error\":\"ECDSA certificate keys must be at least 384 bits\"}\n");

    auto info = platform::lstatPath(kStore);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->perm(), 0600u);
    EXPECT_EQ(api.err().find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(api.out().find("PRIVATE KEY"), std::string::npos);
    api.signal(SIGTERM);
    EXPECT_EQ(api.wait(), 0) << api.err();
  }
  {
    // Reloaded at the next start.
    Api api(tree, programEnv(tree));
    ASSERT_TRUE(serving()) << api.err();
    auto list = njson::parse(curl("GET", "/api/certificates", signInAgain()).body);
    ASSERT_EQ(list["certificates"].size(), 1u);
    EXPECT_EQ(list["certificates"][0]["id"], id);
    EXPECT_EQ(list["certificates"][0]["trustAnchorFingerprint"], rootID);
    api.signal(SIGTERM);
    EXPECT_EQ(api.wait(), 0) << api.err();
  }
  const std::string saved = slurp(kStore);
  // The content is still intact here, so this start can fail only for the file mode. The mode is
  // put back before the content is changed, so that the second failure has a single cause too.
  ASSERT_EQ(::chmod(kStore, 0644), 0);
  expectStartFails(tree, "invalid private certificate store");
  ASSERT_EQ(::chmod(kStore, 0600), 0);
  auto doc = njson::parse(saved);
  doc["unknown"] = true;
  // Writing to the existing file keeps its 0600 mode. The temporary stream is closed at the end of
  // the statement, before the program reads the file.
  std::ofstream(kStore) << doc.dump();
  expectStartFails(tree, "invalid certificate store; refusing to discard private keys");
  // Refused, never replaced.
  EXPECT_EQ(slurp(kStore), doc.dump());
}

class CertificateProvisioning : public ::testing::Test {
 protected:
  // kiv-api on the committed store, whose prepared request serves web and vpn.
  void SetUp() override {
    // The directories may be left over from an earlier test, so EEXIST is fine. The parent has to
    // come first because mkdir creates one level only.
    for (const char* d : {"/var/lib/kiv", "/var/lib/kiv/certificates"})
      ASSERT_TRUE(::mkdir(d, 0700) == 0 || errno == EEXIST) << d;
    tree_.write("store.json", fixture("store.json"));
    std::ofstream(kStore) << fixture("store.json");
    // The stream creates the file with the default mode, and kiv-api refuses to start on a store
    // with mode 0644.
    ASSERT_EQ(::chmod(kStore, 0600), 0);
  }
  Env env() {
    Env e = programEnv(tree_);
    e["KIV_NETWORK_SOCKET"] = kSocket;
    return e;
  }
  std::string provisionPath() const { return std::string("/api/certificates/") + kPreparedID + "/provision"; }

  kivtest::TempTree tree_;
};

TEST_F(CertificateProvisioning, ThroughTheRealNetworkService) {
  kivtest::SystemBus bus;
  kivtest::NetworkManager nm;
  ASSERT_OK(bus.start());
  ASSERT_OK(nm.start(bus));
  ASSERT_OK(kivtest::prepareNetworkHost());
  for (const char* d : {"/etc/kiv/runtime", "/etc/kiv/runtime/scripts"})
    ASSERT_TRUE(::mkdir(d, 0755) == 0 || errno == EEXIST) << d;
  std::ofstream(kScript) << slurp(std::string(KIV_SOURCE_DIR) + "/standins/kiv-vpn-profiles.py");
  ASSERT_EQ(::chmod(kScript, 0644), 0);
  const std::string record = tree_.path("actions.jsonl");
  // A running process does not see later changes of the test's environment, so this has to be set
  // before kiv-network starts. For the same reason the service is stopped and started again below,
  // once the variable that makes the script fail is set.
  ASSERT_EQ(::setenv("KIV_VPN_PROFILES_STANDIN_RECORD", record.c_str(), 1), 0);

  kivtest::BackgroundProcess network;
  ASSERT_OK(kivtest::startNetwork(network, KIV_NETWORK_BINARY, tree_.path("kiv-network.log")));
  Api api(tree_, env());
  ASSERT_TRUE(serving()) << api.err();
  Client admin = setUpAdministrator();

  auto web = curl("POST", provisionPath(), admin, R"({"service":"web"})");
  ASSERT_EQ(web.status, 200) << web.body << network.logTail();
  EXPECT_EQ(njson::parse(web.body),
            njson::parse(std::string(R"({"certificateId":")") + kPreparedID + R"(","service":"web","prepared":true})"));
  // What the script found staged: the request's id and the service, nothing else.
  auto actions = slurp(record);
  // The record is searched as plain text, so the spaces after the colons and the order of the
  // members matter here, unlike in the parsed comparison above.
  EXPECT_NE(actions.find(std::string(R"("input": {"certificateId": ")") + kPreparedID + R"(", "service": "web"})"),
            std::string::npos)
      << actions;
  auto trust = curl("POST", "/api/certificates/trust/apply", admin, "{}");
  EXPECT_EQ(trust.status, 200) << trust.body;
  EXPECT_NE(slurp(record).find(R"("input": {"certificateId": "", "service": "trust"})"), std::string::npos);
  EXPECT_EQ(network.stop(), 0) << network.logTail();

  // kiv-network's own refusal comes back byte for byte.
  ASSERT_EQ(::setenv("KIV_VPN_PROFILES_STANDIN", "certificate-service=fail", 1), 0);
  ASSERT_OK(kivtest::startNetwork(network, KIV_NETWORK_BINARY, tree_.path("kiv-network-2.log")));
  auto refused = curl("POST", provisionPath(), admin, R"({"service":"ike"})");
  // The same request goes straight to the control socket, which gives the reference answer that
  // kiv-api's relayed one is compared with.
  auto direct = kivtest::networkCall("POST", "/network/certificates/prepare",
                                     std::string(R"({"certificateId":")") + kPreparedID + R"(","service":"ike"})",
                                     localOwner());
  EXPECT_EQ(refused.status, 422) << refused.body;
  EXPECT_EQ(direct.status, 422);
  EXPECT_EQ(refused.body, direct.body);
  EXPECT_NE(refused.body.find("Certificate preparation failed"), std::string::npos) << refused.body;
  ::unsetenv("KIV_VPN_PROFILES_STANDIN");
  ::unsetenv("KIV_VPN_PROFILES_STANDIN_RECORD");
}

TEST_F(CertificateProvisioning, ACallHeldPastItsLimitAnswers503WhileOthersAreServed) {
  ASSERT_TRUE(::mkdir("/run/kiv-network", 0755) == 0 || errno == EEXIST);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // "/network" is answered at once; other targets wait until the test releases them. The 150
  // seconds end the wait if the test leaves early, and lie above the 120 allowed below, so this
  // time-out cannot pass for kiv-api's own limit.
  ScriptedSocket socket(kSocket, [released](const Received& r) -> ScriptedSocket::Answer {
    if (r.target == "/network") return {200, R"({"networkBusy":false,"interfaces":[]})"};
    released.wait_for(150s);
    return {200, "{}"};
  });
  Api api(tree_, env());
  ASSERT_TRUE(serving()) << api.err();
  Client admin = setUpAdministrator();

  const auto start = std::chrono::steady_clock::now();
  auto held = std::async(std::launch::async, [&] { return curl("POST", provisionPath(), admin, R"({"service":"web"})"); });
  // This gives the held call time to reach the socket, so that the list request really runs beside
  // it.
  std::this_thread::sleep_for(2s);
  auto list = curl("GET", "/api/certificates", admin);
  EXPECT_EQ(list.status, 200);
  // The held call takes at least 94 seconds, so a list request that had queued behind it could not
  // finish within 60.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "another request waited for the held call";
  auto answer = held.get();
  const auto took = std::chrono::steady_clock::now() - start;
  // The release comes only after the answer is in. Done earlier, it would let the script's 200
  // arrive and the 503 would never be seen.
  release.set_value();
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body,
            "{\"error\":\"Certificate preparation did not complete; check its status before retrying\"}\n");
  EXPECT_GE(took, 94s);
  EXPECT_LT(took, 120s);
  auto sent = socket.received();
  // back() on an empty list is undefined, so the test must stop here if nothing was received.
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().target, "/network/certificates/prepare");
  EXPECT_EQ(sent.back().body, std::string(R"({"certificateId":")") + kPreparedID + R"(","service":"web"})");
}

}  // namespace
}  // namespace kiv::management
