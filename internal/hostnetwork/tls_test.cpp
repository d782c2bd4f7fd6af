/*
 * Tests the TLS journal of the host network service: record validation, load and save of tls.json,
 * the firewall rules and views derived from it, and its rendering into gateway configuration. Most
 * cases start from a four-profile tree record, change one thing and compare the exact error
 * sentence, the stored bytes or the rendered result. Journal tests share a fixture that points a
 * Server at a temporary state directory; some go through tlsSave, others write raw bytes so that
 * tlsLoad meets content the encoder would not produce. The rendering tests pass their output to
 * the gateway's own decoder, so the two sides are held to one format.
 */
#include "hostnetwork/tls.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "hostnetwork/server.h"
#include "hostnetwork/tls_testing.h"
#include "kivtest/assert_ok.h"
#include "kivtest/fake_runner.h"
#include "kivtest/tempdir.h"
#include "platform/timefmt.h"
#include "sslvpnruntime/runtime.h"

namespace kiv::hostnetwork {
namespace {

namespace json = platform::json;
using testtls::kDigest;

// 43 characters carry 258 bits, enough for 32 bytes with two bits left over. The journal tests
// below shorten this to 42 characters, or add a "=", to get an id that is refused.
const std::string kID(43, 'A');  // 32 bytes of zero bits, unpadded base64url
// 64 lowercase characters in the hex range; changing just the first to "E" makes the transaction
// invalid.
const std::string kOwner(64, 'e');

// A primary named "main" with three children: p1 in its own pool, p2 sharing
// the primary's pool and p3 sharing p1's. p1 authenticates against RADIUS.
TLSPlan treePlan() {
  TLSPlan root = testtls::plan();
  root.name = "main";
  // p1 is completed before p3 is copied from it, so p3 inherits both its pool and its RADIUS
  // settings.
  TLSPlan p1 = testtls::child(1, "p1", 1);
  p1.runtime.AuthBackend = "radius";
  p1.runtime.UserStore.clear();
  p1.runtime.IdentityStore = "corp-radius";
  p1.runtime.Radius =
      radiusauth::Config{"192.0.2.50:1812", "192.0.2.50:1813", "192.0.2.10", "", "/etc/kiv/vpn/radius.secret", 3};
  // Copied while root.profiles is still empty. After the assignment at the end, p2 would carry
  // children of its own, which the record rules refuse for a child.
  TLSPlan p2 = root;
  p2.profileID = 2;
  p2.name = "p2";
  p2.runtime.TunInterface = "kivtls2";
  TLSPlan p3 = p1;
  p3.profileID = 3;
  p3.name = "p3";
  p3.runtime.TunInterface = "kivtls3";
  root.profiles = {p1, p2, p3};
  return root;
}

// Adds the sharing links to the tree: profiles[1] is p2 and uses the root's device (0),
// profiles[2] is p3 and uses p1's (1). The index in profiles is the profile ID minus one. An unset
// sharedWith differs from 0, since 0 names the root as owner.
tlsRecord treeRecord() {
  tlsRecord r = testtls::tree(treePlan());
  r.profiles[1].sharedWith = 0;
  r.profiles[2].sharedWith = 1;
  return r;
}

// Wraps a request in a transaction with a valid id and owner. The deadline is a fixed offset of
// 350,400 hours and not the current time, so two transactions built alike compare equal; it must
// also not be the zero time, which the journal refuses.
tlsTransaction transaction(const tlsRecord& request, std::string status) {
  tlsTransaction t;
  t.id = kID;
  t.owner = kOwner;
  t.status = std::move(status);
  t.expiresAt = platform::SystemTime{} + std::chrono::hours(24 * 365 * 40);
  t.request = request;
  return t;
}

// Returns the error sentence, or an empty string when the record is accepted. The record is taken
// by value because validation works through a pointer and may complete the firewall lists; the
// caller's record stays as it was.
std::string validate(tlsRecord r) {
  auto v = validateTLSRecord(&r);
  return v ? std::string() : v.error().message();
}

// Establishes the baseline that the single-change cases rely on: an unchanged tree passes, so a
// later error comes from the change. A null record also counts as valid.
TEST(TLSRecordValidate, TheTreeFixtureIsValid) {
  tlsRecord r = treeRecord();
  ASSERT_OK(r.plan.Validate());
  EXPECT_EQ(validate(r), "");
  EXPECT_EQ(validate(testtls::record(testtls::plan())), "");
  EXPECT_TRUE(validateTLSRecord(nullptr));
}

// Applies one change to a fresh tree and compares the whole sentence. An empty expected sentence
// marks a change that must be accepted, which pins the permitted side of a limit next to the
// refused one.
TEST(TLSRecordValidate, EachRuleGivesItsSentence) {
  struct Case {
    std::string name;
    std::function<void(tlsRecord&)> change;
    std::string error;
  };
  const std::string hex(64, 'a');
  // On the root, 0, 16 and -1 get the owner sentence, while 5 gets past that check and fails as a
  // binding, because the root itself may not share. A child may name 0, but not a later profile,
  // one that shares in turn, an unknown one or one with a different pool. Errors in a child's own
  // fields keep their own sentence: table 0 in p1 gives "invalid TLS table".
  const Case cases[] = {
      {"request digest", [](tlsRecord& r) { r.configDigest = "x"; }, "revision and lowercase SHA-256 draft digest required"},
      {"shared with itself", [](tlsRecord& r) { r.sharedWith = 0; }, "invalid shared SSL packet owner"},
      {"shared with 16", [](tlsRecord& r) { r.sharedWith = 16; }, "invalid shared SSL packet owner"},
      {"shared with -1", [](tlsRecord& r) { r.sharedWith = -1; }, "invalid shared SSL packet owner"},
      {"null child", [](tlsRecord& r) { r.nullChild = 1; }, "invalid SSL child record"},
      {"sharing a later child", [](tlsRecord& r) { r.profiles[1].sharedWith = 3; }, "invalid shared SSL packet binding"},
      {"sharing an owner that shares itself", [](tlsRecord& r) { r.sharedWith = 5; },
       "invalid shared SSL packet binding"},
      {"sharing a child that shares", [](tlsRecord& r) { r.profiles[2].sharedWith = 2; },
       "invalid shared SSL packet binding"},
      {"sharing an unknown owner", [](tlsRecord& r) { r.profiles[1].sharedWith = 9; }, "invalid shared SSL packet binding"},
      {"sharing a pool that differs", [](tlsRecord& r) { r.profiles[1].sharedWith = 1; },
       "invalid shared SSL packet binding"},
      {"child record missing", [](tlsRecord& r) { r.profiles.pop_back(); }, "SSL profile journal mismatch"},
      {"child with another revision", [](tlsRecord& r) { r.profiles[0].revision = 8; },
       "invalid SSL profile recovery record"},
      {"child with another digest", [](tlsRecord& r) { r.profiles[0].configDigest = std::string(64, 'd'); },
       "invalid SSL profile recovery record"},
      {"child plan differing from the tree's",
       [](tlsRecord& r) { r.profiles[0].plan.runtime.Gateway.MaxSessions = 51; },
       "invalid SSL profile recovery record"},
      {"child with a child",
       [](tlsRecord& r) { r.profiles[0].profiles.push_back(r.profiles[1]); }, "invalid SSL profile recovery record"},
      {"child failing its own rules", [](tlsRecord& r) { r.profiles[0].table = 0; }, "invalid TLS table"},
      {"route protocol 186", [](tlsRecord& r) { r.routeProtocol = 186; }, "invalid TLS route protocol identity"},
      {"route protocol 0", [](tlsRecord& r) { r.routeProtocol = 0; }, ""},
      {"zone preexisting without firewall", [](tlsRecord& r) { r.vrfZonePreexisting = true; },
       "invalid TLS VRF firewall journal"},
      {"zone preexisting with firewall",
       [](tlsRecord& r) {
         // The preexisting mark is only valid together with vrfFirewall; the case before sets it
         // alone and is refused.
         r.vrfZonePreexisting = true;
         r.vrfFirewall = true;
       },
       ""},
      {"ingress without web access", [](tlsRecord& r) { r.managementIngress = {"mgmt0"}; },
       "unexpected management HTTPS ingress"},
      {"table 254", [](tlsRecord& r) { r.table = 254; }, "invalid TLS table"},
      {"table 253", [](tlsRecord& r) { r.table = 253; }, "invalid TLS table"},
      {"table 255", [](tlsRecord& r) { r.table = 255; }, "invalid TLS table"},
      {"rule missing", [](tlsRecord& r) { r.firewall.pop_back(); }, "invalid TLS firewall journal"},
      {"rule in another zone", [](tlsRecord& r) { r.firewall[1].zone = "public"; }, "invalid TLS firewall journal"},
      {"rule with another text", [](tlsRecord& r) { r.firewall[3].rule += " "; }, "invalid TLS firewall journal"},
      {"rule with another role", [](tlsRecord& r) { r.firewall[3].role = "deny"; }, "invalid TLS firewall journal"},
      {"rule as policy", [](tlsRecord& r) { r.firewall[3].policy = true; }, "invalid TLS firewall journal"},
      {"rule marked preexisting", [](tlsRecord& r) { r.firewall[0].preexisting = true; }, ""},
      {"six materials",
       [&](tlsRecord& r) {
         // Keys m0 to m5 make six entries, the largest count accepted; the next case adds m6 and
         // fails with otherwise identical paths and digests.
         for (int i = 0; i < 6; ++i) r.materials["/etc/kiv/vpn/m" + std::to_string(i)] = hex;
       },
       ""},
      {"seven materials",
       [&](tlsRecord& r) {
         for (int i = 0; i < 7; ++i) r.materials["/etc/kiv/vpn/m" + std::to_string(i)] = hex;
       },
       "invalid TLS material journal"},
      {"upper-case digest", [](tlsRecord& r) { r.materials["/etc/kiv/vpn/m"] = std::string(64, 'A'); },
       "invalid TLS material journal"},
      {"material outside", [&](tlsRecord& r) { r.materials["/etc/kiv/m"] = hex; }, "invalid TLS material journal"},
  };
  for (const auto& c : cases) {
    // Rebuilt for each case, so that one change cannot leak into the next.
    tlsRecord r = treeRecord();
    c.change(r);
    EXPECT_EQ(validate(r), c.error) << c.name;
  }
}

// A list journaled before the forward guards is read with them, in their
// place, so that the next apply adds them and removal takes them away; a list
// that lacks only some of them is no list this system wrote.
TEST(TLSRecordValidate, AListWithoutForwardGuardsIsReadWithThem) {
  const tlsRecord whole = treeRecord();
  // Strips the guards from the root and from the children, because each record holds its own
  // firewall list.
  auto withoutGuards = [](tlsRecord r) {
    std::erase_if(r.firewall, [](const tlsRule& rule) { return rule.role == "forward-guard"; });
    for (auto& c : r.profiles)
      std::erase_if(c.firewall, [](const tlsRule& rule) { return rule.role == "forward-guard"; });
    return r;
  };
  tlsRecord older = withoutGuards(whole);
  // Without this check the comparison below would also pass if the fixture had no guards to
  // remove.
  ASSERT_LT(older.firewall.size(), whole.firewall.size());
  // Called directly and not through validate(), which works on a copy: the point here is that the
  // missing guards are written into the caller's record, at their original positions.
  ASSERT_OK(validateTLSRecord(&older));
  EXPECT_EQ(older.firewall, whole.firewall);
  for (std::size_t i = 0; i < whole.profiles.size(); ++i) EXPECT_EQ(older.profiles[i].firewall, whole.profiles[i].firewall);

  tlsRecord partly = whole;
  auto guard = std::find_if(partly.firewall.begin(), partly.firewall.end(),
                            [](const tlsRule& r) { return r.role == "forward-guard"; });
  // Erasing at end() is undefined, so the test stops here if no guard is found.
  ASSERT_NE(guard, partly.firewall.end());
  partly.firewall.erase(guard);
  EXPECT_EQ(validate(partly), "invalid TLS firewall journal");
}

// With web access allowed, the ingress list must hold one or two distinct, well-formed names, and
// mgmt0 must be among them: "mgmtvrf" alone is refused, but is accepted beside mgmt0. The
// duplicate and bad-name cases keep mgmt0 and a length of two, so they reach their own sentences.
TEST(TLSRecordValidate, ManagementHTTPSIngress) {
  TLSPlan web = testtls::plan();
  web.allowManagementWeb = true;
  web.allowManagementNetworks = true;
  web.runtime.Gateway.ManagementHTTPSAddresses = {"192.168.1.5"};
  struct Case {
    std::vector<std::string> ingress;
    std::string error;
  };
  const Case cases[] = {
      {{"mgmt0"}, ""},
      {{"mgmt0", "mgmtvrf"}, ""},
      {{}, "invalid management HTTPS ingress journal"},
      {{"mgmtvrf"}, "invalid management HTTPS ingress journal"},
      {{"mgmt0", "a", "b"}, "invalid management HTTPS ingress journal"},
      {{"mgmt0", "mgmt0"}, "duplicate management HTTPS ingress"},
      {{"mgmt0", "bad name"}, "invalid management HTTPS ingress interface"},
  };
  for (const auto& c : cases) {
    tlsRecord r = testtls::record(web);
    r.managementIngress = c.ingress;
    EXPECT_EQ(validate(r), c.error) << testing::PrintToString(c.ingress);
  }
  // Web access left with no inspected address: the plan rules allow it, the journal does not.
  web.runtime.Gateway.ManagementHTTPSAddresses.clear();
  tlsRecord r = testtls::record(web);
  EXPECT_EQ(validate(r), "missing inspected management HTTPS addresses");
}

// Gives each test a fresh temporary tree and a Server whose StateDir lies in it. The tree is
// declared before the server, so it is constructed first and removed last.
class TLSJournalTest : public ::testing::Test {
 protected:
  TLSJournalTest() {
    tree.mkdir("state");
    server.StateDir = tree.path("state");
  }
  // The file tlsLoad and tlsSave use for this StateDir. A test that changes StateDir, such as the
  // one for missing directories, must not rely on these helpers.
  std::string path() const { return tree.path("state/tls.json"); }
  // Writes raw bytes past tlsSave, to plant broken or older journals. The default mode is the
  // private one the loader accepts; other modes are passed to provoke a refusal.
  std::string put(std::string_view bytes, mode_t mode = 0600) { return tree.write("state/tls.json", bytes, mode); }
  std::string bytes() const { return tree.read("state/tls.json"); }
  // An empty string means the load succeeded, so a test that expects a failure must compare
  // against text or against non-empty.
  std::string loadError() {
    auto s = server.tlsLoad();
    return s ? std::string() : s.error().message();
  }

