/*
 * Runs the credential readers, the request validators, the setup action and the identity
 * resolution against real files, and compares each refusal with its exact sentence. The validator
 * tests start from a valid request or record and change one thing per case. The setup tests work
 * in a temporary tree that holds both the credential directory and the state journal, because an
 * active profile or an unsettled transaction in that journal blocks a change. The resolution tests
 * use the fixed production directory instead and answer the `ip` commands from a fake runner, so a
 * link listing, an address listing and route lookups decide each outcome.
 */
#include "hostnetwork/tls_identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "hostnetwork/patterns.h"
#include "hostnetwork/server.h"
#include "hostnetwork/tls.h"
#include "hostnetwork/tls_plan.h"
#include "hostnetwork/tls_setup_testing.h"
#include "hostnetwork/tls_testing.h"
#include "kivtest/assert_ok.h"
#include "kivtest/fake_runner.h"
#include "kivtest/tempdir.h"

namespace kiv::hostnetwork {
namespace {

using kivtest::FakeRunner;
using testsetup::clock;
using testsetup::fixture;
using testsetup::modeOf;
using testsetup::readFile;
namespace json = platform::json;

// Bad endpoints, source address, VRF and secret length all share this one sentence. The escape is
// an en dash, and the comparison is exact, so a plain hyphen here would fail every case that uses
// it.
constexpr char kSettingsMessage[] =
    "Enter IPv4 authentication/accounting endpoints, a KIV source address, VRF and 16\u2013256-byte shared secret";
// The text is exactly 32 bytes long, inside the accepted range of 16 to 256.
const std::string kSecret = "a shared secret of 32 bytes ....";

// The name labels a failure with its table case, since the cases of a loop share the same line.
template <class T>
void expectError(const platform::Result<T>& r, const std::string& message, const std::string& name = "") {
  // Must be an ASSERT: it returns before error() is read from a result that succeeded. It leaves
  // only this helper, so the calling test goes on with its next case.
  ASSERT_FALSE(r) << name;
  EXPECT_EQ(r.error().message(), message) << name;
}
// The same check for calls that return only a Status, so tests can use one name for both.
void expectError(const platform::Status& r, const std::string& message, const std::string& name = "") {
  ASSERT_FALSE(r) << name;
  EXPECT_EQ(r.error().message(), message) << name;
}

// Covers the combined reader first, then its two halves apart, with the file changed between them.
TEST(TLSPrivateRead, ReadsOnlyAPrivateRootFileThatStaysTheSame) {
  kivtest::TempTree tree;
  // The content is 16 bytes, so a limit of 16 shows that the bound is inclusive and the limit of
  // 15 below that one byte more is refused.
  const std::string good = tree.write("good", "sixteen bytes!!!");
  auto read = tlsPrivateRead(good, 16);
  ASSERT_OK(read);
  EXPECT_EQ(read->view(), "sixteen bytes!!!");

  expectError(tlsPrivateRead(good, 15), "Unsafe authentication material");
  // One byte is well under the limit, so only the group read bit of 0640 can cause this refusal.
  expectError(tlsPrivateRead(tree.write("shared", "x", 0640), 16), "Unsafe authentication material");
  expectError(tlsPrivateRead(tree.path("missing"), 16), "Protected authentication material is unavailable");
  ASSERT_EQ(::symlink(good.c_str(), tree.path("link").c_str()), 0);
  // The link points at the file that was just read successfully, so it is refused for being a link
  // and not for its target. It gets the same sentence as a missing file.
  expectError(tlsPrivateRead(tree.path("link"), 16), "Protected authentication material is unavailable");
  tree.mkdir("dir");
  expectError(tlsPrivateRead(tree.path("dir"), 16), "Protected authentication material is unavailable");

  // The file is replaced between the look and the open.
  auto examined = tlsPrivateExamine(good, 16);
  ASSERT_OK(examined);
  // The replacement is also 16 bytes long, so its size cannot give the swap away; the open has to
  // notice that the path now leads to a different file.
  tree.write("other", "another sixteen!");
  ASSERT_EQ(::rename(tree.path("other").c_str(), good.c_str()), 0);
  expectError(tlsPrivateOpen(good, *examined, 16), "Authentication material changed");
  // ... or grows past the limit after the look.
  examined = tlsPrivateExamine(good, 16);
  ASSERT_OK(examined);
  // Extending in place keeps the same file but makes it 17 bytes against a limit of 16. That is
  // reported as invalid, not as changed.
  ASSERT_EQ(::truncate(good.c_str(), 17), 0);
  expectError(tlsPrivateOpen(good, *examined, 16), "Invalid authentication material");
}

// Two sentences separate the faults: fields that do not belong to the action and an oversized CRL
// break the shape, while a missing, wrong, doubled or expired CA and a damaged CRL fail
// validation.
TEST(ValidateTLSClientTrust, WantsOneCurrentCAAndItsOwnCRL) {
  constexpr char kShape[] = "Upload a public client CA and optional signed full CRL";
  constexpr char kInvalid[] = "Client CA or supplied CRL validation failed";
  std::string tampered = fixture("crl.pem");
  // Flips one bit in the twentieth character after the first line, so the PEM header stays intact
  // and the damage lies in the encoded body.
  tampered[tampered.find('\n') + 20] ^= 0x01;
  const struct {
    std::string name;
    std::function<void(tlsSetupRequest&)> change;
    platform::SystemTime at;
    std::string error;
  } cases[] = {
      {"CA and CRL", [](auto&) {}, clock(), ""},
      {"CA alone", [](auto& r) { r.crl.clear(); }, clock(), ""},
      {"a username", [](auto& r) { r.username = "alice"; }, clock(), kShape},
      {"an address", [](auto& r) { r.address = "203.0.113.5"; }, clock(), kShape},
      {"a CRL over 65536 bytes", [](auto& r) { r.crl += std::string(65536, '\n'); }, clock(), kShape},
      {"no CA", [](auto& r) { r.certificate.clear(); }, clock(), kInvalid},
      {"a server leaf as CA", [](auto& r) { r.certificate = fixture("server-p384.pem"); r.crl.clear(); }, clock(), kInvalid},
      {"two certificates", [](auto& r) { r.certificate += fixture("ca.pem"); }, clock(), kInvalid},
      {"a damaged CRL", [&](auto& r) { r.crl = tampered; }, clock(), kInvalid},
      {"after the CA's end", [](auto&) {}, *platform::parseRFC3339("2127-01-01T00:00:00Z"), kInvalid},
  };
  // Each case starts from the valid pair of CA and CRL. The time is passed in as well, so the
  // expiry case needs no other certificate, only a date in 2127.
  for (const auto& c : cases) {
    tlsSetupRequest r;
    r.action = "client-trust";
    r.certificate = fixture("ca.pem");
    r.crl = fixture("crl.pem");
    c.change(r);
    auto v = validateTLSClientTrust(r, c.at);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a valid result.
      EXPECT_TRUE(v) << c.name << ": " << v.error().message();
    } else {
      expectError(v, c.error, c.name);
    }
  }
}

// A valid request for a new store: no storeId means that an id is to be made, and no sourceVRF
// means the default table. Tests change single fields of it, so it has to stay valid by itself.
tlsSetupRequest storeRequest() {
  tlsSetupRequest r;
  r.action = "identity-store";
  r.storeName = "Campus RADIUS";
  r.storeType = "radius";
  r.authAddress = "192.0.2.50:1812";
  r.acctAddress = "192.0.2.50:1813";
  r.sourceAddress = "192.0.2.10";
  r.secret = kSecret;
  return r;
}

// An empty secret is accepted only together with a storeId, where it means keeping the stored one.
// The length limits are tried on both sides, at 15 and 16 and at 256 and 257 bytes. The NUL case
// is 17 bytes long, a permitted length, so the NUL itself is what gets refused.
TEST(ValidateTLSIdentityStore, RefusesEachRuleWithItsSentence) {
  constexpr char kShape[] = "Enter a named RADIUS or TAVIK RADIUS identity store";
  const struct {
    std::string name;
    std::function<void(tlsSetupRequest&)> change;
    std::string error;
  } cases[] = {
      {"a new RADIUS store", [](auto&) {}, ""},
      {"a Tavik store in a VRF", [](auto& r) { r.storeType = "tavik-radius"; r.sourceVRF = "blue"; }, ""},
      {"a replacement without secret", [](auto& r) { r.storeId = "store-0011223344556677"; r.secret.clear(); }, ""},
      {"storeId local", [](auto& r) { r.storeId = "local"; }, kShape},
      {"storeId certificate", [](auto& r) { r.storeId = "certificate"; }, kShape},
      {"storeId upper case", [](auto& r) { r.storeId = "Store-1"; }, kShape},
      {"a password", [](auto& r) { r.password = "x"; }, kShape},
      {"a certificate", [](auto& r) { r.certificate = "x"; }, kShape},
      {"no name", [](auto& r) { r.storeName.clear(); }, kShape},
      {"a name of 65 bytes", [](auto& r) { r.storeName = std::string(65, 'n'); }, kShape},
      {"a name with a trailing space", [](auto& r) { r.storeName = "Campus "; }, kShape},
      {"type local", [](auto& r) { r.storeType = "local"; }, kShape},
      {"a name with a control character", [](auto& r) { r.storeName = "Cam\x01pus"; }, "Identity store name must be printable"},
      {"an endpoint without port", [](auto& r) { r.authAddress = "192.0.2.50"; }, kSettingsMessage},
      {"an IPv6 endpoint", [](auto& r) { r.acctAddress = "[2001:db8::1]:1813"; }, kSettingsMessage},
      {"no source address", [](auto& r) { r.sourceAddress.clear(); }, kSettingsMessage},
      {"a VRF that is no device name", [](auto& r) { r.sourceVRF = "a b"; }, kSettingsMessage},
      {"a secret of 15 bytes", [](auto& r) { r.secret = std::string(15, 's'); }, kSettingsMessage},
      {"a secret of 16 bytes", [](auto& r) { r.secret = std::string(16, 's'); }, ""},
      {"a secret of 256 bytes", [](auto& r) { r.secret = std::string(256, 's'); }, ""},
      {"a secret of 257 bytes", [](auto& r) { r.secret = std::string(257, 's'); }, kSettingsMessage},
      {"a secret with NUL", [](auto& r) { r.secret = std::string(16, 's') + '\0'; }, kSettingsMessage},
      {"a new store without secret", [](auto& r) { r.secret.clear(); }, "A new identity store requires a shared secret"},
  };
  for (const auto& c : cases) {
    tlsSetupRequest r = storeRequest();
    c.change(r);
    auto v = validateTLSIdentityStore(r);
    if (c.error.empty()) {
      EXPECT_TRUE(v) << c.name << ": " << v.error().message();
    } else {
      expectError(v, c.error, c.name);
    }
  }
}

// Runs Server::tlsIdentitySetup on a temporary credential directory `vpn`. The state directory is
// the root above it, so the journal never shows up among the credential files that the tests list.
class TLSIdentitySetup : public ::testing::Test {
 protected:
  // The fixed clock keeps the validity of the fixture certificates independent of the day the
  // tests run.
  void SetUp() override {
    server.StateDir = tree.root();
    server.Now = clock;
  }
  std::string path(std::string_view name) const { return dir + "/" + std::string(name); }
  // The store files of the credential directory.
  std::vector<std::string> storeFiles() const {
    // Tests index this list by position and so depend on name order: each store gives its .json
    // and then its .secret, which puts the second store's record at index 2.
    std::vector<std::string> out;
    for (const auto& name : kivtest::dirEntries(dir))
      if (name.starts_with("identity-store-")) out.push_back(name);
    return out;
  }
  // Overwrites the journal in the server's state directory, so a later call replaces the earlier
  // state instead of adding to it.
  void journal(const tlsState& state) { tree.write("tls.json", encodeTLSState(state)); }
  // A journal whose active tree has a child profile with `change` applied.
  void activeChild(const std::function<void(TLSPlan&)>& change) {
    // The change goes to the child and not to the primary, so a guard that looked only at the top
    // profile would miss it.
    TLSPlan primary = testtls::plan();
    primary.name = "main";
    TLSPlan child = testtls::child(1, "second", 1);
    change(child);
    primary.profiles.push_back(child);
    journal(tlsState{1, testtls::tree(primary), std::nullopt, ""});
    // Loading the journal back proves that it is readable and has an active record. Without this,
    // a malformed journal would make the tests fail with the recovery sentence and hide the cause.
    // Callers wrap this helper in ASSERT_NO_FATAL_FAILURE because its ASSERT ends only the helper.
    auto loaded = server.tlsLoad();
    ASSERT_TRUE(loaded && loaded->active) << (loaded ? "no active record" : loaded.error().message());
  }

