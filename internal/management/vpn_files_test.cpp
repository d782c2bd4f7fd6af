// The staged IKEv2 gateway files: each kind's rule and normalised form, the
// cross-check of the set, the store rule, and the routes under
// /api/certificates/vpn-files with openssl as the outside CA.
#include "management/vpn_files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "management/vpn_files_testing.h"

namespace kiv::management {
namespace {

using namespace testing;
using njson = nlohmann::json;
using namespace std::chrono_literals;

platform::SystemTime now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

std::string errorOf(const platform::Result<std::string>& r) { return r ? std::string() : r.error().message(); }

// One material for the whole suite: openssl makes keys and certificates once.
class VPNFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    material_ = new VPNMaterial();
    other_ = new VPNMaterial("Other VPN CA");
  }
  static void TearDownTestSuite() {
    delete material_;
    delete other_;
  }
  static VPNMaterial& m() { return *material_; }
  static VPNMaterial& other() { return *other_; }
  static std::map<std::string, vpnFileRecord> staged(const std::map<std::string, std::string>& texts) {
    std::map<std::string, vpnFileRecord> out;
    for (const auto& [kind, text] : texts) {
      auto normal = normalizeVPNFile(kind, text, now(), true);
      EXPECT_TRUE(normal) << kind << ": " << normal.error().message();
      out[kind] = vpnFileRecord{normal.value_or(""), kind, std::chrono::system_clock::now()};
    }
    return out;
  }

  inline static VPNMaterial* material_ = nullptr;
  inline static VPNMaterial* other_ = nullptr;
};

TEST_F(VPNFiles, PrivateKeyRule) {
  const std::string rsa = openssl({"rsa", "-in", fixturePath("root.key"), "-traditional"});
  const std::string sec1 = openssl({"ec"}, m().keyPEM);
  const std::string exponent3 = openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:3072",
                                         "-pkeyopt", "rsa_keygen_pubexp:3"});
  const std::string ed25519 = openssl({"genpkey", "-algorithm", "ED25519"});
  const std::string encrypted = openssl({"pkey", "-aes256", "-passout", "pass:secret"}, m().keyPEM);
  const std::string legacy = openssl({"ec", "-aes256", "-passout", "pass:secret"}, m().keyPEM);
  struct Case {
    std::string what, text, error;
  };
  for (const auto& c : std::vector<Case>{
           {"PKCS #8 P-384", m().keyPEM, ""},
           {"SEC 1 P-384", sec1, ""},
           {"PKCS #1 RSA 3072", rsa, ""},
           {"white space around", "\n  " + m().keyPEM + "\n\n", ""},
           {"RSA exponent 3", exponent3, "RSA private keys must be valid and at least 3072 bits"},
           {"P-256", fixture("p256.key"), "EC private keys must be at least 384 bits"},
           {"Ed25519", ed25519, "private key must be RSA 3072+ or EC 384+"},
           {"a comment line first", "# gateway key\n" + m().keyPEM, "provide one unencrypted PEM private key"},
           {"text after the block", m().keyPEM + "trailing\n", "provide one unencrypted PEM private key"},
           {"two keys", m().keyPEM + m().keyPEM, "provide one unencrypted PEM private key"},
           {"legacy encrypted PEM", legacy, "provide one unencrypted PEM private key"},
           {"encrypted PKCS #8", encrypted, "provide an unencrypted PKCS8, RSA or EC private key"},
           {"a certificate", m().caPEM, "provide an unencrypted PKCS8, RSA or EC private key"},
           {"a damaged key", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n",
            "invalid private key"},
           {"an EC key labelled RSA", "-----BEGIN RSA PRIVATE KEY-----" + sec1.substr(sec1.find('\n'), sec1.find("-----END") - sec1.find('\n')) + "-----END RSA PRIVATE KEY-----\n",
            "invalid private key"},
           {"empty", "", "provide a private key of at most 96 KiB"},
           {"over 96 KiB", m().keyPEM + std::string(98305 - m().keyPEM.size(), '\n'),
            "provide a private key of at most 96 KiB"},
       }) {
    auto normal = normalizeVPNFile("private_key", c.text, now(), true);
    EXPECT_EQ(errorOf(normal), c.error) << c.what;
    if (!normal) continue;
    // Stored as PKCS #8 whatever came in, and the same key.
    EXPECT_TRUE(normal->starts_with("-----BEGIN PRIVATE KEY-----\n")) << c.what;
    auto again = parseVPNKey(*normal);
    auto original = parseVPNKey(c.text);
    ASSERT_TRUE(again && original) << c.what;
    EXPECT_EQ(again->publicKeyDER(), original->publicKeyDER()) << c.what;
  }
}

