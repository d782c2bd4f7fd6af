// The certificate store file: the committed fixture loads and saves back to
// what it held, start-up refuses every file it cannot trust without replacing
// it, and a failed save changes neither the file nor the server.
#include "management/certificate_store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "management/certificate_testing.h"
#include "management/server.h"

namespace kiv::management {
namespace {

using namespace testing;
using njson = nlohmann::json;

// New on a fresh state directory holding `store` (when not empty) with `mode`;
// `prepare` runs on the state directory first. The start-up error, "" on success.
std::string startWith(const std::string& store, mode_t mode = 0600,
                      const std::function<void(const kivtest::TempTree&)>& prepare = {}) {
  kivtest::TempTree tree;
  tree.mkdir("state");
  tree.mkdir("state/certificates");
  // An empty `store` leaves the name store.json free, which lets `prepare` put a link or a
  // directory there.
  if (!store.empty()) tree.write("state/certificates/store.json", store, mode);
  if (prepare) prepare(tree);
  Options o;
  o.Origin = "https://192.0.2.10";
  o.StateDir = tree.path("state");
  o.DefaultConfig = kValidDraft;
  o.Compiler = std::make_shared<AcceptingCompiler>();
  auto s = New(std::move(o));
  if (s) return "";
  return s.error().message();
}

// Names in `dir` that begin with ".store-", the prefix looked for as the mark of an unfinished
// save. A directory that cannot be opened gives an empty list, the same as one without such files.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (auto* e = ::readdir(d))
    if (std::string_view(e->d_name).starts_with(".store-")) out.push_back(e->d_name);
  ::closedir(d);
  return out;
}

TEST(CertificateStore, FixtureLoadsAndSavesBackEqual) {
  auto loaded = decodeCertificateStore(fixture("store.json"));
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_EQ(loaded->Certificates.size(), 2u);
  EXPECT_EQ(loaded->Certificates[0].ID, kPreparedID);
  EXPECT_TRUE(loaded->Certificates[0].ImportedAt.has_value());
  // The pending request has no import time in memory, although its file entry carries the zero
  // time. Loading turns that zero time into an absent value.
  EXPECT_FALSE(loaded->Certificates[1].ImportedAt.has_value());
  ASSERT_EQ(loaded->TrustedCAs.size(), 1u);

  const std::string text = json::encode(toValue(*loaded));
  // The comparison is byte for byte, so member order and spacing must match the fixture as well as
  // the values. The second decode below then shows that nothing was lost on the way.
  EXPECT_EQ(text, fixture("store.json"));
  auto again = decodeCertificateStore(text);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *loaded);
}

TEST(CertificateStore, WrittenMembers) {
  certificateStore empty;
  // An empty store still writes its format, CRL settings and both lists, in this order. Only the
  // optional members are left out.
  EXPECT_EQ(json::encode(toValue(empty)), R"({"format":1,"crlFetch":{"url":"","status":""},"certificates":[],"trustedCAs":[]})");
  auto loaded = decodeCertificateStore(fixture("store.json"));
  ASSERT_TRUE(loaded);
  auto doc = nlohmann::json::parse(json::encode(toValue(*loaded)));
  EXPECT_FALSE(doc.contains("clientCertificates"));
  EXPECT_FALSE(doc.contains("vpnFiles"));
  // A false flag is left out while a true one is written, so the prepared request has no "ssl" and
  // the pending one has it.
  EXPECT_FALSE(doc["certificates"][0].contains("ssl"));
  EXPECT_EQ(doc["certificates"][1]["ssl"], true);
  // An absent import time is written as the zero time instead of being dropped, the reverse of
  // what loading does with it.
  EXPECT_EQ(doc["certificates"][1]["importedAt"], "0001-01-01T00:00:00Z");
}

