/*
 * Exercises the reading, checking and writing of the routing journal `routing.json`, the choice of
 * its format number, and the summary and public views made from its records. A fixture gives each
 * journal test a temporary state directory and a Server pointed at it. Tests build a routingState
 * from the shared record helpers, store it raw with `put` or through `routingSave`, then compare
 * what `routingRead` returns and which bytes are left on disk. Two tests compare their text with
 * golden files, so a change to either encoding has to be carried into those as well.
 */
#include "hostnetwork/routing_journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "hostnetwork/routing_journal_testing.h"
#include "hostnetwork/server.h"
#include "hostnetwork/tls_testing.h"
#include "kivtest/golden.h"
#include "kivtest/tempdir.h"

namespace kiv::hostnetwork {
namespace {

namespace json = platform::json;
using testplans::vlan;
using testrecords::record;
using testrecords::transaction;
using testrecords::uuid;

// An SSL VPN record in blue (table 100) on the basic plan's management and WAN.
tlsRecord boundTLS() {
  tlsRecord r = testtls::record(testtls::plan());
  // The table has to agree with the one blue has in the plan: a case below moves one of two such
  // records to table 200 and expects a binding mismatch.
  r.table = 100;
  return r;
}

// blue holds eth1, red eth2; vl5 on eth3 stays in the main table.
RoutingPlan withDefaultVLAN() {
  RoutingPlan p = testplans::basic();
  // The empty fourth argument puts the VLAN in no VRF, and that is what raises a state holding
  // this plan from format 1 to format 2.
  p.vlans = {vlan("vl5", "eth3", 5, "", {"192.168.50.1/24"})};
  return p;
}

// The same with the WAN as a profile-preserved member of blue, its member and
// controller journaled.
routingRecord wanInVRF() {
  RoutingPlan p = withDefaultVLAN();
  // Naming a profile member in the plan is not enough. Its entry in `profiles` and its VRF's entry
  // in `controllers` have to follow, or the journal counts as incomplete.
  p.vrfs[0].profileInterfaces = {"wan0"};
  routingRecord r = record(p);
  r.profiles["wan0"] = {uuid(50), true, true, {"", "", "0", "254"}, std::string(64, 'e')};
  r.controllers["blue"] = {uuid(60)};
  return r;
}

mode_t modeOf(const std::string& path) {
  // `lstat` judges a symbolic link itself and not its target. The mask drops the file type and
  // keeps the permission bits with setuid, setgid and sticky, so an unexpected special bit fails a
  // comparison too.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Googletest builds a new fixture object for each test, so no journal or server setting carries
// over from one test to the next.
class RoutingJournalTest : public ::testing::Test {
 protected:
  RoutingJournalTest() {
    // The directory exists but holds no journal yet, so a test that writes nothing meets a missing
    // file and not a missing directory.
    tree.mkdir("state");
    server.StateDir = tree.path("state");
  }

  std::string path() const { return tree.path("state/routing.json"); }
  // Writes the state as it is, format included.
  std::string put(const routingState& s, mode_t mode = 0600) {
    // Goes round `routingSave` and its checks, so a test can store a state the writer would
    // refuse, a format its plans do not call for, or a file mode wider than 0600.
    return tree.write("state/routing.json", encodeRoutingState(s), mode);
  }
  std::string bytes() const { return tree.read("state/routing.json"); }

  // Declared ahead of the server, so the tree is built first and destroyed last, and the directory
  // outlasts the object that points into it.
  kivtest::TempTree tree;
  Server server;
};

TEST_F(RoutingJournalTest, MissingJournalIsAnEmptyFormatOneStateAndStaysMissing) {
  // Migration is the mode that may rewrite a journal, so the last check below also shows that a
  // read with nothing to migrate creates no file.
  auto s = server.routingRead(true);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->format, 1);
  EXPECT_FALSE(s->active);
  EXPECT_FALSE(s->transaction);
  EXPECT_TRUE(s->recoveryError.empty());
  EXPECT_NE(::access(path().c_str(), F_OK), 0);
}

TEST_F(RoutingJournalTest, SavedJournalReadsBackWhole) {
  RoutingPlan later = testplans::basic();
  // The later plan differs from the active one by a second port in red, so request and previous
  // record cannot be mistaken for each other on the way back.
  later.vrfs[1].interfaces = {"eth2", "eth4"};
  routingState s;
  s.recoveryError = "committed or pending routing recovery needs console inspection";
  s.active = record(testplans::basic());
  // Route protocol 0 is accepted as long as the record asks for no migration. The migration flag
  // is set on the request, which keeps 200 from `record`.
  s.active->routeProtocol = 0;
  // The transaction takes its own copy of the active record as the previous one, so the protocol
  // has to be changed before this line for both to hold 0.
  s.transaction = transaction(record(later, 2), s.active);
  s.transaction->request.routeProtocolMigration = true;
  s.transaction->commitImmediately = true;
  s.transaction->noNetworkChange = true;
  s.transaction->error = "standalone routing activation failed";
  ASSERT_TRUE(server.routingSave(s));
  // The save stores the format it chose in the caller's state. The comparison at the end, which
  // includes the format, relies on that.
  EXPECT_EQ(s.format, 1);
  EXPECT_EQ(modeOf(path()), 0600u);
  kivtest::expectGolden(bytes(), "internal/hostnetwork/testdata/routing-journal.json");

  auto back = server.routingRead(true);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
}

TEST_F(RoutingJournalTest, DHCPEntriesReadBack) {
  RoutingPlan p = testplans::basic();
  RoutingVLAN v = vlan("vl30", "eth3", 30, "blue");
  v.ipv4Method = "dhcp";
  v.dhcpDefaultRoute = true;
  p.vlans = {v};
  routingState s;
  s.active = record(p);
  // `record` fills in no DHCP entries, so each record of a plan with a DHCP VLAN gets its own by
  // hand. This one has both a baseline and a lease, to take both through the journal.
  s.active->dhcp["vl30"] = {uuid(30), true, {"192.0.2.10/24", "192.0.2.1"}, routingDHCPLease{"192.0.2.20/24", ""}};
  s.transaction = transaction(record(p, 2), s.active);
  s.transaction->request.dhcp["vl30"] = {.uuid = uuid(30)};
  // The allowance is keyed by VLAN name and holds the uuid of that VLAN's profile. It is accepted
  // here because the transaction is pending and vl30 uses DHCP; cases further down break each of
  // these conditions.
  s.transaction->allowUnreadyDHCP["vl30"] = uuid(30);
  // Changes the transaction's copy alone. The active record stays ready, so the two differ in the
  // journal and a mix-up would show in the comparison.
  s.transaction->previous->dhcp["vl30"].ready = false;
  ASSERT_TRUE(server.routingSave(s));
  auto back = server.routingRead(false);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
  // Nothing here set the format. The unready allowance by itself calls for 3, and the save put
  // that into both the file and `s`.
  EXPECT_EQ(back->format, 3);
}

// Each case starts from a valid state, makes an edit and names the exact message expected. A new
// check in the reader that runs earlier than the one under test can therefore change the message
// of a case that seems unrelated.
TEST_F(RoutingJournalTest, RefusedJournalsLeaveTheFileUntouched) {
  struct Case {
    std::string name;
    std::function<void(routingState&)> edit;
    std::string message;
    mode_t mode = 0600;
  };
  // Turns an edit of the active record into an edit of the whole state. The record is dereferenced
  // unchecked, so the loop has to set it before the edit runs.
  auto active = [](std::function<void(routingRecord&)> f) {
    return [f](routingState& s) { f(*s.active); };
  };
  // Adds a pending change to revision 2 over a copy of the active record, then edits it. The
  // transaction is valid until `f` runs, so the refusal comes from the edit.
  auto tx = [](std::function<void(routingTransaction&)> f) {
    return [f](routingState& s) {
      s.transaction = transaction(record(testplans::basic(), 2), s.active);
      f(*s.transaction);
    };
  };
  const std::vector<Case> cases = {
      {"group readable", [](routingState&) {}, "invalid private routing journal", 0640},
      {"others readable", [](routingState&) {}, "invalid private routing journal", 0604},
      {"format 6", [](routingState& s) { s.format = 6; }, "unsupported routing state version"},
      {"no format", [](routingState& s) { s.format = 0; }, "unsupported routing state version"},
      {"format 1 with a default VLAN",
       [](routingState& s) {
         // The plan now calls for format 2 while the state claims 1. The case sets the format
         // itself, which keeps the loop from working out the right one.
         s.active = record(withDefaultVLAN());
         s.format = 1;
       },
       "routing state capability does not match its plans"},
      {"format 2 without a default VLAN", [](routingState& s) { s.format = 2; },
       "routing state capability does not match its plans"},
      {"invalid request", active([](routingRecord& r) { r.revision = 0; }),
       "invalid routing revision, digest or ownership"},
      {"invalid plan", active([](routingRecord& r) { r.plan.vrfs[0].table = 0; }),
       "unsupported standalone VRF/VLAN plan"},
      {"route protocol 201", active([](routingRecord& r) { r.routeProtocol = 201; }),
       "invalid routing protocol recovery identity"},
      {"migration from 196",
       active([](routingRecord& r) {
         r.routeProtocol = 196;
         r.routeProtocolMigration = true;
       }),
       "invalid routing protocol recovery identity"},
      {"migration without protocol", active([](routingRecord& r) {
         // Protocol 0 alone passes, as the saved journal above shows. Together with the migration
         // flag there is no protocol to migrate to.
         r.routeProtocol = 0;
         r.routeProtocolMigration = true;
       }),
       "invalid routing protocol recovery identity"},
      {"one baseline fewer", active([](routingRecord& r) { r.baselines.erase("eth2"); }),
       "incomplete routing recovery baseline"},
      {"one baseline more", active([](routingRecord& r) { r.baselines["eth9"] = {uuid(9)}; }),
       "incomplete routing recovery baseline"},
      {"baseline of another port",
       active([](routingRecord& r) {
         // One port out and another in leaves the number of baselines as it was, so the refusal
         // comes from the port's identity and has another message than the two cases before.
         r.baselines.erase("eth2");
         r.baselines["eth9"] = {uuid(9)};
       }),
       "invalid routing recovery profile"},
      {"baseline uuid", active([](routingRecord& r) { r.baselines["eth2"].uuid = "eth2-profile"; }),
       "invalid routing recovery profile"},
      {"profile member missing",
       active([](routingRecord& r) { r.plan.vrfs[0].profileInterfaces = {"eth7"}; }),
       "incomplete preserved-profile recovery journal"},
      // One profile that may connect several devices, active on two members.
      {"two members of one profile",
       active([](routingRecord& r) {
         r.plan.vrfs[0].profileInterfaces = {"eth7", "eth8"};
         r.profiles["eth7"] = {uuid(70), true, true, {"", "", "0", "0"}, std::string(64, 'e')};
         r.profiles["eth8"] = r.profiles["eth7"];
         // The controller entry completes the journal, so the uuid shared by both members is left
         // as the reason for the refusal.
         r.controllers["blue"] = {uuid(60)};
       }),
       "invalid preserved-profile recovery identity"},
      {"BGP firewall rules",
       active([](routingRecord& r) { r.firewall = {{"public", "10.1.0.2", "10.1.0.1", false}}; }),
       "invalid BGP firewall recovery baseline"},
      {"DHCP profiles", active([](routingRecord& r) { r.dhcp["vl5"] = {.uuid = uuid(7)}; }),
       "unowned DHCP recovery resource"},
      {"management firewall rules",
       active([](routingRecord& r) {
         // The basic plan keeps management outside its VRFs, so rules for it belong to nothing in
         // the plan. The opposite case, management in a VRF without rules, has its own test below.
         r.managementFirewall = {{"public", "192.168.100.0/24", "10.1.0.1", 22, false}};
       }),
       "incomplete management firewall recovery"},
      {"id of 31 bytes",
       tx([](routingTransaction& t) { t.id = platform::base64URLEncode(std::string(31, 'x')); }),
       "invalid routing recovery identity"},
      {"padded id", tx([](routingTransaction& t) { t.id += "="; }), "invalid routing recovery identity"},
      {"owner in upper case",
       tx([](routingTransaction& t) { t.owner = std::string(64, 'A'); }),
       "invalid routing recovery identity"},
      {"zero deadline", tx([](routingTransaction& t) { t.expiresAt.reset(); }),
       "invalid routing recovery identity"},
      {"status expired", tx([](routingTransaction& t) { t.status = "expired"; }),
       "invalid routing recovery status"},
      {"invalid request record", tx([](routingTransaction& t) { t.request.baselines.clear(); }),
       "incomplete routing recovery baseline"},
      {"invalid previous record", tx([](routingTransaction& t) { t.previous->routeProtocol = 12; }),
       "invalid routing protocol recovery identity"},
      {"SSL VPN record before only",
       tx([](routingTransaction& t) { t.tlsBefore = tlsRecord{}; }),
       "incomplete routing TLS recovery"},
      {"SSL VPN records of a change without network change",
       tx([](routingTransaction& t) {
         // A pair on matching tables would be in order for an ordinary change; the flag set below
         // is what rules it out.
         t.tlsBefore = boundTLS();
         t.tlsAfter = boundTLS();
         t.noNetworkChange = true;
       }),
       "invalid routing TLS recovery baseline"},
      {"SSL VPN records on another table",
       tx([](routingTransaction& t) {
         t.tlsBefore = boundTLS();
         t.tlsAfter = boundTLS();
         // Both records start on blue's table 100. Moving the second alone to 200 leaves the pair
         // complete but no longer bound to the same table.
         t.tlsAfter->table = 200;
       }),
       "routing TLS recovery binding mismatch"},
      {"unready DHCP allowance on a confirmed change",
       tx([](routingTransaction& t) {
         // vl5 is no DHCP VLAN here either, yet the message speaks of the baseline, so the status
         // is judged before the VLAN's identity. The next case stays pending and gets the other
         // message.
         t.status = "confirmed";
         t.allowUnreadyDHCP["vl5"] = uuid(7);
       }),
       "invalid preserved DHCP readiness baseline"},
      {"unready DHCP allowance of no DHCP VLAN",
       tx([](routingTransaction& t) { t.allowUnreadyDHCP["vl5"] = uuid(7); }),
       "invalid preserved DHCP readiness identity"},
      {"DHCP VLANs sharing a profile",
       active([](routingRecord& r) {
         // Gives vl30 and vl31 an entry each, so none is missing, but both name uuid 30.
         for (int id : {30, 31}) {
           RoutingVLAN v = vlan("vl" + std::to_string(id), "eth3", id, "blue");
           v.ipv4Method = "dhcp";
           r.plan.vlans.push_back(v);
           r.dhcp[v.name] = {.uuid = uuid(30)};
         }
         // The VLANs bring in eth3 after `record` had filled the baselines. Without this entry the
         // missing baseline would be open to refusal in place of the shared profile.
         r.baselines["eth3"] = {uuid(3), true, true};
       }),
       "incomplete DHCP recovery identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    routingState s;
    s.active = record(testplans::basic());
    s.format = -1;  // the format of the plans unless the case sets one
    c.edit(s);
    // Worked out after the edit, since an edit may change the plans and with them the format they
    // call for.
    if (s.format == -1) s.format = routingStateFormat(s);
    put(s, c.mode);
    const std::string before = bytes();
    // Reading with migration could rewrite the file, so a refusal has to come before that step.
    // Both modes have to give the same message.
    for (bool migrate : {true, false}) {
      auto r = server.routingRead(migrate);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.message);
    }
    EXPECT_EQ(bytes(), before);
    EXPECT_EQ(modeOf(path()), c.mode);

    // The writer refuses the same state with the same sentence and leaves the
    // file as it was; only the file's mode and its format are the reader's own.
    const bool fileOnly = c.mode != 0600 || c.message == "unsupported routing state version" ||
                          c.message == "routing state capability does not match its plans";
    if (fileOnly) continue;
    auto w = server.routingSave(s);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), c.message);
    EXPECT_EQ(bytes(), before);
  }
}