TEST_F(VPNFiles, CRLRule) {
  const std::string crl = m().crl();
  const std::string sha256 = m().crl("sha256");
  const std::string derText = m().der(crl);
  struct Case {
    std::string what, text, error;
  };
  for (const auto& c : std::vector<Case>{
           {"PEM", crl, ""},
           {"text before the block", "issued by the lab CA\n" + crl, ""},
           {"text after the block", crl + "trailing\n", "provide one PEM X509 CRL"},
           {"two CRLs", crl + crl, "provide one PEM X509 CRL"},
           {"DER as text", derText, "provide one PEM X509 CRL"},
           {"a certificate", m().caPEM, "provide one PEM X509 CRL"},
           {"a damaged CRL", "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n", "invalid X.509 CRL"},
           {"SHA-256", sha256, "CRL signatures must use SHA-384 or SHA-512"},
           {"empty", "", "provide a CRL of at most 96 KiB"},
       }) {
    auto normal = normalizeVPNFile("crl", c.text, now(), true);
    EXPECT_EQ(errorOf(normal), c.error) << c.what;
    if (normal) {
      EXPECT_EQ(*normal, crl) << c.what;  // one block, nothing around it
    }
  }
  // Currency is tested on upload only; the store reads an expired CRL.
  EXPECT_EQ(errorOf(normalizeVPNFile("crl", crl, now() + 72h, true)), "CRL must be current with a future nextUpdate");
  EXPECT_EQ(errorOf(normalizeVPNFile("crl", crl, now() + 72h, false)), "");
  EXPECT_EQ(errorOf(crlBodyPEM(derText)), "");
  EXPECT_EQ(crlBodyPEM(derText).value_or(""), crl);
  EXPECT_EQ(errorOf(crlBodyPEM("not a CRL")), "CRL response is neither PEM nor DER X.509 CRL");
  EXPECT_EQ(crlBodyPEM("junk -----BEGIN whatever").value_or(""), "junk -----BEGIN whatever");
}

TEST_F(VPNFiles, CertificateKinds) {
  const std::string serverOnly = m().issue(
      "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");
  const std::string noSignature = m().issue(
      "basicConstraints=CA:FALSE\nkeyUsage=critical,keyEncipherment\nextendedKeyUsage=1.3.6.1.5.5.7.3.17\n");
  const std::string noEKU = m().issue("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n");
  struct Case {
    std::string what, kind, text, error;
  };
  for (const auto& c : std::vector<Case>{
           {"gateway", "certificate", m().certificatePEM, ""},
           {"gateway with its CA", "certificate", m().certificatePEM + m().caPEM, ""},
           {"gateway without extended key usage", "certificate", noEKU, ""},
           {"a CA first", "certificate", m().caPEM + m().certificatePEM,
            "gateway certificate must permit VPN digital signatures and must not be a CA"},
           {"server authentication only", "certificate", serverOnly,
            "gateway certificate must permit VPN digital signatures and must not be a CA"},
           {"no digital signature", "certificate", noSignature,
            "gateway certificate must permit VPN digital signatures and must not be a CA"},
           {"a leaf as intermediate", "certificate", m().certificatePEM + noEKU,
            "trusted certificate must be a CA with basic constraints and certificate-signing key usage"},
           {"CA", "ca_certificate", m().caPEM, ""},
           {"two CAs", "ca_certificate", m().caPEM + other().caPEM, "import exactly one issuing CA certificate"},
           {"a leaf as CA", "ca_certificate", m().certificatePEM,
            "trusted certificate must be a CA with basic constraints and certificate-signing key usage"},
           {"RSA 2048 CA", "ca_certificate",
            m().ca_.ca("/CN=Weak", m().ca_.key({"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"})),
            "RSA certificate keys must be at least 3072 bits"},
           {"not PEM", "ca_certificate", "hello", "only PEM CERTIFICATE blocks are accepted"},
           {"unknown kind", "pkcs12", m().caPEM, "unknown VPN file kind"},
       }) {
    auto normal = normalizeVPNFile(c.kind, c.text, now(), true);
    EXPECT_EQ(errorOf(normal), c.error) << c.what;
  }
  // A gateway certificate is refused once expired, but still read from the store.
  EXPECT_EQ(errorOf(normalizeVPNFile("certificate", m().certificatePEM, now() + 24h * 400, true)),
            "certificate is not currently valid");
  EXPECT_EQ(errorOf(normalizeVPNFile("certificate", m().certificatePEM, now() + 24h * 400, false)), "");
}

