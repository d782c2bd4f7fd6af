// DHCP profile retention, the readiness allowance, readiness, and the DHCP
// state carried between a transaction's records on saving and rollback.
#include "hostnetwork/routing_dhcp_preserve.h"

#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "hostnetwork/routing_journal_testing.h"
#include "hostnetwork/server.h"
#include "kivtest/tempdir.h"

namespace kiv::hostnetwork {
namespace {

using testrecords::uuid;

// Two DHCP VLANs on eth3: vl30 in blue with its default route from DHCP,
// vl31 in red without; both with profiles, neither ready.
routingRecord dhcpRecord(std::int64_t revision = 1) {
  RoutingPlan p = testplans::basic();
  RoutingVLAN a = testplans::vlan("vl30", "eth3", 30, "blue");
  a.ipv4Method = "dhcp";
  a.dhcpDefaultRoute = true;
  RoutingVLAN b = testplans::vlan("vl31", "eth3", 31, "red");
  b.ipv4Method = "dhcp";
  // The order matters to the cases below, which edit `vlans[0]` as vl30 and `vlans[1]` as vl31.
  p.vlans = {a, b};
  routingRecord r = testrecords::record(p, revision);
  // Each UUID is built from the VLAN's number, so uuid(30) in an allowance names vl30's profile
  // and uuid(31) names vl31's.
  r.dhcp["vl30"] = {.uuid = uuid(30)};
  r.dhcp["vl31"] = {.uuid = uuid(31)};
  return r;
}

using Edit = std::function<void(routingRecord&)>;

// Each case edits two copies of one base record and asks both functions about vl30 alone. No case
// expects a kept profile without a kept VLAN, because DHCP retention includes VLAN retention.
TEST(DHCPRetainedTest, ProfilesStayOnlyWithTheirVLANAndIdentity) {
  const routingRecord base = dhcpRecord();
  struct Case {
    std::string name;
    Edit from, to;
    bool vlan, dhcp;  // routingVLANRetained, routingDHCPRetained
  };
  const Edit none = [](routingRecord&) {};
  // Where only one side has an edit, the other stays as the base: "route protocol 196 and 200"
  // sets 196 in the old record against the base's 200.
  const std::vector<Case> cases = {
      {"same", none, none, true, true},
      {"another revision and a lease learned", none,
       [](routingRecord& r) {
         // Revision, lease and ready flag change while a record is in use and are not part of its
         // identity, so both answers stay true.
         r.revision = 2;
         r.dhcp["vl30"].lease = {"192.0.2.10/24", "192.0.2.1"};
         r.dhcp["vl30"].ready = true;
       },
       true, true},
      {"route protocol 0 and 196", [](routingRecord& r) { r.routeProtocol = 0; },
       [](routingRecord& r) { r.routeProtocol = 196; }, true, true},
      {"route protocol 196 and 200", [](routingRecord& r) { r.routeProtocol = 196; }, none, false, false},
      {"migration mark", none, [](routingRecord& r) { r.routeProtocolMigration = true; }, false, false},
      {"management network", none, [](routingRecord& r) { r.plan.managementCIDRs = {"192.168.101.0/24"}; }, false,
       false},
      {"omitted metric is 100", [](routingRecord& r) { r.plan.vlans[0].dhcpRouteMetric = 100; }, none, true, true},
      {"another metric", none, [](routingRecord& r) { r.plan.vlans[0].dhcpRouteMetric = 50; }, false, false},
      {"another profile UUID", none, [](routingRecord& r) { r.dhcp["vl30"].uuid = uuid(77); }, true, false},
      {"malformed UUID on both",
       [](routingRecord& r) { r.dhcp["vl30"].uuid = "vl30-profile"; },
       [](routingRecord& r) { r.dhcp["vl30"].uuid = "vl30-profile"; }, true, false},
      {"no entry in the new record", none, [](routingRecord& r) { r.dhcp.erase("vl30"); }, true, false},
      {"static before", [](routingRecord& r) {
         // Method, default route and profile entry go together, so the old record holds vl30
         // without any trace of DHCP while the new one still has all three.
         r.plan.vlans[0].ipv4Method = "";
         r.plan.vlans[0].dhcpDefaultRoute = false;
         r.dhcp.erase("vl30");
       }, none, false, false},
      {"\"static\" both times", [](routingRecord& r) { r.plan.vlans[0].ipv4Method = "static"; },
       [](routingRecord& r) { r.plan.vlans[0].ipv4Method = ""; }, true, false},
      {"a VRF elsewhere", none,
       [](routingRecord& r) { r.plan.vrfs.push_back(RoutingVRF{.name = "green", .table = 300, .interfaces = {"eth5"}}); },
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    routingRecord from = base, to = base;
    c.from(from);
    c.to(to);
    EXPECT_EQ(routingVLANRetained(&from, &to, "vl30"), c.vlan);
    EXPECT_EQ(routingDHCPRetained(&from, &to, "vl30"), c.dhcp);
  }
  // An absent record on either side, or a name that neither plan has, answers false.
  EXPECT_FALSE(routingDHCPRetained(nullptr, &base, "vl30"));
  EXPECT_FALSE(routingDHCPRetained(&base, nullptr, "vl30"));
  EXPECT_FALSE(routingDHCPRetained(&base, &base, "vl99"));
}

// A pending transaction from dhcpRecord() to its copy at revision 2 that
// allows vl30 to stay unready.
routingTransaction allowing() {
  // The first argument becomes the request and the second the previous record. They differ only in
  // revision, which retention ignores, so both VLANs are retained until a case edits one.
  routingTransaction t = testrecords::transaction(dhcpRecord(2), dhcpRecord());
  t.allowUnreadyDHCP["vl30"] = uuid(30);
  return t;
}

// The cases start from a valid allowance. Status, previous record and number of entries are judged
// under the baseline message; each entry's VLAN, readiness and UUID under the identity message.
TEST(DHCPAllowanceTest, OnlyUnreadyRetainedProfilesOfAPendingChange) {
  using TxEdit = std::function<void(routingTransaction&)>;
  struct Case {
    std::string name;
    TxEdit edit;
    std::string want;
  };
  const std::string baseline = "invalid preserved DHCP readiness baseline",
                    identity = "invalid preserved DHCP readiness identity";
  const std::vector<Case> cases = {
      {"allowed", [](routingTransaction&) {}, ""},
      {"both", [](routingTransaction& t) { t.allowUnreadyDHCP["vl31"] = uuid(31); }, ""},
      {"empty allowance on a confirmed change",
       [](routingTransaction& t) {
         // Clearing the map is what makes this pass: the "confirmed" case keeps its entry and is
         // refused.
         t.allowUnreadyDHCP.clear();
         t.status = "confirmed";
       },
       ""},
      {"confirmed", [](routingTransaction& t) { t.status = "confirmed"; }, baseline},
      {"rolled back", [](routingTransaction& t) { t.status = "rolled_back"; }, baseline},
      {"no previous record", [](routingTransaction& t) { t.previous.reset(); }, baseline},
      {"65 entries",
       [](routingTransaction& t) {
         // vl30 is in the map already, so the loop adds x0 to x63 and stops at 65, one over the
         // limit. The names are unknown to both records, yet the size is what gets reported.
         for (int i = 0; t.allowUnreadyDHCP.size() < 65; ++i) t.allowUnreadyDHCP["x" + std::to_string(i)] = uuid(i);
       },
       baseline},
      {"VLAN the previous record lacks", [](routingTransaction& t) { t.allowUnreadyDHCP["vl99"] = uuid(99); }, identity},
      {"ready before", [](routingTransaction& t) {
         t.previous->dhcp["vl30"].ready = true;
         t.previous->dhcp["vl30"].lease = {"192.0.2.10/24", "192.0.2.1"};
       }, identity},
      {"ready now", [](routingTransaction& t) {
         // Readiness on either side voids an entry: the case above sets it in the previous record,
         // this one in the request.
         t.request.dhcp["vl30"].ready = true;
         t.request.dhcp["vl30"].lease = {"192.0.2.10/24", "192.0.2.1"};
       }, identity},
      {"another UUID", [](routingTransaction& t) { t.allowUnreadyDHCP["vl30"] = uuid(31); }, identity},
      {"no longer retained", [](routingTransaction& t) { t.request.plan.vlans[0].dhcpRouteMetric = 50; }, identity},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    routingTransaction t = allowing();
    c.edit(t);
    auto st = routingDHCPAllowanceValid(&t);
    EXPECT_EQ(st ? "" : st.error().message(), c.want);
  }
  // 64 entries are the limit, not beyond it: the size passes, the names do not.
  routingTransaction t = allowing();
  // x0 to x62 beside vl30 make 64. Getting the identity message and not the baseline one shows
  // that the count was accepted.
  for (int i = 0; t.allowUnreadyDHCP.size() < 64; ++i) t.allowUnreadyDHCP["x" + std::to_string(i)] = uuid(i);
  EXPECT_EQ(routingDHCPAllowanceValid(&t).error().message(), identity);
  EXPECT_TRUE(routingDHCPAllowanceValid(nullptr));
}

// At the start vl30 is unready but allowed, and vl31 is unready without an allowance. The cases
// after the first make vl31 ready, which leaves vl30 as the entry that decides.
TEST(DHCPReadyTest, UnreadyEntriesNeedTheirAllowance) {
  struct Case {
    std::string name;
    std::function<void(routingState&)> edit;
    bool want;
  };
  auto ready = [](routingRecord& r, const std::string& name) {
    r.dhcp[name].ready = true;
    // vl31 takes no default route from DHCP, so its lease has an empty router.
    r.dhcp[name].lease = {name == "vl30" ? "192.0.2.10/24" : "198.51.100.10/24", name == "vl30" ? "192.0.2.1" : ""};
  };
  const std::vector<Case> cases = {
      {"vl31 unready, not allowed", [](routingState&) {}, false},
      {"vl31 ready, vl30 allowed", [&](routingState& s) { ready(s.transaction->request, "vl31"); }, true},
      {"all ready", [&](routingState& s) {
         ready(s.transaction->request, "vl30");
         ready(s.transaction->request, "vl31");
         s.transaction->allowUnreadyDHCP.clear();
       }, true},
      {"allowed under another UUID", [&](routingState& s) {
         ready(s.transaction->request, "vl31");
         // The name still matches, but the UUID is that of vl31's profile, so the entry does not
         // cover vl30.
         s.transaction->allowUnreadyDHCP["vl30"] = uuid(31);
       }, false},
      {"previously ready", [&](routingState& s) {
         ready(s.transaction->request, "vl31");
         // vl30 was ready before the change, so its being unready now is a loss, which an
         // allowance does not cover.
         ready(*s.transaction->previous, "vl30");
       }, false},
      {"no longer pending", [&](routingState& s) {
         ready(s.transaction->request, "vl31");
         s.transaction->status = "confirmed";
       }, false},
      {"no longer retained", [&](routingState& s) {
         ready(s.transaction->request, "vl31");
         s.transaction->request.plan.vlans[0].dhcpRouteMetric = 50;
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    routingState s;
    s.transaction = allowing();
    c.edit(s);
    EXPECT_EQ(routingDHCPReady(s, s.transaction->request), c.want);
  }
  // The allowance belongs to the request record itself, not to an equal one.
  routingState s;
  s.transaction = allowing();
  ready(s.transaction->request, "vl31");
  const routingRecord copy = s.transaction->request;
  EXPECT_TRUE(routingDHCPReady(s, s.transaction->request));
  EXPECT_FALSE(routingDHCPReady(s, copy));
  // A record without DHCP entries has nothing that could be unready, so it needs no transaction.
  EXPECT_TRUE(routingDHCPReady(routingState{}, testrecords::record(testplans::basic())));
}

class DHCPJournalStateTest : public ::testing::Test {
 protected:
  DHCPJournalStateTest() {
    tree.mkdir("state");
    server.StateDir = tree.path("state");
  }
  // Looks only for the file's existence, which tells "nothing was written" apart from a write of
  // equal content.
  bool written() const { return ::access(tree.path("state/routing.json").c_str(), F_OK) == 0; }
  routingState reread() {
    auto s = server.routingRead(false);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : routingState{};
  }

  kivtest::TempTree tree;
  Server server;
};

TEST_F(DHCPJournalStateTest, SavingThePreviousRecordCarriesRetainedLeasesIntoTheRequest) {
  routingState s;
  s.transaction = allowing();
  s.transaction->request.plan.vlans[1].id = 32;  // vl31 is not retained
  // This has to be a reference: saving carries leases over only when it is handed the state's own
  // previous record.
  routingRecord& previous = *s.transaction->previous;
  previous.dhcp["vl30"].lease = {"192.0.2.10/24", "192.0.2.1"};
  previous.dhcp["vl30"].previous = routingDHCPLease{"192.0.2.20/24", "192.0.2.1"};
  previous.dhcp["vl31"].lease = {"198.51.100.10/24", ""};
  ASSERT_TRUE(server.routingDHCPSave(s, previous));
  // The whole entry is carried over, including the older lease that is still waiting to be cleaned
  // up.
  EXPECT_EQ(s.transaction->request.dhcp["vl30"], previous.dhcp["vl30"]);
  EXPECT_EQ(s.transaction->request.dhcp["vl31"].lease, routingDHCPLease{});
  EXPECT_EQ(reread(), s);

  // Any other record, even an equal one, is only saved.
  const routingRecord equal = previous;
  // `equal` was copied before this edit. Saving with it writes the state as it stands, so the file
  // gets .11 in the previous record, while the request keeps the .10 carried over earlier.
  previous.dhcp["vl30"].lease = {"192.0.2.11/24", "192.0.2.1"};
  ASSERT_TRUE(server.routingDHCPSave(s, equal));
  EXPECT_EQ(s.transaction->request.dhcp["vl30"].lease.address, "192.0.2.10/24");
  EXPECT_EQ(reread().transaction->previous->dhcp["vl30"].lease.address, "192.0.2.11/24");
}

TEST_F(DHCPJournalStateTest, RollbackBringsTheLearnedLeaseBack) {
  routingState s;
  s.transaction = allowing();
  routingRecord& request = s.transaction->request;
  // The fields are UUID, ready flag, current lease and the lease before it. Rollback copies all
  // four from the request into the previous record, the opposite direction to saving.
  request.dhcp["vl30"] = {uuid(30), true, {"192.0.2.10/24", "192.0.2.1"}, routingDHCPLease{"192.0.2.20/24", "192.0.2.1"}};
  request.plan.vlans[1].id = 32;  // vl31 is not retained
  request.dhcp["vl31"].lease = {"198.51.100.10/24", ""};
  // With no allowance left to drop, the carried entry is the only reason for the rollback to
  // write.
  s.transaction->allowUnreadyDHCP.clear();
  ASSERT_TRUE(server.routingDHCPRollbackState(s));
  EXPECT_EQ(s.transaction->previous->dhcp["vl30"], request.dhcp["vl30"]);
  EXPECT_EQ(s.transaction->previous->dhcp["vl31"].lease, routingDHCPLease{});
  EXPECT_EQ(reread(), s);
}

TEST_F(DHCPJournalStateTest, RollbackWritesOnlyWhatChanged) {
  routingState s;
  // Without a transaction there is nothing to carry back, and the call succeeds.
  ASSERT_TRUE(server.routingDHCPRollbackState(s));
  s.transaction = allowing();
  s.transaction->allowUnreadyDHCP.clear();
  // New VLAN ids, 30 to 35 and 31 to 36, end retention for both, so no entry is carried and no
  // file may appear.
  s.transaction->request.plan.vlans[0].id = 35;
  s.transaction->request.plan.vlans[1].id = 36;
  ASSERT_TRUE(server.routingDHCPRollbackState(s));
  EXPECT_FALSE(written());

  // Only the allowance to drop: written without it.
  s.transaction->allowUnreadyDHCP["vl30"] = uuid(30);
  ASSERT_TRUE(server.routingDHCPRollbackState(s));
  EXPECT_TRUE(s.transaction->allowUnreadyDHCP.empty());
  EXPECT_EQ(reread(), s);
}

}  // namespace
}  // namespace kiv::hostnetwork
