#include "hostnetwork/tls_setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostnetwork/server.h"
#include "hostnetwork/server_testing.h"
#include "hostnetwork/tls.h"
#include "hostnetwork/tls_csr.h"
#include "hostnetwork/tls_setup_testing.h"
#include "hostnetwork/tls_testing.h"
#include "kivtest/assert_ok.h"
#include "kivtest/fake_runner.h"
#include "kivtest/tempdir.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/x509.h"
#include "vpnusers/store.h"

namespace kiv::hostnetwork {
namespace {

using kivtest::FakeRunner;
using testhttp::FakeRequest;
using testhttp::FakeResponse;
using testhttp::serve;
using testsetup::clock;
using testsetup::fixture;
using testsetup::kAddress;
using testsetup::modeOf;
using testsetup::readFile;
namespace json = platform::json;

constexpr char kSysctl[] = "/usr/sbin/sysctl";
constexpr char kSystemctl[] = "/usr/bin/systemctl";
const std::string kPassword = "twelve bytes";

TEST(ValidateTLSSetup, AppliesTheGeneralRulesBeforeTheActionsOwn) {
  const std::string leaf = fixture("server-p384.pem");
  const struct {
    std::string name;
    json::Value body;
    std::string error;  // "" passes
  } cases[] = {
      {"unknown action", {{"action", "remove-user"}, {"username", "alice"}}, "Unsupported SSL VPN setup operation"},
      {"no action", json::Value::object(), "Unsupported SSL VPN setup operation"},
      {"a certificate that is no chain", {{"action", "client-trust"}, {"certificate", "CA"}},
       "Certificate fields accept public PEM certificates only"},
      {"a private key in the CRL", {{"action", "client-trust"}, {"crl", "-----BEGIN PRIVATE KEY-----"}},
       "Public certificate and CRL fields must not contain private keys"},
      {"a store name on a user request", {{"action", "user"}, {"username", "1x"}, {"storeName", "Campus"}},
       "Identity store settings require an identity store operation"},
      {"a secret on client trust", {{"action", "client-trust"}, {"secret", "s"}},
       "Identity store settings require an identity store operation"},
      {"a CRL on an upload", {{"action", "upload-certificate"}, {"crl", "x"}}, "CRLs require a client trust operation"},
      {"a common name on a user", {{"action", "user"}, {"commonName", "x"}},
       "CSR identities are accepted only when generating a request"},
      {"DNS names on an import", {{"action", "import-signed-certificate"}, {"dnsNames", "a.test"}},
       "CSR identities are accepted only when generating a request"},
      {"forwarding alone", {{"action", "enable-forwarding"}}, ""},
      {"forwarding with a username", {{"action", "enable-forwarding"}, {"username", "alice"}},
       "Forwarding requests accept no account or identity settings"},
      {"forwarding with an address", {{"action", "enable-forwarding"}, {"address", kAddress}},
       "Forwarding requests accept no account or identity settings"},
      {"a user", {{"action", "user"}, {"username", "alice"}, {"password", kPassword}}, ""},
      {"a two-letter user", {{"action", "user"}, {"username", "al"}, {"password", kPassword}}, "Enter a valid VPN username"},
      {"a user beginning with a digit", {{"action", "reset-password"}, {"username", "1alice"}, {"password", kPassword}},
       "Enter a valid VPN username"},
      {"a user with an address", {{"action", "user"}, {"username", "alice"}, {"password", kPassword}, {"address", kAddress}},
       "Enter a valid VPN username"},
      {"an 11-byte password", {{"action", "user"}, {"username", "alice"}, {"password", std::string(11, 'p')}},
       "VPN passwords must contain 12 through 128 bytes"},
      {"a 128-byte password", {{"action", "reset-password"}, {"username", "alice"}, {"password", std::string(128, 'p')}}, ""},
      {"a 129-byte password", {{"action", "reset-password"}, {"username", "alice"}, {"password", std::string(129, 'p')}},
       "VPN passwords must contain 12 through 128 bytes"},
      {"disable with a password", {{"action", "disable-user"}, {"username", "alice"}, {"password", kPassword}},
       "Disable requests must not include a password"},
      {"enable with a password", {{"action", "enable-user"}, {"username", "alice"}, {"password", kPassword}},
       "Disable requests must not include a password"},
      {"delete with a password", {{"action", "delete-user"}, {"username", "alice"}, {"password", kPassword}},
       "Disable requests must not include a password"},
      {"delete", {{"action", "delete-user"}, {"username", "alice"}}, ""},
      {"a certificate user", {{"action", "certificate-user"}, {"username", "alice"}}, ""},
      {"a certificate user with a password", {{"action", "certificate-user"}, {"username", "alice"}, {"password", kPassword}},
       "Enter a valid local certificate user name"},
      {"a temporary certificate", {{"action", "temporary-certificate"}, {"address", kAddress}}, ""},
      {"a temporary certificate for 0.0.0.0", {{"action", "temporary-certificate"}, {"address", "0.0.0.0"}},
       "Select a valid outside IPv4 address"},
      {"a temporary certificate with a certificate", {{"action", "temporary-certificate"}, {"address", kAddress}, {"certificate", leaf}},
       "Select a valid outside IPv4 address"},
      {"an import", {{"action", "import-signed-certificate"}, {"address", kAddress}, {"certificate", leaf}}, ""},
      {"an import without certificate", {{"action", "import-signed-certificate"}, {"address", kAddress}},
       "Choose the signed public certificate chain; KIV retains the CSR private key"},
      {"an import with a key", {{"action", "import-signed-certificate"}, {"address", kAddress}, {"certificate", leaf}, {"privateKey", "k"}},
       "Choose the signed public certificate chain; KIV retains the CSR private key"},
      {"an upload for a multicast address", {{"action", "upload-certificate"}, {"address", "224.0.0.1"}},
       "Choose a bounded certificate and private key"},
      {"an upload with a key over 32768 bytes",
       {{"action", "upload-certificate"}, {"address", kAddress}, {"certificate", leaf}, {"privateKey", std::string(32769, 'k')}},
       "Choose a bounded certificate and private key"},
      {"an upload of a P-256 leaf",
       {{"action", "upload-certificate"}, {"address", kAddress}, {"certificate", fixture("server-p256.pem")},
        {"privateKey", fixture("server-p256.key")}},
       "Use an EC key of at least 384 bits"},
      {"a request", {{"action", "generate-csr"}, {"address", kAddress}, {"commonName", "vpn.example.test"}}, ""},
      {"a store", {{"action", "identity-store"}, {"storeName", "Campus"}, {"storeType", "radius"},
                   {"authAddress", "192.0.2.50:1812"}, {"acctAddress", "192.0.2.50:1813"},
                   {"sourceAddress", "192.0.2.10"}, {"secret", std::string(16, 's')}}, ""},
      {"client trust", {{"action", "client-trust"}, {"certificate", fixture("ca.pem")}, {"crl", fixture("crl.pem")}}, ""},
  };
  for (const auto& c : cases) {
    tlsSetupRequest r;
    json::DecodeOptions o;
    ASSERT_TRUE(decodeValue(c.body, r, o)) << c.name;
    auto v = validateTLSSetup(r, clock());
    if (c.error.empty()) {
      EXPECT_TRUE(v) << c.name << ": " << v.error().message();
    } else {
      ASSERT_FALSE(v) << c.name;
      EXPECT_EQ(v.error().message(), c.error) << c.name;
    }
  }
}

class TLSSetupRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    server.StateDir = tree.root();
    server.Now = clock;
    server.Run = runner.runner();
  }
  FakeResponse post(const json::Value& body) {
    return serve(server, FakeRequest("POST", "/network/tls/setup", std::string(64, 'a'), json::encode(body)));
  }
  FakeResponse get() { return serve(server, FakeRequest("GET", "/network/tls/setup")); }
  // The two probes of a status document: forwarding on now and persistent.
  void probes(bool enabled = false, bool persistent = false) {
    runner.expect(kSysctl, {"-n", "net.ipv4.ip_forward"}).returns(enabled ? "1\n" : "0\n");
    if (persistent) {
      runner.expect(kSystemctl, {"is-enabled", "kiv-ipv4-forwarding.service"}).returns("enabled\n");
    } else {
      runner.expect(kSystemctl, {"is-enabled", "kiv-ipv4-forwarding.service"}).fails("disabled\n");
    }
  }
  json::Value status(const FakeResponse& res) { return *json::parse(res.body); }
  std::string credential(std::string_view name) const { return tree.path("tls-identity/" + std::string(name)); }
  std::string consoleStore() const { return tree.path("tls-users/console-users.json"); }
  std::vector<vpnusers::User> users() {
    auto s = vpnusers::Open(consoleStore());
    if (!s) return {};
    auto u = (*s)->Users();
    return u ? *u : std::vector<vpnusers::User>{};
  }
  json::Value account(const std::string& action, const std::string& user, const std::string& password = "") {
    json::Value v{{"action", action}, {"username", user}};
    if (!password.empty()) v["password"] = password;
    return v;
  }