  kivtest::TempTree tree;
  Server server;
};

// A missing file is not an error: it reads as format 1 with no active record and no transaction.
// The access check shows that loading did not create the file.
TEST_F(TLSJournalTest, NoFileIsANewStateAndReadingWritesNothing) {
  auto s = server.tlsLoad();
  ASSERT_OK(s);
  EXPECT_EQ(s->format, 1);
  EXPECT_FALSE(s->active);
  EXPECT_FALSE(s->transaction);
  EXPECT_EQ(s->recoveryError, "");
  EXPECT_NE(::access(path().c_str(), F_OK), 0);
}

// Fills the optional parts too, so a member dropped by the encoder or decoder shows up as an
// inequality.
TEST_F(TLSJournalTest, SavedStateReadsBackEqualInPrivateFile) {
  tlsState s;
  s.active = treeRecord();
  s.transaction = transaction(treeRecord(), "pending");
  s.transaction->stop = true;
  s.transaction->error = "boom";
  s.recoveryError = "confirmed or pending TLS recovery needs console inspection";
  ASSERT_OK(server.tlsSave(s));
  struct stat st {};
  // lstat describes the entry itself, so a symbolic link in place of the file would not pass as a
  // private file.
  ASSERT_EQ(::lstat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto back = server.tlsLoad();
  ASSERT_OK(back);
  EXPECT_EQ(*back, s);
  // Encoding the loaded state gives the same bytes again, so a load followed by a save does not
  // alter the file.
  EXPECT_EQ(encodeTLSState(*back), bytes());
}

// Both "a" and "b" are missing. The intermediate directory is checked as well, since it too must
// be closed to others. The expected text shows that empty parts of a state are left out and not
// written as null.
TEST_F(TLSJournalTest, SaveCreatesMissingStateDirectories) {
  server.StateDir = tree.path("state/a/b");
  ASSERT_OK(server.tlsSave(tlsState{}));
  struct stat st {};
  ASSERT_EQ(::stat(tree.path("state/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(tree.read("state/a/b/tls.json"), R"({"format":1})");
}

// Family-first on disk, priority-first in memory; children as they are held.
TEST_F(TLSJournalTest, TopLevelRulesAreStoredFamilyFirstAndLoadedPriorityFirst) {
  tlsState s;
  s.active = treeRecord();
  s.transaction = transaction(treeRecord(), "confirmed");
  const tlsState before = s;
  ASSERT_OK(server.tlsSave(s));
  // The reordering for disk must happen on a copy; changing the rules in place would leave the
  // caller with the stored form.
  EXPECT_EQ(s, before);  // the caller's records are untouched

  // Parsed as plain JSON because tlsLoad would turn the rules back to priority-first and hide the
  // stored order.
  auto disk = json::parse(bytes());
  ASSERT_TRUE(disk);
  // Returns the text of the first rule with the role "forward", or an empty string if there is
  // none. It works on the stored JSON and on toValue's output alike, so both forms can be
  // compared.
  auto forwardOf = [](const json::Value& rec) {
    for (const auto& r : rec["firewall"])
      if (r["role"] == "forward") return r["rule"].get<std::string>();
    return std::string();
  };
  // toValue keeps the order held in memory; the change to family-first belongs to encoding the
  // whole state. The prefix check guards against comparing two empty strings below.
  const std::string memory = forwardOf(toValue(*s.active));
  ASSERT_TRUE(memory.starts_with(R"(rule priority="-30000" family="ipv4" )")) << memory;
  EXPECT_EQ(forwardOf((*disk)["active"]), tlsLegacyRuleText(memory));
  EXPECT_TRUE(forwardOf((*disk)["active"]).starts_with(R"(rule family="ipv4" priority="-30000" )"));
  EXPECT_EQ(forwardOf((*disk)["transaction"]["request"]), tlsLegacyRuleText(memory));
  // The listener rule has no priority and is written unchanged; children keep their form.
  EXPECT_EQ((*disk)["active"]["firewall"][0]["rule"], s.active->firewall[0].rule);
  EXPECT_EQ(forwardOf((*disk)["active"]["profiles"][0]), forwardOf(toValue(s.active->profiles[0])));

  auto back = server.tlsLoad();
  ASSERT_OK(back);
  EXPECT_EQ(*back, s);
  EXPECT_EQ(forwardOf(toValue(*back->active)), memory);

  // A child stored family-first reads priority-first too.
  json::Value legacy = *disk;
  // Only p1's rules are rewritten, and the file is planted with put(), since tlsSave would store
  // the children priority-first.
  for (auto& r : legacy["active"]["profiles"][0]["firewall"]) r["rule"] = tlsLegacyRuleText(r["rule"].get<std::string>());
  put(json::encode(legacy));
  auto again = server.tlsLoad();
  ASSERT_OK(again);
  EXPECT_EQ(*again, s);
}

// A refused journal must stay byte for byte as it was, so that its content is still there for
// inspection. Each case is loaded once and then compared with the bytes that were planted.
TEST_F(TLSJournalTest, UnreadableJournalsAreRefusedAndNeverReplaced) {
  tlsState s;
  s.active = testtls::record(testtls::plan());
  const std::string good = encodeTLSState(s);
  // Encodes a state with a valid pending transaction, lets the caller damage the JSON, and resets
  // s.transaction so that the next call starts from the same state. Editing the JSON permits
  // values that the typed record cannot hold, such as undeclared members.
  auto withTx = [&](std::function<void(json::Value&)> change) {
    s.transaction = transaction(*s.active, "pending");
    auto v = json::parse(encodeTLSState(s));
    s.transaction.reset();
    change((*v)["transaction"]);
    return json::encode(*v);
  };
  struct Case {
    std::string name;
    std::string bytes;
    mode_t mode;
    std::string error;  // empty: the decoder's own message
  };
  // Both wrong modes use the valid bytes, so only the permissions can cause the refusal. A
  // 42-character id decodes to 31 bytes, one short. The table and protocol cases show that loading
  // applies the record rules to the request as well as to the active record.
  const Case cases[] = {
      {"mode 0640", good, 0640, "invalid private TLS journal"},
      {"mode 0604", good, 0604, "invalid private TLS journal"},
      {"format 2", R"({"format":2})", 0600, "unsupported TLS journal"},
      {"no format", R"({})", 0600, "unsupported TLS journal"},
      {"undeclared member", R"({"format":1,"extra":true})", 0600, ""},
      {"undeclared member in a record", withTx([](json::Value& t) { t["request"]["plan"]["extra"] = 1; }), 0600, ""},
      {"trailing data", good + "{}", 0600, "unexpected trailing state"},
      {"not JSON", "{", 0600, ""},
      {"id of 31 bytes", withTx([](json::Value& t) { t["id"] = std::string(42, 'A'); }), 0600,
       "invalid TLS transaction"},
      {"padded id", withTx([](json::Value& t) { t["id"] = std::string(43, 'A') + "="; }), 0600,
       "invalid TLS transaction"},
      {"upper-case owner", withTx([](json::Value& t) { t["owner"] = "E" + std::string(63, 'e'); }), 0600,
       "invalid TLS transaction"},
      {"status committed", withTx([](json::Value& t) { t["status"] = "committed"; }), 0600, "invalid TLS transaction"},
      {"zero deadline", withTx([](json::Value& t) { t["expiresAt"] = "0001-01-01T00:00:00Z"; }), 0600,
       "invalid TLS transaction"},
      {"request table 254", withTx([](json::Value& t) { t["request"]["table"] = 254; }), 0600, "invalid TLS table"},
      {"active route protocol 186",
       [&] {
         auto v = json::parse(good);
         (*v)["active"]["routeProtocol"] = 186;
         return json::encode(*v);
       }(),
       0600, "invalid TLS route protocol identity"},
      {"null child",
       [&] {
         // Uses the tree because the damage needs a second child to replace; a JSON null there
         // must be reported and not read as an empty record.
         tlsState t;
         t.active = treeRecord();
         auto v = json::parse(encodeTLSState(t));
         (*v)["active"]["profiles"][1] = nullptr;
         return json::encode(*v);
       }(),
       0600, "invalid SSL child record"},
  };
  for (const auto& c : cases) {
    put(c.bytes, c.mode);
    const std::string error = loadError();
    if (c.error.empty()) {
      // Here the wording belongs to the JSON decoder, so only the fact of a failure is checked.
      EXPECT_NE(error, "") << c.name;
    } else {
      EXPECT_EQ(error, c.error) << c.name;
    }
    EXPECT_EQ(bytes(), c.bytes) << c.name;
  }
  // A symbolic link in its place.
  ASSERT_EQ(::unlink(path().c_str()), 0);
  // The target is a valid private journal, so the refusal can only come from the link.
  tree.write("elsewhere.json", good, 0600);
  ASSERT_EQ(::symlink(tree.path("elsewhere.json").c_str(), path().c_str()), 0);
  EXPECT_EQ(loadError(), "invalid private TLS journal");
  // A directory in its place.
  ASSERT_EQ(::unlink(path().c_str()), 0);
  tree.mkdir("state/tls.json");
  EXPECT_EQ(loadError(), "invalid private TLS journal");
}

// The size check must come before the old file is touched: after a refused save the previous
// journal is still complete.
TEST_F(TLSJournalTest, AnOversizedStateIsNotWrittenAndTheOldFileStays) {
  tlsState s;
  s.active = testtls::record(testtls::plan());
  ASSERT_OK(server.tlsSave(s));
  const std::string old = bytes();
  s.recoveryError = std::string(1024000, 'x');
  auto w = server.tlsSave(s);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "TLS journal exceeds safe size");
  EXPECT_EQ(bytes(), old);
  // Escapes count: 200,000 "<" are 1,200,000 bytes once written.
  s.recoveryError = std::string(200000, '<');
  EXPECT_FALSE(server.tlsSave(s));
  EXPECT_EQ(bytes(), old);
}

// Rules are gathered in a fixed order: the root's, then those of children that own their pool,
// then the request's if its transaction is unsettled. A missing or unreadable journal yields no
// rules and no error.
TEST_F(TLSJournalTest, JournalRulesComeFromPoolOwnersOfTheActiveTreeAndAnUnsettledRequest) {
  EXPECT_TRUE(server.tlsJournalRules().empty());
  put("{");
  EXPECT_TRUE(server.tlsJournalRules().empty());

  const tlsRecord active = treeRecord();
  tlsRecord pending = testtls::record(testtls::plan());
  // Names and roles differ from the active tree's rules, so the request's share can be told apart
  // in the result.
  pending.firewall = tlsRules({{"listener", false, "other-wan", "", false}, {"input-guard", false, "x", "", false}},
                              pending.plan);
  // Pool owners of the tree: the root and p1 (p2 and p3 share).
  std::vector<tlsRule> owned = active.firewall;
  // p1 is the only child added, because p2 and p3 use a device whose rules are already in the
  // list.
  owned.insert(owned.end(), active.profiles[0].firewall.begin(), active.profiles[0].firewall.end());

  for (const char* status : {"confirmed", "rolled_back", "pending", "rollback_failed"}) {
    tlsState s;
    s.active = active;
    s.transaction = transaction(pending, status);
    ASSERT_OK(server.tlsSave(s));
    std::vector<tlsRule> expected = owned;
    // The expectation uses tlsUnsettled itself, so this pins that the rules follow that predicate,
    // not which statuses count as unsettled.
    if (tlsUnsettled(*s.transaction)) expected.insert(expected.end(), pending.firewall.begin(), pending.firewall.end());
    EXPECT_EQ(server.tlsJournalRules(), expected) << status;
  }
}

// Exit status and output must agree: 0 with "active" is true, 3 with one of four known stopped or
// changing states is false. Contradictions such as 0 with "inactive", and unknown words such as
// "reloading", are errors, so a caller never takes an unclear answer for a stopped service.
TEST_F(TLSJournalTest, ServiceStateFromSystemctl) {
  struct Case {
    int exit;
    std::string output;
    std::optional<bool> active;  // none: an error
  };
  const Case cases[] = {
      {0, "active\n", true},         {0, "inactive\n", std::nullopt}, {3, "inactive\n", false},
      {3, "failed\n", false},        {3, "activating\n", false},      {3, "deactivating\n", false},
      {4, "unknown\n", std::nullopt}, {1, "", std::nullopt},           {3, "reloading\n", std::nullopt},
  };
  for (const auto& c : cases) {
    kivtest::FakeRunner fake;
    fake.expect("/usr/bin/systemctl", {"is-active", "kiv-sslvpn.service"}).exits(c.exit, c.output);
    // Set anew on every pass, since each fake lives only for one pass.
    server.Run = fake.runner();
    auto a = server.tlsServiceActive(platform::Context::background());
    if (c.active) {
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a successful result.
      ASSERT_TRUE(a) << c.output << a.error().message();
      EXPECT_EQ(*a, *c.active) << c.output;
    } else {
      ASSERT_FALSE(a) << c.output;
      EXPECT_EQ(a.error().message(), "cannot inspect kiv-sslvpn.service");
    }
  }
}

// Pins the member order and the exact text. The views list each profile's planned TUN name, so p2
// shows kivtls2 here although the gateway rendering gives it the root's kivtls0. A null record or
// transaction becomes JSON null.
TEST(TLSViews, SummaryAndPublicTransaction) {
  EXPECT_TRUE(tlsSummary(nullptr).is_null());
  EXPECT_TRUE(tlsPublic(nullptr).is_null());
  tlsRecord r = treeRecord();
  // Changed in the child's record but not in the root plan's copy of the child; "lan0" in the
  // output shows that the summary reads the child records.
  r.profiles[0].plan.insideInterface = "lan0";
  tlsTransaction t = transaction(r, "pending");
  t.expiresAt = platform::parseRFC3339("2026-12-15T21:00:00.5Z").value();
  EXPECT_EQ(
      json::encode(tlsPublic(&t)),
      R"({"profiles":[{"id":0,"name":"main","vrf":"blue","insideInterface":"","tunInterface":"kivtls0"},)"
      R"({"id":1,"name":"p1","vrf":"blue","insideInterface":"lan0","tunInterface":"kivtls1"},)"
      R"({"id":2,"name":"p2","vrf":"blue","insideInterface":"","tunInterface":"kivtls2"},)"
      R"({"id":3,"name":"p3","vrf":"blue","insideInterface":"","tunInterface":"kivtls3"}],)"
      R"("revision":7,"configDigest":")" + kDigest +
          R"(","policyDigest":"","listen":"203.0.113.5:443","vrf":"blue","tunInterface":"kivtls0",)"
          R"("managementInterface":"mgmt0","wanInterface":"wan0","id":")" + kID +
          R"(","status":"pending","applied":false,"expiresAt":")" + platform::formatRFC3339(*t.expiresAt) +
          R"(","stop":false})");
  // The error member was absent from the text above while the field was empty, and appears once it
  // is set. The owner stays out of the public view in either case.
  t.error = "failed";
  t.stop = true;
  auto v = tlsPublic(&t);
  EXPECT_EQ(v["error"], "failed");
  EXPECT_EQ(v["stop"], true);
  EXPECT_FALSE(v.contains("owner"));
}

TEST(TLSRuntimeFor, ASingleProfileHasNoProfilesAndItsNameInTheGateway) {
  tlsRecord r = testtls::record(testtls::plan());
  const std::string unnamed = sslvpnruntime::encodeRuntime(tlsRuntimeFor(r));
  EXPECT_EQ(unnamed.find("profile_name"), std::string::npos) << unnamed;
  EXPECT_EQ(unnamed.find("\"profiles\""), std::string::npos) << unnamed;
  r.plan.name = "Staff <VPN>";
  const std::string named = sslvpnruntime::encodeRuntime(tlsRuntimeFor(r));
  EXPECT_NE(named.find(R"("profile_name":"Staff \u003cVPN\u003e")"), std::string::npos) << named;
  ASSERT_OK(sslvpnruntime::decodeConfig(named));
}

// The three-child tree: the gateway reads the rendering, and its effective
// configurations carry the device owners' TUN names and p1's own RADIUS.
TEST(TLSRuntimeFor, AThreeChildTreeRendersRepeatablyAndTheGatewayReadsIt) {
  const tlsRecord r = treeRecord();
  const std::string bytes = sslvpnruntime::encodeRuntime(tlsRuntimeFor(r));
  // Rendered from a second, separately built record, so the bytes may depend only on content.
  EXPECT_EQ(sslvpnruntime::encodeRuntime(tlsRuntimeFor(treeRecord())), bytes);
  auto file = sslvpnruntime::decodeConfig(bytes);
  ASSERT_OK(file);
  const auto leaves = sslvpnruntime::effectiveConfigs(*file);
  ASSERT_EQ(leaves.size(), 4u);
  // p2 and p3 take the TUN name of the profile they share with, not the kivtls2 and kivtls3 of
  // their own plans, while each keeps its own profile name.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"kivtls0", "main"}, {"kivtls1", "p1"}, {"kivtls0", "p2"}, {"kivtls1", "p3"}};
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    EXPECT_EQ(leaves[i].TunInterface, expected[i].first) << i;
    EXPECT_EQ(leaves[i].Gateway.ProfileName, expected[i].second) << i;
  }
  EXPECT_EQ(leaves[0].AuthBackend, "local");
  EXPECT_EQ(leaves[1].AuthBackend, "radius");
  EXPECT_EQ(leaves[1].IdentityStore, "corp-radius");
  EXPECT_EQ(leaves[1].UserStore, "");
  EXPECT_EQ(leaves[2].AuthBackend, "local");
  EXPECT_EQ(leaves[2].UserStore, "/var/lib/kiv-vpn/console-users.json");
  EXPECT_EQ(leaves[3].AuthBackend, "radius");
  // p2 has the root's authentication: its entry has only the device and gateway.
  auto v = json::parse(bytes);
  ASSERT_TRUE(v);
  const auto& p2 = (*v)["profiles"][1];
  EXPECT_EQ(p2.size(), 2u) << p2.dump();
  EXPECT_TRUE(p2.contains("tun_interface") && p2.contains("gateway"));
}