TEST(CertificateStore, StartUpRefusesWhatItCannotTrust) {
  const std::string kInvalid = "invalid certificate store; refusing to discard private keys";
  // Each call parses the fixture afresh, so one case's change cannot reach another. nlohmann's
  // default object sorts its keys, so the dumped text has another member order than the fixture;
  // the last case, which is accepted, shows that order does not matter on loading.
  auto edited = [](const std::function<void(njson&)>& change) {
    njson doc = storeFixture();
    change(doc);
    return doc.dump();
  };
  const std::string fix = fixture("store.json");
  // One start per case: `store` is the file's text, with "" meaning no file, `prepare` changes the
  // directory after that file is written, and an empty `error` means the start must succeed.
  struct Case {
    std::string what, store;
    mode_t mode;
    std::function<void(const kivtest::TempTree&)> prepare;
    std::string error;
  };
  // The first cases spoil the file or its directory and leave the JSON valid, so the refusal comes
  // from the mode, the type or the size. For the size, spaces pad the fixture to exactly one byte
  // over the limit. The later cases keep a private file and change what it says. The duplicated
  // member is spliced in as text because a parsed object cannot hold the same key twice.
  std::vector<Case> cases{
      {"no store", "", 0600, {}, ""},
      {"the fixture", fix, 0600, {}, ""},
      {"mode 0644", fix, 0644, {}, "invalid private certificate store"},
      {"mode 0400", fix, 0400, {}, "invalid private certificate store"},
      {"a link named store.json", "", 0600,
       [&](const kivtest::TempTree& t) {
         // The target holds the valid fixture, so the link itself is the only reason left to
         // refuse the start.
         t.write("elsewhere.json", fix);
         ASSERT_EQ(::symlink(t.path("elsewhere.json").c_str(), t.path("state/certificates/store.json").c_str()), 0);
       },
       "invalid private certificate store"},
      {"over 4 MiB", fix + std::string(kCertificateStoreLimit + 1 - fix.size(), ' '), 0600, {},
       "invalid private certificate store"},
      {"a directory named store.json", "", 0600,
       [](const kivtest::TempTree& t) { t.mkdir("state/certificates/store.json"); },
       "invalid private certificate store"},
      {"certificates 0750", fix, 0600,
       [](const kivtest::TempTree& t) { ::chmod(t.path("state/certificates").c_str(), 0750); },
       "cannot open private certificate directory"},
      {"certificates a link to a private directory", "", 0600,
       [](const kivtest::TempTree& t) {
         ::rmdir(t.path("state/certificates").c_str());
         // The directory made by `startWith` is removed first so that the link can take its name.
         // That works because this case passes no store: rmdir refuses a directory that is not
         // empty.
         t.mkdir("real");
         ASSERT_EQ(::symlink(t.path("real").c_str(), t.path("state/certificates").c_str()), 0);
       },
       "cannot open private certificate directory"},
      {"unknown member", edited([](njson& d) { d["extra"] = 1; }), 0600, {}, kInvalid},
      {"unknown record member", edited([](njson& d) { d["certificates"][0]["note"] = ""; }), 0600, {}, kInvalid},
      {"duplicated member", "{\"format\":1," + fix.substr(1), 0600, {}, kInvalid},
      {"trailing data", fix + "{}", 0600, {}, kInvalid},
      {"format 2", edited([](njson& d) { d["format"] = 2; }), 0600, {}, kInvalid},
      {"33 requests",
       edited([](njson& d) {
         while (d["certificates"].size() < 33) d["certificates"].push_back(d["certificates"][1]);
       }),
       0600, {}, kInvalid},
      {"65 trusted CAs",
       edited([](njson& d) {
         while (d["trustedCAs"].size() < 65) d["trustedCAs"].push_back(d["trustedCAs"][0]);
       }),
       0600, {}, kInvalid},
      {"a trusted CA repeated", edited([](njson& d) { d["trustedCAs"].push_back(d["trustedCAs"][0]); }), 0600, {},
       kInvalid},
      {"a trusted CA id not its fingerprint", edited([](njson& d) { d["trustedCAs"][0]["id"] = std::string(64, 'a'); }),
       0600, {}, kInvalid},
      {"a request id used twice", edited([](njson& d) { d["certificates"][1]["id"] = kPreparedID; }), 0600, {},
       kInvalid},
      {"a DNS name in upper case",
       edited([](njson& d) { d["certificates"][0]["dnsNames"][0] = "GW.example.test"; }), 0600, {}, kInvalid},
      {"an IPv6 address with leading zeros",
       edited([](njson& d) { d["certificates"][1]["ipAddresses"] = {"2001:db8::0001"}; }), 0600, {}, kInvalid},
      {"a chain with the zero import time",
       edited([](njson& d) { d["certificates"][0]["importedAt"] = "0001-01-01T00:00:00Z"; }), 0600, {}, kInvalid},
      {"a request without creation time",
       edited([](njson& d) { d["certificates"][1]["createdAt"] = "0001-01-01T00:00:00Z"; }), 0600, {}, kInvalid},
      {"another request's key",
       edited([](njson& d) { d["certificates"][1]["privateKeyPEM"] = d["certificates"][0]["privateKeyPEM"]; }), 0600,
       {}, kInvalid},
      {"a stored chain without its anchor", edited([](njson& d) { d["trustedCAs"] = njson::array(); }), 0600, {},
       kInvalid},
      {"a client certificate", edited([](njson& d) { d["clientCertificates"] = njson::array({njson::object()}); }),
       0600, {}, kInvalid},
      {"empty optional members",
       edited([](njson& d) {
         // Empty containers are accepted here, while the case above with one entry in
         // "clientCertificates" is refused.
         d["clientCertificates"] = njson::array();
         d["vpnFiles"] = njson::object();
         d["crlFetch"]["status"] = "never";
       }),
       0600, {}, ""},
  };
  // EXPECT_EQ goes on after a mismatch, so one run reports each failing case by its name.
  for (const auto& c : cases) EXPECT_EQ(startWith(c.store, c.mode, c.prepare), c.error) << c.what;
}

