/*
 * Tests the transfer of enabled IKEv2 accounts into the daemon against a fake charon that records
 * requests and keeps a list of keys. Documents are built in memory and either passed straight to
 * syncVICI or written as a store file and synchronised through the store. The checks look at which
 * requests were sent and in what order, since a failure must stop the run at a definite point:
 * before listing, before loading, or at the load that failed. The last two tests tie this to the
 * store's lock and file checks.
 */
#include "vpnusers/sync.h"

#include <gtest/gtest.h>

#include "kivtest/tempdir.h"
#include "platform/encoding.h"
#include "vpnusers/fake_charon_testing.h"
#include "vpnusers/files_linux.h"
#include "vpnusers/store.h"

namespace kiv::vpnusers {
namespace {

using platform::Context;
using platform::ViciMessage;
using testing::FakeCharon;
using Strings = std::vector<std::string>;

// A record as the store holds it; the NT hash is 16 times `nt`, so each
// account's loaded bytes are recognisable.
Record account(std::string name, bool enabled, std::vector<Protocol> protocols,
               std::uint64_t revision, char nt = 'n') {
  Record r;
  r.username = std::move(name);
  r.enabled = enabled;
  r.protocols = std::move(protocols);
  r.revision = revision;
  // passwordAccount() and holds() are asked about the record itself, so the protocols must be
  // assigned before this point.
  if (r.passwordAccount()) {
    r.salt = std::string(32, '0');
    r.hash = std::string(64, 'a');
    r.iterations = kIterations;
  }
  // Stored as hex: 16 times 'a' becomes "61" repeated 16 times, 32 digits in all.
  if (r.holds(kIKEv2Password)) r.ntHash = platform::hexEncode(std::string(16, nt));
  return r;
}

// Takes the highest account revision as the document's own, so accounts at 7, 5, 6, 2 and 3 give 7
// and no account is ahead of its document.
Disk document(std::vector<Record> users) {
  Disk d;
  d.format = 1;
  for (const auto& r : users) d.revision = std::max(d.revision, r.revision);
  d.users = std::move(users);
  return d;
}

const std::vector<Protocol> kIKE = {"ikev2-password"};

class SyncTest : public ::testing::Test {
 protected:
  std::string storePath() const { return tree_.path("users.json"); }
  std::string socket() const { return tree_.path("charon.vici"); }

  // Writes the records directly instead of going through Upsert, so revisions and hashes are
  // exactly those the test chose.
  std::shared_ptr<Store> store(const Disk& d) {
    EXPECT_TRUE(writeStore(storePath(), d));
    auto s = Open(storePath());
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : nullptr;
  }
  // A failed connection is recorded as a test failure, and a session around a default-built client
  // is returned because the function must return something.
  VICI session(const FakeCharon& charon) {
    EXPECT_TRUE(charon.listening());
    auto v = OpenVICI(Context::background(), charon.path());
    EXPECT_TRUE(v) << v.error().message();
    return v ? std::move(*v) : VICI(platform::ViciClient());
  }