  // Keep the tree ahead of `dir`: members are initialised in declaration order, and `dir` is
  // created inside the tree.
  kivtest::TempTree tree;
  std::string dir = tree.mkdir("vpn");
  Server server;
};

// Follows one store through creation, a replacement without a secret and a replacement with one.
TEST_F(TLSIdentitySetup, ANewStoreGetsARandomIdAndAPrivateSecretThatAReplacementKeeps) {
  ASSERT_OK(server.tlsIdentitySetup(dir, storeRequest()));
  auto files = storeFiles();
  ASSERT_EQ(files.size(), 2u);
  // Cuts the id out of the file name: the prefix "identity-store-" has 15 characters and ".json"
  // has 5. A name of 42 characters leaves 22, which is "store-" and 16 hex digits.
  const std::string id = files[0].substr(15, files[0].size() - 15 - 5);
  EXPECT_TRUE(Pattern("^store-[0-9a-f]{16}$").matches(id)) << id;
  EXPECT_EQ(files[1], "identity-store-" + id + ".secret");
  EXPECT_EQ(modeOf(path(files[1])), 0600u);
  EXPECT_EQ(modeOf(path(files[0])), 0600u);
  EXPECT_EQ(readFile(path(files[1])), kSecret);
  auto stored = readTLSIdentityStore(dir, id);
  ASSERT_OK(stored);
  // Compares the whole record byte for byte, so member order counts. An empty VRF is left out, and
  // the timeout of 2 seconds appears although the request does not set one.
  EXPECT_EQ(readFile(path(files[0])),
            R"({"id":")" + id + R"(","name":"Campus RADIUS","type":"radius","radius":{"auth_address":"192.0.2.50:1812",)"
            R"("acct_address":"192.0.2.50:1813","source_address":"192.0.2.10","secret_file":")" + path(files[1]) +
            R"(","timeout_seconds":2}})");

  tlsSetupRequest replace = storeRequest();
  replace.storeId = id;
  // With a storeId present, the empty secret asks for the stored one to be kept, which the check
  // of the secret file below confirms.
  replace.secret.clear();
  replace.storeName = "Campus NPS";
  replace.storeType = "tavik-radius";
  replace.authAddress = "192.0.2.60:1812";
  replace.sourceVRF = "blue";
  ASSERT_OK(server.tlsIdentitySetup(dir, replace));
  // The same two names as before: the replacement rewrote the store under its id and left no extra
  // files.
  EXPECT_EQ(storeFiles(), files);
  EXPECT_EQ(readFile(path(files[1])), kSecret);
  stored = readTLSIdentityStore(dir, id);
  ASSERT_OK(stored);
  EXPECT_EQ(stored->name, "Campus NPS");
  EXPECT_EQ(stored->type, "tavik-radius");
  EXPECT_EQ(stored->radius->AuthAddress, "192.0.2.60:1812");
  EXPECT_EQ(stored->radius->SourceVRF, "blue");

  replace.secret = std::string(40, 'n');
  ASSERT_OK(server.tlsIdentitySetup(dir, replace));
  EXPECT_EQ(readFile(path(files[1])), std::string(40, 'n'));
}