  kivtest::TempTree tree;
  FakeRunner runner;
  Server server;
};

TEST_F(TLSSetupRoute, RefusesBeforeTouchingAnything) {
  auto res = serve(server, FakeRequest("PUT", "/network/tls/setup"));
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.body, "{\"error\":\"GET or POST required\"}\n");

  res = post({{"action", "remove-user"}});
  EXPECT_EQ(res.status, 422);
  EXPECT_EQ(res.body, "{\"error\":\"Unsupported SSL VPN setup operation\"}\n");

  res = serve(server, FakeRequest("POST", "/network/tls/setup", std::string(64, 'a'), R"({"action":"user","x":""})"));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "{\"error\":\"invalid SSL VPN request\"}\n");
  res = serve(server, FakeRequest("POST", "/network/tls/setup", std::string(64, 'a'), R"({"action":"user"} {})"));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "{\"error\":\"one JSON object required\"}\n");
  res = serve(server, FakeRequest("POST", "/network/tls/setup", std::string(64, 'a'),
                                  R"({"action":"user","password":")" + std::string(131072, 'p') + "\"}"));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "{\"error\":\"invalid SSL VPN request\"}\n");
  EXPECT_EQ(kivtest::dirEntries(tree.root()), std::vector<std::string>{});
}

TEST_F(TLSSetupRoute, AFreshConsoleShowsTheDefaultsAndNoIdentity) {
  probes();
  auto res = get();
  ASSERT_EQ(res.status, 200) << res.body;
  auto doc = status(res);
  EXPECT_EQ(doc["certificateReady"], false);
  EXPECT_EQ(doc["certificate"], credential("console-server.pem"));
  EXPECT_EQ(doc["private_key"], credential("console-server-key.pem"));
  EXPECT_EQ(doc["user_store"], consoleStore());
  EXPECT_EQ(doc["users"], json::Value::array());
  EXPECT_EQ(doc["forwardingEnabled"], false);
  EXPECT_EQ(doc["forwardingPersistent"], false);
  EXPECT_EQ(doc["identityError"], "Identity store inventory is unavailable");
  EXPECT_FALSE(doc.contains("webCertificate"));
  EXPECT_FALSE(doc.contains("csr"));
  EXPECT_FALSE(doc.contains("subject"));
  // A GET prepares no directory.
  EXPECT_EQ(kivtest::dirEntries(tree.root()), std::vector<std::string>{});
}

