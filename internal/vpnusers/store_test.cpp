/*
 * Runs the account store on real files in a temporary directory and judges it by returned values,
 * error messages and the exact bytes left in users.json. A typical test writes a small JSON
 * document, opens it with a random source that counts upwards so that salts are predictable, makes
 * changes, and then compares revisions and contents. Where a change is refused, the bytes are
 * often compared again to show that no revision was used up. The two tests that need another
 * process fork a child that takes the lock file, and wait on a pipe so that the parent goes on
 * only after the child has reported.
 */
#include "vpnusers/store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>

#include "kivtest/golden.h"
#include "kivtest/tempdir.h"
#include "platform/files.h"
#include "vpnusers/files_linux.h"
#include "vpnusers/store_file.h"

namespace kiv::vpnusers {
namespace {

using Clock = std::chrono::steady_clock;

// The counter lives behind a shared_ptr, so copies of the returned source continue one sequence:
// two requests for 16 bytes give 00..0f and then 10..1f. After 255 it wraps to 0.
RandomSource counting() {
  auto next = std::make_shared<unsigned char>(0);
  return [next](std::size_t n) -> platform::Result<std::string> {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>((*next)++);
    return s;
  };
}

// Returns a set so that comparisons do not depend on the order in which readdir reports names. A
// directory that cannot be opened gives the same empty set as an empty one.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    // Copied at once, because a later readdir may overwrite the entry.
    std::string n = e->d_name;
    if (n != "." && n != "..") names.insert(n);
  }
  ::closedir(d);
  return names;
}

// Fixture accounts whose hashes are well formed but belong to no password: the
// store operations below never need a real one.
const std::string kSecrets = R"(,"salt":"000102030405060708090a0b0c0d0e0f","hash":")" +
                             std::string(64, 'a') + R"(","iterations":600000)";
// Starts with a comma, like kSecrets, so both can be appended to a record whose closing brace has
// not been written yet.
const std::string kNT = R"(,"nt_hash":")" + std::string(32, 'b') + "\"";

// GoogleTest builds a new instance for each test, so every test starts with its own directory and
// no store file in it.
class StoreTest : public ::testing::Test {
 protected:
  std::string path() const { return tree_.path("users.json"); }
  // Writes the document as the store file (0600) and opens it.
  std::shared_ptr<Store> fixture(const std::string& doc) {
    tree_.write("users.json", doc, 0600);
    // The counting source makes the salts of later password changes predictable, which lets tests
    // compare whole files.
    auto s = Open(path(), counting());
    // EXPECT rather than ASSERT, since a fatal assertion needs a function returning void. The
    // streamed error() is evaluated only if the check fails, that is, when there is an error to
    // read. Callers therefore check the returned pointer for null.
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s ? *s : nullptr;
  }
  std::string bytes() const { return tree_.read("users.json"); }

  kivtest::TempTree tree_;
};