// Goes through the refusals on one growing directory, so the later steps use the stores that the
// earlier ones created.
TEST_F(TLSIdentitySetup, AStoreIsRefusedWhenItCannotBeReplacedOrAddedSafely) {
  // A storeId must name a store that exists. Even with a complete request and a secret, an unknown
  // id creates nothing.
  tlsSetupRequest missing = storeRequest();
  missing.storeId = "store-0011223344556677";
  expectError(server.tlsIdentitySetup(dir, missing), "Protected authentication material is unavailable");
  EXPECT_TRUE(storeFiles().empty());

  // Thirty-two stores: no new one, a replacement still.
  for (int i = 0; i < 32; ++i) ASSERT_OK(server.tlsIdentitySetup(dir, storeRequest()));
  // Two files for each of the 32 stores. The next request would make the thirty-third.
  ASSERT_EQ(storeFiles().size(), 64u);
  expectError(server.tlsIdentitySetup(dir, storeRequest()), "At most 32 external identity stores are supported");
  tlsSetupRequest replace = storeRequest();
  const std::string first = storeFiles()[0];
  replace.storeId = first.substr(15, first.size() - 15 - 5);
  // The limit applies to additions only, so a full directory can still have its stores edited.
  ASSERT_OK(server.tlsIdentitySetup(dir, replace));

  // An active profile that names the store keeps it as it is.
  ASSERT_NO_FATAL_FAILURE(activeChild([&](TLSPlan& p) { p.runtime.IdentityStore = replace.storeId; }));
  replace.storeName = "Renamed";
  expectError(server.tlsIdentitySetup(dir, replace), "Stop SSL profiles using this identity store before changing it");
  // The record still has its old name, so the refusal came before anything was written.
  EXPECT_EQ(readTLSIdentityStore(dir, replace.storeId)->name, "Campus RADIUS");

  // A secret destination that is a link.
  tlsSetupRequest other = replace;
  // Takes the second store, since the first is now held by the active profile and would be refused
  // for that reason.
  other.storeId = storeFiles()[2].substr(15, storeFiles()[2].size() - 15 - 5);
  const std::string secret = path("identity-store-" + other.storeId + ".secret");
  ASSERT_EQ(::unlink(secret.c_str()), 0);
  // The link leads to a file with an acceptable secret, so the link itself is the only thing left
  // to object to.
  ASSERT_EQ(::symlink(tree.write("elsewhere", kSecret).c_str(), secret.c_str()), 0);
  expectError(server.tlsIdentitySetup(dir, other), "Unsafe identity secret destination");
  // Without a new secret the stored one has to be read, so the refusal now comes from the private
  // reader and not from the check of the write destination.
  other.secret.clear();
  expectError(server.tlsIdentitySetup(dir, other), "Protected authentication material is unavailable");
}