TEST_F(VPNFiles, SetCrossCheck) {
  const std::string crl = m().crl();
  const std::string otherCRL = other().crl();
  const std::string foreignLeaf = other().certificatePEM;
  struct Case {
    std::string what;
    std::map<std::string, std::string> files;
    std::optional<bool> match;
    std::string certErr, crlErr;
    std::chrono::hours later{0};
  };
  for (const auto& c : std::vector<Case>{
           {"nothing", {}, std::nullopt, "", ""},
           {"certificate alone", {{"certificate", m().certificatePEM}}, std::nullopt,
            "import the issuing CA to validate the gateway chain", ""},
           {"certificate and CA", {{"certificate", m().certificatePEM}, {"ca_certificate", m().caPEM}}, std::nullopt,
            "import the gateway private key to check the match", ""},
           {"matching pair",
            {{"certificate", m().certificatePEM}, {"ca_certificate", m().caPEM}, {"private_key", m().keyPEM}},
            true, "", ""},
           {"another key",
            {{"certificate", m().certificatePEM}, {"ca_certificate", m().caPEM}, {"private_key", other().keyPEM}},
            false, "gateway certificate and private key do not match", ""},
           {"another CA", {{"certificate", m().certificatePEM}, {"ca_certificate", other().caPEM}}, std::nullopt,
            "gateway chain is not currently valid against the staged CA", ""},
           {"key alone", {{"private_key", m().keyPEM}}, std::nullopt, "", ""},
           {"CRL alone", {{"crl", crl}}, std::nullopt, "", "import the issuing CA before importing a CRL"},
           {"CRL of another CA", {{"ca_certificate", m().caPEM}, {"crl", otherCRL}}, std::nullopt, "",
            "CRL signature does not match the staged CA"},
           {"complete set",
            {{"certificate", m().certificatePEM}, {"ca_certificate", m().caPEM}, {"private_key", m().keyPEM},
             {"crl", crl}},
            true, "", ""},
           {"complete set, CRL expired",
            {{"certificate", m().certificatePEM}, {"ca_certificate", m().caPEM}, {"private_key", m().keyPEM},
             {"crl", crl}},
            true, "", "CRL is not current", 72h},
           {"a gateway of another issuer",
            {{"certificate", foreignLeaf}, {"ca_certificate", m().caPEM}, {"crl", crl}}, std::nullopt,
            "gateway chain is not currently valid against the staged CA",
            "CRL must cover the gateway certificate issuing CA"},
       }) {
    auto check = vpnSetValidation(staged(c.files), now() + c.later);
    EXPECT_EQ(check.match, c.match) << c.what;
    EXPECT_EQ(check.certErr, c.certErr) << c.what;
    EXPECT_EQ(check.crlErr, c.crlErr) << c.what;
  }
}