// Follows one store from creation to its listing. Every successful change raises the document's
// revision by one and stamps the account it touched: alice gets 1, carol 2, bob 3, and disabling
// carol moves her from 2 to 4.
TEST_F(StoreTest, CreateUpsertDisableListMatchesTheGoldenStore) {
  auto created = Create(path(), counting());
  ASSERT_TRUE(created.has_value()) << created.error().message();
  auto store = *created;
  EXPECT_EQ(bytes(), R"({"format":1,"revision":0,"users":[]})");

  ASSERT_TRUE(store->Upsert("alice", "correct horse battery", {"tls-password", "ikev2-password"}));
  ASSERT_TRUE(store->Upsert("carol", "", {"tls-certificate"}));
  ASSERT_TRUE(store->Upsert("bob", "bob's password 1", {"tls-password"}));
  ASSERT_TRUE(store->Disable("carol"));

  auto users = store->Users();
  ASSERT_TRUE(users.has_value());
  // Expected in name order, although bob was added after carol.
  const std::vector<User> want = {
      {"alice", true, {"tls-password", "ikev2-password"}, 1},
      {"bob", true, {"tls-password"}, 3},
      {"carol", false, {"tls-certificate"}, 4},
  };
  EXPECT_EQ(*users, want);

  // The hashes in it are those of password_test.cpp, computed outside this code.
  kivtest::expectGolden(bytes(), "internal/vpnusers/testdata/users.json");

  // lstat does not follow links, so a symbolic link left in place of the store would show up here.
  // The mask 07777 drops the file type and keeps the permission bits along with setuid, setgid and
  // sticky.
  struct stat st {};
  ASSERT_EQ(::lstat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The exact listing also proves that no temporary file is left over. The lock file stays behind
  // after the changes, and stays empty.
  EXPECT_EQ(entries(tree_.root()), (std::set<std::string>{"users.json", "users.json.lock"}));
  EXPECT_EQ(tree_.read("users.json.lock"), "");
}

// Whatever already occupies the name makes Create refuse: a store, a link or a directory.
TEST_F(StoreTest, CreateWritesOnlyWhereNothingExists) {
  ASSERT_TRUE(Create(path()).has_value());
  auto opened = Open(path());
  ASSERT_TRUE(opened.has_value());
  auto users = (*opened)->Users();
  ASSERT_TRUE(users.has_value());
  EXPECT_TRUE(users->empty());

  const std::string exists = "VPN credential store already exists or cannot be inspected";
  auto again = Create(path());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), exists);

  // The link's target does not exist, so a check that followed links would find the name free.
  // Create has to notice the link itself.
  ASSERT_EQ(::symlink(tree_.path("nowhere").c_str(), tree_.path("dangling.json").c_str()), 0);
  auto dangling = Create(tree_.path("dangling.json"));
  ASSERT_FALSE(dangling.has_value());
  EXPECT_EQ(dangling.error().message(), exists);

  tree_.mkdir("dir.json");
  auto dir = Create(tree_.path("dir.json"));
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().message(), exists);

  // A missing parent directory is reported as kStoreInvalid.
  auto noParent = Create(tree_.path("missing/users.json"));
  ASSERT_FALSE(noParent.has_value());
  EXPECT_TRUE(noParent.error().is(kStoreInvalid));
}

// The same document is stored in several ways, and Open has to refuse it by the kind of file it
// finds, not only by its contents.
TEST_F(StoreTest, OpenRefusesMissingInvalidAndUnsafeFiles) {
  ::alarm(10);  // a FIFO must not block
  auto missing = Open(path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "invalid or inaccessible VPN credential store");

  const std::string valid = R"({"format":1,"revision":1,"users":[{"username":"carol","enabled":true,"protocols":["tls-certificate"],"revision":1}]})";
  tree_.write("invalid.json", R"({"format":1,"revision":1,"users":[{"username":"ca","enabled":true,"protocols":["tls-certificate"],"revision":1}]})");
  tree_.write("valid.json", valid, 0600);
  tree_.write("shared.json", valid, 0640);
  tree_.write("linked.json", valid, 0600);
  // Gives linked.json a link count of two; it is then opened under its first name.
  ASSERT_EQ(::link(tree_.path("linked.json").c_str(), tree_.path("second.json").c_str()), 0);
  ASSERT_EQ(::symlink(tree_.path("valid.json").c_str(), tree_.path("symlink.json").c_str()), 0);
  // Opening a FIFO for reading normally waits for a writer. The alarm turns such a wait into a
  // terminated test run instead of a hang.
  ASSERT_EQ(::mkfifo(tree_.path("fifo.json").c_str(), 0600), 0);

  // The control case: the same document with mode 0600 is accepted. The symbolic link pointing at
  // it does not matter, since it does not raise the link count.
  EXPECT_TRUE(Open(tree_.path("valid.json")).has_value());
  for (const char* name : {"invalid.json", "shared.json", "linked.json", "symlink.json", "fifo.json"}) {
    auto s = Open(tree_.path(name));
    ASSERT_FALSE(s.has_value()) << name;
    EXPECT_TRUE(s.error().is(kStoreInvalid)) << name;
  }
  ::alarm(0);
}