TEST_F(RoutingJournalTest, RefusesWhatIsNoPrivateJournalFile) {
  routingState s;
  s.format = 1;
  // The encoder writes the format as it stands, so it is set by hand above for this text to be a
  // valid journal.
  const std::string good = encodeRoutingState(s);

  // One byte over the read limit, of white space after a valid journal.
  tree.write("state/routing.json", good + std::string(kRoutingJournalReadLimit + 1 - good.size(), ' '));
  auto big = server.routingRead(true);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "invalid private routing journal");
  // At the limit it is read.
  tree.write("state/routing.json", good + std::string(kRoutingJournalReadLimit - good.size(), ' '));
  // Trailing white space is valid JSON, so size alone decides. With a journal of 100 bytes the
  // padding is the limit less 100, which makes the file exactly as long as the limit.
  EXPECT_TRUE(server.routingRead(true));

  // The name has to be free first: `symlink` fails on an existing path, and so would making a
  // directory there further down.
  ASSERT_EQ(::unlink(path().c_str()), 0);
  tree.write("elsewhere.json", good);
  // The target holds a valid journal, so it is the link and not the content that gets refused.
  ASSERT_EQ(::symlink(tree.path("elsewhere.json").c_str(), path().c_str()), 0);
  auto link = server.routingRead(true);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), "invalid private routing journal");

  ASSERT_EQ(::unlink(path().c_str()), 0);
  tree.mkdir("state/routing.json");
  auto dir = server.routingRead(true);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "invalid private routing journal");
}