TEST_F(VPNFiles, RevokedGatewayIsReportedWhateverElseHolds) {
  VPNMaterial revoking("Revoking CA");
  revoking.revokeGateway();
  // Issued before the time of the check is taken: a CRL dated a second after it
  // would not yet be current.
  const std::string crl = revoking.crl();
  auto check = vpnSetValidation(staged({{"certificate", revoking.certificatePEM},
                                        {"ca_certificate", revoking.caPEM},
                                        {"private_key", revoking.keyPEM},
                                        {"crl", crl}}),
                                now());
  EXPECT_EQ(check.match, true);
  EXPECT_EQ(check.certErr, "gateway certificate is revoked by the staged CRL");
  EXPECT_EQ(check.crlErr, "");
}

TEST_F(VPNFiles, StoreRule) {
  auto good = staged({{"certificate", m().certificatePEM}, {"ca_certificate", m().caPEM}});
  struct Case {
    std::string what;
    std::function<void(certificateStore&)> edit;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"as staged", [](certificateStore&) {}, ""},
           {"an expired, inconsistent set",
            [&](certificateStore& s) { s.VPNFiles["ca_certificate"].PEM = staged({{"ca_certificate", other().caPEM}})["ca_certificate"].PEM; },
            ""},
           {"an unknown kind", [&](certificateStore& s) { s.VPNFiles["pkcs12"] = good["certificate"]; },
            "invalid staged VPN file metadata"},
           {"five records",
            [&](certificateStore& s) {
              for (auto k : {"private_key", "crl", "extra"}) s.VPNFiles[k] = good["certificate"];
            },
            "invalid staged VPN file capacity"},
           {"a filename with a leading dot", [](certificateStore& s) { s.VPNFiles["certificate"].Filename = ".pem"; },
            "invalid staged VPN file metadata"},
           {"no import time", [](certificateStore& s) { s.VPNFiles["certificate"].ImportedAt.reset(); },
            "invalid staged VPN file metadata"},
           {"a key where the certificate goes",
            [&](certificateStore& s) { s.VPNFiles["certificate"].PEM = m().keyPEM; }, "invalid staged VPN file"},
           {"fetch status unknown", [](certificateStore& s) { s.CRLFetch.Status = "pending"; },
            "invalid CRL fetch status"},
           {"fetch status never", [](certificateStore& s) { s.CRLFetch.Status = "never"; }, ""},
       }) {
    certificateStore store;
    store.VPNFiles = good;
    c.edit(store);
    auto valid = validateVPNFileStore(store);
    EXPECT_EQ(valid ? std::string() : valid.error().message(), c.error) << c.what;
  }
}

TEST(VPNFileNames, Pattern) {
  for (const auto& [name, ok] : std::vector<std::pair<std::string, bool>>{
           {"kiv-server.pem", true},
           {"A", true},
           {std::string(96, 'a'), true},
           {std::string(97, 'a'), false},
           {".hidden", false},
           {"-dash", false},
           {"a b", false},
           {"a/b", false},
           {"", false},
           {"café.pem", false},
       })
    EXPECT_EQ(validVPNFilename(name), ok) << name;
}

// The routes, through the gate, on the committed certificate store.
class VPNFileRoutes : public CertificateTest {
 protected:
  static void SetUpTestSuite() { material_ = new VPNMaterial(); }
  static void TearDownTestSuite() { delete material_; }
  static VPNMaterial& m() { return *material_; }

  FakeResponse stage(const std::string& kind, const std::string& pem, const std::string& filename = "") {
    return serve("POST", "/api/certificates/vpn-files/" + kind,
                 njson{{"pem", pem}, {"filename", filename.empty() ? kind + ".pem" : filename}}.dump());
  }
  void stageAll() {
    for (const auto& [kind, text] : std::vector<std::pair<std::string, std::string>>{
             {"certificate", m().certificatePEM},
             {"private_key", m().keyPEM},
             {"ca_certificate", m().caPEM},
             {"crl", m().crl()}})
      ASSERT_EQ(stage(kind, text).status, 200) << kind;
  }
  inline static VPNMaterial* material_ = nullptr;
};

