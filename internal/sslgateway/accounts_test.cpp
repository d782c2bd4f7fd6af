#include "sslgateway/accounts.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "kivtest/tempdir.h"
#include "sslgateway/gateway_testing.h"

namespace kiv::sslgateway {
namespace {

using namespace std::chrono_literals;
using changes = accounts::changes;

const std::string kPassword = "alice's long password";

// Every behaviour holds whether changes are watched or looked for with lstat.
class AccountsTest : public ::testing::TestWithParam<changes> {
 protected:
  void SetUp() override {
    tree_.mkdir("store");
    auto s = vpnusers::Create(path());
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
    ASSERT_TRUE(store_->Upsert("alice", kPassword, {"tls-password"}));
    ASSERT_TRUE(store_->Upsert("bob", "", {"tls-certificate"}));
    accounts_ = std::make_shared<accounts>(store_, GetParam());
    ASSERT_EQ(accounts_->watching(), GetParam() == changes::watch);
  }
  std::string path() const { return tree_.path("store/users.json"); }
  std::uint64_t revisionOf(const std::string& user) {
    auto users = store_->Users();
    for (const auto& u : *users) {
      if (u.username == user) return u.revision;
    }
    return 0;
  }

  kivtest::TempTree tree_;
  std::shared_ptr<vpnusers::Store> store_;
  std::shared_ptr<accounts> accounts_;
};

INSTANTIATE_TEST_SUITE_P(Changes, AccountsTest, ::testing::Values(changes::watch, changes::identity),
                         [](const ::testing::TestParamInfo<changes>& p) { return p.param == changes::watch ? "Watched" : "Lstat"; });

TEST_P(AccountsTest, AnswersAsTheStore) {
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

// Every change of the file, however it comes, is seen by the very next question,
// however recent the last read; so is a store directory replaced as a whole,
// after which the watch is set again on the new one.
TEST_P(AccountsTest, ChangesAreSeenAtTheNextQuestion) {
  const std::string dir = tree_.path("store");
  struct Case {
    const char* what;
    std::function<void()> change;
    bool active;
  };
  const Case cases[] = {
      {"disabled", [&] { ASSERT_TRUE(store_->Disable("alice")); }, false},
      {"enabled again", [&] { ASSERT_TRUE(store_->SetEnabled("alice", true)); }, true},
      {"password changed", [&] { ASSERT_TRUE(store_->Upsert("alice", kPassword + "!", {"tls-password"})); }, true},
      {"file moved away", [&] { ASSERT_EQ(::rename(path().c_str(), tree_.path("moved").c_str()), 0); }, false},
      {"file back", [&] { ASSERT_EQ(::rename(tree_.path("moved").c_str(), path().c_str()), 0); }, true},
      {"deleted", [&] { ASSERT_TRUE(store_->Delete("alice")); }, false},
      {"directory replaced",
       [&] {
         ASSERT_EQ(::rename(dir.c_str(), tree_.path("old").c_str()), 0);
         tree_.mkdir("store");
         auto s = vpnusers::Create(path());
         ASSERT_TRUE(s) << s.error().message();
         store_ = *s;
         ASSERT_TRUE(store_->Upsert("alice", kPassword, {"tls-password"}));
       },
       true},
      {"new directory's file disabled", [&] { ASSERT_TRUE(store_->Disable("alice")); }, false},
  };
  auto last = accounts_->ActiveRevision("alice", false);
  ASSERT_TRUE(last);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(accounts_->ActiveRevision("alice", false) == last);  // a read just now
    c.change();
    auto got = accounts_->ActiveRevision("alice", false);
    EXPECT_EQ(got.has_value(), c.active);
    if (got) {
      EXPECT_EQ(*got, revisionOf("alice"));
    }
    last = got;
  }
  EXPECT_EQ(accounts_->watching(), GetParam() == changes::watch);
}

// Within a second of a full read an unchanged file answers from memory; after it
// the full read, with every private-file check, runs again: a store whose
// directory became writable for everybody answers nothing from then on.
TEST_P(AccountsTest, FullReadAtLeastOnceASecond) {
  const std::string dir = tree_.path("store");
  ASSERT_TRUE(accounts_->ActiveRevision("alice", false));
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  EXPECT_TRUE(accounts_->ActiveRevision("alice", false));
  std::this_thread::sleep_for(1100ms);
  EXPECT_FALSE(accounts_->ActiveRevision("alice", false));
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  EXPECT_TRUE(accounts_->ActiveRevision("alice", false));
}

// A tunnel of an account revoked through the store ends at its next frame, in
// either direction, long before the monitor's periodic check.
TEST_P(AccountsTest, RevocationEndsTheTunnelAtItsNextFrame) {
  struct Case {
    const char* what;
    bool fromDevice;
    int frameType;
  };
  for (auto c : {Case{"keepalive from the client", false, kFrameKeepalive}, Case{"packet to the client", true, -1}}) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(store_->SetEnabled("alice", true));
    auto device = std::make_shared<testing::QueueDevice>();
    testing::Gateway gw(testing::gatewayConfig(), accounts_, device);
    testing::Client client(gw.port);
    auto a = client.connect(client.login("alice", kPassword));
    ASSERT_EQ(a.status, 200) << a.head << a.body;
    // The tunnel runs: a packet reaches the client.
    device->inject(testing::ipv4(testing::ip("10.1.2.3"), testing::ip("10.8.0.10")));
    ASSERT_TRUE(client.readFrame());
    ASSERT_TRUE(store_->Disable("alice"));
    if (c.fromDevice) {
      device->inject(testing::ipv4(testing::ip("10.1.2.3"), testing::ip("10.8.0.10")));
    } else {
      client.sendFrame(kFrameKeepalive, "");
    }
    auto closed = gw.waitClosed(1, 4s);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed.back().first, "authorization_expired");
    if (!c.fromDevice) {
      EXPECT_EQ(closed.back().second, c.frameType);
    }
    EXPECT_TRUE(client.ended());
  }
}

}  // namespace
}  // namespace kiv::sslgateway