// A child's entry carries authentication settings only when they differ from the root's; otherwise
// they are left empty and the gateway takes the root's. A set identity store is the exception: it
// is written out even when both sides name the same one.
TEST(TLSRuntimeFor, WhenAChildCarriesItsOwnAuthentication) {
  struct Case {
    std::string name;
    std::function<void(TLSPlan& root, TLSPlan& child)> change;
    bool own;
  };
  const radiusauth::Config radius{"192.0.2.50:1812", "192.0.2.50:1813", "192.0.2.10", "", "/etc/kiv/vpn/r.secret", 3};
  // Gives each plan its own copy of the record, so the "equal separate" case proves a comparison
  // by value.
  auto toRadius = [radius](TLSPlan& p) {
    p.runtime.AuthBackend = "radius";
    p.runtime.UserStore.clear();
    p.runtime.Radius = radius;
  };
  const Case cases[] = {
      {"same as the root", [](TLSPlan&, TLSPlan&) {}, false},
      {"same identity store as the root",
       [](TLSPlan& root, TLSPlan& c) {
         root.runtime.IdentityStore = "local";
         c.runtime.IdentityStore = "local";
       },
       true},
      {"other user store", [](TLSPlan&, TLSPlan& c) { c.runtime.UserStore = "/var/lib/kiv-vpn/other.json"; }, true},
      {"other auth mode",
       [](TLSPlan&, TLSPlan& c) {
         c.runtime.Gateway.AuthMode = "certificate";
         c.runtime.ClientCA = "/etc/kiv/vpn/ca.pem";
       },
       true},
      {"equal separate RADIUS records",
       [&](TLSPlan& root, TLSPlan& c) {
         toRadius(root);
         toRadius(c);
       },
       false},
      {"RADIUS with another time limit",
       [&](TLSPlan& root, TLSPlan& c) {
         toRadius(root);
         toRadius(c);
         c.runtime.Radius->TimeoutSeconds = 4;
       },
       true},
      {"RADIUS record on one side only",
       [&](TLSPlan& root, TLSPlan& c) {
         toRadius(root);
         toRadius(c);
         // The child keeps the backend name but has no RADIUS record; it still counts as
         // different, and the entry must then have no record either.
         c.runtime.Radius.reset();
       },
       true},
  };
  for (const auto& c : cases) {
    TLSPlan root = testtls::plan();
    root.name = "main";
    TLSPlan child = testtls::child(1, "p1", 1);
    // Must run before the child is copied into root.profiles, or the change would miss the tree.
    c.change(root, child);
    root.profiles = {child};
    const tlsRecord r = testtls::tree(root);
    const auto rt = tlsRuntimeFor(r);
    ASSERT_EQ(rt.Profiles.size(), 1u);
    const auto& e = rt.Profiles[0];
    EXPECT_EQ(!e.AuthBackend.empty(), c.own) << c.name;
    if (c.own) {
      // The whole set is copied from the child, not just the field that differs, so an entry with
      // its own authentication does not mix in values from the root.
      EXPECT_EQ(e.UserStore, child.runtime.UserStore) << c.name;
      EXPECT_EQ(e.IdentityStore, child.runtime.IdentityStore) << c.name;
      EXPECT_EQ(e.ClientCA, child.runtime.ClientCA) << c.name;
      EXPECT_EQ(e.Radius.has_value(), child.runtime.Radius.has_value()) << c.name;
    } else {
      EXPECT_TRUE(e.UserStore.empty() && e.IdentityStore.empty() && !e.Radius) << c.name;
    }
  }
}