TEST_F(TLSSetupRoute, AnInvalidSelectionLeavesOnlyTheDefaultsInTheStatus) {
  tree.mkdir("tls-identity");
  tree.mkdir("tls-users");
  tree.write("tls-identity/console-server-identity.json", R"({"certificate":"/etc/passwd"})");
  ASSERT_OK(vpnusers::Create(consoleStore()));
  probes(true, true);
  auto doc = status(get());
  EXPECT_EQ(doc["identityError"], "Prepared server certificate needs inspection");
  EXPECT_EQ(doc["certificate"], credential("console-server.pem"));
  EXPECT_EQ(doc["users"], json::Value::array());
  EXPECT_EQ(doc["forwardingEnabled"], true);
  EXPECT_EQ(doc["forwardingPersistent"], true);
  EXPECT_EQ(doc["identityStores"].size(), 2u);
}

TEST_F(TLSSetupRoute, AnUploadBecomesTheIdentityInUseAndDropsASelection) {
  probes();
  const auto upload = testsetup::upload("server-p384");
  json::Value body{{"action", "upload-certificate"}, {"address", kAddress}, {"certificate", upload.certificate},
                   {"privateKey", upload.privateKey}};
  auto res = post(body);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(modeOf(tree.path("tls-identity")), 0700u);
  EXPECT_EQ(modeOf(tree.path("tls-users")), 0700u);
  EXPECT_EQ(readFile(credential("console-server.pem")), upload.certificate);
  EXPECT_EQ(readFile(credential("console-server-key.pem")), upload.privateKey);
  EXPECT_EQ(modeOf(credential("console-server-key.pem")), 0600u);
  auto doc = status(res);
  EXPECT_EQ(doc["certificateReady"], true);
  EXPECT_EQ(doc["subject"], "vpn.example.test");
  EXPECT_EQ(doc["certificatePEM"], upload.certificate);
  auto leaf = platform::parseCertificatePEM(upload.certificate);
  EXPECT_EQ(doc["expiresAt"], platform::formatRFC3339(leaf->notAfter()));
  EXPECT_EQ(doc["fingerprint"], platform::hexEncode(platform::sha256(leaf->der())));
  EXPECT_EQ(res.body.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(res.body.find(upload.privateKey.substr(40, 40)), std::string::npos);

  // A selection of an imported pair is dropped by the next upload.
  tree.write("tls-identity/console-server-identity.json",
             R"({"certificate":"console-server-0123456789abcdef.pem","private_key":"console-server-key-0123456789abcdef.pem"})");
  probes();
  auto before = status(get());
  EXPECT_EQ(before["certificate"], credential("console-server-0123456789abcdef.pem"));
  EXPECT_EQ(before["certificateReady"], false);
  probes();
  ASSERT_EQ(post(body).status, 200);
  EXPECT_FALSE(readFile(credential("console-server-identity.json")));
}

TEST_F(TLSSetupRoute, AnActiveOrUnsettledSSLVPNKeepsItsServerIdentity) {
  tree.mkdir("tls-identity");
  tree.write("tls-identity/console-server.pem", "in use");
  const auto upload = testsetup::upload("server-p384");
  const json::Value bodies[] = {
      {{"action", "upload-certificate"}, {"address", kAddress}, {"certificate", upload.certificate},
       {"privateKey", upload.privateKey}},
      {{"action", "temporary-certificate"}, {"address", kAddress}},
  };
  tlsTransaction pending{std::string(43, 'A'), std::string(64, 'a'), "pending", false, clock(),
                         testtls::tree(testtls::plan()), false, ""};
  const std::string journals[] = {
      encodeTLSState(tlsState{1, testtls::tree(testtls::plan()), std::nullopt, ""}),
      encodeTLSState(tlsState{1, std::nullopt, pending, ""}),
      "not a journal",
  };
  for (const auto& j : journals) {
    tree.write("tls.json", j);
    for (const auto& body : bodies) {
      auto res = post(body);
      EXPECT_EQ(res.status, 409) << j;
      EXPECT_EQ(res.body, "{\"error\":\"Stop SSL VPN before replacing its server identity\"}\n");
    }
  }
  EXPECT_EQ(kivtest::dirEntries(tree.path("tls-identity")), std::vector<std::string>{"console-server.pem"});
  EXPECT_EQ(readFile(credential("console-server.pem")), "in use");
}

TEST_F(TLSSetupRoute, ATemporaryCertificateIsReadyAtOnce) {
  probes();
  auto res = post({{"action", "temporary-certificate"}, {"address", kAddress}});
  ASSERT_EQ(res.status, 200) << res.body;
  auto doc = status(res);
  EXPECT_EQ(doc["certificateReady"], true);
  EXPECT_EQ(doc["subject"], kAddress);
  EXPECT_EQ(doc["expiresAt"], "2027-06-15T00:00:00Z");
  EXPECT_TRUE(readFile(credential("console-server-key.pem"))->starts_with("-----BEGIN RSA PRIVATE KEY-----"));
}

TEST_F(TLSSetupRoute, AnImportThroughTheRouteSelectsItsPairAndEndsTheRequest) {
  tree.mkdir("tls-identity");
  tlsCSR c{"vpn.example.test", {"vpn.example.test"}, kAddress, "request"};
  tree.write("tls-identity/console-pending-csr.json", json::encode(toValue(c)));
  tree.write("tls-identity/console-pending-csr-key.pem", fixture("server-rsa3072.pkcs1.key"));
  probes();
  auto pending = status(get());
  EXPECT_EQ(pending["csr"], toValue(c));

  json::Value body{{"action", "import-signed-certificate"}, {"address", kAddress},
                   {"certificate", fixture("server-rsa3072.pem")}};
  probes();
  auto res = post(body);
  ASSERT_EQ(res.status, 200) << res.body;
  auto doc = status(res);
  const std::string h = tlsCSRHash(c);
  EXPECT_EQ(doc["certificate"], credential("console-server-" + h + ".pem"));
  EXPECT_EQ(doc["private_key"], credential("console-server-key-" + h + ".pem"));
  EXPECT_EQ(doc["certificateReady"], true);
  EXPECT_FALSE(doc.contains("csr"));

  res = post(body);
  EXPECT_EQ(res.status, 422);
  EXPECT_EQ(res.body, "{\"error\":\"No pending CSR is available\"}\n");
}

TEST_F(TLSSetupRoute, StorageThatIsNotPrivateRefusesEveryActionButForwarding) {
  tree.mkdir("tls-identity", 0750);
  auto res = post(account("delete-user", "alice"));
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, "{\"error\":\"SSL VPN storage must be private\"}\n");
  ASSERT_EQ(::chmod(tree.path("tls-identity").c_str(), 0700), 0);
  tree.mkdir("tls-users", 0770);
  res = post(account("delete-user", "alice"));
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, "{\"error\":\"Unsafe SSL VPN storage\"}\n");
}