TEST_F(TLSIdentitySetup, ClientTrustReplacesTheCAAndDropsACRLItWasNotGiven) {
  tlsSetupRequest trust;
  trust.action = "client-trust";
  trust.certificate = fixture("ca.pem");
  trust.crl = fixture("crl.pem");
  ASSERT_OK(server.tlsIdentitySetup(dir, trust));
  EXPECT_EQ(readFile(path(kTLSClientCA)), trust.certificate);
  EXPECT_EQ(readFile(path(kTLSClientCRL)), trust.crl);
  EXPECT_EQ(modeOf(path(kTLSClientCRL)), 0600u);
  json::Value doc = json::Value::object();
  addTLSIdentityInventory(doc, dir, clock());
  // The document names the production path although the files lie in the temporary directory: the
  // runtime reads these names, whichever directory the console works in.
  EXPECT_EQ(doc["crl"], "/etc/kiv/vpn/console-client-ca.crl.pem");
  EXPECT_EQ(doc["client_ca"], "/etc/kiv/vpn/console-client-ca.pem");
  EXPECT_EQ(doc["clientTrustReady"], true);

  // A request without a CRL deletes the stored one, unlike an empty secret for an identity store,
  // which keeps the old value.
  trust.crl.clear();
  ASSERT_OK(server.tlsIdentitySetup(dir, trust));
  EXPECT_FALSE(readFile(path(kTLSClientCRL)));
  doc = json::Value::object();
  addTLSIdentityInventory(doc, dir, clock());
  EXPECT_EQ(doc["crl"], "");
  EXPECT_EQ(doc["clientTrustReady"], true);
  doc = json::Value::object();
  // The files are unchanged and only the time moves past the end of the CA, so readiness is judged
  // at the time passed in and not stored.
  addTLSIdentityInventory(doc, dir, *platform::parseRFC3339("2127-01-01T00:00:00Z"));
  EXPECT_EQ(doc["clientTrustReady"], false);

  ASSERT_NO_FATAL_FAILURE(activeChild([](TLSPlan& p) {
    p.runtime.Gateway.AuthMode = "certificate";
    p.runtime.Gateway.CertificatePolicy = "ca";
    p.runtime.ClientCA = "/etc/kiv/vpn/console-client-ca.pem";
  }));
  // This text is not a certificate, yet the refusal speaks of running profiles: that check answers
  // before any complaint about the CA. The stored file has to stay as it was.
  trust.certificate = "changed";
  expectError(server.tlsIdentitySetup(dir, trust),
              "Stop certificate-authenticated SSL profiles before replacing their CA or CRL");
  EXPECT_EQ(readFile(path(kTLSClientCA)), fixture("ca.pem"));
}