TEST_F(RoutingJournalTest, RefusesUndeclaredMembersAndTrailingData) {
  routingState s;
  s.format = 1;
  const std::string good = encodeRoutingState(s);
  // In turn: an unknown member at the top, a second document after the first, an unknown member
  // inside a record, a fraction where an integer belongs, and an empty file.
  for (const std::string& bad : {std::string(R"({"format":1,"extra":true})"), good + "{}",
                                 std::string(R"({"format":1,"active":{"plan":{},"colour":1}})"),
                                 std::string(R"({"format":1.0})"), std::string("")}) {
    tree.write("state/routing.json", bad);
    auto r = server.routingRead(true);
    EXPECT_FALSE(r) << bad;
    EXPECT_EQ(bytes(), bad);
  }
  // The loop ended with the empty text, so the case is written again to pin down its message.
  tree.write("state/routing.json", good + "{}");
  EXPECT_EQ(server.routingRead(true).error().message(), "unexpected trailing state");
}

TEST_F(RoutingJournalTest, LegacyServiceStateIsRaisedToFormatThreeOnlyWhenMigrating) {
  routingState s;
  s.active = wanInVRF();
  ASSERT_EQ(routingStateFormat(s), 3);
  // The WAN in a VRF calls for format 3, yet a stored 2 is accepted for it. Other mismatches
  // between format and plans are refused, as the table of cases shows.
  s.format = 2;
  put(s);
  const std::string before = bytes();

  // A plain read reports the stored format and writes nothing, so a caller that does not migrate
  // has to cope with a 2 here.
  auto plain = server.routingRead(false);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->format, 2);
  EXPECT_EQ(bytes(), before);

  auto migrated = server.routingRead(true);
  ASSERT_TRUE(migrated) << migrated.error().message();
  EXPECT_EQ(migrated->format, 3);
  s.format = 3;
  // Compares with an encoding of the same state at format 3, so the migration may change the
  // number and nothing else.
  EXPECT_EQ(bytes(), encodeRoutingState(s));
  EXPECT_EQ(*migrated, s);
}

