/*
 * Checks password verification and revision lookup through a Store opened on a users.json in a
 * temporary tree. The tests start from one document of four accounts, in which alice alone is both
 * enabled and allowed tls-password. Later tests rewrite, replace or delete the file beneath the
 * open store, which takes effect because each lookup reads the path again. The last test places
 * such a change between the two reads of a single verification.
 */
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "kivtest/tempdir.h"
#include "vpnusers/store.h"

namespace kiv::vpnusers {
namespace {

using Clock = std::chrono::steady_clock;

// Hashes of "correct horse battery" with the salt 00..0f (Python's hashlib).
constexpr std::string_view kPassword = "correct horse battery";
// Begins with a comma because it is spliced in directly after an account's revision number.
const std::string kSecrets =
    R"(,"salt":"000102030405060708090a0b0c0d0e0f","hash":"bb06c8c0b1dd5bfd4e40f4e297a2d0e64da7ef94b4b8ec20989021c8b41536ad","iterations":600000)";

// The parameters change alice alone; the document's own revision stays 9 and the other accounts
// keep theirs.
std::string store(std::uint64_t aliceRevision = 7, std::string_view aliceSecrets = kSecrets) {
  return R"({"format":1,"revision":9,"users":[)"
         R"({"username":"alice","enabled":true,"protocols":["tls-password","tls-certificate"],"revision":)" +
         std::to_string(aliceRevision) + std::string(aliceSecrets) + "},"
         R"({"username":"dave","enabled":false,"protocols":["tls-password"],"revision":3)" + kSecrets + "},"
         R"({"username":"erin","enabled":true,"protocols":["ikev2-password"],"revision":4)" + kSecrets +
         R"(,"nt_hash":"3d211b74dd729be1e552b4727594f3eb"},)"
         R"({"username":"carol","enabled":true,"protocols":["tls-certificate"],"revision":5}]})";
}

class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.write("users.json", store(), 0600);
    auto s = Open(tree_.path("users.json"));
    ASSERT_TRUE(s.has_value());
    store_ = *s;
  }
  // Declared before store_, so it is destroyed after it: members go in reverse order.
  kivtest::TempTree tree_;
  std::shared_ptr<Store> store_;
};

TEST_F(VerifyTest, RightPasswordAnswersTheRevisionAndEverythingElseIsRefused) {
  // The answer is alice's own revision 7, not the document's 9.
  EXPECT_EQ(store_->VerifyLocalPassword("alice", kPassword), 7u);
  EXPECT_EQ(store_->VerifyPassword("alice", kPassword), 7u);
  // dave and erin carry the very hash this password produces, so they are refused for the disabled
  // flag and the missing protocol, not for a mismatch. carol has no salt or hash.
  const struct {
    std::string name, username, password;
  } refused[] = {
      {"wrong password", "alice", "correct horse batteries"},
      {"unknown account", "mallory", std::string(kPassword)},
      {"disabled account", "dave", std::string(kPassword)},
      {"ikev2-password only", "erin", std::string(kPassword)},
      {"certificate only", "carol", std::string(kPassword)},
      {"empty password", "alice", ""},
  };
  for (const auto& c : refused)
    EXPECT_EQ(store_->VerifyLocalPassword(c.username, c.password), std::nullopt) << c.name;
}

// The 129 ASCII bytes are refused for their length. The other password ends in \xc3, which opens a
// two-byte UTF-8 sequence that has no second byte.
TEST_F(VerifyTest, UnacceptableInputIsRefusedWithoutADerivation) {
  // One derivation of 600000 iterations takes far longer than this bound.
  for (const std::string& pw : {std::string(129, 'a'), std::string("correct horse \xc3")}) {
    const auto start = Clock::now();
    EXPECT_EQ(store_->VerifyLocalPassword("alice", pw), std::nullopt);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));
  }
}