// tlsSavedRuntime looks for the journaled tree that contains the given record, matched by profile
// and digest, and renders that whole tree. Without a match it renders the record by itself.
TEST_F(TLSJournalTest, SavedRuntimeRendersTheTreeHoldingTheRecord) {
  const tlsRecord active = treeRecord();
  tlsRecord pending = treeRecord();
  pending.configDigest = std::string(64, 'd');
  // Children must carry the same digest as their root, or loading would refuse the journal and the
  // lookup would fall back to the record alone.
  for (auto& c : pending.profiles) c.configDigest = pending.configDigest;
  // The new name makes the two trees render differently; otherwise the comparisons could not tell
  // which one was chosen.
  pending.plan.name = "next";
  tlsRecord alone = testtls::record(testtls::child(1, "p1", 1));
  alone.configDigest = pending.configDigest;

  // Nothing journaled: the record alone.
  EXPECT_EQ(sslvpnruntime::encodeRuntime(server.tlsSavedRuntime(alone)), sslvpnruntime::encodeRuntime(tlsRuntimeFor(alone)));

  tlsState s;
  s.active = active;
  s.transaction = transaction(pending, "pending");
  ASSERT_OK(server.tlsSave(s));
  // Profile 1 with the pending digest is found in the pending tree, not the active one.
  EXPECT_EQ(sslvpnruntime::encodeRuntime(server.tlsSavedRuntime(alone)),
            sslvpnruntime::encodeRuntime(tlsRuntimeFor(pending)));
  // Only the digest changes, and the same profile 1 is now found in the active tree.
  alone.configDigest = kDigest;
  EXPECT_EQ(sslvpnruntime::encodeRuntime(server.tlsSavedRuntime(alone)), sslvpnruntime::encodeRuntime(tlsRuntimeFor(active)));
  // A settled transaction's request is no candidate.
  s.transaction->status = "rolled_back";
  // The status is saved first because the lookup reads the journal file and not this local state.
  ASSERT_OK(server.tlsSave(s));
  alone.configDigest = pending.configDigest;
  EXPECT_EQ(sslvpnruntime::encodeRuntime(server.tlsSavedRuntime(alone)), sslvpnruntime::encodeRuntime(tlsRuntimeFor(alone)));
  // An unreadable journal: the record alone.
  put("{");
  // This digest matched the active tree before, so falling back to the record alone is due to the
  // unreadable file.
  alone.configDigest = kDigest;
  EXPECT_EQ(sslvpnruntime::encodeRuntime(server.tlsSavedRuntime(alone)), sslvpnruntime::encodeRuntime(tlsRuntimeFor(alone)));
}

}  // namespace
}  // namespace kiv::hostnetwork