TEST_F(RoutingJournalTest, NextPassRewritesALegacyServiceState) {
  routingState s;
  s.active = wanInVRF();
  s.format = 2;
  put(s);
  // No journal read is asked for here: a single reconcile pass is enough to bring the file on disk
  // to format 3.
  ASSERT_TRUE(server.Reconcile(platform::Context::background()));
  s.format = 3;
  EXPECT_EQ(bytes(), encodeRoutingState(s));
}

TEST_F(RoutingJournalTest, ProductionRefusesManagementInAVRFWithoutItsFirewallRules) {
  server.EnableManagement = true;
  RoutingPlan p = testplans::basic();
  p.vrfs[0].profileInterfaces = {"mgmt0"};
  routingState s;
  s.active = record(p);
  s.active->profiles["mgmt0"] = {uuid(50), true, true, {"", "", "0", "0"}, std::string(64, 'e')};
  s.active->controllers["blue"] = {uuid(60)};
  // `put` chooses no format, and management in a VRF calls for 3. A lower number could be refused
  // for its format first.
  s.format = 3;
  put(s);
  auto r = server.routingRead(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "missing management firewall recovery");

  // The file is the same as before. The demand for management rules depends on the server's
  // setting and not on the journal alone.
  server.EnableManagement = false;
  EXPECT_TRUE(server.routingRead(true));
}

