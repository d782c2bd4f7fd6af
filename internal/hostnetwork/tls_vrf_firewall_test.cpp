// The ingress guard document and its ownership test, and the VRF binding,
// forwarding zone and protected-zone operations against a simulated host.
#include "hostnetwork/tls_vrf_firewall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "hostnetwork/server.h"
#include "hostnetwork/tls_firewall_testing.h"
#include "hostnetwork/tls_testing.h"
#include "kivtest/assert_ok.h"
#include "kivtest/golden.h"
#include "kivtest/paths.h"
#include "kivtest/tempdir.h"

namespace kiv::hostnetwork {
namespace {

using ::testing::ElementsAre;
using testtls::FakeFirewalld;

// mgmt0 reaches management HTTPS on 10.10.0.1; the pool 10.20.0.10-20 makes four
// blocks, the last a single address.
tlsRecord guarded(std::int64_t id = 0) {
  // The management settings go into the plan before record() is called, so whatever that helper
  // derives from the plan already sees them. vrfFirewall is set on the record itself, because it
  // is not part of the plan.
  TLSPlan p = testtls::plan(id);
  p.allowManagementWeb = true;
  p.allowManagementNetworks = true;
  p.runtime.Gateway.ManagementHTTPSAddresses = {"10.10.0.1"};
  tlsRecord r = testtls::record(p);
  r.vrfFirewall = true;
  return r;
}

// A file that cannot be opened gives an empty string, not an error, so a caller has to check for
// that before it parses the text.
std::string source(const std::string& relative) {
  std::ifstream in(std::string(KIV_SOURCE_DIR) + "/" + relative);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The actions of the rules, in order.
std::vector<std::string> verdicts(const tlsRecord& r) {
  // The last element of a rule's expr is an object with the verdict as its key, "accept" or
  // "drop". The table and chain objects have no "rule" member and are skipped, so the result holds
  // one entry per rule.
  std::vector<std::string> out;
  for (const auto& o : tlsIngressObjects(r)) {
    if (o.contains("rule")) out.push_back(o["rule"]["expr"].back().begin().key());
  }
  return out;
}

// Profile 0 uses the bare table name and other ids are appended to it. The golden comparison fixes
// the document byte for byte, so a change of member order or spacing fails here; the newline is
// added for the comparison and is not part of the document.
TEST(TLSIngressDocument, NamesFollowTheProfileAndTheDocumentIsSortedAndCompact) {
  EXPECT_EQ(tlsIngressTable(guarded(0)), "kiv_tls_ingress");
  EXPECT_EQ(tlsIngressTable(guarded(3)), "kiv_tls_ingress_3");
  kivtest::expectGolden(tlsIngressJSON(guarded()) + "\n", "internal/hostnetwork/testdata/tls-ingress.nft.json");
}

TEST(TLSIngressDocument, ManagementAcceptsComeFirstForEveryInterfaceAddressAndBlock) {
  tlsRecord r = guarded();
  r.managementIngress = {"mgmt0", "mgmtvrf"};
  r.plan.runtime.Gateway.ManagementHTTPSAddresses = {"10.10.0.1", "10.10.0.2"};
  r.plan.runtime.Gateway.PoolStart = "10.20.0.8";
  // Both blocks hold eight addresses: .8 to .15 and .16 to .23. Two interfaces, two addresses and
  // two blocks make 2 x 2 x 2 = 8 accept rules, followed by one drop rule per block.
  r.plan.runtime.Gateway.PoolEnd = "10.20.0.23";  // 10.20.0.8/29 and 10.20.0.16/29
  std::vector<std::string> want(8, "accept");
  want.insert(want.end(), 2, "drop");
  EXPECT_EQ(verdicts(r), want);
  // Objects 0 and 1 are the table and the chain, so rules start at index 2. The block changes
  // fastest (2 to 3), then the address (2 to 4), then the interface (2 to 6). Within an accept
  // rule the matches are interface, pool block and management address.
  const auto objects = tlsIngressObjects(r);
  // Interface, then address, then block.
  EXPECT_EQ(objects[2]["rule"]["expr"][0]["match"]["right"], "mgmt0");
  EXPECT_EQ(objects[3]["rule"]["expr"][1]["match"]["right"]["prefix"]["addr"], "10.20.0.16");
  EXPECT_EQ(objects[4]["rule"]["expr"][2]["match"]["right"], "10.10.0.2");
  EXPECT_EQ(objects[6]["rule"]["expr"][0]["match"]["right"], "mgmtvrf");

  // The interfaces and addresses are still set, yet the accept rules go when management web access
  // is off. The two drops must stay, since they do not depend on that setting.
  r.plan.allowManagementWeb = false;
  EXPECT_EQ(verdicts(r), std::vector<std::string>(2, "drop"));
}

TEST(TLSIngressDocument, ASingleAddressIsWrittenBareAndABlockAsAPrefix) {
  EXPECT_EQ(tlsNFTPrefix(Prefix4{0x0a140014, 32}), "10.20.0.20");
  EXPECT_EQ(tlsNFTPrefix(Prefix4{0x0a140010, 30}),
            (platform::json::Value{{"prefix", {{"addr", "10.20.0.16"}, {"len", 30}}}}));
  tlsRecord r = guarded();
  r.plan.allowManagementWeb = false;
  // Equal ends make a pool of one address and so a single /32 block. With no accept rules the
  // document is table, chain and one drop, which is three objects. In a drop rule the pool block
  // is the third match, not the second as in an accept rule.
  r.plan.runtime.Gateway.PoolStart = r.plan.runtime.Gateway.PoolEnd = "10.20.0.20";
  const auto objects = tlsIngressObjects(r);
  ASSERT_EQ(objects.size(), 3u);
  EXPECT_EQ(objects[2]["rule"]["expr"][2]["match"]["right"], "10.20.0.20");
}

// The recorded listing is of the target's nft, which lists the table comment
// (this machine's nft 1.0.6 drops it): these cases depend on that form.
TEST(TLSIngressOwned, TargetFormListingsAreOwnedOnlyWhenExactlyTheDocument) {
  // The metainfo object comes first in the recording, so the table is element 1, the chain is
  // element 2 and the rules start at element 3. The indexes in the cases below rely on this.
  const std::string recorded = source("internal/hostnetwork/testdata/tls-ingress-listing.json");
  ASSERT_FALSE(recorded.empty());
  const tlsRecord r = guarded();
  // Each call parses the recording afresh, so one case's change cannot reach the next. The change
  // is handed the "nftables" array, not the whole document.
  auto edit = [&](const std::function<void(nlohmann::json&)>& change) {
    auto d = nlohmann::json::parse(recorded);
    change(d["nftables"]);
    return d.dump();
  };
  struct Case {
    const char* name;
    std::string listing;
    bool owned;
  };
  // Most refused cases differ from the recording in a single point, to show that each point counts
  // alone. The priority -310.0 is still owned because numbers compare by value. The oversized case
  // only adds trailing spaces, which JSON allows, so its refusal comes from the size limit and not
  // from the content.
  const std::vector<Case> cases = {
      {"as recorded", recorded, true},
      {"other handles", edit([](auto& l) {
         // Handles are numbers given out when a table is loaded, so they differ from one load to
         // the next and cannot decide ownership. Adding 90 changes each one that is present.
         for (auto& o : l)
           for (auto& [k, v] : o.items())
             if (v.contains("handle")) v["handle"] = 90 + v["handle"].template get<int>();
       }),
       true},
      {"without metainfo", edit([](auto& l) { l.erase(l.begin()); }), true},
      {"members reordered, numbers as floats", edit([](auto& l) { l[2]["chain"]["prio"] = -310.0; }), true},
      {"an extra rule", edit([](auto& l) { l.push_back(l.back()); }), false},
      {"a rule missing", edit([](auto& l) { l.erase(l.end() - 1); }), false},
      {"rules swapped", edit([](auto& l) { std::swap(l[3], l[4]); }), false},
      {"changed comment", edit([](auto& l) { l[1]["table"]["comment"] = "KIV TLS ingress v2"; }), false},
      {"no comment (nft 1.0.6)", edit([](auto& l) { l[1]["table"].erase("comment"); }), false},
      {"chain priority", edit([](auto& l) { l[2]["chain"]["prio"] = -300; }), false},
      {"extra member", edit([](auto& l) { l[2]["chain"]["comment"] = "x"; }), false},
      {"two members in one object", edit([](auto& l) { l[2]["set"] = nlohmann::json::object(); }), false},
      {"object not an object", edit([](auto& l) { l[2] = 7; }), false},
      {"not JSON", "table inet kiv_tls_ingress {", false},
      {"no list", R"({"nftables":{}})", false},
      {"another top-level member", edit([](auto&) {}).insert(1, R"("x":1,)"), false},
      {"oversized", recorded + std::string(kTLSIngressListingLimit, ' '), false},
  };
  for (const auto& c : cases) EXPECT_EQ(tlsIngressOwned(r, c.listing), c.owned) << c.name;
  // The listing is valid for profile 0 but names that profile's table, so a record with id 3 must
  // not claim it.
  EXPECT_FALSE(tlsIngressOwned(guarded(3), recorded));
}

// Starts from the written document instead of a recording, so the generator and the ownership test
// cannot drift apart, with or without an id suffix in the table name.
TEST(TLSIngressOwned, TheWrittenDocumentListsAsItselfWithHandles) {
  for (std::int64_t id : {0, 5}) {
    const tlsRecord r = guarded(id);
    auto d = nlohmann::json::parse(tlsIngressJSON(r));
    int handle = 0;
    // Every object of the document has a single member, and its value is the body that carries the
    // handle. This runs before the metainfo object is inserted, so that one gets no handle.
    for (auto& o : d["nftables"]) o.begin().value()["handle"] = ++handle;
    const nlohmann::json meta = {{"metainfo", {{"version", "1.1.1"}}}};
    d["nftables"].insert(d["nftables"].begin(), meta);
    EXPECT_TRUE(tlsIngressOwned(r, d.dump())) << id;
  }
}

// Runs the operations with a temporary state directory and a simulated firewalld and nft behind
// server.Run. A runner works on the fake it came from, so failures set on the fake later still
// take effect, and the fake must outlive the calls made through it. For that reason tests that use
// a fake per case set server.Run again each time.
class TLSVRFHost : public ::testing::Test {
 public:
  void SetUp() override {
    server.StateDir = tree.mkdir("state");
    server.Run = fw.runner();
  }
  platform::Context ctx() { return platform::Context::background(); }
  kivtest::TempTree tree;
  FakeFirewalld fw;
  Server server;
};

TEST_F(TLSVRFHost, TheGuardIsWrittenPrivatelyCheckedAndLoadedOnceAndDeletedOnce) {
  const tlsRecord r = guarded(3);
  const std::string file = server.StateDir + "/kiv_tls_ingress_3.nft.json";
  // An absent table is the answer false, not an error. The calls are cleared afterwards so that
  // the list below holds just the commands of the install.
  EXPECT_THAT(tlsIngressInspect(server, ctx(), r), ::testing::Optional(false));
  fw.calls.clear();
  ASSERT_OK(tlsIngressApply(server, ctx(), r, false));
  // The order matters: the listing shows that nothing is there yet, the check tries the file
  // without changing the host, and only then is the same file loaded.
  EXPECT_THAT(fw.calls, ElementsAre("nft -j list table inet kiv_tls_ingress_3", "nft --check -j -f " + file,
                                    "nft -j -f " + file));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask 07777 also covers the setuid, setgid and sticky bits, so the mode must be exactly
  // 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(tree.read("state/kiv_tls_ingress_3.nft.json"), tlsIngressJSON(r));
  EXPECT_THAT(tlsIngressInspect(server, ctx(), r), ::testing::Optional(true));

  // The second install finds its own table and stops after the listing, with no new check or load.
  // The second removal finds no table, so the two removals send one delete between them.
  fw.calls.clear();
  ASSERT_OK(tlsIngressApply(server, ctx(), r, false));
  EXPECT_THAT(fw.calls, ElementsAre("nft -j list table inet kiv_tls_ingress_3"));
  ASSERT_OK(tlsIngressApply(server, ctx(), r, true));
  ASSERT_OK(tlsIngressApply(server, ctx(), r, true));
  EXPECT_EQ(fw.count("nft delete table inet kiv_tls_ingress_3"), 1u);
  EXPECT_TRUE(fw.tables.empty());
}

// A failed listing must not be read as an absent table, and a table with the right name but other
// content must be neither replaced nor deleted. The foreign table here has the right family and
// name but no comment, chain or rules.
TEST_F(TLSVRFHost, TheGuardStopsAtAnythingItCannotOwn) {
  const tlsRecord r = guarded();
  const std::string file = server.StateDir + "/kiv_tls_ingress.nft.json";
  struct Case {
    const char* name;
    bool remove;
    std::function<void(FakeFirewalld&)> setup;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"listing fails", false, [](FakeFirewalld& f) { f.failFrom["nft -j list table inet kiv_tls_ingress"] = 1; },
       "cannot inspect VPN ingress protection"},
      {"foreign content on install", false,
       [](FakeFirewalld& f) {
         f.tables["kiv_tls_ingress"] = R"({"nftables":[{"table":{"family":"inet","name":"kiv_tls_ingress"}}]})";
       },
       "VPN ingress protection ownership changed"},
      {"foreign content on delete", true,
       [](FakeFirewalld& f) {
         f.tables["kiv_tls_ingress"] = R"({"nftables":[{"table":{"family":"inet","name":"kiv_tls_ingress"}}]})";
       },
       "VPN ingress protection ownership changed"},
      {"check refuses", false, [&](FakeFirewalld& f) { f.failFrom["nft --check -j -f " + file] = 1; },
       "cannot validate VPN ingress protection"},
      {"load refuses", false, [&](FakeFirewalld& f) { f.failFrom["nft -j -f " + file] = 1; },
       "cannot install VPN ingress protection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case keeps the tables and failures of one case out of the next.
    FakeFirewalld f;
    c.setup(f);
    server.Run = f.runner();
    auto st = tlsIngressApply(server, ctx(), r, c.remove);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    // Holds for all cases, also for a refused load: the error is returned without a delete being
    // sent.
    EXPECT_EQ(f.count("nft delete table inet kiv_tls_ingress"), 0u);
  }
}

// On removal vrfZonePreexisting decides: false means the activation made the binding and it is
// undone, true means it was there before and stays. A device found in another zone is an error in
// both directions, even where the removal would have left the binding alone.
TEST_F(TLSVRFHost, TheVRFBindingIsMadeWhenMissingAndUndoneOnlyWhenItWasMade) {
  struct Case {
    const char* name;
    std::optional<std::string> zone;  // blue's zone before; none: no zone
    bool preexisting;
    bool remove;
    std::vector<std::string> changes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"install without zone", std::nullopt, false, false, {"firewall-cmd --zone=trusted --add-interface=blue"}, ""},
      {"install already bound", "trusted", true, false, {}, ""},
      {"remove what the activation bound",
       "trusted",
       false,
       true,
       {"firewall-cmd --zone=trusted --remove-interface=blue"},
       ""},
      {"remove keeps a binding from before", "trusted", true, true, {}, ""},
      {"remove when already gone", std::nullopt, false, true, {}, ""},
      {"install in another zone", "public", false, false, {}, "VPN VRF firewall binding changed"},
      {"remove in another zone", "public", true, true, {}, "VPN VRF firewall binding changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFirewalld f;
    // The cases without a zone erase the entry explicitly and so do not depend on the zones a new
    // fake starts with.
    if (c.zone)
      f.zoneOf["blue"] = *c.zone;
    else
      f.zoneOf.erase("blue");
    server.Run = f.runner();
    tlsRecord r = guarded();
    r.vrfZonePreexisting = c.preexisting;
    auto st = tlsVRFBinding(server, ctx(), r, c.remove);
    if (c.error.empty())
      EXPECT_OK(st);
    else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
    // The fake's changes list holds the commands that alter the firewall, not the queries, so an
    // empty list means the host was left as it was.
    EXPECT_EQ(f.changes, c.changes);
  }
  // The last case's fake is gone by now, so the runner must point at the fixture's fake before the
  // next call.
  server.Run = fw.runner();
  fw.failFrom["firewall-cmd --get-zone-of-interface=blue"] = 1;
  auto st = tlsVRFBinding(server, ctx(), guarded(), false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "cannot inspect VPN VRF firewall binding");
}

// The policy must already list kiv-tls, and a zone besides kiv-tls and the record's own input zone
// must be guarded by another profile. This fixture has no journal, so nothing guards "public" and
// its presence stops the call, even a removal, before any change.
TEST_F(TLSVRFHost, TheForwardingZoneIsAddedAndRemovedBesideGuardedZonesOnly) {
  struct Case {
    const char* name;
    std::vector<std::string> ingress;
    bool remove;
    std::vector<std::string> changes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"add", {"kiv-tls"}, false, {"firewall-cmd --policy=kiv-tls-forward --add-ingress-zone=trusted"}, ""},
      {"already there", {"kiv-tls", "trusted"}, false, {}, ""},
      {"remove",
       {"kiv-tls", "trusted"},
       true,
       {"firewall-cmd --policy=kiv-tls-forward --remove-ingress-zone=trusted"},
       ""},
      {"already gone", {"kiv-tls"}, true, {}, ""},
      {"kiv-tls missing", {"trusted"}, false, {}, "VPN forwarding zones changed"},
      {"empty", {}, true, {}, "VPN forwarding zones changed"},
      {"unguarded zone", {"kiv-tls", "public"}, false, {}, "VPN forwarding zone ownership changed"},
      {"unguarded zone on removal",
       {"kiv-tls", "trusted", "public"},
       true,
       {},
       "VPN forwarding zone ownership changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFirewalld f;
    f.policies["kiv-tls-forward"].ingress = c.ingress;
    server.Run = f.runner();
    auto st = tlsVRFPolicy(server, ctx(), guarded(), c.remove);
    if (c.error.empty())
      EXPECT_OK(st);
    else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
    EXPECT_EQ(f.changes, c.changes);
  }
  // Switches back to the fixture's fake, since the one of the last case no longer exists.
  server.Run = fw.runner();
  fw.failFrom["firewall-cmd --policy=kiv-tls-forward --list-ingress-zones"] = 1;
  auto st = tlsVRFPolicy(server, ctx(), guarded(), false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "cannot inspect VPN forwarding zones");
}

TEST_F(TLSVRFHost, AZoneIsProtectedByAnotherJournaledProfileWithItsOwnGuard) {
  // No journal at all.
  EXPECT_FALSE(tlsProtectedInputZone(server, ctx(), "trusted", 9));

  // Profile 2 guards "trusted" (its guard installed); profile 4 guards "public"
  // without a table, in a pending transaction.
  tlsRecord two = testtls::record(testtls::plan(2));
  two.vrfFirewall = true;
  ASSERT_OK(tlsIngressApply(server, ctx(), two, false));
  tlsRecord four = testtls::record(testtls::plan(4));
  four.vrfFirewall = true;
  // Moving the rules is enough to change what profile 4 guards, because the input zone is read
  // from the record's firewall rules.
  for (auto& rule : four.firewall) {
    if (rule.zone == "trusted") rule.zone = "public";
  }
  tlsState state;
  state.active = two;
  tlsTransaction& tx = state.transaction.emplace();
  tx.id = std::string(43, 'A');
  tx.owner = std::string(64, 'a');
  tx.status = "pending";
  // The deadline is one hour after the clock's epoch, long past, and the pending request still
  // counts as a guard further down.
  tx.expiresAt = platform::SystemTime{} + std::chrono::hours(1);
  tx.request = four;
  ASSERT_OK(server.tlsSave(state));
  // tlsProtectedInputZone answers false for a journal it cannot read, so a bad record would make
  // the false checks below pass for the wrong reason. Loading it here rules that out.
  ASSERT_OK(server.tlsLoad());

  // No profile has id 9, so this call excludes nobody; the next one excludes the profile that
  // guards the zone.
  EXPECT_TRUE(tlsProtectedInputZone(server, ctx(), "trusted", 9));
  EXPECT_FALSE(tlsProtectedInputZone(server, ctx(), "trusted", 2));  // its only guard excluded
  EXPECT_FALSE(tlsProtectedInputZone(server, ctx(), "public", 9));   // no table
  // The journal is unchanged here; loading profile 4's table is the one thing that turns the
  // answer for "public" to true.
  ASSERT_OK(tlsIngressApply(server, ctx(), four, false));
  EXPECT_TRUE(tlsProtectedInputZone(server, ctx(), "public", 9));
  // A settled transaction's request guards nothing.
  state.transaction->status = "confirmed";
  // Profile 4's table is still loaded, so the status alone turns the answer back to false.
  ASSERT_OK(server.tlsSave(state));
  EXPECT_FALSE(tlsProtectedInputZone(server, ctx(), "public", 9));
  // An inspection error counts as unguarded.
  fw.failFrom["nft -j list table inet kiv_tls_ingress_2"] = 1;
  EXPECT_FALSE(tlsProtectedInputZone(server, ctx(), "trusted", 9));
}

}  // namespace
}  // namespace kiv::hostnetwork