TEST(CertificateStore, ABrokenStoreIsNeverReplaced) {
  kivtest::TempTree tree;
  tree.mkdir("state");
  tree.mkdir("state/certificates");
  // The unknown member "x" makes the store invalid, as in the "unknown member" case above.
  const std::string broken = R"({"format":1,"certificates":[],"trustedCAs":[],"crlFetch":{},"x":1})";
  tree.write("state/certificates/store.json", broken);
  Options o;
  o.Origin = "https://192.0.2.10";
  o.StateDir = tree.path("state");
  o.DefaultConfig = kValidDraft;
  o.Compiler = std::make_shared<AcceptingCompiler>();
  EXPECT_FALSE(New(o));
  // The second start meets the file as the first one left it, so a start that had replaced or
  // moved it aside would show up here or in the comparison below.
  EXPECT_FALSE(New(o));
  EXPECT_EQ(tree.read("state/certificates/store.json"), broken);
}

TEST(CertificateStore, NothingIsWrittenUntilTheFirstChange) {
  kivtest::TempTree tree;
  Options o;
  o.Origin = "https://192.0.2.10";
  // The test makes neither directory, so the private certificates directory found below was
  // created by the start itself.
  o.StateDir = tree.path("state");
  o.DefaultConfig = kValidDraft;
  o.Compiler = std::make_shared<AcceptingCompiler>();
  auto s = New(o);
  ASSERT_TRUE(s) << s.error().message();
  auto dir = platform::lstatPath(tree.path("state/certificates"));
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->perm(), 0700u);
  EXPECT_FALSE(platform::lstatPath(tree.path("state/certificates/store.json")));
  // A missing store.json counts as an empty store and not as an error.
  EXPECT_EQ((*s)->certificates, certificateStore{});
}

// Gives these tests their own suite name on a server that has already loaded the fixture's two
// requests.
class CertificateSave : public CertificateTest {};

TEST_F(CertificateSave, WritesPrivatelyAndLeavesNoTemporary) {
  // The change is made on a copy, as the handlers do, and drops the last record, the pending
  // request.
  certificateStore next = server_->certificates;
  next.Certificates.pop_back();
  ::umask(0);
  // With the umask at 0 nothing is masked off, so the 0600 checked below must come from the save
  // itself. The usual 022 would hide a save that asked for 0622, for example.
  ASSERT_TRUE(saveCertificates(*server_, next));
  ::umask(022);
  auto info = platform::lstatPath(storeFile());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->perm(), 0600u);
  EXPECT_TRUE(leftovers(tree_.path("state/certificates")).empty());
  EXPECT_EQ(tree_.read("state/certificates/store.json"), json::encode(toValue(next)));
  // Saving never installs: the server keeps its store until the caller does.
  EXPECT_EQ(server_->certificates.Certificates.size(), 2u);
  Server& s = *server_;
  // Loading reads the file back into the server, which closes the circle: what was saved is now
  // what the server holds.
  ASSERT_TRUE(loadCertificates(s));
  EXPECT_EQ(s.certificates, next);
}

// Each round loosens one mode, tries a delete and an import through the routes, and restores the
// mode before comparing file and memory with the copies taken here.
TEST_F(CertificateSave, AFailedSaveChangesNothing) {
  const std::string before = tree_.read("state/certificates/store.json");
  const certificateStore memory = server_->certificates;
  // `mend` undoes exactly what `breakIt` did, so the next round starts from modes that a save
  // accepts.
  struct Case {
    std::string what;
    std::function<void()> breakIt, mend;
  };
  const std::string dir = tree_.path("state/certificates"), state = tree_.path("state");
  // Each of these modes gives access to group or others. The save refuses them although the owner
  // could still write, so the failure comes from the check and not from the file system.
  for (const auto& c : std::vector<Case>{
           {"certificates 0755", [&] { ::chmod(dir.c_str(), 0755); }, [&] { ::chmod(dir.c_str(), 0700); }},
           {"state 0750", [&] { ::chmod(state.c_str(), 0750); }, [&] { ::chmod(state.c_str(), 0700); }},
           {"store.json 0640", [&] { ::chmod(storeFile().c_str(), 0640); },
            [&] { ::chmod(storeFile().c_str(), 0600); }},
       }) {
    c.breakIt();
    expectError(serve("DELETE", std::string("/api/certificates/") + kPendingID), 500,
                "could not remove certificate request");
    // The intermediate is a CA the import accepts, so the request gets past validation and fails
    // only at the save. A 400 here would mean that the save was never reached.
    expectError(serve("POST", "/api/certificates/trusted-cas", njson{{"certificatePEM", fixture("inter.pem")}}.dump()),
                500, "could not store trusted CA");
    c.mend();
    EXPECT_EQ(tree_.read("state/certificates/store.json"), before) << c.what;
    // The handlers install the new store only after a successful save, so memory must still match
    // the file.
    EXPECT_EQ(server_->certificates, memory) << c.what;
    EXPECT_TRUE(leftovers(dir).empty()) << c.what;
  }
}

}  // namespace
}  // namespace kiv::management