// The format follows the plans of all records in the state, active, request and previous, and
// features such as BIRD or an allowance raise it. Stored formats 3, 4 and 5 are kept even when the
// plans would do with less, while 2 falls back to 1.
TEST(RoutingStateFormatTest, Rules) {
  auto bgp = [](std::function<void(RoutingBGPNeighbor&)> f, std::string backend = "") {
    RoutingPlan p = testplans::basic();
    RoutingBGP b{.backend = std::move(backend), .vrf = "blue", .localAS = 65000, .routerID = "10.1.0.1"};
    RoutingBGPNeighbor n = testplans::neighbor("10.1.0.2");
    // The edit has to come before the neighbour is copied into the BGP entry, or the plan would
    // hold it unchanged.
    f(n);
    b.neighbors = {n};
    p.bgp = {b};
    return p;
  };
  RoutingPlan mgmtInVRF = testplans::basic();
  mgmtInVRF.vrfs[0].profileInterfaces = {"mgmt0"};
  RoutingPlan wanInVRF = testplans::basic();
  // Here the WAN is an ordinary interface of red and not a profile member; that counts as a WAN in
  // a VRF as well.
  wanInVRF.vrfs[1].interfaces = {"eth2", "wan0"};
  struct Case {
    std::string name;
    std::int64_t stored;
    // `previous` and the two flags take effect just for cases with a request, because the loop
    // builds the transaction that holds them from it.
    std::optional<RoutingPlan> active, request, previous;
    bool tlsBefore = false;
    bool allowance = false;
    std::int64_t want;
  };
  const RoutingPlan basic = testplans::basic();
  const std::vector<Case> cases = {
      {"empty", 0, {}, {}, {}, false, false, 1},
      {"basic", 1, basic, {}, {}, false, false, 1},
      {"default VLAN in the previous record", 1, basic, basic, withDefaultVLAN(), false, false, 2},
      {"format 2 follows the plans down", 2, basic, {}, {}, false, false, 1},
      {"management in a VRF", 1, mgmtInVRF, {}, {}, false, false, 3},
      {"WAN in a VRF in the request", 1, basic, wanInVRF, {}, false, false, 3},
      {"unready DHCP allowance", 1, basic, basic, {}, false, true, 3},
      {"format 3 stays", 3, basic, {}, {}, false, false, 3},
      {"BIRD", 1, bgp([](auto&) {}, "bird"), {}, {}, false, false, 4},
      {"FRR", 1, bgp([](auto&) {}, "frr"), {}, {}, false, false, 1},
      {"named neighbour", 1, bgp([](auto& n) { n.name = "edge"; }), {}, {}, false, false, 4},
      {"multihop", 1, bgp([](auto& n) { n.multihopTTL = 2; }), {}, {}, false, false, 4},
      {"source address", 1, bgp([](auto& n) { n.sourceAddress = "10.1.0.1"; }), {}, {}, false, false, 4},
      {"format 4 stays", 4, basic, {}, {}, false, false, 4},
      {"SSL VPN baseline", 1, basic, basic, {}, true, false, 5},
      {"format 5 stays", 5, basic, {}, {}, false, false, 5},
  };
  for (const auto& c : cases) {
    routingState s;
    s.format = c.stored;
    if (c.active) s.active = record(*c.active);
    if (c.request) {
      s.transaction = transaction(record(*c.request, 2),
                                  c.previous ? std::optional(record(*c.previous)) : std::nullopt);
      // An empty record is enough, since its presence decides the format. `routingStateFormat`
      // does not check whether the state is valid, so vl5 below need not exist in the plan.
      if (c.tlsBefore) s.transaction->tlsBefore = tlsRecord{};
      if (c.allowance) s.transaction->allowUnreadyDHCP["vl5"] = uuid(1);
    }
    EXPECT_EQ(routingStateFormat(s), c.want) << c.name;
  }
}