// The store is opened while its file is acceptable and the file is spoiled afterwards, so what
// Open once found does not count: each later call must check the file again.
TEST_F(StoreTest, ChangesToAnUnsafeStoreFileAreRefusedWithoutBlocking) {
  const std::string valid = R"({"format":1,"revision":1,"users":[{"username":"carol","enabled":true,"protocols":["tls-certificate"],"revision":1}]})";
  auto store = fixture(valid);
  ASSERT_NE(store, nullptr);
  ::alarm(10);
  const struct {
    std::string name;
    // Runs after the loop has put a good file back, and changes what is found at the store's path
    // or its link count.
    std::function<void()> spoil;
  } cases[] = {
      {"FIFO", [&] { ::unlink(path().c_str()); ::mkfifo(path().c_str(), 0600); }},
      {"symbolic link",
       [&] {
         // The target is itself a valid store with mode 0600, so only the link can be the reason
         // for the refusal.
         tree_.write("elsewhere.json", valid, 0600);
         ::unlink(path().c_str());
         ::symlink(tree_.path("elsewhere.json").c_str(), path().c_str());
       }},
      {"mode 0640", [&] { tree_.write("users.json", valid, 0640); }},
      {"second hard link", [&] { ::link(path().c_str(), tree_.path("hardlink.json").c_str()); }},
  };
  // Both names are unlinked before each case. Otherwise the write could go into the previous
  // case's FIFO or through its symbolic link, and an old hard link could keep the link count at
  // two.
  for (const auto& c : cases) {
    ::unlink(path().c_str());
    ::unlink(tree_.path("hardlink.json").c_str());
    tree_.write("users.json", valid, 0600);
    c.spoil();
    auto s = store->Disable("carol");
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error().message(), "invalid or inaccessible VPN credential store") << c.name;
    EXPECT_FALSE(store->Users().has_value()) << c.name;
    // This call returns an optional and so cannot say why it failed. Carol is enabled for
    // certificates in the document, so the empty answer comes from the refused file and not from
    // her account.
    EXPECT_EQ(store->ActiveRevision("carol", kTLSCertificate), std::nullopt) << c.name;
  }
  ::alarm(0);
}

// Nothing of the old record survives an Upsert: alice was disabled and had password hashes, and
// comes out enabled, without hashes and with revision 6. She keeps her first place, and bob keeps
// revision 5.
TEST_F(StoreTest, UpsertReplacesAnExistingAccountWholeInItsPlace) {
  auto store = fixture(
      R"({"format":1,"revision":5,"users":[{"username":"alice","enabled":false,"protocols":["ikev2-password"],"revision":4)" +
      kSecrets + kNT +
      R"(},{"username":"bob","enabled":true,"protocols":["tls-certificate"],"revision":5}]})");
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->Upsert("alice", "", {"tls-certificate"}));
  EXPECT_EQ(bytes(),
            R"({"format":1,"revision":6,"users":[{"username":"alice","enabled":true,"protocols":["tls-certificate"],"revision":6},{"username":"bob","enabled":true,"protocols":["tls-certificate"],"revision":5}]})");
}

// Each row breaks a rule about the username, the protocols or the password, and must get the
// message that belongs to that rule. The 12-byte row ending in 0xff has an allowed length, so it
// is refused for its encoding alone.
TEST_F(StoreTest, UpsertRefusesBadInputBeforeTouchingTheFile) {
  const std::string doc = R"({"format":1,"revision":0,"users":[]})";
  auto store = fixture(doc);
  ASSERT_NE(store, nullptr);
  const std::string protocolsMsg = "invalid VPN username or protocols";
  const std::string passwordMsg =
      "password must be 12–128 UTF-8 bytes for password accounts, absent for certificate-only "
      "accounts";
  const struct {
    std::string name, username, password;
    std::vector<Protocol> protocols;
    std::string message;
  } cases[] = {
      {"certificate-only with a password", "alice", "twelve bytes", {"tls-certificate"}, passwordMsg},
      {"11 bytes", "alice", std::string(11, 'p'), {"tls-password"}, passwordMsg},
      {"129 bytes", "alice", std::string(129, 'p'), {"tls-password"}, passwordMsg},
      {"12 bytes, not UTF-8", "alice", "eleven byte\xff", {"ikev2-password"}, passwordMsg},
      {"password protocol without password", "alice", "", {"tls-certificate", "tls-password"}, passwordMsg},
      {"duplicate protocol", "alice", "twelve bytes", {"tls-password", "tls-password"}, protocolsMsg},
      {"five protocols",
       "alice",
       "twelve bytes",
       {"tls-password", "ikev2-password", "tls-certificate", "tls-password", "ikev2-password"},
       protocolsMsg},
      {"no protocols", "alice", "", {}, protocolsMsg},
      {"blank in a protocol", "alice", "", {"tls-password", " tls-certificate"}, protocolsMsg},
      {"empty protocol", "alice", "", {""}, protocolsMsg},
      {"bad username", "a b", "", {"tls-certificate"}, protocolsMsg},
  };
  for (const auto& c : cases) {
    auto s = store->Upsert(c.username, c.password, c.protocols);
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error().message(), c.message) << c.name;
  }
  // Compared once after all rows; a single accepted or half-done change would have raised the
  // revision above 0.
  EXPECT_EQ(bytes(), doc);
}

