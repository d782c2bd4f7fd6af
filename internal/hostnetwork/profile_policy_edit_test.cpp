/*
 * Tests the VRF member edit record at two levels. The plain tests cover its validation, the stable
 * digest and its place in the encoded interface transaction. The fixture tests run a Server
 * against a fake host and a temporary state directory: they write a routing journal, prepare an
 * edit, change the fake profile, then update or restore and read the journal back. The order
 * matters, since the digest helper reads the fake profile as it is at the moment of the call.
 */
#include "hostnetwork/profile_policy_edit.h"

#include <functional>

#include <gtest/gtest.h>

#include "hostnetwork/routing_membership_testing.h"
#include "hostnetwork/server.h"
#include "hostnetwork/transaction.h"
#include "kivtest/tempdir.h"

namespace kiv::hostnetwork {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using testrecords::uuid;

// Each call starts a new 30 second limit, so one slow step does not use up the time of the next.
Context ctx() { return Context::background().withTimeout(30s); }

// U5 is the profile of lan5, and UC is the controller that its membership in blue points to.
const std::string U5 = uuid(5);
const std::string UC = uuid(100);
const std::string D1(64, '1');
const std::string D2(64, '2');

// The smallest record that passes: one baseline and no new digest. Each table row starts from a
// fresh copy, so a row's error comes from its own change.
profilePolicyEdit goodEdit() {
  return {std::string(64, 'a'), "", {{1, std::string(64, 'c'), D1, true, true}}};
}

TEST(ProfilePolicyEditRecord, Validation) {
  struct Case {
    std::string name;
    std::function<void(profilePolicyEdit&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"good", [](profilePolicyEdit&) {}, ""},
      {"with new digest", [](profilePolicyEdit& e) { e.newDigest = D2; }, ""},
      {"three baselines",
       [](profilePolicyEdit& e) {
         // These two share revision 2 but differ in configuration digest, so they count as
         // separate records. With the first baseline they make three, the upper limit.
         e.before.push_back({2, std::string(64, 'c'), D1, false, false});
         e.before.push_back({2, std::string(64, 'd'), D1, false, false});
       },
       ""},
      {"stable digest upper case", [](profilePolicyEdit& e) { e.stableDigest = std::string(64, 'A'); },
       "invalid VRF profile policy recovery"},
      {"new digest short", [](profilePolicyEdit& e) { e.newDigest = "ab"; }, "invalid VRF profile policy recovery"},
      {"no baseline", [](profilePolicyEdit& e) { e.before.clear(); }, "invalid VRF profile policy recovery"},
      {"four baselines",
       [](profilePolicyEdit& e) {
         // Adds revisions 2, 3 and 4 to the existing revision 1, giving four baselines, one over
         // the limit.
         for (int i = 2; i <= 4; ++i) e.before.push_back({i, std::string(64, 'c'), D1, false, false});
       },
       "invalid VRF profile policy recovery"},
      {"revision 0", [](profilePolicyEdit& e) { e.before[0].revision = 0; }, "invalid VRF profile policy baseline"},
      {"config digest", [](profilePolicyEdit& e) { e.before[0].configDigest = "x"; },
       "invalid VRF profile policy baseline"},
      {"policy digest", [](profilePolicyEdit& e) { e.before[0].policyDigest = ""; },
       "invalid VRF profile policy baseline"},
      {"repeated record", [](profilePolicyEdit& e) { e.before.push_back(e.before[0]); },
       "invalid VRF profile policy baseline"},
  };
  for (const auto& c : cases) {
    profilePolicyEdit e = goodEdit();
    c.edit(e);
    auto st = validateProfilePolicyEdit(e);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
  }
  // A transaction without an edit record is valid.
  EXPECT_TRUE(validateProfilePolicyEdit(std::nullopt));
}

TEST(ProfilePolicyEditRecord, StableDigestIgnoresOnlyTheEditKeys) {
  testhost::FakeHost host;
  host.ethernet(U5, "lan5", "10.1.0.5/24");
  host.profiles[U5].values["connection.type"] = "vlan";
  host.profiles[U5].values["vlan.id"] = "7";
  const auto base = host.policy(U5);
  // Fixes the length of the policy list. The positions used below rely on it, 33 being the last of
  // 34.
  ASSERT_EQ(base.size(), 34u);
  const std::string stable = profileStableDigest(base);
  for (const auto& key : profileEditKeys()) {
    auto p = base;
    const auto at = std::find(membershipPolicyKeys().begin(), membershipPolicyKeys().end(), key);
    // Also proves that each edit key is a policy key, as one missing from that list would never be
    // blanked.
    ASSERT_NE(at, membershipPolicyKeys().end()) << key;
    p[at - membershipPolicyKeys().begin()] = "changed";
    EXPECT_EQ(profileStableDigest(p), stable) << key;
    // The ordinary digest does change, which shows that the blanking, and not a value left out of
    // the policy, keeps the stable digest equal.
    EXPECT_NE(membershipDigest(p), membershipDigest(base)) << key;
  }
  // Positions outside the edit keys, spread over the list to its last entry. A change at any of
  // them must show.
  for (std::size_t i : {std::size_t{3}, std::size_t{11}, std::size_t{18}, std::size_t{33}}) {
    auto p = base;
    p[i] = "changed";
    EXPECT_NE(profileStableDigest(p), stable) << i;
  }
}

TEST(ProfilePolicyEditRecord, JournaledFirstAndChecked) {
  Transaction tx;
  tx.profilePolicy = goodEdit();
  tx.profilePolicy->newDigest = D2;
  const std::string text = encodeTransaction(tx);
  // Searching backwards from position 0 can match only at the start, so this requires the edit
  // record to lead the encoded transaction.
  EXPECT_EQ(text.rfind(R"({"profilePolicy":{"stableDigest":")", 0), 0u) << text;
  EXPECT_NE(text.find(R"("before":[{"revision":1,"configDigest":")"), std::string::npos) << text;
  Transaction back;
  ASSERT_TRUE(platform::json::decode(text, back));
  EXPECT_EQ(back, tx);
  EXPECT_TRUE(publicTransaction(tx).is_object());
  // The edit record is kept for recovery and must not appear in the public form of the
  // transaction.
  EXPECT_FALSE(publicTransaction(tx).contains("profilePolicy"));

  // A damaged edit record makes the whole journal invalid, before anything else.
  tx.profilePolicy->before.clear();
  // The rest of this transaction is still at its defaults, so getting this message shows that the
  // edit record is checked first.
  auto st = validateTransaction(tx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid VRF profile policy recovery");
}

// blue keeps lan5's own profile; eth1 is a data port the engine took over.
class ProfilePolicyEditTest : public ::testing::Test {
 protected:
  // The table tests also call this by hand before each case to get a new fake host. The state
  // directory is not emptied, so each case must write the journal it needs.
  void SetUp() override {
    host = testhost::FakeHost{};
    server.StateDir = tree.root();
    server.Run = host.runner();
    host.ethernet(U5, "lan5", "10.1.0.5/24");
    host.port("lan5", U5);
    host.vrf("blue", 100);
    // Puts the profile in the state of a finished membership: controller, slave type and table 100
    // for both address families, with the link's master to match.
    auto& m = host.profiles[U5].values;
    m["connection.master"] = UC;
    m["connection.slave-type"] = "vrf";
    m["ipv4.route-table"] = m["ipv6.route-table"] = "100";
    host.links["lan5"].master = "blue";
  }

  // Builds a record that holds lan5 under the given policy digest. Both flags start as false, so
  // the true set by a confirmed edit and the false put back by a restore are both visible.
  routingRecord record(std::int64_t revision, const std::string& digest) {
    RoutingPlan p = testplans::basic();
    p.vrfs[0].profileInterfaces = {"lan5"};
    routingRecord r = testrecords::record(p, revision);
    r.profiles["lan5"] = {U5, false, false, {"", "", "0", "0"}, digest};
    r.controllers["blue"] = {UC};
    return r;
  }

  // Replaces the whole routing state, so leaving out the transaction also removes an earlier one.
  void journal(std::optional<routingRecord> active, std::optional<routingTransaction> tx = std::nullopt) {
    routingState s;
    s.active = std::move(active);
    s.transaction = std::move(tx);
    ASSERT_TRUE(server.routingSave(s));
  }

  routingState read() {
    auto s = server.routingRead(false);
    EXPECT_TRUE(s) << s.error().message();
    // A failed read has already been reported above. The empty state lets the caller go on without
    // dereferencing an error.
    return s ? *s : routingState{};
  }

  // Digest of the profile as it is now. Called before a change to the host it gives the baseline,
  // and after it the edited value.
  std::string digest() { return membershipDigest(host.policy(U5)); }

  // The interface change transaction for lan5 with the prepared edit.
  Transaction change(std::optional<profilePolicyEdit> edit) {
    Transaction tx;
    tx.request.interface = "lan5";
    tx.connectionUUID = U5;
    tx.profilePolicy = std::move(edit);
    return tx;
  }

  // The server is declared last and so destroyed first, before the host its runner works on and
  // the directory that holds its state.
  kivtest::TempTree tree;
  testhost::FakeHost host;
  Server server;
};

// Covers three ways to have nothing to do: no active routing, an interface outside the plan, and a
// transaction that carries no edit.
TEST_F(ProfilePolicyEditTest, NoRecordWhereRoutingDoesNotOwnTheInterface) {
  auto none = server.prepareProfilePolicyEdit(ctx(), "lan5", U5);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);
  journal(record(1, digest()));
  none = server.prepareProfilePolicyEdit(ctx(), "lan9", uuid(9));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Both answers came from the journal alone, without running a command on the host.
  EXPECT_TRUE(host.calls.empty());
  Transaction tx = change(std::nullopt);
  EXPECT_TRUE(server.updateProfilePolicy(ctx(), tx, false));
}

// Each case breaks one condition of the prepare step and expects that condition's own message. The
// lambdas run after SetUp, so their digests describe the new host.
TEST_F(ProfilePolicyEditTest, PrepareRefusals) {
  struct Case {
    std::string name;
    std::function<void()> edit;
    std::string interface, uuid, error;
  };
  const std::vector<Case> cases = {
      {"routing change pending",
       [&] { journal(record(1, digest()), testrecords::transaction(record(2, digest()), record(1, digest()))); },
       "lan5", U5, "finish the pending routing change first"},
      {"a data port", [&] { journal(record(1, digest())); }, "eth1", uuid(1),
       "edit this routed interface through its routing configuration"},
      {"another profile", [&] { journal(record(1, digest())); }, "lan5", uuid(9),
       "edit this routed interface through its routing configuration"},
      {"membership undone",
       [&] {
         // The journal is written while the profile is still a member. Undoing the membership
         // afterwards passes the guard, and the comparison with the target is what refuses it.
         journal(record(1, digest()));
         auto& m = host.profiles[U5].values;
         m["connection.master"] = m["connection.slave-type"] = "";
         m["ipv4.route-table"] = m["ipv6.route-table"] = "0";
       },
       "lan5", U5, "restore this interface's VRF membership before editing IP settings"},
      {"drifted",
       [&] {
         // The recorded digest dates from before the DNS change, so the guard itself reports the
         // drift and prepare passes its error on.
         journal(record(1, digest()));
         host.profiles[U5].values["ipv4.dns"] = "192.0.2.53";
       },
       "lan5", U5, "preserved profile address, DNS or routing policy drift requires console reconciliation"},
  };
  for (const auto& c : cases) {
    SetUp();
    c.edit();
    auto got = server.prepareProfilePolicyEdit(ctx(), c.interface, c.uuid);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }
}

TEST_F(ProfilePolicyEditTest, ConfirmMovesEveryRecordAndRollbackPutsThemBack) {
  // A settled routing transaction whose request and previous record both hold
  // the member: three records, three baselines.
  const std::string old = digest();
  auto tx = testrecords::transaction(record(3, old), record(2, old));
  tx.status = "confirmed";
  routingRecord active = record(3, old);
  // The active record and the transaction's request share revision 3. Without a different
  // configuration digest they would have the same key, and only two baselines would be captured.
  active.configDigest = std::string(64, 'e');
  journal(active, tx);

  auto edit = server.prepareProfilePolicyEdit(ctx(), "lan5", U5);
  ASSERT_TRUE(edit) << edit.error().message();
  ASSERT_TRUE(*edit);
  ASSERT_EQ((*edit)->before.size(), 3u);
  // Baselines follow the order of the journal's records: the active one comes first and the
  // transaction's previous one, revision 2, last.
  EXPECT_EQ((*edit)->before[0].configDigest, std::string(64, 'e'));
  EXPECT_EQ((*edit)->before[2].revision, 2);
  EXPECT_EQ((*edit)->stableDigest, profileStableDigest(host.policy(U5)));

  // The interface change edits DNS, a key an edit may change.
  host.profiles[U5].values["ipv4.dns"] = "192.0.2.53";
  // Taken after the DNS change, so this is the digest that the records must move to.
  const std::string edited = digest();
  Transaction change = this->change(*edit);
  ASSERT_TRUE(server.updateProfilePolicy(ctx(), change, false));
  EXPECT_EQ(change.profilePolicy->newDigest, edited);
  // The new digest must be on disk in the transaction as well as in memory, since a later attempt
  // relies on it to recognise entries already moved.
  EXPECT_NE(tree.read("transaction.json").find(edited), std::string::npos);
  routingState s = read();
  for (const routingRecord* r : {&*s.active, &s.transaction->request, &*s.transaction->previous}) {
    EXPECT_EQ(r->profiles.at("lan5").policyDigest, edited);
    EXPECT_TRUE(r->profiles.at("lan5").active);
    EXPECT_TRUE(r->profiles.at("lan5").up);
  }
  // The guard now accepts the edited profile.
  EXPECT_TRUE(routingMembershipGuard(server, ctx(), "lan5", {&*s.active}, s.active->profiles.at("lan5")));

  // Repeated after the journal was rewritten: the same result.
  ASSERT_TRUE(server.updateProfilePolicy(ctx(), change, false));
  // The entries now hold the new digest and not their baseline, which the checking pass accepts,
  // so the second run writes the same values.
  EXPECT_EQ(read(), s);

  // Undone: every record gets its old digest and flags back.
  ASSERT_TRUE(server.updateProfilePolicy(ctx(), change, true));
  s = read();
  for (const routingRecord* r : {&*s.active, &s.transaction->request, &*s.transaction->previous}) {
    EXPECT_EQ(r->profiles.at("lan5").policyDigest, old);
    EXPECT_FALSE(r->profiles.at("lan5").active);
    EXPECT_FALSE(r->profiles.at("lan5").up);
  }
}

// Each edit runs after a successful prepare, standing for a change that happens between the two
// steps.
TEST_F(ProfilePolicyEditTest, UpdateRefusals) {
  struct Case {
    std::string name;
    std::function<void()> edit;
    bool restore;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"zone changed", [&] { host.profiles[U5].values["connection.zone"] = "trusted"; }, false,
       "unrelated profile policy changed during the interface edit"},
      {"ipv6 changed", [&] { host.profiles[U5].values["ipv6.method"] = "auto"; }, false,
       "unrelated profile policy changed during the interface edit"},
      {"controller changed", [&] { host.profiles[U5].values["ipv4.route-table"] = "0"; }, false,
       "VRF profile controller changed during the interface edit"},
      {"routing moved on", [&] { journal(record(7, digest())); }, true,
       "routing revision changed during the interface edit"},
      {"member gone",
       [&] {
         // The record keeps revision 1 and loses the member from both plan and profiles, so the
         // failure comes from the missing member and not from a changed revision.
         routingRecord r = record(1, digest());
         r.plan.vrfs[0].profileInterfaces = {};
         r.profiles.clear();
         journal(r);
       },
       true, "VRF profile identity changed during the interface edit"},
      {"routing change pending",
       [&] { journal(record(1, digest()), testrecords::transaction(record(2, digest()), record(1, digest()))); },
       true, "VRF profile routing baseline is unavailable"},
      {"no routing", [&] { journal(std::nullopt); }, false, "VRF profile routing baseline is unavailable"},
      {"third digest", [&] { journal(record(1, std::string(64, 'f'))); }, true, "VRF profile recovery record changed"},
  };
  for (const auto& c : cases) {
    SetUp();
    journal(record(1, digest()));
    auto edit = server.prepareProfilePolicyEdit(ctx(), "lan5", U5);
    ASSERT_TRUE(edit && *edit) << c.name;
    c.edit();
    // Read after the case's own change, so the comparison at the end shows that the refused update
    // wrote nothing to the routing journal.
    const auto before = read();
    Transaction tx = change(*edit);
    auto st = server.updateProfilePolicy(ctx(), tx, c.restore);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
    EXPECT_EQ(read(), before) << c.name;
  }

  // A confirmation after the profile moved on from the digest it recorded.
  SetUp();
  journal(record(1, digest()));
  auto edit = server.prepareProfilePolicyEdit(ctx(), "lan5", U5);
  ASSERT_TRUE(edit && *edit);
  Transaction tx = change(*edit);
  // Stands for an earlier attempt that recorded another digest. The profile itself is unchanged,
  // so the stable digest and controller checks pass and only the comparison with the recorded
  // digest fails.
  tx.profilePolicy->newDigest = std::string(64, 'b');
  auto st = server.updateProfilePolicy(ctx(), tx, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "saved profile policy changed during recovery");
}

}  // namespace
}  // namespace kiv::hostnetwork