// Before access VLANs had peer rules, a multihop neighbour on one beside a
// routed port was journaled with the routed port's address alone. Start-up
// still reads that record as it stands, and the journal can be written again
// with it.
TEST_F(RoutingJournalTest, PeerRulesWrittenBeforeAccessVLANsHadTheirsAreRead) {
  RoutingPlan p = testplans::basic();
  p.vrfs[0].addresses = {{"eth1", "10.3.0.1/24"}};
  p.switchVLANs = {RoutingSwitchVLAN{.name = "kivv10", .id = 10, .vrf = "blue", .ports = {"eth5"},
                                     .addresses = {"10.1.0.1/24"}}};
  RoutingBGPNeighbor n = testplans::neighbor("10.1.0.2");
  n.multihopTTL = 2;
  p.bgp = {RoutingBGP{.vrf = "blue", .localAS = 65000, .routerID = "10.1.0.1", .neighbors = {n}}};
  routingState s;
  s.active = record(p);
  s.active->firewall = {{"public", "10.1.0.2", "10.3.0.1", false}};
  s.format = routingStateFormat(s);
  put(s);
  const std::string before = bytes();

  auto read = server.routingRead(true);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, s);
  EXPECT_EQ(bytes(), before);
  // The record read back has to pass the writer's checks too, or the next save of an unchanged
  // state would fail.
  EXPECT_TRUE(server.routingSave(*read));
}