TEST_F(TLSSetupRoute, AccountActionsChangeTheConsoleStoreOnly) {
  // A missing store: only user and certificate-user create it.
  for (const char* action : {"delete-user", "enable-user", "disable-user"}) {
    auto res = post(account(action, "alice"));
    EXPECT_EQ(res.status, 422) << action;
    EXPECT_EQ(res.body, "{\"error\":\"Cannot update the local SSL VPN account\"}\n") << action;
  }
  auto res = post(account("reset-password", "alice", kPassword));
  EXPECT_EQ(res.status, 422);
  EXPECT_FALSE(readFile(consoleStore()));

  probes();
  res = post(account("certificate-user", "carol"));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(status(res)["users"], json::Value::parse(R"([{"username":"carol","enabled":true,"protocols":["tls-certificate"],"revision":1}])"));

  // A certificate-only account cannot take a new password, but user gives it
  // one and keeps its certificate.
  res = post(account("reset-password", "carol", kPassword));
  EXPECT_EQ(res.status, 422);
  EXPECT_EQ(res.body, "{\"error\":\"Cannot update the local SSL VPN account\"}\n");
  probes();
  ASSERT_EQ(post(account("user", "carol", kPassword)).status, 200);
  probes();
  ASSERT_EQ(post(account("disable-user", "carol")).status, 200);
  auto u = users();
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0].protocols, (std::vector<std::string>{"tls-password", "tls-certificate"}));
  EXPECT_FALSE(u[0].enabled);
  probes();
  ASSERT_EQ(post(account("enable-user", "carol")).status, 200);
  auto store = vpnusers::Open(consoleStore());
  ASSERT_OK(store);
  EXPECT_TRUE((*store)->VerifyLocalPassword("carol", kPassword));

  // An IKEv2 account made outside the console becomes a TLS password account.
  ASSERT_OK((*store)->Upsert("dave", "dave's IKEv2 password", {"ikev2-password"}));
  probes();
  ASSERT_EQ(post(account("user", "dave", kPassword)).status, 200);
  u = users();
  ASSERT_EQ(u.size(), 2u);
  EXPECT_EQ(u[1].protocols, std::vector<std::string>{"tls-password"});

  probes();
  ASSERT_EQ(post(account("delete-user", "carol")).status, 200);
  EXPECT_EQ(users().size(), 1u);
  res = post(account("delete-user", "carol"));
  EXPECT_EQ(res.status, 422);
}

TEST_F(TLSSetupRoute, ForwardingIsEnabledThroughTheUnitAndVerified) {
  runner.expect(kSystemctl, {"enable", "--now", "kiv-ipv4-forwarding.service"});
  probes(true, true);
  auto res = post({{"action", "enable-forwarding"}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(status(res)["forwardingEnabled"], true);
  // Forwarding prepares no storage.
  EXPECT_EQ(kivtest::dirEntries(tree.root()), std::vector<std::string>{});
  ASSERT_TRUE(runner.verify());

  runner.expect(kSystemctl, {"enable", "--now", "kiv-ipv4-forwarding.service"}).fails("Failed to enable unit");
  res = post({{"action", "enable-forwarding"}});
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, "{\"error\":\"Could not enable persistent IPv4 forwarding\"}\n");
  ASSERT_TRUE(runner.verify());

  runner.expect(kSystemctl, {"enable", "--now", "kiv-ipv4-forwarding.service"});
  probes(false, true);
  res = post({{"action", "enable-forwarding"}});
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, "{\"error\":\"IPv4 forwarding could not be verified; refresh its status before retrying\"}\n");
}

}  // namespace
}  // namespace kiv::hostnetwork