// The two ends of the allowed range, next to the 11 and 129 bytes refused above.
TEST_F(StoreTest, UpsertAcceptsPasswordsOf12And128Bytes) {
  auto store = fixture(R"({"format":1,"revision":0,"users":[]})");
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->Upsert("short", std::string(12, 'p'), {"tls-password"}));
  // 127 letters and a newline make 128 bytes. The newline is part of the password, so the check
  // without it must fail below.
  ASSERT_TRUE(store->Upsert("long", std::string(127, 'p') + "\n", {"tls-password"}));
  // A successful verification returns the account's revision, here 1 for the first Upsert and 2
  // for the second; a wrong password gives nullopt.
  EXPECT_EQ(store->VerifyLocalPassword("short", std::string(12, 'p')), 1u);
  EXPECT_EQ(store->VerifyLocalPassword("long", std::string(127, 'p') + "\n"), 2u);
  EXPECT_EQ(store->VerifyLocalPassword("long", std::string(127, 'p')), std::nullopt);
}

// The username, password and protocols are all acceptable, so the failing random source is the
// only obstacle. The caller sees the store's own message, not the source's "no entropy".
TEST_F(StoreTest, FailedCredentialGenerationWritesNothing) {
  tree_.write("users.json", R"({"format":1,"revision":0,"users":[]})", 0600);
  auto store = Open(path(), [](std::size_t) -> platform::Result<std::string> {
    return platform::fail("no entropy");
  });
  ASSERT_TRUE(store.has_value());
  auto s = (*store)->Upsert("alice", "twelve bytes", {"tls-password"});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "VPN credential generation failed");
  EXPECT_EQ(bytes(), R"({"format":1,"revision":0,"users":[]})");
}

// Builds a document with n distinct accounts, user0 to user(n-1), all carrying revision 1. With n
// = 0 the user list is empty.
std::string manyCertificateAccounts(std::size_t n) {
  std::string users;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) users += ",";
    users += R"({"username":"user)" + std::to_string(i) +
             R"(","enabled":true,"protocols":["tls-certificate"],"revision":1})";
  }
  return R"({"format":1,"revision":1,"users":[)" + users + "]}";
}

// A document holding exactly kMaxUsers accounts still opens. Only a change that would add one more
// is refused.
TEST_F(StoreTest, AccountLimitStopsNewAccountsOnly) {
  const std::string doc = manyCertificateAccounts(kMaxUsers);
  auto store = fixture(doc);
  ASSERT_NE(store, nullptr);
  auto up = store->Upsert("newcomer", "", {"tls-certificate"});
  ASSERT_FALSE(up.has_value());
  EXPECT_EQ(up.error().message(), "VPN account limit reached");
  // For an unknown name EnableCertificate would create an account, so the limit applies here as
  // well.
  auto cert = store->EnableCertificate("newcomer");
  ASSERT_FALSE(cert.has_value());
  EXPECT_EQ(cert.error().message(), "VPN account limit reached");
  EXPECT_EQ(bytes(), doc);
  // Replacing user17 leaves the number of accounts as it was, so the full store accepts it.
  EXPECT_TRUE(store->Upsert("user17", "", {"tls-certificate"}));
}

// Covers four starting points: an enabled password account gains the protocol, a disabled
// certificate account is enabled again, a disabled password account is refused, and an unknown
// name becomes a new account at the end.
TEST_F(StoreTest, EnableCertificate) {
  auto store = fixture(
      R"({"format":1,"revision":4,"users":[)"
      R"({"username":"alice","enabled":true,"protocols":["tls-password"],"revision":1)" + kSecrets + "},"
      R"({"username":"carol","enabled":false,"protocols":["tls-certificate"],"revision":2},)"
      R"({"username":"erin","enabled":false,"protocols":["ikev2-password"],"revision":3)" + kSecrets + kNT + "}]}");
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->EnableCertificate("alice"));
  ASSERT_TRUE(store->EnableCertificate("carol"));
  // The refusal uses up no revision: alice took 5 and carol 6, so dave gets 7 and erin stays at 3.
  auto refused = store->EnableCertificate("erin");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "Disabled password accounts require explicit re-enablement before certificate enrollment");
  ASSERT_TRUE(store->EnableCertificate("dave"));
  // Differs from the name accepted just before only by its leading digit.
  auto bad = store->EnableCertificate("1dave");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid VPN username");

  EXPECT_EQ(bytes(),
            R"({"format":1,"revision":7,"users":[)"
            R"({"username":"alice","enabled":true,"protocols":["tls-password","tls-certificate"],"revision":5)" + kSecrets + "},"
            R"({"username":"carol","enabled":true,"protocols":["tls-certificate"],"revision":6},)"
            R"({"username":"erin","enabled":false,"protocols":["ikev2-password"],"revision":3)" + kSecrets + kNT + "},"
            R"({"username":"dave","enabled":true,"protocols":["tls-certificate"],"revision":7}]})");
}