TEST_F(RoutingJournalTest, FormatFourSticksAfterItsPlansChanged) {
  routingState s;
  s.active = record(testplans::basic());
  // The basic plan alone would give format 1. The stored 4 has to survive both the read and the
  // save.
  s.format = 4;
  put(s);
  auto r = server.routingRead(true);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(server.routingSave(*r));
  EXPECT_EQ(r->format, 4);
  EXPECT_NE(bytes().find(R"("format":4)"), std::string::npos);
}

TEST_F(RoutingJournalTest, RefusesToWriteOverTheSizeLimit) {
  routingState first;
  // Puts a small valid journal in place, so the refused save has something it could damage.
  ASSERT_TRUE(server.routingSave(first));
  const std::string before = bytes();

  // A transaction whose error text pads the journal to an exact size.
  auto sized = [&](std::size_t size) {
    routingState s;
    s.transaction = transaction(record(testplans::basic()), std::nullopt);
    s.transaction->error = "p";
    s.format = routingStateFormat(s);
    // Measures the journal with one character of error text and takes that one off again. If it
    // comes to 1001 bytes, the rest is 1000, and a target of 5000 needs 4000 characters. The
    // letter needs no escaping, so each adds one byte.
    const std::size_t base = encodeRoutingState(s).size() - 1;
    s.transaction->error = std::string(size - base, 'p');
    EXPECT_EQ(encodeRoutingState(s).size(), size);
    return s;
  };
  routingState over = sized(kRoutingJournalWriteLimit + 1);
  auto r = server.routingSave(over);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "routing recovery journal exceeds safe size limit");
  // The size is checked before the old journal is touched, so a save that is too big leaves the
  // last good state readable.
  EXPECT_EQ(bytes(), before);

  routingState at = sized(kRoutingJournalWriteLimit);
  ASSERT_TRUE(server.routingSave(at));
  EXPECT_EQ(bytes().size(), kRoutingJournalWriteLimit);
}

