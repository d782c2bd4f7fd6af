#include "sslgateway/accounts.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kivtest/tempdir.h"

namespace kiv::sslgateway {
namespace {

using namespace std::chrono_literals;

const std::string kPassword = "alice's long password";

class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = vpnusers::Create(path());
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
    ASSERT_TRUE(store_->Upsert("alice", kPassword, {"tls-password"}));
    ASSERT_TRUE(store_->Upsert("bob", "", {"tls-certificate"}));
    accounts_ = std::make_unique<accounts>(store_);
  }
  std::string path() const { return tree_.path("users.json"); }
  std::uint64_t revisionOf(const std::string& user) {
    auto users = store_->Users();
    for (const auto& u : *users) {
      if (u.username == user) return u.revision;
    }
    return 0;
  }

  kivtest::TempTree tree_;
  std::shared_ptr<vpnusers::Store> store_;
  std::unique_ptr<accounts> accounts_;
};

TEST_F(AccountsTest, AnswersAsTheStore) {
  struct Case {
    const char* user;
    bool certificate;
    bool active;
  };
  for (auto tc : {Case{"alice", false, true}, Case{"alice", true, false}, Case{"bob", true, true},
                  Case{"bob", false, false}, Case{"carol", false, false}, Case{"", false, false}}) {
    auto got = accounts_->ActiveRevision(tc.user, tc.certificate);
    EXPECT_EQ(got, store_->ActiveRevision(tc.user, tc.certificate ? vpnusers::kTLSCertificate
                                                                  : vpnusers::kTLSPassword))
        << tc.user << " " << tc.certificate;
    EXPECT_EQ(got.has_value(), tc.active) << tc.user << " " << tc.certificate;
  }
  EXPECT_EQ(accounts_->VerifyPassword("alice", kPassword), revisionOf("alice"));
  EXPECT_FALSE(accounts_->VerifyPassword("alice", kPassword + "x"));
  EXPECT_FALSE(accounts_->VerifyPassword("bob", kPassword));
}

// Every change through the store replaces the file, so the very next question
// sees it, however recent the last read.
TEST_F(AccountsTest, ChangesAreSeenAtTheNextQuestion) {
  auto before = accounts_->ActiveRevision("alice", false);
  ASSERT_TRUE(before);
  ASSERT_TRUE(store_->Disable("alice"));
  EXPECT_FALSE(accounts_->ActiveRevision("alice", false));
  ASSERT_TRUE(store_->SetEnabled("alice", true));
  auto after = accounts_->ActiveRevision("alice", false);
  ASSERT_TRUE(after);
  EXPECT_NE(*after, *before);
  ASSERT_TRUE(store_->Delete("alice"));
  EXPECT_FALSE(accounts_->ActiveRevision("alice", false));
}

TEST_F(AccountsTest, MissingStoreAnswersNothing) {
  ASSERT_TRUE(accounts_->ActiveRevision("alice", false));
  ASSERT_EQ(::rename(path().c_str(), tree_.path("moved").c_str()), 0);
  EXPECT_FALSE(accounts_->ActiveRevision("alice", false));
  ASSERT_EQ(::rename(tree_.path("moved").c_str(), path().c_str()), 0);
  EXPECT_TRUE(accounts_->ActiveRevision("alice", false));
}

// Within a second of a full read an unchanged file answers from memory; after it
// the full read, with every private-file check, runs again: a store whose
// directory became writable for everybody answers nothing from then on.
TEST_F(AccountsTest, FullReadAtLeastOnceASecond) {
  ASSERT_TRUE(accounts_->ActiveRevision("alice", false));
  ASSERT_EQ(::chmod(tree_.root().c_str(), 0777), 0);
  EXPECT_TRUE(accounts_->ActiveRevision("alice", false));
  std::this_thread::sleep_for(1100ms);
  EXPECT_FALSE(accounts_->ActiveRevision("alice", false));
  ASSERT_EQ(::chmod(tree_.root().c_str(), 0700), 0);
  EXPECT_TRUE(accounts_->ActiveRevision("alice", false));
}

}  // namespace
}  // namespace kiv::sslgateway
