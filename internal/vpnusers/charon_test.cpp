// Synchronisation against a real strongSwan charon started by the test, with
// its VICI socket in the test's own tree.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "kivtest/charon.h"
#include "kivtest/paths.h"
#include "kivtest/tempdir.h"
#include "platform/process.h"
#include "platform/vici.h"
#include "vpnusers/store.h"
#include "vpnusers/vici.h"

namespace kiv::vpnusers {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::ViciMessage;
using Keys = std::set<std::string>;

using kivtest::kCharon;

// charon serving VICI, read and loaded as the tests need.
class Charon : public kivtest::Charon {
 public:
  using kivtest::Charon::Charon;

  Keys keys() const {
    auto k = sharedKeys();
    EXPECT_TRUE(k) << k.error().message();
    if (!k) return {};
    return Keys(k->begin(), k->end());
  }

  // A secret of another owner, loaded as strongSwan's own configuration would.
  void loadForeign(const std::string& id) const {
    auto c = platform::ViciClient::connect(Context::background(), socket(), 5000ms);
    ASSERT_TRUE(c) << c.error().message();
    ViciMessage req;
    req.add("id", id)
        .add("type", "IKE")
        .add("data", "a foreign secret")
        .addList("owners", {"peer"});
    auto answer = c->request(Context::background(), platform::kViciLoadShared, req);
    ASSERT_TRUE(answer) << answer.error().message();
    ASSERT_NE(answer->value("success"), nullptr);
    EXPECT_EQ(*answer->value("success"), "yes");
  }
};

class CharonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::access(kCharon, X_OK), 0) << "strongswan-charon is not installed (./setup)";
    charon_ = std::make_unique<Charon>(tree_);
    struct stat st {};
    ASSERT_EQ(::stat(charon_->socket().c_str(), &st), 0) << "charon did not start:\n"
                                                         << charon_->output();
    // charon makes its socket 0770; only a root-only one passes the socket check.
    ASSERT_EQ(::chmod(charon_->socket().c_str(), 0600), 0);

    auto s = Create(tree_.path("users.json"));
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
    ASSERT_TRUE(store_->Upsert("alice", "alice's password", {"tls-password", "ikev2-password"}));
    ASSERT_TRUE(store_->Upsert("bob", "bob's password!", {"ikev2-password"}));
    ASSERT_TRUE(store_->Upsert("carol", "carol's password", {"ikev2-password"}));
    ASSERT_TRUE(store_->Disable("carol"));
    ASSERT_TRUE(store_->Upsert("dave", "dave's password", {"tls-password"}));
    ASSERT_TRUE(store_->Upsert("erin", "", {"tls-certificate"}));
  }

  // The identifier each enabled IKEv2 password account should be loaded under.
  Keys expected() const {
    Keys want;
    auto users = store_->Users();
    EXPECT_TRUE(users);
    for (const auto& u : *users) {
      if (u.enabled && std::count(u.protocols.begin(), u.protocols.end(), kIKEv2Password) > 0)
        want.insert(secretID(u.username, u.revision));
    }
    return want;
  }

  platform::Status sync() {
    auto v = OpenVICI(Context::background(), charon_->socket());
    if (!v) return std::unexpected(v.error());
    auto r = store_->SyncVICI(Context::background().withTimeout(30s), *v);
    EXPECT_TRUE(v->Close());
    return r;
  }

  kivtest::TempTree tree_;
  std::unique_ptr<Charon> charon_;
  std::shared_ptr<Store> store_;
};

Keys with(Keys a, const Keys& b) {
  a.insert(b.begin(), b.end());
  return a;
}

TEST_F(CharonTest, SyncLoadsExactlyTheEnabledIKEv2AccountsAndKeepsForeignKeys) {
  charon_->loadForeign("kiv-ppk:k1");
  // A secret of this program for an account the store no longer has.
  {
    auto v = OpenVICI(Context::background(), charon_->socket());
    ASSERT_TRUE(v) << v.error().message();
    ASSERT_TRUE(
        v->LoadNTLM(Context::background(), "kiv-vpn-user:gone:1", "gone", std::string(16, 'g')));
  }
  ASSERT_EQ(charon_->keys(), (Keys{"kiv-ppk:k1", "kiv-vpn-user:gone:1"}));

  auto r = sync();
  ASSERT_TRUE(r) << r.error().message();
  const Keys first = expected();
  ASSERT_EQ(first.size(), 2u);  // alice and bob
  EXPECT_EQ(charon_->keys(), with({"kiv-ppk:k1"}, first));

  // Disabling bob and changing alice reach charon only with the next sync.
  ASSERT_TRUE(store_->Disable("bob"));
  ASSERT_TRUE(store_->Upsert("alice", "alice's new password", {"ikev2-password"}));
  EXPECT_EQ(charon_->keys(), with({"kiv-ppk:k1"}, first));
  r = sync();
  ASSERT_TRUE(r) << r.error().message();
  const Keys second = expected();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second, first);
  EXPECT_EQ(charon_->keys(), with({"kiv-ppk:k1"}, second));
}

TEST_F(CharonTest, TheCommandSynchronisesAndPrintsNothing) {
  charon_->loadForeign("kiv-ppk:k1");
  const std::vector<std::string> args = {"sync", "-store", tree_.path("users.json"), "-socket",
                                         charon_->socket()};
  platform::ProcessOptions opts;
  opts.mergeOutput = false;
  auto run =
      platform::runProcess(Context::background().withTimeout(60s), KIV_VPN_USER_BIN, args, opts);
  EXPECT_EQ(run.exitStatus, 0) << run.errorOutput;
  EXPECT_EQ(run.output + run.errorOutput, "");
  EXPECT_EQ(charon_->keys(), with({"kiv-ppk:k1"}, expected()));

  // The socket as charon made it is refused before anything is sent.
  ASSERT_TRUE(store_->Disable("alice"));
  ASSERT_EQ(::chmod(charon_->socket().c_str(), 0770), 0);
  const Keys before = charon_->keys();
  run = platform::runProcess(Context::background().withTimeout(60s), KIV_VPN_USER_BIN, args, opts);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.errorOutput, "VICI requires a root-only Unix socket under trusted directories\n");
  EXPECT_EQ(charon_->keys(), before);
}

}  // namespace
}  // namespace kiv::vpnusers
