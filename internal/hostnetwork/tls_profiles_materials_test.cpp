// The credential files of an SSL VPN profile: read under the private-file
// rules, checked to give a working TLS server and a usable source of
// accounts, digested for the journal, and compared again before every apply.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "hostnetwork/server.h"
#include "hostnetwork/tls_profiles.h"
#include "hostnetwork/tls_setup_testing.h"
#include "hostnetwork/tls_testing.h"
#include "kivtest/assert_ok.h"
#include "kivtest/fake_runner.h"
#include "kivtest/tempdir.h"
#include "vpnusers/store.h"

namespace kiv::hostnetwork {
namespace {

using testsetup::fixture;

// Checks how credential files become digests and how those digests hold back a later apply. A test
// builds a runtime configuration naming files, tlsMaterials reads and validates them and returns a
// map from path to SHA-256, and an apply compares that map, kept in the record, with the files as
// they are then. Most files live in a temporary tree, but identity stores are read from the real
// /etc/kiv/vpn. The fixture therefore needs the right to create that directory, and it deletes the
// files in it before each test and each case.
constexpr char kUnavailable[] = "install root-private TLS identity/trust files under /etc/kiv/vpn before activation";

std::string error(const platform::Status& s) { return s ? "" : s.error().message(); }
// Drops the value of a Result and keeps the fixed meaning of the empty string, so reads and
// digests can be compared in the same way as a plain Status.
template <class T>
std::string error(const platform::Result<T>& r) {
  return r ? "" : r.error().message();
}

TEST(TLSReadMaterial, ReadsOnlyARootPrivateFileOfAtMostFourMiB) {
  kivtest::TempTree tree;
  // The limit itself is still accepted and one byte more is refused. Comparing size and digest
  // shows that the whole file was returned and not a cut-off part.
  const std::string exact = tree.write("exact", std::string(kTLSMaterialLimit, 'a'));
  auto read = tlsReadMaterial(exact);
  ASSERT_OK(read);
  EXPECT_EQ(read->size(), kTLSMaterialLimit);
  EXPECT_EQ(tlsHash(read->view()), tlsHash(std::string(kTLSMaterialLimit, 'a')));

  EXPECT_EQ(error(tlsReadMaterial(tree.write("over", std::string(kTLSMaterialLimit + 1, 'a')))),
            "unsafe TLS material");
  // Two different checks answer here. Group read permission (0640) makes the material unsafe,
  // while group write permission (0620) is refused with the message about other accounts writing
  // to the path.
  EXPECT_EQ(error(tlsReadMaterial(tree.write("shared", "x", 0640))), "unsafe TLS material");
  EXPECT_EQ(error(tlsReadMaterial(tree.write("grouped", "x", 0620))), "host-control path is writable by another account");
  ASSERT_EQ(::symlink("exact", tree.path("link").c_str()), 0);
  EXPECT_EQ(error(tlsReadMaterial(tree.path("link"))), "redirected host-control path");
  auto missing = tlsReadMaterial(tree.path("missing"));
  ASSERT_FALSE(missing);
  // A missing file keeps its own error kind, so a caller can tell an absent file from one that is
  // present but refused.
  EXPECT_TRUE(missing.error().is(platform::kNotFound));
}

TEST(TLSHash, IsLowerCaseHexSHA256) {
  EXPECT_EQ(tlsHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(tlsHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

class TLSMaterials : public ::testing::Test {
 public:
  void SetUp() override {
    // The directories outlast a test, so finding them already there counts as success. errno is
    // looked at only after mkdir has failed.
    ASSERT_EQ(::mkdir("/etc/kiv", 0755) == 0 || errno == EEXIST, true);
    ASSERT_EQ(::mkdir("/etc/kiv/vpn", 0700) == 0 || errno == EEXIST, true);
    // With this off, tlsMaterials reads nothing and returns an empty map, and the refusals below
    // would not appear.
    server.EnableManagement = true;
    // Certificates and CRLs have validity dates, so a fixed clock keeps the fixtures' standing the
    // same on every run.
    server.Now = testsetup::clock;
    server.StateDir = tree.mkdir("state");
    tree.mkdir("users");
    store = tree.path("users/users.json");
    reset();
  }

  // The reviewed files back in place, no account store, no identity store.
  void reset() {
    // Cases change modes, delete files and swap contents, so both directories are emptied and the
    // four credential files written afresh. The account store is left out on purpose: a case that
    // needs one creates it through accounts().
    for (const auto& name : kivtest::dirEntries("/etc/kiv/vpn")) ::unlink(("/etc/kiv/vpn/" + name).c_str());
    for (const auto& name : kivtest::dirEntries(tree.path("users"))) ::unlink(tree.path("users/" + name).c_str());
    cert = tree.write("server.pem", fixture("server-p384.pem"));
    key = tree.write("server.key", fixture("server-p384.key"));
    ca = tree.write("ca.pem", fixture("ca.pem"));
    crl = tree.write("crl.pem", fixture("crl.pem"));
  }

  // A password profile over the account store.
  sslvpnruntime::TLSRuntime password() {
    sslvpnruntime::TLSRuntime rt = testtls::plan().runtime;
    rt.Certificate = cert;
    rt.PrivateKey = key;
    rt.UserStore = store;
    return rt;
  }
  // A certificate profile trusting the CA with its CRL.
  sslvpnruntime::TLSRuntime certificate(const std::string& policy) {
    // Starts from the password profile and so still names the account store. Whether that store
    // matters depends on the policy: with "ca" it may be missing, while with an empty policy the
    // mapped accounts must exist there.
    sslvpnruntime::TLSRuntime rt = password();
    rt.ClientCA = ca;
    rt.CRL = crl;
    rt.Gateway.AuthMode = "certificate";
    rt.Gateway.CertificatePolicy = policy;
    return rt;
  }
  // The account store is cleared because RADIUS answers for the accounts. The caller chooses the
  // secret since its length is what the cases probe: 16 and 256 bytes are accepted, 15 and 257 are
  // refused.
  sslvpnruntime::TLSRuntime radius(const std::string& secret) {
    sslvpnruntime::TLSRuntime rt = password();
    rt.AuthBackend = "radius";
    rt.UserStore.clear();
    rt.Radius = radiusauth::Config{"192.0.2.50:1812", "192.0.2.50:1813", "192.0.2.10", "", tree.path("radius.secret"), 3};
    tree.write("radius.secret", secret);
    return rt;
  }

  void accounts(const std::vector<std::tuple<std::string, bool, std::vector<std::string>>>& list) {
    auto s = vpnusers::Create(store);
    ASSERT_OK(s);
    for (const auto& [name, enabled, protocols] : list) {
      // Only an account whose single protocol is tls-certificate goes without a password.
      // {"tls-password"} gets one because the search finds no certificate entry, and a list with a
      // second protocol beside it gets one because of its size.
      const bool pw = std::find(protocols.begin(), protocols.end(), "tls-certificate") == protocols.end() ||
                      protocols.size() > 1;
      ASSERT_OK((*s)->Upsert(name, pw ? "a long enough password" : "", protocols));
      // An account is created first and disabled afterwards, so a disabled one still has its
      // protocols and fails on its state alone.
      if (!enabled) ASSERT_OK((*s)->Disable(name));
    }
  }

  kivtest::TempTree tree;
  Server server;
  std::string cert, key, ca, crl, store;
};

TEST_F(TLSMaterials, DigestsEveryNamedFileOnceTheyWorkTogether) {
  accounts({{"alice", true, {"tls-password"}}});
  auto pw = server.tlsMaterials(password());
  ASSERT_OK(pw);
  // The account store was needed for this to succeed, yet it has no entry in the map. Only the
  // certificate and the key are digested for a password profile.
  EXPECT_EQ(*pw, (std::map<std::string, std::string>{{cert, tlsHash(fixture("server-p384.pem"))},
                                                     {key, tlsHash(fixture("server-p384.key"))}}));

  // A CA policy profile needs no account store at all.
  ASSERT_EQ(::unlink(store.c_str()), 0);
  auto byCA = server.tlsMaterials(certificate("ca"));
  ASSERT_OK(byCA);
  // Certificate, key, client CA and CRL.
  EXPECT_EQ(byCA->size(), 4u);
  EXPECT_EQ(byCA->at(crl), tlsHash(fixture("crl.pem")));

  // Without production checks nothing is read.
  server.EnableManagement = false;
  auto off = server.tlsMaterials(certificate("ca"));
  ASSERT_OK(off);
  EXPECT_TRUE(off->empty());
}

TEST_F(TLSMaterials, RefusesWhatCannotServeTheProfile) {
  struct Case {
    const char* name;
    // Runs after reset(), damages the files as the case needs and returns the configuration to
    // test. It works on the fixture it is given, so the changes are in place when tlsMaterials
    // reads.
    std::function<sslvpnruntime::TLSRuntime(TLSMaterials&)> setup;
    std::string error;
  };
  const std::string secret16(16, 's'), secret256(256, 's');
  const std::vector<Case> cases = {
      {"certificate readable by the group",
       [](TLSMaterials& t) {
         ::chmod(t.cert.c_str(), 0640);
         return t.password();
       },
       kUnavailable},
      {"key missing",
       [](TLSMaterials& t) {
         ::unlink(t.key.c_str());
         return t.password();
       },
       kUnavailable},
      {"CRL readable by others",
       [](TLSMaterials& t) {
         ::chmod(t.crl.c_str(), 0604);
         return t.certificate("ca");
       },
       kUnavailable},
      {"key of another leaf",
       [](TLSMaterials& t) {
         // The file is a readable private key, but it belongs to the P-256 leaf while the
         // certificate is the P-384 one. The refusal comes from checking the pair and not from
         // reading the file.
         t.tree.write("server.key", fixture("server-p256.key"));
         return t.password();
       },
       "TLS certificate, key or current client trust/CRL validation failed"},
      {"certificate profile without its CA",
       [](TLSMaterials& t) {
         auto rt = t.certificate("ca");
         rt.ClientCA.clear();
         return rt;
       },
       "TLS certificate, key or current client trust/CRL validation failed"},
      {"RADIUS without settings",
       [](TLSMaterials& t) {
         auto rt = t.radius(std::string(16, 's'));
         rt.Radius.reset();
         return rt;
       },
       "RADIUS configuration unavailable"},
      {"secret of 15 bytes", [](TLSMaterials& t) { return t.radius(std::string(15, 's')); },
       "Protected RADIUS shared secret unavailable"},
      {"secret of 16 bytes", [](TLSMaterials& t) { return t.radius(std::string(16, 's')); }, ""},
      {"secret of 256 bytes", [](TLSMaterials& t) { return t.radius(std::string(256, 's')); }, ""},
      {"secret of 257 bytes", [](TLSMaterials& t) { return t.radius(std::string(257, 's')); },
       "Protected RADIUS shared secret unavailable"},
      {"secret readable by the group",
       [](TLSMaterials& t) {
         // 32 bytes lie well within the accepted 16 to 256, so the file's mode is the only thing
         // left to refuse.
         auto rt = t.radius(std::string(32, 's'));
         ::chmod(rt.Radius->SecretFile.c_str(), 0640);
         return rt;
       },
       "Protected RADIUS shared secret unavailable"},
      {"identity store readable by the group",
       [](TLSMaterials& t) {
         auto rt = t.radius(std::string(32, 's'));
         rt.AuthBackend = "tavik-radius";
         rt.IdentityStore = "campus";
         // The file name is built from the IdentityStore value, here campus. EXPECT_TRUE is used
         // because the ASSERT macros need a function returning void and this lambda returns the
         // configuration.
         EXPECT_TRUE(platform::atomicReplace("/etc/kiv/vpn/identity-store-campus.json", "{}", {.mode = 0640}));
         return rt;
       },
       "unsafe TLS material"},
      {"no account store", [](TLSMaterials& t) { return t.password(); },
       "provision the protected VPN account store with kiv-vpn-user before TLS activation"},
      {"only disabled accounts",
       [](TLSMaterials& t) {
         t.accounts({{"alice", false, {"tls-password"}}});
         return t.password();
       },
       "provision an enabled account for the selected TLS authentication mode"},
      {"only IKEv2 accounts",
       [](TLSMaterials& t) {
         // The account is enabled, but its protocol belongs to another service, so it does not
         // count for a TLS password profile.
         t.accounts({{"alice", true, {"ikev2-password"}}});
         return t.password();
       },
       "provision an enabled account for the selected TLS authentication mode"},
      {"mapping to an account without certificates",
       [](TLSMaterials& t) {
         // carol could use her certificate, but alice has only a password. One mapping to an
         // unsuitable account refuses the whole profile.
         t.accounts({{"carol", true, {"tls-certificate"}}, {"alice", true, {"tls-password"}}});
         auto rt = t.certificate("");
         rt.Gateway.CertificateUsers = std::map<std::string, std::string>{{std::string(64, 'a'), "carol"},
                                                                         {std::string(64, 'b'), "alice"}};
         return rt;
       },
       "certificate mappings require enabled TLS certificate accounts"},
      {"mapping to eligible accounts",
       [](TLSMaterials& t) {
         t.accounts({{"carol", true, {"tls-certificate"}}});
         auto rt = t.certificate("");
         rt.Gateway.CertificateUsers = std::map<std::string, std::string>{{std::string(64, 'a'), "carol"}};
         return rt;
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to come before the setup, which relies on intact files and creates its account store
    // anew.
    reset();
    auto rt = c.setup(*this);
    EXPECT_EQ(error(server.tlsMaterials(rt)), c.error);
  }
}

TEST_F(TLSMaterials, TheRadiusSecretAndIdentityStoreAreDigestedButNoAccountStoreIs) {
  auto rt = radius(std::string(24, 's'));
  rt.AuthBackend = "tavik-radius";
  rt.IdentityStore = "campus";
  ASSERT_OK(platform::atomicReplace("/etc/kiv/vpn/identity-store-campus.json", "{\"id\":\"campus\"}", {}));
  auto m = server.tlsMaterials(rt);
  ASSERT_OK(m);
  EXPECT_EQ(m->size(), 4u);  // with the certificate and the key
  EXPECT_EQ(m->at(rt.Radius->SecretFile), tlsHash(std::string(24, 's')));
  EXPECT_EQ(m->at("/etc/kiv/vpn/identity-store-campus.json"), tlsHash("{\"id\":\"campus\"}"));
}

// A client CA changed by one byte after review stops the next apply before
// any command runs.
TEST_F(TLSMaterials, AChangedFileStopsTheApplyBeforeAnyCommand) {
  tlsRecord r = testtls::record(testtls::plan());
  r.plan.runtime = certificate("ca");
  auto reviewed = server.tlsMaterials(r.plan.runtime);
  ASSERT_OK(reviewed);
  // From here on the record holds the digests of the reviewed files, and the apply measures the
  // files on disk against them.
  r.materials = *reviewed;
  kivtest::FakeRunner runner;  // expects nothing
  server.Run = runner.runner();

  // A trailing newline leaves the PEM block itself untouched, so it is the digest that catches the
  // change and not the certificate check.
  tree.write("ca.pem", fixture("ca.pem") + "\n");
  EXPECT_EQ(error(server.tlsApplyNetwork(platform::Context::background(), r)), "TLS material changed after review");
  EXPECT_TRUE(runner.calls().empty());

  // A path the review did not cover is not compared.
  tree.write("ca.pem", fixture("ca.pem"));
  r.materials.erase(crl);
  tree.write("crl.pem", fixture("crl.pem") + "\n");
  auto st = server.tlsApplyNetwork(platform::Context::background(), r);
  // Only this one message is ruled out. How the apply ends after the comparison is not what the
  // test is about, because the runner expects no command.
  EXPECT_NE(error(st), "TLS material changed after review");
  runner.verify();
}

}  // namespace
}  // namespace kiv::hostnetwork