// Both actions have to be refused while a transaction is pending or its rollback has failed,
// whatever the request holds.
TEST_F(TLSIdentitySetup, AnUnsettledTransactionBlocksBothActions) {
  for (const std::string status : {"pending", "rollback_failed"}) {
    tlsTransaction tx{std::string(43, 'A'), std::string(64, 'a'), status, false, clock(),
                      testtls::tree(testtls::plan()), false, ""};
    // There is no active record here, so the transaction alone causes the refusal.
    journal(tlsState{1, std::nullopt, tx, ""});
    tlsSetupRequest trust;
    trust.action = "client-trust";
    trust.certificate = fixture("ca.pem");
    expectError(server.tlsIdentitySetup(dir, trust), "Finish SSL VPN recovery before changing identity stores", status);
    expectError(server.tlsIdentitySetup(dir, storeRequest()), "Finish SSL VPN recovery before changing identity stores",
                status);
  }
  // A journal that cannot be parsed counts as unsettled too, because nothing can then be said
  // about which profiles are active.
  tree.write("tls.json", "{");
  expectError(server.tlsIdentitySetup(dir, storeRequest()), "Finish SSL VPN recovery before changing identity stores");
  // Checked once at the end for all the refusals above: none of them left a file behind.
  EXPECT_TRUE(kivtest::dirEntries(dir).empty());
}

// An inventory is complete or absent: on an error the document gets identityError and none of the
// other identity members.
TEST_F(TLSIdentitySetup, TheInventoryListsBuiltInsThenStoresOrReportsWhyItCannot) {
  json::Value doc = json::Value::object();
  addTLSIdentityInventory(doc, dir, clock());
  EXPECT_EQ(json::encode(doc["identityStores"]),
            R"([{"id":"local","name":"Local KIV","type":"local"},)"
            R"({"id":"certificate","name":"KIV client certificates","type":"certificate"}])");
  EXPECT_EQ(doc["crl"], "");
  EXPECT_EQ(doc["clientTrustReady"], false);
  EXPECT_FALSE(doc.contains("identityError"));

  ASSERT_OK(server.tlsIdentitySetup(dir, storeRequest()));
  ASSERT_OK(server.tlsIdentitySetup(dir, storeRequest()));
  doc = json::Value::object();
  addTLSIdentityInventory(doc, dir, clock());
  // Two built-in entries and two external stores make four, so the external ones begin at index 2.
  // They follow the order of their file names, which are at 0 and 2 in the file list.
  ASSERT_EQ(doc["identityStores"].size(), 4u);
  const auto files = storeFiles();
  EXPECT_EQ("identity-store-" + doc["identityStores"][2]["id"].get<std::string>() + ".json", files[0]);
  EXPECT_EQ("identity-store-" + doc["identityStores"][3]["id"].get<std::string>() + ".json", files[2]);

  // A record whose id is not its file's.
  tree.write("vpn/identity-store-store-ffffffffffffffff.json", *readFile(path(files[0])));
  doc = json::Value::object();
  addTLSIdentityInventory(doc, dir, clock());
  EXPECT_EQ(doc["identityError"], "Identity store inventory needs inspection");
  EXPECT_FALSE(doc.contains("identityStores"));
  EXPECT_FALSE(doc.contains("clientTrustReady"));

  doc = json::Value::object();
  // A directory that cannot be listed gets a different sentence from one that holds a bad record.
  addTLSIdentityInventory(doc, tree.path("absent"), clock());
  EXPECT_EQ(doc["identityError"], "Identity store inventory is unavailable");
}