TEST_F(VerifyTest, ActiveRevisionAnswersForEnabledAccountsHoldingTheProtocol) {
  EXPECT_EQ(store_->ActiveRevision("alice", kTLSPassword), 7u);
  EXPECT_EQ(store_->ActiveRevision("alice", kTLSCertificate), 7u);
  EXPECT_EQ(store_->ActiveRevision("alice", kIKEv2Password), std::nullopt);
  EXPECT_EQ(store_->ActiveRevision("dave", kTLSPassword), std::nullopt);
  EXPECT_EQ(store_->ActiveRevision("carol", kTLSCertificate), 5u);
  // Usernames are compared exactly, so a different case is a different account.
  EXPECT_EQ(store_->ActiveRevision("Carol", kTLSCertificate), std::nullopt);
  EXPECT_EQ(store_->ActiveRevision("mallory", kTLSCertificate), std::nullopt);
}

TEST_F(VerifyTest, MissingOrInvalidStoreRefusesEverything) {
  // The two literals join into an empty user list followed by a stray x, which makes the document
  // invalid JSON.
  tree_.write("users.json", R"({"format":1,"revision":9,"users":[)" "]}x", 0600);
  EXPECT_EQ(store_->VerifyLocalPassword("alice", kPassword), std::nullopt);
  EXPECT_EQ(store_->ActiveRevision("carol", kTLSCertificate), std::nullopt);
  ASSERT_EQ(::unlink(tree_.path("users.json").c_str()), 0);
  EXPECT_EQ(store_->VerifyLocalPassword("alice", kPassword), std::nullopt);
  EXPECT_EQ(store_->ActiveRevision("carol", kTLSCertificate), std::nullopt);
}

// Another program changes the account while the derivation runs: the change is
// made as soon as the check has closed the file after its first read.
TEST_F(VerifyTest, AccountChangedDuringTheDerivationIsRefused) {
  // A reset by another program: new hashes (of another password) and a new revision.
  const std::string reset = store(
      10, R"(,"salt":"101112131415161718191a1b1c1d1e1f","hash":"90693ed6104e9f0aadae2446582e0f54ea354ff61ba48397a8241b4fad453bdb","iterations":600000)");
  const struct {
    std::string name;
    std::function<void()> change;
  } cases[] = {
      {"disabled", [&] { ASSERT_TRUE(store_->Disable("alice")); }},
      {"reset",
       [&] {
         std::string doc = reset;
         // The text replaced is 12 characters long and first occurs at the document level, since
         // alice's revision is already 10 here. This keeps the document's revision no lower than
         // hers.
         doc.replace(doc.find("\"revision\":9"), 12, "\"revision\":10");
         tree_.write("next.json", doc, 0600);
         // A rename swaps the file in one step, so a reader finds either the old document or the
         // new one, never half of one.
         ASSERT_EQ(::rename(tree_.path("next.json").c_str(), tree_.path("users.json").c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    tree_.write("users.json", store(), 0600);
    // Shows that the password is right before the change. It runs before the watch exists, so its
    // reads leave no event behind.
    ASSERT_EQ(store_->VerifyLocalPassword("alice", kPassword), 7u) << c.name;

    int in = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(in, 0);
    // This event comes when a file opened for reading is closed, which is how the end of the first
    // read becomes visible.
    ASSERT_GE(::inotify_add_watch(in, tree_.path("users.json").c_str(), IN_CLOSE_NOWRITE), 0);
    // A deferred launch would not start before get(), and the read below would wait for an event
    // that never comes.
    auto verdict = std::async(std::launch::async,
                              [&] { return store_->VerifyLocalPassword("alice", kPassword); });
    char buf[4096];
    ASSERT_GT(::read(in, buf, sizeof buf), 0);  // the first read is done
    c.change();
    // The derivation matches the old hash, but the second lookup finds no active account after the
    // disable, or revision 10 instead of 7 after the reset.
    EXPECT_EQ(verdict.get(), std::nullopt) << c.name;
    ::close(in);
  }
}

}  // namespace
}  // namespace kiv::vpnusers