TEST_F(RoutingJournalTest, SaveCreatesAMissingStateDirectoryPrivate) {
  // Nothing creates this directory beforehand, so the save has to make it, open to its owner
  // alone.
  server.StateDir = tree.path("fresh");
  routingState s;
  ASSERT_TRUE(server.routingSave(s));
  EXPECT_EQ(modeOf(tree.path("fresh")), 0700u);
  EXPECT_EQ(modeOf(tree.path("fresh/routing.json")), 0600u);
}

TEST(RoutingViewsTest, SummaryAndPublicView) {
  RoutingPlan p = testplans::basic();
  RoutingVLAN ready = vlan("vl7", "eth1", 7, "blue");
  ready.ipv4Method = "dhcp";
  ready.dhcpDefaultRoute = true;
  RoutingVLAN unready = vlan("vl8", "eth1", 8, "blue");
  unready.ipv4Method = "dhcp";
  RoutingVLAN fixed = vlan("vl9", "eth1", 9, "red", {"10.9.0.1/24"});
  RoutingVLAN none = vlan("vl6", "eth2", 6, "red");
  none.ipv4Method = "dhcp";
  // The four VLANs differ in what the record knows: vl7 is ready, vl8 is not, vl9 has a fixed
  // address, and vl6 uses DHCP but gets no entry below. They are also out of name order.
  p.vlans = {ready, fixed, unready, none};
  routingRecord r = record(p, 7);
  r.dhcp["vl7"] = {uuid(7), true, {"10.7.0.5/24", "10.7.0.1"}, std::nullopt};
  r.dhcp["vl8"] = {uuid(8), false, {}, routingDHCPLease{"10.8.0.5/24", ""}};

  json::Value views = json::Value::object();
  views["none"] = routingSummary(nullptr);
  views["summary"] = routingSummary(&r);
  const routingRecord plain = record(testplans::basic(), 3);
  views["withoutDHCP"] = routingSummary(&plain);
  routingTransaction t = transaction(r, std::nullopt);
  views["public"] = routingPublic(&t);
  t.status = "rolled_back";
  t.error = "standalone routing activation failed";
  // A transaction without a deadline has to be rendered as well, though the journal reader refuses
  // one.
  t.expiresAt.reset();
  views["publicWithError"] = routingPublic(&t);
  views["noTransaction"] = routingPublic(nullptr);
  std::string text;
  for (const auto& [k, v] : views.items()) text += k + ": " + json::encode(v) + "\n";
  kivtest::expectGolden(text, "internal/hostnetwork/testdata/routing-views.txt");

  // Without DHCP VLANs the member is an empty array and not left out, unlike the error, which is
  // missing from the public view while it is empty.
  EXPECT_EQ(views["withoutDHCP"]["dhcp"], json::Value::array());
  EXPECT_FALSE(views["public"].contains("error"));
}

}  // namespace
}  // namespace kiv::hostnetwork