// Shows that a change is counted per successful call and not per altered value: alice is already
// enabled, yet moves to revision 3, and bob then takes 4.
TEST_F(StoreTest, SetEnabledDisableAndDeleteStampRevisions) {
  const std::string two =
      R"({"format":1,"revision":2,"users":[{"username":"alice","enabled":true,"protocols":["tls-certificate"],"revision":1},{"username":"bob","enabled":true,"protocols":["tls-certificate"],"revision":2}]})";
  auto store = fixture(two);
  ASSERT_NE(store, nullptr);
  // Setting the value it already has is still a change.
  ASSERT_TRUE(store->SetEnabled("alice", true));
  ASSERT_TRUE(store->Disable("bob"));
  EXPECT_EQ(bytes(),
            R"({"format":1,"revision":4,"users":[{"username":"alice","enabled":true,"protocols":["tls-certificate"],"revision":3},{"username":"bob","enabled":false,"protocols":["tls-certificate"],"revision":4}]})");

  const std::string before = bytes();
  // The unary plus turns each captureless lambda into a plain function pointer. Without it every
  // lambda has its own type and the braced list could not be deduced.
  for (auto op : {+[](Store& s) { return s.Disable("mallory"); },
                  +[](Store& s) { return s.SetEnabled("mallory", true); },
                  +[](Store& s) { return s.Delete("mallory"); },
                  +[](Store& s) { return s.ResetPassword("mallory", "twelve bytes"); }}) {
    auto r = op(*store);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "VPN user does not exist");
  }
  // Malformed names get a different message from well-formed names that are not in the store.
  for (auto op : {+[](Store& s) { return s.Disable("x"); },
                  +[](Store& s) { return s.SetEnabled("", true); },
                  +[](Store& s) { return s.Delete("al ice"); }}) {
    auto r = op(*store);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "invalid VPN username");
  }
  EXPECT_EQ(bytes(), before);

  // A deletion also raises the document's revision, although no record is left to carry the
  // number: 4 becomes 5 and then 6.
  ASSERT_TRUE(store->Delete("alice"));
  ASSERT_TRUE(store->Delete("bob"));
  EXPECT_EQ(bytes(), R"({"format":1,"revision":6,"users":[]})");
}