// No secret file is ever written here, yet the valid case passes: reading a store checks the path
// its record names and does not open the secret.
TEST(ReadTLSIdentityStore, RefusesRecordsThatDoNotDescribeTheirOwnFiles) {
  kivtest::TempTree tree;
  const std::string dir = tree.mkdir("vpn");
  const std::string secret = dir + "/identity-store-campus.secret";
  // The `extra` text goes in after the radius object, so an added member lands at the top level of
  // the record.
  auto record = [&](const std::string& id, const std::string& type, const std::string& file, const std::string& extra) {
    return R"({"id":")" + id + R"(","name":"Campus","type":")" + type +
           R"(","radius":{"auth_address":"192.0.2.50:1812","acct_address":"192.0.2.50:1813",)"
           R"("source_address":"192.0.2.10","secret_file":")" + file + R"(","timeout_seconds":2})" + extra + "}";
  };
  const struct {
    std::string name, id, content;
    std::string error;
  } cases[] = {
      {"valid", "campus", record("campus", "radius", secret, ""), ""},
      {"a built-in id", "local", record("local", "radius", secret, ""), "Invalid external identity store reference"},
      {"another id", "campus", record("other", "radius", secret, ""), "Invalid identity store metadata"},
      {"type local", "campus", record("campus", "local", secret, ""), "Invalid identity store metadata"},
      {"another secret file", "campus", record("campus", "radius", dir + "/x.secret", ""), "Invalid identity store metadata"},
      {"an unknown member", "campus", record("campus", "radius", secret, R"(,"x":1)"), "Invalid identity store metadata"},
      {"no radius", "campus", R"({"id":"campus","name":"Campus","type":"radius"})", "Invalid identity store metadata"},
  };
  for (const auto& c : cases) {
    // The campus cases overwrite the same file. The case for the id "local" also names the secret
    // of campus, but it is refused as a bad reference, so the id is judged before the content.
    tree.write("vpn/identity-store-" + c.id + ".json", c.content);
    auto s = readTLSIdentityStore(dir, c.id);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().message();
    } else {
      expectError(s, c.error, c.name);
    }
  }
}

TEST(DecodeAddressShow, ReadsTheLocalAddressesOfEachInterface) {
  auto links = decodeAddressShow(
      R"([{"ifindex":1,"ifname":"lo","addr_info":[{"family":"inet","local":"127.0.0.1","prefixlen":8}]},)"
      R"({"ifindex":2,"ifname":"eth1","addr_info":[{"family":"inet","local":"192.0.2.10","prefixlen":24},{},)"
      R"({"family":"inet6","local":"fe80::1","prefixlen":64}]},)"
      R"({"ifindex":3,"ifname":"eth2","addr_info":[]},{"ifindex":4,"ifname":"eth3"}])");
  ASSERT_OK(links);
  ASSERT_EQ(links->size(), 4u);
  EXPECT_EQ((*links)[1].ifname, "eth1");
  // The listing has three items for eth1; the empty object is skipped and the other two keep their
  // order.
  ASSERT_EQ((*links)[1].addresses.size(), 2u);
  const auto& v4 = (*links)[1].addresses[0];
  const auto& v6 = (*links)[1].addresses[1];
  EXPECT_EQ(std::tie(v4.family, v4.local, v4.prefixlen), std::make_tuple("inet", "192.0.2.10", 24));
  EXPECT_EQ(std::tie(v6.family, v6.local, v6.prefixlen), std::make_tuple("inet6", "fe80::1", 64));
  // eth3 has no addr_info at all and still counts as an interface without addresses. A member of
  // the wrong type, as in the list below, fails the whole listing.
  EXPECT_TRUE((*links)[3].addresses.empty());

  // One bad item fails everything instead of being dropped. The prefix lengths 129 and -1 lie just
  // outside the range of 0 to 128, and the last entry is valid JSON followed by a second value.
  // The input itself serves as the case name.
  for (const std::string bad :
       {"", "{}", "[1]", R"([{"addr_info":[]}])", R"([{"ifname":7}])", R"([{"ifname":"a","addr_info":{}}])",
        R"([{"ifname":"a","addr_info":[{"local":1,"family":"inet","prefixlen":8}]}])",
        R"([{"ifname":"a","addr_info":[{"local":"10.0.0.1","prefixlen":8}]}])",
        R"([{"ifname":"a","addr_info":[{"local":"10.0.0.1","family":4,"prefixlen":8}]}])",
        R"([{"ifname":"a","addr_info":[{"local":"10.0.0.1","family":"inet"}]}])",
        R"([{"ifname":"a","addr_info":[{"local":"10.0.0.1","family":"inet","prefixlen":"8"}]}])",
        R"([{"ifname":"a","addr_info":[{"local":"10.0.0.1","family":"inet","prefixlen":129}]}])",
        R"([{"ifname":"a","addr_info":[{"local":"10.0.0.1","family":"inet","prefixlen":-1}]}])",
        R"([{"ifname":"a","addr_info":["x"]}])", "[] []"})
    expectError(decodeAddressShow(bad), "RADIUS source observation is unavailable", bad);
}