TEST_F(VPNFileRoutes, EmptyInventory) {
  auto w = serve("GET", "/api/certificates/vpn-files");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body,
            R"({"crlFetch":{"url":"","status":"never"},"files":[],"installationCommand":"sudo kiv certificates-vpn-install","installationRequired":true})"
            "\n");
}

TEST_F(VPNFileRoutes, RouterPaths) {
  struct Case {
    std::string method, path;
    int status;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"GET", "/api/certificates/vpn-files/crl/fetch", 404, "VPN file route not found"},
           {"GET", "/api/certificates/vpn-files/", 404, "VPN file route not found"},
           {"POST", "/api/certificates/vpn-files", 404, "VPN file route not found"},
           {"POST", "/api/certificates/vpn-files/pkcs12", 404, "VPN file route not found"},
           {"GET", "/api/certificates/vpn-files/certificate", 404, "VPN file route not found"},
           {"POST", "/api/certificates/vpn-files/certificate/", 404, "VPN file route not found"},
           {"GET", "/api/certificates/vpn-files/certificate/download/", 404, "VPN file route not found"},
           {"POST", "/api/certificates/vpn-files/certificate/download", 404, "VPN file route not found"},
           {"GET", "/api/certificates/vpn-files/certificate/download", 404, "staged VPN file not found"},
           {"GET", "/api/certificates/vpn-files/private_key/download", 403, "private keys cannot be downloaded"},
           {"GET", "/api/certificates/vpn-filesX", 404, "certificate route not found"},
       })
    expectError(serve(c.method, c.path, c.method == "GET" ? "" : "{}"), c.status, c.error);
}

TEST_F(VPNFileRoutes, AFullSetIsStagedNormalisedAndMatches) {
  const std::string pkcs1 = openssl({"rsa", "-in", fixturePath("root.key"), "-traditional"});
  ASSERT_EQ(stage("private_key", pkcs1).status, 200);
  EXPECT_TRUE(server_->certificates.VPNFiles["private_key"].PEM.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  stageAll();
  auto w = serve("GET", "/api/certificates/vpn-files");
  ASSERT_EQ(w.status, 200);
  const auto doc = njson::parse(w.body);
  ASSERT_EQ(doc["files"].size(), 4u);
  std::vector<std::string> kinds;
  for (const auto& row : doc["files"]) {
    kinds.push_back(row["kind"]);
    EXPECT_EQ(row["keyMatch"], true) << row.dump();
    EXPECT_FALSE(row.contains("validationError")) << row.dump();
    EXPECT_EQ(row["status"], "staged");
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"certificate", "private_key", "ca_certificate", "crl"}));
  const auto& cert = doc["files"][0];
  EXPECT_EQ(cert["targetPath"], "/etc/swanctl/x509/kiv-server.pem");
  EXPECT_EQ(cert["subject"], "CN=vpn.example.test");
  EXPECT_EQ(cert["issuer"], "CN=Kiv VPN CA");
  EXPECT_EQ(cert["dnsNames"], njson::array({"vpn.example.test"}));
  EXPECT_EQ(cert["ipAddresses"], njson::array({"192.0.2.44"}));
  EXPECT_EQ(cert["fingerprint"].get<std::string>().size(), 64u);
  // The key row tells nothing of the key; members in the row's order.
  EXPECT_NE(w.body.find(
                R"({"kind":"private_key","filename":"private_key.pem","targetPath":"/etc/swanctl/private/kiv-server-key.pem","status":"staged","keyMatch":true})"),
            std::string::npos)
      << w.body;
  EXPECT_TRUE(doc["files"][3].contains("thisUpdate") && doc["files"][3].contains("nextUpdate"));

  auto download = serve("GET", "/api/certificates/vpn-files/certificate/download");
  ASSERT_EQ(download.status, 200);
  EXPECT_EQ(njson::parse(download.body)["pem"], m().certificatePEM);
  expectError(serve("GET", "/api/certificates/vpn-files/private_key/download"), 403,
              "private keys cannot be downloaded");
  // Everything reloads from the file as it was.
  const certificateStore memory = server_->certificates;
  ASSERT_TRUE(loadCertificates(*server_));
  EXPECT_EQ(server_->certificates, memory);
}