// A reset keeps the enabled flag, the protocols and the position of the account; besides the
// password material only its revision moves. Alice stays disabled.
TEST_F(StoreTest, ResetPasswordReplacesOnlyTheHashes) {
  const std::string doc =
      R"({"format":1,"revision":3,"users":[)"
      R"({"username":"alice","enabled":false,"protocols":["tls-password"],"revision":1)" + kSecrets + "},"
      R"({"username":"carol","enabled":true,"protocols":["tls-certificate"],"revision":2},)"
      R"({"username":"erin","enabled":true,"protocols":["ikev2-password","tls-password"],"revision":3)" + kSecrets + kNT + "}]}";
  auto store = fixture(doc);
  ASSERT_NE(store, nullptr);

  // Too short, too long, and 12 bytes that are not UTF-8. The refused attempts also take nothing
  // from the random source, as alice's salt below still begins at 00.
  for (auto pw : {std::string(11, 'p'), std::string(129, 'p'), std::string("eleven byte\xff")}) {
    auto r = store->ResetPassword("alice", pw);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "invalid VPN username or password length");
  }
  EXPECT_EQ(bytes(), doc);

  // Salts from the counting source: 00..0f for alice, 10..1f for erin; hashes
  // computed with Python's hashlib.pbkdf2_hmac, the NT hash with openssl dgst -md4.
  ASSERT_TRUE(store->ResetPassword("alice", "correct horse battery"));
  // Erin has an IKEv2 protocol, so her NT hash is renewed together with the salted hash; alice's
  // record gets none.
  ASSERT_TRUE(store->ResetPassword("erin", "correct horse battery"));
  EXPECT_EQ(bytes(),
            R"({"format":1,"revision":5,"users":[)"
            R"({"username":"alice","enabled":false,"protocols":["tls-password"],"revision":4,"salt":"000102030405060708090a0b0c0d0e0f","hash":"bb06c8c0b1dd5bfd4e40f4e297a2d0e64da7ef94b4b8ec20989021c8b41536ad","iterations":600000},)"
            R"({"username":"carol","enabled":true,"protocols":["tls-certificate"],"revision":2},)"
            R"({"username":"erin","enabled":true,"protocols":["ikev2-password","tls-password"],"revision":5,"salt":"101112131415161718191a1b1c1d1e1f","hash":"90693ed6104e9f0aadae2446582e0f54ea354ff61ba48397a8241b4fad453bdb","iterations":600000,"nt_hash":"3d211b74dd729be1e552b4727594f3eb"}]})");
  EXPECT_EQ(store->VerifyLocalPassword("erin", "correct horse battery"), 5u);

  const std::string after = bytes();
  auto cert = store->ResetPassword("carol", "correct horse battery");
  ASSERT_FALSE(cert.has_value());
  EXPECT_EQ(cert.error().message(), "certificate-only accounts do not have passwords");
  EXPECT_EQ(bytes(), after);
}

// The document's revision is 2^64 - 1, the largest 64-bit value, and one more would wrap to 0. The
// file still opens, but the change is refused, even though carol's own revision is only 1.
TEST_F(StoreTest, RevisionAtItsLimitRefusesEveryChange) {
  const std::string doc = R"({"format":1,"revision":18446744073709551615,"users":[{"username":"carol","enabled":true,"protocols":["tls-certificate"],"revision":1}]})";
  auto store = fixture(doc);
  ASSERT_NE(store, nullptr);
  auto s = store->Disable("carol");
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().is(kStoreInvalid));
  EXPECT_EQ(bytes(), doc);
}

// Upper-case letters come before lower-case ones in byte order ('Z' is 0x5a, 'a' is 0x61), so Zed
// leads. Ignoring case would put him last.
TEST_F(StoreTest, UsersAreSortedByteWise) {
  auto store = fixture(
      R"({"format":1,"revision":3,"users":[{"username":"bob","enabled":true,"protocols":["tls-certificate"],"revision":1},{"username":"Zed","enabled":false,"protocols":["tls-certificate"],"revision":2},{"username":"alice","enabled":true,"protocols":["tls-certificate"],"revision":3}]})");
  ASSERT_NE(store, nullptr);
  auto users = store->Users();
  ASSERT_TRUE(users.has_value());
  ASSERT_EQ(users->size(), 3u);
  EXPECT_EQ((*users)[0].username, "Zed");
  EXPECT_EQ((*users)[1].username, "alice");
  EXPECT_EQ((*users)[2].username, "bob");
}