// Resolution reads the production credential directory: in the sandbox /etc
// is this test's own overlay.
class TLSResolveIdentity : public ::testing::Test {
 protected:
  // The path is the same for each test, so the directories may exist already and files left by an
  // earlier test have to go. A leftover CRL, for example, would change what the certificate store
  // resolves to.
  void SetUp() override {
    ASSERT_EQ(::mkdir("/etc/kiv", 0755) == 0 || errno == EEXIST, true);
    ASSERT_EQ(::mkdir("/etc/kiv/vpn", 0700) == 0 || errno == EEXIST, true);
    for (const auto& name : kivtest::dirEntries("/etc/kiv/vpn")) ::unlink(("/etc/kiv/vpn/" + name).c_str());
    server.StateDir = tree.root();
    server.Run = runner.runner();
  }
  // Writes the store "campus" into /etc/kiv/vpn.
  void campus(const std::string& vrf) {
    // Writes both files directly because the setup action makes up its own id for a new store,
    // while these tests need the fixed name "campus".
    tlsSetupRequest r = storeRequest();
    r.storeId = "campus";
    r.sourceVRF = vrf;
    ASSERT_OK(platform::atomicReplace("/etc/kiv/vpn/identity-store-campus.secret", kSecret, {}));
    tlsIdentityStore s{"campus", "Campus", "tavik-radius",
                       radiusauth::Config{r.authAddress, r.acctAddress, r.sourceAddress, vrf,
                                          "/etc/kiv/vpn/identity-store-campus.secret", 2}};
    ASSERT_OK(platform::atomicReplace("/etc/kiv/vpn/identity-store-campus.json", json::encode(toValue(s)), {}));
  }
  // eth1 carries the source 192.0.2.10 and belongs to the VRF `master` (none
  // when empty); eth2 carries it too in blue when `alsoBlue`.
  void host(const std::string& master, bool alsoBlue = false) {
    // The listing always has one real VRF, blue, and one bridge, br0, so a test can put eth1 under
    // either kind of master. eth2 belongs to blue in every variant.
    std::string links = R"([{"ifindex":1,"ifname":"lo"},{"ifindex":5,"ifname":"blue","linkinfo":{"info_kind":"vrf","info_data":{"table":1001}}},)"
                        R"({"ifindex":6,"ifname":"br0","linkinfo":{"info_kind":"bridge"}},)"
                        R"({"ifindex":2,"ifname":"eth1")";
    if (!master.empty()) links += R"(,"master":")" + master + R"(")";
    links += R"(},{"ifindex":3,"ifname":"eth2","master":"blue"}])";
    // Prepares one link listing and one address listing, which serve a single resolution. A test
    // that resolves again calls this again.
    runner.expect("/usr/sbin/ip", {"-N", "-d", "-j", "link", "show"}).returns(links);
    std::string addresses = R"([{"ifname":"eth1","addr_info":[{"family":"inet","local":"192.0.2.10","prefixlen":24}]})";
    if (alsoBlue) addresses += R"(,{"ifname":"eth2","addr_info":[{"family":"inet","local":"192.0.2.10","prefixlen":24}]})";
    runner.expect("/usr/sbin/ip", {"-j", "address", "show"}).returns(addresses + "]");
  }
  // Sets only the store and the mode on a specimen runtime; filling in the authentication members
  // is the resolver's work.
  sslvpnruntime::TLSRuntime runtime(const std::string& store, const std::string& mode) {
    sslvpnruntime::TLSRuntime rt = testtls::plan().runtime;
    rt.IdentityStore = store;
    rt.Gateway.AuthMode = mode;
    return rt;
  }

  kivtest::TempTree tree;
  FakeRunner runner;
  Server server;
  platform::Context ctx = platform::Context::background();
};