  kivtest::TempTree tree_;
};

// Of the three keys present at the start only bob's carries the program's prefix, so it alone is
// unloaded. Alice and erin are the enabled accounts with the IKEv2 protocol, so they alone are
// loaded.
TEST_F(SyncTest, ReplacesOwnSecretsAndLeavesOthersAlone) {
  FakeCharon charon(socket(), {"kiv-ppk:k1", "plain", "kiv-vpn-user:bob:3"});
  auto s = store(document({
      account("alice", true, {"tls-password", "ikev2-password"}, 7, 'a'),
      account("carol", false, kIKE, 5, 'c'),       // disabled
      account("dave", true, {"tls-password"}, 6),  // no IKEv2
      account("erin", true, kIKE, 2, 'e'),
      account("frank", true, {"tls-certificate"}, 3),
  }));
  const std::string before = tree_.read("users.json");
  auto v = session(charon);
  auto r = s->SyncVICI(Context::background(), v);
  ASSERT_TRUE(r) << r.error().message();

  EXPECT_EQ(charon.commands(),
            (Strings{"get-shared", "unload-shared", "load-shared", "load-shared"}));
  EXPECT_EQ(charon.ids("unload-shared"), Strings{"kiv-vpn-user:bob:3"});
  EXPECT_EQ(charon.ids("load-shared"), (Strings{"kiv-vpn-user:alice:7", "kiv-vpn-user:erin:2"}));
  // Requests 0 and 1 are the listing and the unload, so the loads are at 2 and 3. The key data is
  // the 16 raw bytes, not the hex text of the store.
  const ViciMessage alice = charon.requests()[2].message;
  EXPECT_EQ(*alice.value("type"), "NTLM");
  EXPECT_EQ(*alice.list("owners"), Strings{"alice"});
  EXPECT_EQ(*alice.value("data"), std::string(16, 'a'));
  EXPECT_EQ(*charon.requests()[3].message.value("data"), std::string(16, 'e'));
  EXPECT_EQ(charon.keys(),
            (Strings{"kiv-ppk:k1", "plain", "kiv-vpn-user:alice:7", "kiv-vpn-user:erin:2"}));
  EXPECT_EQ(tree_.read("users.json"), before);  // the store is only read
}

// Having no accounts is not a reason to skip the run: secrets of removed accounts still have to
// go.
TEST_F(SyncTest, AnEmptyStoreUnloadsEveryOwnSecret) {
  FakeCharon charon(socket(), {"kiv-vpn-user:a:1", "kiv-ppk:x", "kiv-vpn-user:b:2"});
  auto s = store(document({}));
  auto v = session(charon);
  ASSERT_TRUE(s->SyncVICI(Context::background(), v));
  EXPECT_EQ(charon.ids("unload-shared"), (Strings{"kiv-vpn-user:a:1", "kiv-vpn-user:b:2"}));
  EXPECT_TRUE(charon.ids("load-shared").empty());
  EXPECT_EQ(charon.keys(), Strings{"kiv-ppk:x"});
}

TEST_F(SyncTest, FailuresStopWhereTheyMust) {
  const Strings own = {"kiv-vpn-user:x:1", "kiv-vpn-user:y:1", "kiv-vpn-user:z:1"};
  const std::vector<Record> three = {account("anna", true, kIKE, 1), account("bert", true, kIKE, 2),
                                     account("cleo", true, kIKE, 3)};
  // One entry above the limit. The last one has the program's prefix, so a list that was accepted
  // anyway would show up as an unload.
  Strings many(kMaxSharedKeys + 1, "kiv-ppk:k");
  many.back() = "kiv-vpn-user:x:1";
  // unloads and loads name the requests sent, including the one that the daemon refuses.
  struct Case {
    const char* name;
    std::function<void(FakeCharon&)> script;
    std::string_view want;
    Strings unloads, loads;
  };
  // If y cannot be unloaded, z is still tried but nothing is loaded. If bert's load fails, cleo is
  // never sent. Without a usable listing neither kind of request goes out.
  const std::vector<Case> cases = {
      {"one unload of three fails",
       [](FakeCharon& c) { c.failUnload = {"kiv-vpn-user:y:1"}; },
       "VICI credential synchronization incomplete: unload failed",
       own,
       {}},
      {"the second load of three fails",
       [](FakeCharon& c) { c.failLoad = {"kiv-vpn-user:bert:2"}; },
       "VICI credential synchronization incomplete: load failed",
       own,
       {"kiv-vpn-user:anna:1", "kiv-vpn-user:bert:2"}},
      {"16385 listed identifiers",
       [&](FakeCharon& c) { c.answers["get-shared"] = ViciMessage().addList("keys", many); },
       "VICI credential synchronization could not list keys",
       {},
       {}},
      {"a listing without keys",
       [](FakeCharon& c) { c.answers["get-shared"] = ViciMessage().add("success", "yes"); },
       "VICI credential synchronization could not list keys",
       {},
       {}},
      {"listing unknown to the daemon",
       [](FakeCharon& c) { c.unknownCommands = {"get-shared"}; },
       "VICI credential synchronization could not list keys",
       {},
       {}},
  };
  for (const auto& c : cases) {
    kivtest::TempTree tree;
    FakeCharon charon(tree.path("charon.vici"), own);
    c.script(charon);
    auto v = session(charon);
    auto r = syncVICI(Context::background(), document(three), v);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    EXPECT_EQ(charon.ids("unload-shared"), c.unloads) << c.name;
    EXPECT_EQ(charon.ids("load-shared"), c.loads) << c.name;
  }
}

// Passes everything on and ends the context once the last expected unload is done.
class CancelAfterUnloads : public SharedSecretClient {
 public:
  // Keeps a reference to the inner client, which must outlive this object, and its own Context;
  // cancelling that one also ends the context the test passes to syncVICI.
  CancelAfterUnloads(SharedSecretClient& inner, Context ctx, int unloads)
      : inner_(inner), ctx_(std::move(ctx)), left_(unloads) {}
  platform::Result<std::vector<std::string>> List(const Context& ctx) override {
    return inner_.List(ctx);
  }
  platform::Status LoadNTLM(const Context& ctx, std::string_view id, std::string_view owner,
                            std::string_view nt) override {
    return inner_.LoadNTLM(ctx, id, owner, nt);
  }
  platform::Status Unload(const Context& ctx, std::string_view id) override {
    // The unload is finished before the cancellation, so the last one still succeeds and only what
    // follows sees an ended context.
    auto r = inner_.Unload(ctx, id);
    if (--left_ == 0) ctx_.cancel();
    return r;
  }