// A writer that finds the lock taken must fail immediately with kStoreBusy instead of waiting for
// it.
TEST_F(StoreTest, AnotherProcessHoldingTheLockMakesChangesBusyAtOnce) {
  const std::string doc = R"({"format":1,"revision":1,"users":[{"username":"carol","enabled":true,"protocols":["tls-certificate"],"revision":1}]})";
  auto store = fixture(doc);
  ASSERT_NE(store, nullptr);

  // The child reports over held whether it has the lock; the parent ends the child's wait by
  // closing its end of done.
  int held[2], done[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves only through _exit, which skips destructors and exit handlers, so its copy of
  // the fixture does not clean up files the parent is still using.
  if (pid == 0) {
    // The other process: a writer that holds the lock until told to stop.
    ::close(held[0]);
    ::close(done[1]);
    auto lock = lockStore(path());
    char c = lock ? 'y' : 'n';
    if (::write(held[1], &c, 1) != 1) ::_exit(2);
    // End of file arrives only when no write end of done is open, which is why the child closed
    // its own copy first.
    if (::read(done[0], &c, 1) < 0) ::_exit(3);  // returns at end of file
    ::_exit(lock ? 0 : 1);
  }
  ::close(held[1]);
  ::close(done[0]);
  char c = 0;
  // Waits until the child has reported, so the calls below really meet a held lock. The parent has
  // closed its copy of held[1], so a child that died early would end the read instead of blocking
  // it.
  ASSERT_EQ(::read(held[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  const auto start = Clock::now();
  auto busy = store->Disable("carol");
  const auto took = Clock::now() - start;
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(busy.error().is(kStoreBusy));
  EXPECT_EQ(busy.error().message(), "VPN credential store is busy");
  EXPECT_LT(took, std::chrono::seconds(1));
  auto busyUpsert = store->Upsert("dave", "", {"tls-certificate"});
  ASSERT_FALSE(busyUpsert.has_value());
  EXPECT_TRUE(busyUpsert.error().is(kStoreBusy));
  // The store exists, yet the answer is "busy" and not "already exists": Create needs the lock
  // before it reports on the file.
  auto busyCreate = Create(tree_.path("users.json"));
  ASSERT_FALSE(busyCreate.has_value());
  EXPECT_TRUE(busyCreate.error().is(kStoreBusy));
  // Readers take no lock.
  EXPECT_TRUE(store->Users().has_value());
  EXPECT_EQ(bytes(), doc);

  ::close(done[1]);
  int status = 0;
  // The child must be gone, and the lock with it, before the final Disable can succeed.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(held[0]);

  EXPECT_TRUE(store->Disable("carol").has_value());
  EXPECT_EQ(tree_.read("users.json.lock"), "");
}

// SIGKILL gives a process no chance to clean up, so its temporary file stays behind. The next
// successful change has to remove it.
TEST_F(StoreTest, TheNextWriterRemovesWhatAKilledWriterLeft) {
  auto store = fixture(R"({"format":1,"revision":1,"users":[]})");
  ASSERT_NE(store, nullptr);
  int held[2];
  ASSERT_EQ(::pipe(held), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A writer killed between creating its temporary file and the rename.
    ::close(held[0]);
    auto lock = lockStore(path());
    auto temp = platform::createExclusive(tree_.path(".vpn-users-3141592653"), 0600);
    // Reports 'y' only if the lock, the file and the write all succeeded, so the parent does not
    // mistake a failed setup for an abandoned writer.
    char c = lock && temp && platform::writeAll(temp->get(), std::string(4096, 'h')) ? 'y' : 'n';
    if (::write(held[1], &c, 1) != 1) ::_exit(2);
    ::pause();
    ::_exit(0);
  }
  ::close(held[1]);
  char c = 0;
  ASSERT_EQ(::read(held[0], &c, 1), 1);
  ::close(held[0]);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Checked only after the child has been killed and reaped, so a reported setup failure leaves no
  // paused process behind.
  ASSERT_EQ(c, 'y');
  // Not the pattern of the store's temporaries: left alone.
  tree_.write(".vpn-users-notes", "kept");

  ASSERT_TRUE(store->Upsert("erin", "", {"tls-certificate"}));
  // The numbered temporary is gone, while the file that merely shares its prefix is kept.
  EXPECT_EQ(entries(tree_.root()), (std::set<std::string>{".vpn-users-notes", "users.json", "users.json.lock"}));
}

// Both handles belong to one process, so a lock that only kept other processes out would not be
// enough here.
TEST_F(StoreTest, TwoStoreValuesOfOnePathExcludeEachOtherThroughTheLockFile) {
  auto first = fixture(R"({"format":1,"revision":1,"users":[{"username":"carol","enabled":true,"protocols":["tls-certificate"],"revision":1}]})");
  ASSERT_NE(first, nullptr);
  auto second = Open(path());
  ASSERT_TRUE(second.has_value());
  // The callback runs while the first handle holds the lock, so the nested change through the
  // second must be refused.
  auto seen = first->withLockedDocument([&](const Disk& d) -> platform::Status {
    EXPECT_EQ(d.revision, 1u);
    auto busy = (*second)->Disable("carol");
    EXPECT_FALSE(busy.has_value());
    // A failed EXPECT does not stop the callback, so error() is read only when there is one.
    if (!busy) {
      EXPECT_TRUE(busy.error().is(kStoreBusy));
    }
    return {};
  });
  EXPECT_TRUE(seen.has_value());
  EXPECT_TRUE((*second)->Disable("carol").has_value());
}

}  // namespace
}  // namespace kiv::vpnusers