// Neither built-in store needs a command, so this test gives the runner no expectations.
TEST_F(TLSResolveIdentity, TheBuiltInStoresPointAtTheConsoleAccounts) {
  auto local = runtime("local", "password");
  ASSERT_OK(server.tlsResolveIdentity(ctx, local));
  EXPECT_EQ(local.AuthBackend, "local");
  EXPECT_EQ(local.UserStore, "/var/lib/kiv-vpn/console-users.json");
  EXPECT_EQ(local.ClientCA, "");
  EXPECT_FALSE(local.Radius);
  EXPECT_TRUE(tlsRuntimeAuthenticationValid(local));

  auto cert = runtime("certificate", "certificate");
  ASSERT_OK(server.tlsResolveIdentity(ctx, cert));
  EXPECT_EQ(cert.ClientCA, "/etc/kiv/vpn/console-client-ca.pem");
  EXPECT_EQ(cert.CRL, "");
  // The second resolution of the same runtime finds the file that has just appeared, so the CRL is
  // named only when it exists at that moment.
  ASSERT_OK(platform::atomicReplace("/etc/kiv/vpn/console-client-ca.crl.pem", fixture("crl.pem"), {}));
  ASSERT_OK(server.tlsResolveIdentity(ctx, cert));
  EXPECT_EQ(cert.CRL, "/etc/kiv/vpn/console-client-ca.crl.pem");

  // An empty store name leaves the members as the caller set them, which the marker value shows.
  auto none = runtime("", "password");
  none.UserStore = "kept";
  ASSERT_OK(server.tlsResolveIdentity(ctx, none));
  EXPECT_EQ(none.UserStore, "kept");

  // Tries the mismatch both ways: the local store with certificates and the certificate store with
  // passwords.
  auto mismatch = runtime("local", "certificate");
  expectError(server.tlsResolveIdentity(ctx, mismatch), "SSL authentication mode does not match its identity store");
  mismatch = runtime("certificate", "password");
  expectError(server.tlsResolveIdentity(ctx, mismatch), "SSL authentication mode does not match its identity store");
}

TEST_F(TLSResolveIdentity, ARadiusStoreResolvesWhenItsSourceAndServersAreInItsVRF) {
  campus("blue");
  host("blue");
  runner.expect("/usr/sbin/ip", {"-j", "-4", "route", "get", "192.0.2.50", "from", "192.0.2.10", "vrf", "blue"});
  runner.expect("/usr/sbin/ip", {"-j", "-4", "route", "get", "192.0.2.50", "from", "192.0.2.10", "vrf", "blue"});
  auto rt = runtime("campus", "password");
  ASSERT_OK(server.tlsResolveIdentity(ctx, rt));
  EXPECT_EQ(rt.AuthBackend, "tavik-radius");
  ASSERT_TRUE(rt.Radius);
  EXPECT_EQ(rt.Radius->SecretFile, "/etc/kiv/vpn/identity-store-campus.secret");
  EXPECT_EQ(rt.Radius->SourceVRF, "blue");
  EXPECT_EQ(rt.UserStore, "");
  EXPECT_EQ(rt.ClientCA, "");
  EXPECT_TRUE(tlsRuntimeAuthenticationValid(rt));
}

// The refusals come in the order of the checks, mode, source and then route, followed by a listing
// that cannot be read and a store that does not exist.
TEST_F(TLSResolveIdentity, ARadiusStoreIsRefusedForAWrongModeSourceOrRoute) {
  campus("");
  auto cert = runtime("campus", "certificate");
  expectError(server.tlsResolveIdentity(ctx, cert), "RADIUS identity stores require password authentication");

  // The source lies only in blue while the store wants the default table.
  host("blue");
  auto rt = runtime("campus", "password");
  expectError(server.tlsResolveIdentity(ctx, rt), "RADIUS source address does not belong to the selected source VRF");
  ASSERT_TRUE(runner.verify());

  // A master that is a bridge is no VRF: the default table.
  host("br0", true);
  runner.expect("/usr/sbin/ip", {"-j", "-4", "route", "get", "192.0.2.50", "from", "192.0.2.10"}).fails("RTNETLINK answers: Network is unreachable");
  rt = runtime("campus", "password");
  expectError(server.tlsResolveIdentity(ctx, rt), "RADIUS endpoint is unreachable in its source VRF");
  ASSERT_TRUE(runner.verify());

  runner.expect("/usr/sbin/ip", {"-N", "-d", "-j", "link", "show"}).returns("[]");
  // The answer is a single object where a list is required, so the source cannot be judged. This
  // is reported as an unavailable observation and not as a wrong source.
  runner.expect("/usr/sbin/ip", {"-j", "address", "show"}).returns(R"({"ifname":"eth1"})");
  rt = runtime("campus", "password");
  expectError(server.tlsResolveIdentity(ctx, rt), "RADIUS source observation is unavailable");

  // The store's record is read before the host is examined, so a missing file is refused with the
  // private reader's sentence and needs no listings.
  rt = runtime("absent", "password");
  expectError(server.tlsResolveIdentity(ctx, rt), "Protected authentication material is unavailable");
}

}  // namespace
}  // namespace kiv::hostnetwork
