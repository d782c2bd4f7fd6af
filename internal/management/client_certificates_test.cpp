// The client certificate inventory under /api/certificates/clients: the
// certificate rule, import, reading, deletion against the saved draft, and the
// store rule on loading.
#include "management/client_certificates.h"

#include <gtest/gtest.h>

#include "management/vpn_files_testing.h"

namespace kiv::management {
namespace {

using namespace testing;
using njson = nlohmann::json;
using namespace std::chrono_literals;

// Meets each part of the certificate rule. The refusal cases below change or drop one of these
// lines at a time, so each refusal has a single cause.
const std::string kClientExt =
    "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n";

class ClientCertificates : public CertificateTest {
 protected:
  // One issuing CA is shared by the tests of the suite: made before the first, deleted after the
  // last.
  static void SetUpTestSuite() { material_ = new VPNMaterial("Users CA"); }
  static void TearDownTestSuite() { delete material_; }
  static VPNMaterial& m() { return *material_; }
  static std::string client(const std::string& name, const std::string& ext = kClientExt) {
    return m().issue(ext, "/CN=" + name);
  }
  FakeResponse import(const std::string& pem) {
    return serve("POST", "/api/certificates/clients", njson{{"certificatePEM", pem}}.dump());
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a refused
  // import the test goes on with an empty id, as the body then has no fingerprint.
  std::string importedID(const std::string& pem) {
    auto w = import(pem);
    EXPECT_EQ(w.status, 201) << w.body;
    return njson::parse(w.body).value("fingerprint", "");
  }
  // Put straight into memory, so no schema check runs on it. Deletion looks only for the quoted
  // text, so the rest of the draft can stay minimal.
  void saveDraftWith(const std::string& text) {
    server_->state.Config = R"({"vpn_profiles":[{"authorizations":[")" + text + R"("]}]})";
  }
  inline static VPNMaterial* material_ = nullptr;
};

TEST_F(ClientCertificates, ImportRefusals) {
  const std::string alice = client("alice");
  // Names the catch-all usage but not client authentication itself, which the rule wants to find
  // in the list.
  const std::string anyOnly = client("any", "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                            "extendedKeyUsage=anyExtendedKeyUsage\n");
  const std::string noSignature =
      client("enc", "basicConstraints=CA:FALSE\nkeyUsage=critical,keyEncipherment\nextendedKeyUsage=clientAuth\n");
  const std::string noKeyUsage = client("nku", "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n");
  struct Case {
    std::string what, pem;
    int status;
    std::string error;
  };
  // The first four cases parse as one certificate and fail on its usage or CA flag; the last four
  // fail earlier, because the text does not yield exactly one certificate.
  for (const auto& c : std::vector<Case>{
           {"a CA", m().caPEM, 422, "Select a client-authentication certificate with digital-signature usage"},
           {"any usage only", anyOnly, 422, "Select a client-authentication certificate with digital-signature usage"},
           {"no digital signature", noSignature, 422,
            "Select a client-authentication certificate with digital-signature usage"},
           {"no key usage", noKeyUsage, 422, "Select a client-authentication certificate with digital-signature usage"},
           {"two certificates", alice + alice, 422, "Import one public client certificate"},
           {"not PEM", "hello", 422, "Import one public client certificate"},
           {"text before the block", "alice\n" + alice, 422, "Import one public client certificate"},
           {"text after the block", alice + "alice\n", 422, "Import one public client certificate"},
       })
    expectError(import(c.pem), c.status, c.error);
  // A member the body does not know is refused while decoding, before the certificate, good in
  // itself, is looked at.
  EXPECT_EQ(serve("POST", "/api/certificates/clients", njson{{"certificatePEM", alice}, {"x", 1}}.dump()).status, 400);
  EXPECT_TRUE(server_->certificates.ClientCertificates.empty());

  // Outside its validity period at the server's clock.
  server_->now = [] { return std::chrono::system_clock::now() + 24h * 40; };
  signIn();
  expectError(import(alice), 422, "Client certificate must be currently valid");
  // One day back has to fall before the certificate's start, as 40 days ahead had to fall after
  // its end. Material issued with a longer or earlier validity would break these two checks.
  server_->now = [] { return std::chrono::system_clock::now() - 24h; };
  signIn();
  expectError(import(alice), 422, "Client certificate must be currently valid");
}

TEST_F(ClientCertificates, ImportListReadAndDelete) {
  const std::string alice = client("alice"), bob = client("bob"), carol = client("carol");
  // White space around the block and short lines are stored as standard PEM.
  std::string shortLines = "-----BEGIN CERTIFICATE-----\n";
  // 28 is the length of the BEGIN line with its newline: 27 characters and one more. The same 28
  // is taken off the position of the END line to get the length of the base64 part.
  const std::string body = alice.substr(28, alice.find("-----END") - 28);
  std::string b64;
  for (char ch : body)
    if (ch != '\n') b64 += ch;
  // Breaks the base64 every 40 characters, where standard PEM has 64 to a line.
  for (std::size_t at = 0; at < b64.size(); at += 40) shortLines += b64.substr(at, 40) + "\n";
  shortLines += "-----END CERTIFICATE-----\n";

  auto first = import("\n\n  " + shortLines + "  \n");
  ASSERT_EQ(first.status, 201) << first.body;
  const auto meta = njson::parse(first.body);
  EXPECT_EQ(meta["subject"], "CN=alice");
  EXPECT_EQ(meta["issuer"], "CN=Users CA");
  const std::string aliceID = meta["fingerprint"];
  // Looks at the raw bytes, since parsing would hide the order of members. The expected text is 16
  // characters long and shows that the fingerprint is written first.
  EXPECT_EQ(first.body.substr(0, 16), R"({"fingerprint":")");
  // The first import had short lines and this one has standard ones, yet both give the same
  // fingerprint.
  expectError(import(alice), 409, "Client certificate already imported");
  const std::string bobID = importedID(bob), carolID = importedID(carol);

  auto read = serve("GET", "/api/certificates/clients/" + aliceID);
  ASSERT_EQ(read.status, 200);
  // What comes back is the standard form, not the short lines that were sent.
  EXPECT_EQ(njson::parse(read.body)["certificatePEM"], alice);
  EXPECT_EQ(njson::parse(read.body)["certificate"], meta);

  // Quoted in the saved draft: kept.
  saveDraftWith(bobID);
  expectError(serve("DELETE", "/api/certificates/clients/" + bobID), 409,
              "Remove this certificate from saved VPN profile authorizations before deleting it");
  // The id is now followed by a quote but preceded by an x, so the search for the id between two
  // quotes finds nothing and the deletion goes through.
  saveDraftWith("x" + bobID);
  auto deleted = serve("DELETE", "/api/certificates/clients/" + bobID);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "{\"ok\":true}\n");

  auto list = njson::parse(serve("GET", "/api/certificates/clients").body);
  // Three were imported and bob was deleted; alice and carol keep their import order.
  ASSERT_EQ(list["certificates"].size(), 2u);
  EXPECT_EQ(list["certificates"][0]["fingerprint"], aliceID);
  EXPECT_EQ(list["certificates"][1]["fingerprint"], carolID);

  // The store reloads with the list, in its order.
  const certificateStore memory = server_->certificates;
  // Reads the saved store back over the one in memory. Equality shows that import times and order
  // survive the trip to disk.
  ASSERT_TRUE(loadCertificates(*server_));
  EXPECT_EQ(server_->certificates, memory);

  // Still 64 hex digits, so it passes the form check and fails only at the exact comparison with
  // the stored lower-case fingerprint.
  std::string upper = aliceID;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // In turn: an id in the wrong case, a deleted one, an empty one, one of 65 characters, one of
  // 63, and two methods their paths do not take. They share one answer, so a caller cannot tell a
  // malformed id from an unknown one.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/certificates/clients/" + upper},
           {"GET", "/api/certificates/clients/" + bobID},
           {"GET", "/api/certificates/clients/"},
           {"GET", "/api/certificates/clients/" + aliceID + "/"},
           {"GET", "/api/certificates/clients/" + aliceID.substr(1)},
           {"PUT", "/api/certificates/clients"},
           {"POST", "/api/certificates/clients/" + aliceID},
       })
    expectError(serve(method, path, method == "GET" ? "" : "{}"), 404, "Client certificate not found");
}

TEST_F(ClientCertificates, EmptyListAndFailedSaves) {
  auto empty = serve("GET", "/api/certificates/clients");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{\"certificates\":[]}\n");
  const std::string alice = client("alice");
  const std::string id = importedID(alice);
  const std::string dir = tree_.path("state/certificates");
  // Mode 0755 on the store's directory makes the next saves fail. The copy taken here is compared
  // at the end to show that neither failed change reached memory.
  const certificateStore memory = server_->certificates;
  ::chmod(dir.c_str(), 0755);
  expectError(import(client("bob")), 500, "Cannot store client certificate");
  expectError(serve("DELETE", "/api/certificates/clients/" + id), 500, "Cannot remove client certificate");
  ::chmod(dir.c_str(), 0700);
  EXPECT_EQ(server_->certificates, memory);
}

// Calls the store check directly, without routes or files, so that records which import would
// refuse can be tried.
TEST_F(ClientCertificates, StoreRule) {
  const std::string alice = client("alice");
  const auto at = std::chrono::system_clock::now();
  struct Case {
    std::string what;
    std::vector<clientCertificateRecord> list;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"one", {{alice, at}}, ""},
           // Judged at its import time, never at the clock's.
           {"imported after it expired", {{alice, at + 24h * 40}}, "Invalid stored client certificate"},
           {"imported before it was valid", {{alice, at - 24h * 2}}, "Invalid stored client certificate"},
           {"no import time", {{alice, std::nullopt}}, "Invalid stored client certificate"},
           {"a CA", {{m().caPEM, at}}, "Invalid stored client certificate"},
           {"twice", {{alice, at}, {alice, at}}, "Duplicate client certificate"},
           {"257", std::vector<clientCertificateRecord>(257, {alice, at}),
            "Client certificate inventory capacity exceeded"},
       }) {
    certificateStore store;
    store.ClientCertificates = c.list;
    auto valid = validateClientCertificates(store);
    // An empty expected text means the store passes. The 257 records are also duplicates, so that
    // case fixes the order too: the capacity is checked before the records.
    EXPECT_EQ(valid ? std::string() : valid.error().message(), c.error) << c.what;
  }
}

// The inventory is full at 256: the next import is refused before any write.
TEST_F(ClientCertificates, A257thImportIsRefused) {
  const std::string alice = client("alice");
  certificateStore full = server_->certificates;
  // 256 records that differ only in their import time would be duplicates; the
  // refusal comes first for a certificate not yet stored, so one real record
  // and the count are what the route sees.
  full.ClientCertificates.assign(256, {alice, std::chrono::system_clock::now()});
  server_->certificates = full;
  // Has to be a certificate other than alice, for whom the duplicate check would answer first.
  expectError(import(client("bob")), 409, "Client certificate inventory capacity exceeded");
  EXPECT_EQ(server_->certificates, full);
}

}  // namespace
}  // namespace kiv::management