 private:
  SharedSecretClient& inner_;
  Context ctx_;
  int left_;
};

// Both unloads go through, the second ends the context, and the check ahead of anna's load then
// stops the run.
TEST_F(SyncTest, AContextEndedBeforeTheFirstLoadLoadsNothing) {
  FakeCharon charon(socket(), {"kiv-vpn-user:a:1", "kiv-vpn-user:b:1"});
  auto v = session(charon);
  auto ctx = Context::background().withCancel();
  CancelAfterUnloads client(v, ctx, 2);
  auto r = syncVICI(ctx, document({account("anna", true, kIKE, 1)}), client);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "VICI credential synchronization interrupted");
  EXPECT_EQ(charon.ids("unload-shared").size(), 2u);
  EXPECT_TRUE(charon.ids("load-shared").empty());
}

// Validation comes before the listing, so the daemon does not receive even a harmless request.
TEST_F(SyncTest, AnInvalidDocumentSendsNothing) {
  FakeCharon charon(socket(), {"kiv-vpn-user:a:1"});
  auto v = session(charon);
  Disk bad = document({account("anna", true, kIKE, 1)});
  bad.users[0].ntHash.clear();  // an IKEv2 account without its NT hash
  auto r = syncVICI(Context::background(), bad, v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid VICI synchronization inputs");
  EXPECT_TRUE(charon.requests().empty());
}

// The attempt to change the store is made while the daemon still owes its answer. It must be
// refused at each of the three requests, which shows that the lock covers the whole exchange and
// not just the reading of the file.
TEST_F(SyncTest, TheStoreStaysLockedUntilTheLastAnswer) {
  FakeCharon charon(socket(), {"kiv-vpn-user:anna:1"});
  auto s = store(document({account("anna", true, kIKE, 1)}));
  std::vector<std::string> during;
  charon.beforeAnswer = [&](const platform::ViciPacket& req) {
    auto other = Open(storePath());  // another handle, as another program would hold
    auto changed = (*other)->Disable("anna");
    during.push_back(req.name + ": " + (changed ? "saved" : changed.error().message()));
  };
  auto v = session(charon);
  ASSERT_TRUE(s->SyncVICI(Context::background(), v));
  EXPECT_EQ(during, (Strings{"get-shared: VPN credential store is busy",
                             "unload-shared: VPN credential store is busy",
                             "load-shared: VPN credential store is busy"}));
  charon.beforeAnswer = nullptr;
  EXPECT_TRUE(s->Disable("anna"));  // released afterwards
}

TEST_F(SyncTest, ABusyOrBrokenStoreSendsNothing) {
  FakeCharon charon(socket(), {"kiv-vpn-user:anna:1"});
  auto s = store(document({account("anna", true, kIKE, 1)}));
  auto v = session(charon);
  {
    // The lock is released at the end of this block, so the second half fails because of the
    // file's contents and not because of the lock.
    auto held = lockStore(storePath());
    ASSERT_TRUE(held);
    auto r = s->SyncVICI(Context::background(), v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "VPN credential store is busy");
  }
  // Well-formed JSON, but not a store document.
  tree_.write("users.json", "{}", 0600);
  auto r = s->SyncVICI(Context::background(), v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid or inaccessible VPN credential store");
  EXPECT_TRUE(charon.requests().empty());
}

}  // namespace
}  // namespace kiv::vpnusers