TEST_F(VPNFileRoutes, RefusalsChangeNothing) {
  const certificateStore before = server_->certificates;
  const std::string crl = m().crl();
  expectError(stage("crl", crl), 400, "import the issuing CA before importing a CRL");
  expectError(stage("certificate", m().certificatePEM, std::string(97, 'a')), 400,
              "filename must be 1–96 letters, digits, dots, underscores or hyphens and begin with a letter or digit");
  expectError(stage("certificate", "not even PEM", ".pem"), 400,
              "filename must be 1–96 letters, digits, dots, underscores or hyphens and begin with a letter or digit");
  expectError(stage("ca_certificate", m().caPEM + m().caPEM), 400, "import exactly one issuing CA certificate");
  expectError(serve("POST", "/api/certificates/vpn-files/crl", njson{{"pem", crl}}.dump()), 400,
              "filename must be 1–96 letters, digits, dots, underscores or hyphens and begin with a letter or digit");
  EXPECT_EQ(serve("POST", "/api/certificates/vpn-files/crl", njson{{"pem", crl}, {"filename", "a"}, {"x", 1}}.dump()).status,
            400);
  EXPECT_EQ(server_->certificates, before);

  // A CRL that does not cover the staged gateway's issuer is refused; other
  // kinds are staged whatever the cross-check says.
  VPNMaterial other("Other VPN CA");
  ASSERT_EQ(stage("certificate", other.certificatePEM).status, 200);
  ASSERT_EQ(stage("ca_certificate", m().caPEM).status, 200);
  expectError(stage("crl", crl), 400, "CRL must cover the gateway certificate issuing CA");
  EXPECT_FALSE(server_->certificates.VPNFiles.contains("crl"));
  auto doc = njson::parse(serve("GET", "/api/certificates/vpn-files").body);
  EXPECT_EQ(doc["files"][0]["validationError"], "gateway chain is not currently valid against the staged CA");
  EXPECT_TRUE(doc["files"][0]["keyMatch"].is_null());
}

TEST_F(VPNFileRoutes, ARevokedGatewayShowsOnItsRows) {
  VPNMaterial revoking("Revoking CA");
  revoking.revokeGateway();
  for (const auto& [kind, text] : std::vector<std::pair<std::string, std::string>>{
           {"certificate", revoking.certificatePEM},
           {"private_key", revoking.keyPEM},
           {"ca_certificate", revoking.caPEM},
           {"crl", revoking.crl()}})
    ASSERT_EQ(stage(kind, text).status, 200) << kind;
  auto doc = njson::parse(serve("GET", "/api/certificates/vpn-files").body);
  for (int i : {0, 1}) {
    EXPECT_EQ(doc["files"][i]["validationError"], "gateway certificate is revoked by the staged CRL");
    EXPECT_EQ(doc["files"][i]["keyMatch"], true);
  }
  EXPECT_FALSE(doc["files"][3].contains("validationError"));
}

TEST_F(VPNFileRoutes, AFailedSaveAnswers500AndKeepsTheStore) {
  const std::string dir = tree_.path("state/certificates");
  const std::string before = tree_.read("state/certificates/store.json");
  const certificateStore memory = server_->certificates;
  ::chmod(dir.c_str(), 0755);
  expectError(stage("ca_certificate", m().caPEM), 500, "could not store staged VPN file");
  ::chmod(dir.c_str(), 0700);
  EXPECT_EQ(server_->certificates, memory);
  EXPECT_EQ(tree_.read("state/certificates/store.json"), before);
}

}  // namespace
}  // namespace kiv::management
