// /api/certificates through the gate: the router's paths, request creation,
// signed chain imports with openssl as the outside CA, the trusted CAs, leaf
// inspection, and provisioning and trust synchronisation against a scripted
// kiv-network.
#include "management/certificate_routes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "management/certificate_requests.h"
#include "management/certificate_testing.h"

namespace kiv::management {
namespace {

using namespace testing;
using njson = nlohmann::json;

// Every test starts with a script in which the host is idle and a preparation succeeds, so a test
// about another answer replaces that script in its body. The helpers split the usual path in two:
// `pendingLeaf` signs the pending request's CSR and `import` uploads the result. That lets a test
// spoil the bundle in between.
class CertificateRoutes : public CertificateTest {
 protected:
  void SetUp() override {
    CertificateTest::SetUp();
    prepareAnswers(200, R"({"prepared":true})");
  }
  // The host is idle; "/certificates/prepare" answers `status` and `body`.
  void prepareAnswers(int status, std::string body) {
    // The answers are captured by value because the script runs after this function has returned.
    // The idle question keeps its fixed 200 whatever `status` is, so a test can make the
    // preparation alone fail.
    network_->script([status, body](const FakeNetwork::Call& c) -> platform::Result<NetworkReply> {
      if (c.operation.empty()) return NetworkReply{200, R"({"networkBusy":false})"};
      return NetworkReply{status, body};
    });
  }
  // A leaf for the pending request, signed by the fixture's intermediate.
  std::string pendingLeaf(const std::string& ext = kPendingLeafExt, const std::string& digest = "sha384") {
    // The CSR is taken from the store at the time of the call, so the leaf carries the key the
    // server holds for the pending request. Changing `ext` or `digest` gives a leaf that is wrong
    // in just that respect.
    return ca_.sign(record(kPendingID).CSRPEM, fixturePath("inter.pem"), fixturePath("inter.key"), ext, digest);
  }
  // Dumping through njson escapes the line breaks of the PEM, which may not stand raw inside a
  // JSON string.
  FakeResponse import(const std::string& id, const std::string& pem) {
    return serve("POST", "/api/certificates/" + id + "/import", njson{{"certificatePEM", pem}}.dump());
  }
  // Entry 0 is the fixture's root only while no test has removed it. After that this names the
  // next CA, and on an empty store there is no entry to index.
  std::string rootID() const { return server_->certificates.TrustedCAs[0].ID; }
  // The server's clock moved on; the administrator signs in again, as the
  // session would have expired meanwhile.
  void later(std::chrono::hours h) {
    // The offset is added to the real clock at every reading, so time keeps running. Calls do not
    // add up: a second `later` replaces the offset of the first.
    server_->now = [h] { return std::chrono::system_clock::now() + h; };
    signIn();
  }
};

// The wording of the 404 tells how far a path got. "API route not found" means the prefix did not
// match, "certificate route not found" means the method or the shape of the path is unknown, and
// the "request" and "CA" texts mean that a lookup failed.
TEST_F(CertificateRoutes, RouterPaths) {
  const std::string known = kPendingID;
  // Thirty-two hex digits have the shape of a request id, so this one reaches the lookup and is
  // missed there. The 31-digit id in the table is turned away as a path instead.
  const std::string unknown(32, 'e');
  struct Case {
    std::string method, path;
    int status;
    std::string error;
  };
  // Reading and deleting a trusted CA differ in their text: GET answers "Trusted CA not found" and
  // DELETE "trusted CA not found". For GET even an empty id counts as a failed lookup, not as an
  // unknown route.
  for (const auto& c : std::vector<Case>{
           {"POST", "/api/certificates", 404, "certificate route not found"},
           {"PUT", "/api/certificates/csr", 404, "certificate route not found"},
           {"GET", "/api/certificates/", 404, "certificate route not found"},
           {"GET", "/api/certificates/" + unknown, 404, "certificate request not found"},
           {"GET", "/api/certificates/" + std::string(31, 'e'), 404, "certificate route not found"},
           {"GET", "/api/certificates/" + known + "/import/x", 404, "certificate route not found"},
           {"PUT", "/api/certificates/" + known, 404, "certificate route not found"},
           {"GET", "/api/certificates/" + known + "/import", 404, "certificate route not found"},
           {"POST", "/api/certificates/" + known + "/renew", 404, "certificate route not found"},
           {"POST", "/api/certificates/" + unknown + "/import", 404, "certificate request not found"},
           {"GET", "/api/certificates/clientsX", 404, "certificate route not found"},
           {"GET", "/api/certificates/vpn-filesX", 404, "certificate route not found"},
           {"PUT", "/api/certificates/trusted-cas", 404, "certificate route not found"},
           {"POST", "/api/certificates/trusted-cas/" + std::string(64, 'a'), 404, "certificate route not found"},
           {"GET", "/api/certificates/trusted-cas/" + std::string(64, 'a'), 404, "Trusted CA not found"},
           {"GET", "/api/certificates/trusted-cas/", 404, "Trusted CA not found"},
           {"DELETE", "/api/certificates/trusted-cas/" + std::string(63, 'a'), 404, "trusted CA not found"},
           {"GET", "/api/certificatesX", 404, "API route not found"},
       })
    expectError(serve(c.method, c.path, c.method == "GET" ? "" : "{}"), c.status, c.error);
  // Upper-case digits find no request: ids are compared exactly.
  std::string upper = known;
  // The cast to unsigned char is needed because `toupper` is undefined for negative values, which
  // a plain char may hold.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  expectError(serve("GET", "/api/certificates/" + upper), 404, "certificate request not found");

  // A request that is still waiting for its certificate shows an empty `certificatePEM`, not a
  // missing one, next to the CSR to be signed.
  auto read = serve("GET", "/api/certificates/" + known);
  EXPECT_EQ(read.status, 200);
  auto doc = njson::parse(read.body);
  EXPECT_EQ(doc["certificatePEM"], "");
  EXPECT_EQ(doc["csrPEM"], record(kPendingID).CSRPEM);
  // The search is for the bare words, so it catches a key under any PEM label, such as "RSA
  // PRIVATE KEY" or "EC PRIVATE KEY". The list is searched as well as the single document.
  EXPECT_EQ(read.body.find("PRIVATE KEY"), std::string::npos);
  auto list = serve("GET", "/api/certificates");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(njson::parse(list.body)["certificates"].size(), 2u);
}

TEST_F(CertificateRoutes, EmptyStoreListsNothing) {
  // A default store has empty vectors, which must come out as `[]` and not as null. The bodies are
  // compared whole, final line break included.
  server_->certificates = certificateStore{};
  auto list = serve("GET", "/api/certificates");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "{\"certificates\":[]}\n");
  EXPECT_EQ(serve("GET", "/api/certificates/trusted-cas").body, "{\"trustedCAs\":[]}\n");
}

TEST_F(CertificateRoutes, CreatesARequestWithItsKeyAndCSR) {
  auto created = serve("POST", "/api/certificates/csr",
                       R"({"commonName":"gw","dnsNames":["GW.Example.test"],"ipAddresses":["::ffff:192.0.2.7"],)"
                       R"("web":true,"vpn":true})");
  ASSERT_EQ(created.status, 201) << created.body;
  auto doc = njson::parse(created.body);
  EXPECT_EQ(doc["status"], "csr_pending");
  EXPECT_EQ(doc["dnsNames"], njson::array({"gw.example.test"}));
  EXPECT_EQ(doc["ipAddresses"], njson::array({"192.0.2.7"}));
  // A purpose that was not selected and a certificate that does not exist yet are left out of the
  // document, not sent as false or empty.
  EXPECT_FALSE(doc.contains("ssl"));
  EXPECT_FALSE(doc.contains("fingerprint"));
  EXPECT_EQ(created.body.find("PRIVATE KEY"), std::string::npos);
  const std::string id = doc["id"];
  EXPECT_TRUE(RE2::FullMatch(id, "[0-9a-f]{32}")) << id;

  const certificateRecord& r = record(id);
  auto key = loadRecordKey(r);
  ASSERT_TRUE(key) << key.error().message();
  // The names are read back from the CSR itself, since that is what the outside CA signs. An
  // answer that was right while the CSR kept the old spelling would otherwise pass.
  EXPECT_EQ(key->csr.dnsNames(), std::vector<std::string>{"gw.example.test"});
  EXPECT_EQ(key->csr.ipAddresses(), std::vector<std::string>{"192.0.2.7"});
  EXPECT_EQ(doc["csrPEM"], r.CSRPEM);
  // Subject alternative names first, then the purposes; neither critical.
  auto exts = key->csr.extensions();
  // This has to be an ASSERT, as the lines below index both entries.
  ASSERT_EQ(exts.size(), 2u);
  EXPECT_EQ(exts[0].oid, "2.5.29.17");
  EXPECT_EQ(exts[1].oid, "2.5.29.37");
  EXPECT_FALSE(exts[0].critical || exts[1].critical);
  // The value is compared as bytes, so the order of the purposes inside the extension counts along
  // with their presence.
  EXPECT_EQ(exts[1].value, extendedKeyUsageDER(true, true));
  // openssl reads the request as we wrote it: a PrintableString subject.
  const std::string parsed = openssl({"asn1parse"}, r.CSRPEM);
  EXPECT_NE(parsed.find("PRINTABLESTRING   :gw"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("sha384WithRSAEncryption"), std::string::npos);

  // Saved before it was answered: a new start finds it.
  Server& s = *server_;
  ASSERT_TRUE(loadCertificates(s));
  EXPECT_EQ(s.certificates.Certificates.back().ID, id);

  // The ü takes two bytes in UTF-8, both above the ASCII range. The other members are well formed,
  // so the common name alone causes the refusal.
  auto ssl = njson::parse(serve("POST", "/api/certificates/csr",
                                R"({"commonName":"gate ü","dnsNames":["a.example"],"ssl":true})")
                              .body);
  EXPECT_EQ(ssl["error"], "common name must contain printable ASCII characters");
}

TEST_F(CertificateRoutes, RequestCapacity) {
  certificateStore full = server_->certificates;
  // The store is filled with copies of its second record, each under the current size as a
  // 32-digit id: with two records present the next id ends in 02. Taking a copy first matters,
  // because `push_back` may move the vector's elements.
  while (full.Certificates.size() < kCertificateRecordCapacity) {
    certificateRecord r = full.Certificates[1];
    r.ID = fmt::format("{:032x}", full.Certificates.size());
    full.Certificates.push_back(r);
  }
  server_->certificates = full;
  // The store is already full here, yet the missing purpose is what gets reported: the request's
  // content is checked before the capacity. The next request differs by a purpose and gets the
  // 409.
  expectError(serve("POST", "/api/certificates/csr", R"({"commonName":"gw","dnsNames":["a.example"]})"), 400,
              "select at least one certificate purpose");
  expectError(serve("POST", "/api/certificates/csr", R"({"commonName":"gw","dnsNames":["a.example"],"web":true})"),
              409, "certificate request capacity reached; remove an old request");
  // An unknown member makes the whole body invalid, and this too is reported ahead of the full
  // store.
  expectError(serve("POST", "/api/certificates/csr", R"({"commonName":"gw","extra":1})"), 400, "invalid JSON request");
}

// Only the leaf and the intermediate are uploaded, but the stored chain ends with the root, which
// the server adds from its trusted CAs.
TEST_F(CertificateRoutes, ImportStoresTheVerifiedPathToTheAnchor) {
  const std::string leaf = pendingLeaf();
  // Intermediate first, leaf first all the same: the uploaded order is the leaf, then anything.
  auto imported = import(kPendingID, leaf + fixture("inter.pem"));
  ASSERT_EQ(imported.status, 200) << imported.body;
  auto doc = njson::parse(imported.body);
  EXPECT_EQ(doc["status"], "prepared");
  EXPECT_EQ(doc["trustAnchorFingerprint"], rootID());
  EXPECT_EQ(doc["issuer"], "CN=Kiv Test Intermediate,O=Kiv Test");
  const certificateRecord& r = record(kPendingID);
  // The texts are compared as they stand, so the stored PEM has to keep openssl's layout as well
  // as the order leaf, intermediate, root.
  EXPECT_EQ(r.CertificatePEM, leaf + fixture("inter.pem") + fixture("root.pem"));
  ASSERT_TRUE(r.ImportedAt);
  // The time is copied because the second import below overwrites the record's own.
  const auto first = *r.ImportedAt;
  // The file must equal the encoding of the store in memory, which shows that the import was saved
  // and that the two have not drifted apart.
  EXPECT_EQ(tree_.read("state/certificates/store.json"), json::encode(toValue(server_->certificates)));

  // Imported again: a new chain and a new time replace the old ones.
  later(std::chrono::hours(1));
  const std::string second = pendingLeaf();
  // This time the root is uploaded too. The stored chain has the same three certificates, so an
  // uploaded anchor is not added a second time.
  ASSERT_EQ(import(kPendingID, second + fixture("inter.pem") + fixture("root.pem")).status, 200);
  EXPECT_EQ(record(kPendingID).CertificatePEM, second + fixture("inter.pem") + fixture("root.pem"));
  EXPECT_GT(*record(kPendingID).ImportedAt, first);
}

// The bundles are mostly the good one with a single thing wrong, and the expected text names the
// check that must catch it. A change in the order of the checks can therefore show up here as a
// different message.
TEST_F(CertificateRoutes, ImportRefusals) {
  const std::string inter = fixture("inter.pem"), interKey = fixturePath("inter.key");
  const std::string root = fixture("root.pem");
  // This CA uses the same key as the ordinary intermediate, so `interKey` can sign leaves in its
  // name below. What sets it apart is its subject and its clientAuth purpose.
  const std::string rootKey = fixturePath("root.key");
  // An intermediate that may only serve client authentication.
  const std::string clientOnly = ca_.ca("/CN=Client Only", interKey, fixturePath("root.pem"), rootKey, "sha384",
                                        "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n"
                                        "extendedKeyUsage=clientAuth\n");
  const std::string clientOnlyFile = ca_.write("client-only.pem", clientOnly);
  // The key is borrowed again but the subject is another one, so this CA lies on no path from the
  // leaf to the root.
  const std::string otherCA = ca_.ca("/CN=Unrelated", interKey);
  struct Case {
    std::string what, pem, error;
  };
  // The chain must hold together without leftovers: a repeated intermediate, a missing one and an
  // extra CA are each refused. Names are compared exactly, so SSL.example.test does not match the
  // lower-case name in the CSR, and an added e-mail name counts as a difference.
  for (const auto& c : std::vector<Case>{
           {"a SHA-256 leaf", pendingLeaf(kPendingLeafExt, "sha256") + inter,
            "certificate signatures must use SHA-384 or SHA-512"},
           {"no extended key usage for a web purpose",
            pendingLeaf("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                        "subjectAltName=DNS:ssl.example.test\n") +
                inter,
            "web certificate requires the serverAuth extended key usage"},
           {"a name in upper case",
            pendingLeaf("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
                        "subjectAltName=DNS:SSL.example.test\n") +
                inter,
            "signed certificate common name and SANs must exactly match the CSR"},
           {"an e-mail name",
            pendingLeaf("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
                        "subjectAltName=DNS:ssl.example.test,email:a@example.test\n") +
                inter,
            "signed certificate common name and SANs must exactly match the CSR"},
           {"no digital signature",
            pendingLeaf("basicConstraints=CA:FALSE\nkeyUsage=critical,keyEncipherment\nextendedKeyUsage=serverAuth\n"
                        "subjectAltName=DNS:ssl.example.test\n") +
                inter,
            "leaf must be a non-CA certificate with digital-signature key usage"},
           {"another request's leaf", record(kPreparedID).CertificatePEM,
            "signed certificate does not match this CSR's private key"},
           {"the intermediate twice", pendingLeaf() + inter + inter, "duplicate certificate in chain"},
           {"no intermediate", pendingLeaf(), "certificate chain is not currently valid against an imported trusted CA"},
           {"an intermediate for client authentication only",
            ca_.sign(record(kPendingID).CSRPEM, clientOnlyFile, interKey, kPendingLeafExt) + clientOnly,
            "certificate chain has incompatible purpose EKUs, weak cryptography or unrelated certificates"},
           {"an unrelated CA besides", pendingLeaf() + inter + otherCA,
            "certificate chain has incompatible purpose EKUs, weak cryptography or unrelated certificates"},
           {"a private key", pendingLeaf() + fixture("inter.key"), "only PEM CERTIFICATE blocks are accepted"},
           {"nothing", "", "provide a PEM certificate bundle of at most 96 KiB"},
       })
    expectError(import(kPendingID, c.pem), 400, c.error);
  // After all these refusals the record is still without a certificate, so a failed import leaves
  // nothing behind.
  EXPECT_EQ(record(kPendingID).CertificatePEM, "");

  // The anchor's validity counts: a leaf valid for years, the intermediate not.
  later(std::chrono::hours(24 * 365 * 11));
  expectError(import(kPendingID, pendingLeaf()), 400,
              "certificate chain is not currently valid against an imported trusted CA");
}

// The leaf has no extended key usage at all, which puts no limit on its use. For a VPN-only
// request that is enough, while a web purpose demands serverAuth by name, as the refusals above
// show.
TEST_F(CertificateRoutes, ALeafWithoutPurposesServesAVPNRequest) {
  auto created = serve("POST", "/api/certificates/csr", R"({"commonName":"vpn","dnsNames":["vpn.example"],"vpn":true})");
  ASSERT_EQ(created.status, 201);
  const std::string id = njson::parse(created.body)["id"];
  const std::string leaf = ca_.sign(record(id).CSRPEM, fixturePath("inter.pem"), fixturePath("inter.key"),
                                    "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                    "subjectAltName=DNS:vpn.example\n");
  auto imported = import(id, leaf + fixture("inter.pem"));
  EXPECT_EQ(imported.status, 200) << imported.body;
}

TEST_F(CertificateRoutes, TrustedCAs) {
  const std::string root = fixture("root.pem"), inter = fixture("inter.pem");
  // Root and intermediate: both stored, the root once.
  auto imported = serve("POST", "/api/certificates/trusted-cas", njson{{"certificatePEM", root + inter + inter}}.dump());
  ASSERT_EQ(imported.status, 201) << imported.body;
  auto doc = njson::parse(imported.body);
  ASSERT_EQ(doc["trustedCAs"].size(), 3u);
  EXPECT_EQ(doc["trustedCAs"][0]["id"], rootID());
  EXPECT_EQ(doc["trustedCAs"][0]["fingerprint"], rootID());
  EXPECT_EQ(doc["trustedCAs"][1]["subject"], "CN=Kiv Test Intermediate,O=Kiv Test");
  ASSERT_EQ(server_->certificates.TrustedCAs.size(), 2u);
  const std::string interID = server_->certificates.TrustedCAs[1].ID;
  EXPECT_EQ(server_->certificates.TrustedCAs[1].CertificatePEM, inter);
  auto read = serve("GET", "/api/certificates/trusted-cas/" + interID);
  EXPECT_EQ(njson::parse(read.body)["certificatePEM"], inter);
  EXPECT_EQ(njson::parse(serve("GET", "/api/certificates/trusted-cas").body)["trustedCAs"].size(), 2u);

  const std::string kNotCurrent = "trusted CA certificate is not currently valid";
  // P-256 falls short of the smallest curve allowed, P-384. The next upload has a strong enough
  // key but starts with a leaf, so it fails on its role as a CA instead.
  expectError(serve("POST", "/api/certificates/trusted-cas",
                    njson{{"certificatePEM", ca_.ca("/CN=P-256", fixturePath("p256.key"))}}.dump()),
              400, "ECDSA certificate keys must be at least 384 bits");
  expectError(serve("POST", "/api/certificates/trusted-cas", njson{{"certificatePEM", record(kPreparedID).CertificatePEM}}.dump()),
              400, "trusted certificate must be a CA with basic constraints and certificate-signing key usage");
  // After 21 years the root has expired. Uploading it is refused although the store already holds
  // it, so the dates are checked before a known CA is accepted again.
  later(std::chrono::hours(24 * 365 * 21));
  expectError(serve("POST", "/api/certificates/trusted-cas", njson{{"certificatePEM", root}}.dump()), 400, kNotCurrent);
  EXPECT_EQ(server_->certificates.TrustedCAs.size(), 2u);

  // The root anchors the prepared request's chain until that request goes.
  expectError(serve("DELETE", "/api/certificates/trusted-cas/" + rootID()), 409,
              "trusted CA is used by a prepared certificate; remove that certificate request first");
  std::string upper = rootID();
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  expectError(serve("DELETE", "/api/certificates/trusted-cas/" + upper), 404, "trusted CA not found");
  // The order matters: removing the prepared request releases the root, and only then does the
  // deletion that was just refused go through.
  EXPECT_EQ(serve("DELETE", std::string("/api/certificates/") + kPreparedID).body, "{\"ok\":true}\n");
  EXPECT_EQ(serve("DELETE", "/api/certificates/trusted-cas/" + rootID()).body, "{\"ok\":true}\n");
  ASSERT_EQ(server_->certificates.TrustedCAs.size(), 1u);
  EXPECT_EQ(server_->certificates.TrustedCAs[0].ID, interID);
}

TEST_F(CertificateRoutes, TrustedCACapacity) {
  certificateStore full = server_->certificates;
  // The fillers repeat the root's PEM under made-up ids of 64 digits, the length of a SHA-256
  // fingerprint. Entry 0 keeps the real root, which the second upload below relies on.
  while (full.TrustedCAs.size() < kTrustedCACapacity)
    full.TrustedCAs.push_back({fmt::format("{:064x}", full.TrustedCAs.size()), fixture("root.pem")});
  server_->certificates = full;
  expectError(serve("POST", "/api/certificates/trusted-cas", njson{{"certificatePEM", fixture("inter.pem")}}.dump()),
              409, "trusted CA capacity reached");
  // A full store still accepts a CA it already holds, since nothing is added. The count afterwards
  // confirms it.
  EXPECT_EQ(serve("POST", "/api/certificates/trusted-cas", njson{{"certificatePEM", fixture("root.pem")}}.dump()).status,
            201);
  EXPECT_EQ(server_->certificates.TrustedCAs.size(), kTrustedCACapacity);
}

TEST_F(CertificateRoutes, InspectsALeaf) {
  // `ca` makes a leaf here, because the extensions say CA:FALSE. Of its four names one is left:
  // Web.Example and web.example fold into one, the wildcard is dropped, and the address is not a
  // DNS name.
  const std::string leaf =
      ca_.ca("/CN=web", fixturePath("root.key"), fixturePath("inter.pem"), fixturePath("inter.key"), "sha384",
             "basicConstraints=CA:FALSE\nsubjectAltName=DNS:Web.Example,DNS:web.example,DNS:*.example,IP:192.0.2.1\n");
  auto got = serve("POST", "/api/certificates/inspect-identities", njson{{"certificatePEM", leaf}}.dump());
  ASSERT_EQ(got.status, 200) << got.body;
  auto doc = njson::parse(got.body);
  EXPECT_EQ(doc["dnsNames"], njson::array({"web.example"}));
  EXPECT_EQ(doc["fingerprint"].get<std::string>().size(), 64u);
  // Inspecting must not change anything, so the store is compared with a fresh decoding of the
  // fixture.
  EXPECT_EQ(server_->certificates, *decodeCertificateStore(fixture("store.json")));

  // The first certificate decides. A leaf further down does not help when a CA comes before it.
  expectError(serve("POST", "/api/certificates/inspect-identities", njson{{"certificatePEM", fixture("inter.pem") + leaf}}.dump()),
              400, "provide a leaf certificate first, not a CA certificate");
  // The bare words after a valid leaf are enough for this refusal, without any PEM block around
  // them. Other text that is not PEM, like the "x" below, gets the general message.
  expectError(serve("POST", "/api/certificates/inspect-identities",
                    njson{{"certificatePEM", leaf + "PRIVATE KEY"}}.dump()),
              400, "only public PEM CERTIFICATE blocks are accepted");
  expectError(serve("POST", "/api/certificates/inspect-identities", njson{{"certificatePEM", "x"}}.dump()), 400,
              "only PEM CERTIFICATE blocks are accepted");
}

TEST_F(CertificateRoutes, ProvisioningHandsTheIdAndServiceOver) {
  struct Case {
    std::string service;
    int status;
    std::string error;
  };
  // Service names are compared exactly, so "SSL" is refused where "ssl" is accepted.
  for (const auto& c : std::vector<Case>{{"", 422, "Select a supported certificate service"},
                                         {"SSL", 422, "Select a supported certificate service"},
                                         {"ike", 200, ""},
                                         {"web", 200, ""},
                                         {"ssl", 200, ""}}) {
    auto got = serve("POST", std::string("/api/certificates/") + kPreparedID + "/provision",
                     njson{{"service", c.service}}.dump());
    if (!c.error.empty()) expectError(got, c.status, c.error);
    else EXPECT_EQ(got.status, c.status) << got.body;
  }
  auto calls = network_->calls();
  // Each provisioning first asks whether the host is idle, then prepares.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[1].operation, "/certificates/prepare");
  EXPECT_EQ(calls[1].body, std::string(R"({"certificateId":")") + kPreparedID + R"(","service":"ike"})");
  // The call must go out with the lock released, or other requests that need the lock would wait
  // until the host has answered.
  EXPECT_FALSE(calls[1].lockHeld);
  EXPECT_EQ(calls[5].body, std::string(R"({"certificateId":")") + kPreparedID + R"(","service":"ssl"})");

  expectError(serve("POST", std::string("/api/certificates/") + kPendingID + "/provision", R"({"service":"ssl"})"), 422,
              "Import the signed certificate first");
  // With the certificate in place the refusal changes from a missing certificate to a wrong
  // purpose: this request was made for neither web nor ike.
  ASSERT_EQ(import(kPendingID, pendingLeaf() + fixture("inter.pem")).status, 200);
  expectError(serve("POST", std::string("/api/certificates/") + kPendingID + "/provision", R"({"service":"web"})"), 422,
              "Certificate purpose does not match this service");
  expectError(serve("POST", std::string("/api/certificates/") + kPendingID + "/provision", R"({"service":"ike"})"), 422,
              "Certificate purpose does not match this service");
  // The count is still six, so neither the import nor the three refusals asked the host anything.
  EXPECT_EQ(network_->calls().size(), 6u);
}

TEST_F(CertificateRoutes, ProvisioningRelaysOrRefuses) {
  const std::string path = std::string("/api/certificates/") + kPreparedID + "/provision";
  prepareAnswers(422, R"({"error":"Certificate preparation failed; verify the signed identity"})");
  auto relayed = serve("POST", path, R"({"service":"web"})");
  EXPECT_EQ(relayed.status, 422);
  // The host's body is passed on byte for byte, without the line break that ends the server's own
  // answers.
  EXPECT_EQ(relayed.body, R"({"error":"Certificate preparation failed; verify the signed identity"})");

  // The idle question still succeeds, so the error can only come from the preparation. A missed
  // deadline does not tell whether the host did the work, which is why the answer asks to check
  // the status first.
  network_->script([](const FakeNetwork::Call& c) -> platform::Result<NetworkReply> {
    if (c.operation.empty()) return NetworkReply{200, R"({"networkBusy":false})"};
    return std::unexpected(platform::Error("deadline exceeded", platform::kDeadlineExceeded));
  });
  expectError(serve("POST", path, R"({"service":"web"})"), 503,
              "Certificate preparation did not complete; check its status before retrying");
  expectError(serve("POST", "/api/certificates/trust/apply", "{}"), 503,
              "Trust synchronization did not complete; check its status before retrying");

  // A network change in flight: the guard answers and nothing is prepared.
  const auto before = network_->calls().size();
  server_->networkApplying = true;
  auto guarded = serve("POST", path, R"({"service":"web"})");
  EXPECT_EQ(guarded.status, 409) << guarded.body;
  EXPECT_EQ(serve("POST", "/api/certificates/trust/apply", "{}").status, 409);
  // The flag has to be cleared before the next check, or the guard's 409 would hide the answer
  // about the expired chain.
  server_->networkApplying = false;
  for (auto i = before; i < network_->calls().size(); ++i)
    EXPECT_NE(network_->calls()[i].operation, "/certificates/prepare");

  // Expired since it was imported: refused before anything is sent.
  later(std::chrono::hours(24 * 365 * 3));
  expectError(serve("POST", path, R"({"service":"web"})"), 422,
              "certificate chain is not currently valid against an imported trusted CA");

  server_->options.NetworkControl = nullptr;
  // The clock goes back to the present so that the expired chain does not answer before the
  // missing helper can.
  server_->now = [] { return std::chrono::system_clock::now(); };
  expectError(serve("POST", path, R"({"service":"web"})"), 503, "Certificate deployment helper unavailable");
  expectError(serve("POST", "/api/certificates/trust/apply", "{}"), 503, "Certificate deployment helper unavailable");
}

TEST_F(CertificateRoutes, TrustSynchronisation) {
  expectError(serve("POST", "/api/certificates/trust/apply", R"({"all":true})"), 400, "invalid JSON request");
  // The root has expired by then, and one such CA stops the whole synchronisation instead of being
  // skipped.
  later(std::chrono::hours(24 * 365 * 21));
  expectError(serve("POST", "/api/certificates/trust/apply", "{}"), 422, "A trusted CA is invalid or expired");
  for (const auto& c : network_->calls()) EXPECT_NE(c.operation, "/certificates/prepare");

  // Without any CA there is none to be expired, so the request passes although the clock is still
  // ahead. An empty set is sent all the same, with an empty certificate id and "trust" as its
  // service.
  server_->certificates.TrustedCAs.clear();
  prepareAnswers(200, R"({"service":"trust","prepared":true})");
  auto sent = serve("POST", "/api/certificates/trust/apply", "{}");
  EXPECT_EQ(sent.status, 200);
  EXPECT_EQ(sent.body, R"({"service":"trust","prepared":true})");
  ASSERT_FALSE(network_->calls().empty());
  EXPECT_EQ(network_->calls().back().operation, "/certificates/prepare");
  EXPECT_EQ(network_->calls().back().body, R"({"certificateId":"","service":"trust"})");
}

}  // namespace
}  // namespace kiv::management
