// The BGP key store: keychain rules, the file's form and its load and save
// guards, the edit operations, the list and edit routes through the
// dispatcher, the apply to a running BIRD with its fallback, and start-up
// recovery of an edit left pending.
#include "hostnetwork/bgp_keys.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hostnetwork/routing_bird.h"
#include "hostnetwork/routing_bird_testing.h"
#include "hostnetwork/routing_journal_testing.h"
#include "hostnetwork/server.h"
#include "hostnetwork/server_testing.h"
#include "kivtest/tempdir.h"
#include "platform/crypto.h"
#include "platform/encoding.h"

namespace kiv::hostnetwork {
namespace {

using namespace std::chrono_literals;
using platform::CommandResult;
using platform::Context;
using testbird::slurp;
using testhttp::FakeRequest;
using testhttp::FakeResponse;

// The one number serves as ID, send ID and receive ID, so keys built with different numbers also
// meet the TCP-AO uniqueness rules. The key is not preferred by default, so a keychain made from
// these helpers needs one call that passes true.
BGPKey key(std::uint8_t id, std::string secret = "s3cret", bool preferred = false, std::string algorithm = "md5") {
  return BGPKey{.ID = id, .SendID = id, .ReceiveID = id, .Algorithm = std::move(algorithm), .Preferred = preferred,
                .Secret = std::move(secret)};
}

// Gives a one-key keychain that validates in either mode, because the algorithm follows the mode
// and the single key is preferred. The mode is copied rather than moved, since the same
// initializer reads it again to pick the algorithm.
BGPKeychain chain(std::string name = "edge", std::string mode = "md5") {
  return BGPKeychain{std::move(name), mode, {key(1, "s3cret", true, mode == "md5" ? "md5" : "hmac-sha256")}};
}

// ---- Records ----

TEST(BGPKeychainTest, RulesInOrder) {
  // Starts from a valid two-key MD5 keychain and applies one change, so a row's error comes from
  // that change. The baseline has distinct IDs and exactly one preferred key, and a row that needs
  // another start must set it up in its lambda.
  auto with = [](auto change) {
    BGPKeychain c{"edge", "md5", {key(1, "one", true), key(2, "two")}};
    change(c);
    return c;
  };
  struct Case {
    std::string name;
    BGPKeychain chain;
    std::string want;  // empty: valid
  };
  // Some changes break two rules at once, and the wanted message then fixes which is checked
  // first. Clearing the keys also leaves no preferred key, yet the 1 to 16 count must be the error
  // reported. Limits are tried on both sides: 16 and 17 keys, 80 and 81 bytes.
  const std::vector<Case> cases = {
      {"valid", with([](BGPKeychain&) {}), ""},
      {"md5 shares send and receive ids", with([](BGPKeychain& c) { c.Keys[1].SendID = c.Keys[1].ReceiveID = 1; }), ""},
      {"bad mode", with([](BGPKeychain& c) { c.Mode = "sha"; }), "choose MD5 or TCP-AO and a valid keychain"},
      {"bad name", with([](BGPKeychain& c) { c.Name = "1edge"; }), "choose MD5 or TCP-AO and a valid keychain"},
      {"name of 33", with([](BGPKeychain& c) { c.Name = "e" + std::string(32, 'x'); }),
       "choose MD5 or TCP-AO and a valid keychain"},
      {"no keys", with([](BGPKeychain& c) { c.Keys.clear(); }), "a keychain requires 1 to 16 keys"},
      {"17 keys", with([](BGPKeychain& c) { for (int i = 3; i <= 17; ++i) c.Keys.push_back(key(i)); }),
       "a keychain requires 1 to 16 keys"},
      {"16 keys", with([](BGPKeychain& c) { for (int i = 3; i <= 16; ++i) c.Keys.push_back(key(i)); }), ""},
      {"same id", with([](BGPKeychain& c) { c.Keys[1].ID = 1; }), "key IDs, send IDs and receive IDs must be unique"},
      {"tcp-ao same send id",
       with([](BGPKeychain& c) {
         c.Mode = "tcp-ao";
         // Switching the mode alone would leave md5 algorithms, which TCP-AO refuses, as the
         // "tcp-ao with md5" row shows. Changing them as well leaves the shared send ID as the one
         // thing to refuse.
         for (auto& k : c.Keys) k.Algorithm = "hmac-sha256";
         c.Keys[1].SendID = 1;
       }),
       "key IDs, send IDs and receive IDs must be unique"},
      {"tcp-ao same receive id",
       with([](BGPKeychain& c) {
         c.Mode = "tcp-ao";
         for (auto& k : c.Keys) k.Algorithm = "hmac-sha1-96";
         // Key 1 already receives with ID 1. MD5 accepts such sharing, as the second row shows, so
         // uniqueness of send and receive IDs depends on the mode, while a repeated key ID is
         // refused under MD5 too.
         c.Keys[1].ReceiveID = 1;
       }),
       "key IDs, send IDs and receive IDs must be unique"},
      {"empty secret", with([](BGPKeychain& c) { c.Keys[1].Secret.clear(); }),
       "keys require 1 to 80 printable ASCII characters"},
      {"81 bytes", with([](BGPKeychain& c) { c.Keys[1].Secret = std::string(81, 'k'); }),
       "keys require 1 to 80 printable ASCII characters"},
      {"80 bytes", with([](BGPKeychain& c) { c.Keys[1].Secret = std::string(80, '~'); }), ""},
      {"tab", with([](BGPKeychain& c) { c.Keys[1].Secret = "a\tb"; }), "keys require printable ASCII characters"},
      {"non-ASCII", with([](BGPKeychain& c) { c.Keys[1].Secret = "schl\xc3\xbcssel"; }),
       "keys require printable ASCII characters"},
      {"md5 with sha", with([](BGPKeychain& c) { c.Keys[1].Algorithm = "hmac-sha256"; }), "unsupported key algorithm"},
      {"tcp-ao with md5", with([](BGPKeychain& c) { c.Mode = "tcp-ao"; }), "unsupported key algorithm"},
      {"preferred and deprecated", with([](BGPKeychain& c) { c.Keys[0].Deprecated = true; }),
       "the preferred key cannot be deprecated"},
      {"two preferred", with([](BGPKeychain& c) { c.Keys[1].Preferred = true; }), "choose exactly one preferred key"},
      {"none preferred", with([](BGPKeychain& c) { c.Keys[0].Preferred = false; }), "choose exactly one preferred key"},
  };
  for (const auto& c : cases) {
    // An empty want means the keychain must validate. In the other branch ASSERT ends the test
    // before error() is read from a result that holds none.
    auto s = c.chain.validate();
    if (c.want.empty()) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().message(), c.want) << c.name;
    }
  }
}

TEST(BGPKeyStoreTest, ChainMatchesNameAndMode) {
  // The two keychains differ in mode, so a lookup by name alone would find "edge" for both
  // requests below and miss that the second asks for the wrong mode.
  bgpKeyStore s{.Chains = {chain("edge"), chain("core", "tcp-ao")}};
  BGPAuthentication md5{"md5", "edge"}, ao{"tcp-ao", "edge"};
  // Comparing addresses shows that the lookup returns a pointer into the store itself, not a copy,
  // so it is good only while Chains is neither resized nor destroyed.
  EXPECT_EQ(*s.chain(&md5), &s.Chains[0]);
  // A neighbour without authentication is a success holding a null pointer, not an error, so
  // callers must test the pointer as well as the result.
  EXPECT_EQ(*s.chain(nullptr), nullptr);
  EXPECT_EQ(s.chain(&ao).error().message(), "keychain edge is not configured for tcp-ao");
}

TEST(BGPKeyStoreTest, FileFormRoundTripsAndRefusesWhatLoadWouldRefuse) {
  bgpKeyStore s{.Generation = 7, .Chains = {chain("edge")}};
  auto bytes = bgpKeysEncode(s);
  ASSERT_TRUE(bytes);
  // The exact text pins the member order and shows that "pending" is left out while it is false. A
  // change to either alters the bytes of stores already on disk.
  EXPECT_EQ(*bytes,
            R"({"version":1,"generation":7,"chains":[{"name":"edge","mode":"md5","keys":[{"id":1,"sendId":1,)"
            R"("receiveId":1,"algorithm":"md5","preferred":true,"deprecated":false,"secret":"s3cret"}]}]})");
  EXPECT_EQ(*bgpKeysDecode(*bytes), s);
  s.Pending = true;
  // Once set, the flag is written between the generation and the keychains, so an interrupted edit
  // can be recognised from the file after a restart.
  EXPECT_NE(bgpKeysEncode(s)->find(R"("generation":7,"pending":true,"chains")"), std::string::npos);

  struct Case {
    std::string name;
    std::string bytes;
    bool valid;
  };
  // The accepted rows also show what the file may leave out: the last one has no generation, send
  // ID, receive ID or deprecated flag and still loads. The version may not be left out, and a
  // value other than 1 is refused.
  const std::vector<Case> cases = {
      {"undeclared members ignored", R"({"version":1,"generation":2,"chains":[],"note":"x"})", true},
      {"version 2", R"({"version":2,"generation":2,"chains":[]})", false},
      {"no version", R"({"generation":2,"chains":[]})", false},
      {"not JSON", "{", false},
      {"duplicate names", fmt::format(R"({{"version":1,"chains":[{0},{0}]}})", platform::json::encode(toValue(chain()))),
       false},
      {"broken keychain", R"({"version":1,"chains":[{"name":"edge","mode":"md5","keys":[]}]})", false},
      // Written before such secrets were refused: it loads, BIRD never gets it.
      {"quote in a secret",
       R"({"version":1,"chains":[{"name":"edge","mode":"md5","keys":[{"id":1,"algorithm":"md5","preferred":true,"secret":"a\"b"}]}]})",
       true},
  };
  for (const auto& c : cases) {
    auto r = bgpKeysDecode(c.bytes);
    EXPECT_EQ(r.has_value(), c.valid) << c.name;
    if (!r) {
      // Decoding folds its different causes into one message, so the text cannot tell a syntax
      // error from a broken keychain rule.
      EXPECT_EQ(r.error().message(), "BGP key store is invalid") << c.name;
    }
  }

  bgpKeyStore many;
  // The 257 names differ and the keychains are valid by themselves, so the count is the one rule
  // broken here.
  for (int i = 0; i < 257; ++i) many.Chains.push_back(chain(fmt::format("c{}", i)));
  EXPECT_EQ(bgpKeysEncode(many).error().message(), "at most 256 keychains are supported");
  many.Chains.resize(2);
  many.Chains[1].Name = "c0";
  EXPECT_EQ(bgpKeysEncode(many).error().message(), "duplicate keychain");
  // The second keychain still carries the duplicate name c0 but now has no keys as well. Getting
  // the key-count message shows that a keychain's own rules are checked before its name is
  // compared with the others.
  many.Chains[1].Keys.clear();
  EXPECT_EQ(bgpKeysEncode(many).error().message(), "a keychain requires 1 to 16 keys");
}

TEST(BGPKeyStoreTest, AStoreOverTheBoundIsFullAndEveryWrittenStoreLoads) {
  // 256 keychains of 16 keys with 80-byte secrets are about three times the bound.
  bgpKeyStore s;
  std::size_t last = 0;
  // The secrets alone would come to 256 x 16 x 80 = 327,680 bytes, over the bound of 262,144, so
  // the loop has to meet a refusal before it runs out of keychains.
  for (int c = 0; c < 256; ++c) {
    BGPKeychain k{fmt::format("chain-{:03}", c), "md5", {}};
    for (int i = 0; i < 16; ++i) k.Keys.push_back(key(i + 1, std::string(80, 'a' + i), i == 0));
    s.Chains.push_back(std::move(k));
    auto bytes = bgpKeysEncode(s);
    if (!bytes) {
      EXPECT_EQ(bytes.error().message(), "BGP key store is full");
      break;
    }
    ASSERT_LE(bytes->size(), kBGPKeyStoreLimit);
    last = bytes->size();
  }
  // The last store that encoded must lie close under the bound, which shows that size caused the
  // refusal. One keychain of this shape takes about 2,960 bytes, more than the 2,000 allowed here,
  // so a change to the names, secret length or key members can move the last fit out of this
  // range.
  EXPECT_GT(last, kBGPKeyStoreLimit - 2000);
  // The loop breaks with the overflowing keychain still in the store, so encoding must fail again.
  // This also fails the test if the loop ended without a refusal.
  EXPECT_FALSE(bgpKeysEncode(s));
}

TEST(BGPKeysEditTest, Operations) {
  BGPKeychain two{"edge", "md5", {key(1, "one", true), key(2, "two")}};
  two.Keys[1].Deprecated = true;
  // Const, because an edit returns a changed copy and leaves its input alone, which lets the rows
  // share one store. Key 2 of "edge" starts deprecated for the rows that prefer it or deprecate it
  // again.
  const bgpKeyStore store{.Generation = 3, .Chains = {two, chain("core", "tcp-ao")}};
  auto add = [](std::string chainName, std::string mode, std::optional<BGPKey> k) {
    return BGPKeyRequest{.Operation = "add", .Generation = 3, .Chain = std::move(chainName), .Mode = std::move(mode),
                         .Key = std::move(k)};
  };
  auto op = [](std::string operation, std::uint8_t id, std::string chainName = "edge") {
    return BGPKeyRequest{.Operation = std::move(operation), .Generation = 3, .Chain = std::move(chainName), .ID = id};
  };
  // Asks for both flags at once, a combination that validation refuses. The add row using it
  // succeeds because the edit clears the two flags instead of trusting the request.
  BGPKey claimed = key(9, "new", true);
  claimed.Deprecated = true;
  struct Case {
    std::string name;
    BGPKeyRequest request;
    int status;  // 0: accepted
    std::string want;
    std::function<void(const bgpKeyStore&)> check;
  };
  // A secret ends up between double quotes in BIRD's credential file, so the quote row's text
  // would close the string and add a statement of its own. The edit refuses quotes and backslashes
  // itself, while the rule for stored keychains lets them load.
  const std::vector<Case> cases = {
      {"new keychain: its key is preferred whatever was asked", add("fresh", "md5", key(4, "k", false)), 0, "",
       [](const bgpKeyStore& s) {
         ASSERT_EQ(s.Chains.size(), 3u);
         EXPECT_EQ(s.Chains[2].Name, "fresh");
         EXPECT_TRUE(s.Chains[2].Keys[0].Preferred);
       }},
      {"existing keychain: the new key is neither preferred nor deprecated", add("edge", "", claimed), 0, "",
       [](const bgpKeyStore& s) {
         const auto& k = s.Chains[0].Keys.back();
         EXPECT_EQ(k.ID, 9);
         EXPECT_FALSE(k.Preferred || k.Deprecated);
         // The old key stays in use after an add. Moving to the new one takes a separate prefer,
         // which gives the other end time to learn the new key first.
         EXPECT_TRUE(s.Chains[0].Keys[0].Preferred);
       }},
      {"existing keychain, same mode", add("edge", "md5", key(5)), 0, "", {}},
      {"existing keychain, other mode", add("edge", "tcp-ao", key(5)), 400,
       "a keychain's authentication mode cannot be changed", {}},
      {"new keychain, no mode", add("fresh", "", key(5)), 400, "choose MD5 or SHA TCP-AO", {}},
      {"no key", add("edge", "", std::nullopt), 400, "enter the new key", {}},
      {"empty secret", add("edge", "", key(5, "")), 400, "enter the new key", {}},
      {"quote", add("edge", "", key(5, "x\";multihop 255;#")), 400, "keys cannot contain double quotes or backslashes",
       {}},
      {"backslash", add("edge", "", key(5, "a\\b")), 400, "keys cannot contain double quotes or backslashes", {}},
      {"taken id", add("edge", "", key(2)), 409, "key ID already exists; add a new ID to rotate keys", {}},
      {"tab", add("edge", "", key(5, "a\tb")), 400, "keys require printable ASCII characters", {}},
      {"wrong algorithm", add("core", "", key(5)), 400, "unsupported key algorithm", {}},
      {"unknown operation", BGPKeyRequest{.Operation = "remove", .Chain = "edge"}, 400, "unsupported key operation",
       {}},
      {"prefer a deprecated key", op("prefer", 2), 0, "",
       [](const bgpKeyStore& s) {
         EXPECT_FALSE(s.Chains[0].Keys[0].Preferred);
         EXPECT_TRUE(s.Chains[0].Keys[1].Preferred);
         // Preferring a key also lifts its deprecated mark. Without that, the result would break
         // the rule that the preferred key cannot be deprecated.
         EXPECT_FALSE(s.Chains[0].Keys[1].Deprecated);
       }},
      {"deprecate the preferred key", op("deprecate", 1), 400, "the preferred key cannot be deprecated", {}},
      {"deprecate again", op("deprecate", 2), 0, "", {}},
      {"prefer on a missing keychain", op("prefer", 1, "nosuch"), 400, "choose an existing keychain and key ID", {}},
      {"deprecate with a key", [&] { auto r = op("deprecate", 2); r.Key = key(2); return r; }(), 400,
       "choose an existing keychain and key ID", {}},
      {"missing id", op("prefer", 7), 400, "key ID was not found", {}},
  };
  for (const auto& c : cases) {
    auto r = bgpKeysEdit(store, c.request);
    if (c.status == 0) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message;
      // The edit leaves the generation as it was. Through the route an accepted edit raises it by
      // one, from 0 to 1 on the first add, so that step happens outside this function.
      EXPECT_EQ(r->Generation, 3u) << c.name;
      if (c.check) c.check(*r);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().status, c.status) << c.name;
      EXPECT_EQ(r.error().message, c.want) << c.name;
    }
  }
  BGPKeychain full{"edge", "md5", {key(1, "k", true)}};
  for (int i = 2; i <= 16; ++i) full.Keys.push_back(key(i));
  // The store here sets no generation while the request says 3, and the key count is still the
  // error. The edit function therefore does not compare generations on this path; the route
  // answers a stale one with 409.
  auto seventeenth = bgpKeysEdit(bgpKeyStore{.Chains = {full}}, add("edge", "", key(17)));
  ASSERT_FALSE(seventeenth);
  EXPECT_EQ(seventeenth.error().message, "a keychain requires 1 to 16 keys");
}

TEST(BGPKeysPlatformTest, PlanCheckNamesTheFirstNeighbourTheHostCannotRun) {
  RoutingPlan p = testbird::birdPlan("md5", "edge");
  // Pushing a copy of the vector's own element is well defined, even when the vector reallocates.
  // The plan then has two BGP entries, and the changes below touch the second, so the index in an
  // error tells which one was reported.
  p.bgp.push_back(p.bgp[0]);
  p.bgp[1].neighbors.push_back(p.bgp[1].neighbors[0]);
  p.bgp[1].neighbors[1].authentication->mode = "tcp-ao";
  p.bgp[1].neighbors[1].address = "10.1.0.9";
  EXPECT_TRUE(validateBGPAuthenticationPlatform(p, true, false));
  // The second argument says whether the kernel has TCP-AO, the third whether FIPS mode is on.
  // Under FIPS several MD5 neighbours fail, and the first in plan order, entry 0 neighbour 0, must
  // be the one named.
  auto fips = validateBGPAuthenticationPlatform(p, true, true);
  ASSERT_FALSE(fips);
  EXPECT_EQ(fips.error().field, "routing.bgp[0].neighbors[0].authentication");
  EXPECT_EQ(fips.error().message,
            "BGP VRF blue neighbor 10.1.0.2: MD5 authentication is disabled by FIPS mode. Select SHA TCP-AO or "
            "explicitly change the appliance's FIPS policy.");
  // With neither feature present the MD5 neighbours pass, so the check has to walk on to the one
  // TCP-AO neighbour, the second of the second entry.
  auto ao = validateBGPAuthenticationPlatform(p, false, false);
  ASSERT_FALSE(ao);
  EXPECT_EQ(ao.error().field, "routing.bgp[1].neighbors[1].authentication");
  EXPECT_EQ(ao.error().message,
            "BGP VRF blue neighbor 10.1.0.9: SHA TCP-AO requires the prepared KIV kernel. Finish the platform "
            "upgrade and restart first.");
}

// These results belong to the machine that runs the test, and a host with TCP-AO or FIPS mode
// fails here. The list bodies in ListAndFirstAdd spell out the same two false values and would
// need changing too.
TEST(BGPKeysPlatformTest, ProbesOfThisHost) {
  // Neither Debian kernel here has TCP-AO; the sandbox is not in FIPS mode.
  EXPECT_FALSE(bgpTCPAOSupported());
  EXPECT_FALSE(bgpFIPSMode());
}

// ---- The routes ----

class BGPKeysRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.StateDir = tree.mkdir("state");
    host.copies = tree.mkdir("copies");
    // The fake host must look at the same directory the server writes to, so the path is taken
    // from the server after its state directory is set.
    host.birdDir = server.birdDir();
    // The server's commands go to the fake host, which records them in calls as path and
    // arguments. Tests that count commands clear that list first.
    server.Run = [this](const Context& c, const std::string& p, const std::vector<std::string>& a) {
      return host.run(c, p, a);
    };
  }
  void TearDown() override { host.bird.stop(); }

  FakeResponse get() { return testhttp::serve(server, FakeRequest("GET", "/network/bgp-keys")); }
  FakeResponse edit(const std::string& body) {
    return testhttp::serve(server, FakeRequest("POST", "/network/bgp-keys/edit", std::string(64, 'a'), body));
  }
  static std::string addBody(std::uint64_t generation, std::string chainName, int id, std::string secret,
                             std::string mode = "md5") {
    platform::json::Value k{{"id", id}, {"algorithm", mode == "md5" ? "md5" : "hmac-sha256"}, {"secret", secret}};
    // The comma operator puts both assignments under the one if. An MD5 body omits the two IDs,
    // which is why the first add below is listed with sendId and receiveId 0.
    if (mode != "md5") k["sendId"] = id, k["receiveId"] = id;
    return platform::json::encode(
        {{"operation", "add"}, {"generation", generation}, {"chain", chainName}, {"mode", mode}, {"key", k}});
  }
  std::string storeBytes() { return slurp(server.bgpKeysPath()); }
  // A digest of the raw bytes shows a change in layout or whitespace too, where comparing decoded
  // stores would miss it.
  std::string storeDigest() { return platform::hexEncode(platform::sha256(storeBytes())); }
  // An active routing record whose BIRD neighbour uses `chainName`, with its
  // bird.conf and credential installed as a start left them.
  void activateBIRD(const std::string& chainName = "edge") {
    // The keychain must already be in the store, since starting BIRD writes the credential from
    // it, so callers add it through the route first. A failed ASSERT in here returns from this
    // helper only, and the calling test carries on.
    routingState s{.format = 4, .active = testbird::record(testbird::birdPlan("md5", chainName))};
    auto saved = server.routingSave(s);
    ASSERT_TRUE(saved) << saved.error().message();
    ASSERT_TRUE(server.routingBGPStart(ctx(), s.active->plan));
    // Drops the commands of the start, so what a test finds in calls afterwards comes from its own
    // edits.
    host.calls.clear();
  }
  void expectNoSecret(const FakeResponse& r) {
    // Looks for the member name as well as the value, so even an empty "secret" member in an
    // answer fails.
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("s3cret"), std::string::npos) << r.body;
  }
  static Context ctx() { return Context::background().withTimeout(60s); }

  // Members are destroyed in reverse order: the server, whose Run uses the host, goes first, and
  // the directories outlive both.
  kivtest::TempTree tree;
  testbird::BIRDHost host;
  Server server;
};

TEST_F(BGPKeysRouteTest, ListAndFirstAdd) {
  auto empty = get();
  EXPECT_EQ(empty.status, 200);
  // A store file that does not exist counts as an empty store at generation 0, not as an error.
  // The first add must therefore send generation 0.
  EXPECT_EQ(empty.body, R"({"chains":[],"fipsMode":false,"generation":0,"pending":false,"tcpAOSupported":false})" "\n");
  EXPECT_FALSE(std::filesystem::exists(server.bgpKeysPath())) << "a list writes nothing";

  auto added = edit(addBody(0, "edge", 1, "s3cret"));
  ASSERT_EQ(added.status, 200) << added.body;
  // The first key of a new keychain becomes preferred although the body did not ask for it. The
  // answer to an edit is the same list a GET gives, so a client gets the next generation without
  // asking again.
  EXPECT_EQ(added.body,
            R"({"chains":[{"name":"edge","mode":"md5","keys":[{"id":1,"sendId":0,"receiveId":0,"algorithm":"md5",)"
            R"("preferred":true,"deprecated":false}]}],"fipsMode":false,"generation":1,"pending":false,)"
            R"("tcpAOSupported":false})" "\n");
  expectNoSecret(added);
  EXPECT_EQ(get().body, added.body);
  struct stat st {};
  ASSERT_EQ(::stat(server.bgpKeysPath().c_str(), &st), 0);
  // The mask covers the set-ID and sticky bits too, so the mode must be exactly 0600. Loading
  // refuses a looser one, as the 0640 case in AnUnsafeStoreAnswers503ForEveryMethod shows.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(storeBytes().find("\"secret\":\"s3cret\""), std::string::npos);
  // Nothing runs BIRD while no routing plan uses it.
  EXPECT_TRUE(host.calls.empty());

  // This request is stale and also repeats key ID 1. Both answer 409, and the message shows that
  // the generation is compared first.
  auto again = edit(addBody(0, "edge", 1, "s3cret"));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, R"({"error":"keychains changed; refresh before editing"})" "\n");
}

TEST_F(BGPKeysRouteTest, RefusalsLeaveTheStoreByteIdentical) {
  ASSERT_EQ(edit(addBody(0, "edge", 1, "s3cret")).status, 200);
  const std::string before = storeDigest();
  struct Case {
    std::string name;
    std::string method;
    std::string body;
    int status;
    std::string want;
  };
  // The store is at generation 1 after the add above, so rows meant to reach a later check send 1.
  // Unlike the file, a request may not carry undeclared members. An ID of 256 does not fit the
  // 8-bit field and is refused rather than wrapped to 0.
  const std::vector<Case> cases = {
      {"quote injection", "POST", addBody(1, "edge", 2, "x\";multihop 255;#"), 400,
       "keys cannot contain double quotes or backslashes"},
      {"method", "PUT", "", 405, "GET or POST required"},
      {"not JSON", "POST", "{", 400, "invalid network request"},
      {"two objects", "POST", addBody(1, "edge", 2, "k") + "{}", 400, "one JSON object required"},
      {"undeclared member", "POST", R"({"operation":"add","generation":1,"chain":"edge","password":"x"})", 400,
       "invalid network request"},
      {"id above 255", "POST", R"({"operation":"prefer","generation":1,"chain":"edge","id":256})", 400,
       "invalid network request"},
      {"key id above 255", "POST", R"({"operation":"add","generation":1,"chain":"edge","key":{"id":300,"secret":"k"}})",
       400, "invalid network request"},
      {"over 16 KiB", "POST", addBody(1, "edge", 2, std::string(17000, 'k')), 400, "invalid network request"},
      {"stale generation", "POST", addBody(0, "edge", 2, "k"), 409, "keychains changed; refresh before editing"},
      {"bad chain name", "POST", addBody(1, "-edge", 2, "k"), 400,
       "enter a keychain name using letters, digits, underscores or hyphens"},
      {"mode change", "POST", addBody(1, "edge", 2, "k", "tcp-ao"), 400,
       "a keychain's authentication mode cannot be changed"},
      {"deprecate preferred", "POST", R"({"operation":"deprecate","generation":1,"chain":"edge","id":1})", 400,
       "the preferred key cannot be deprecated"},
      {"taken id", "POST", addBody(1, "edge", 1, "k"), 409, "key ID already exists; add a new ID to rotate keys"},
  };
  for (const auto& c : cases) {
    auto r = testhttp::serve(server, FakeRequest(c.method, "/network/bgp-keys/edit", std::string(64, 'a'), c.body));
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, fmt::format(R"({{"error":"{}"}})", c.want) + "\n") << c.name;
    // Checked after each row, so a refusal that had already written something is pinned to the
    // request that caused it.
    EXPECT_EQ(storeDigest(), before) << c.name;
  }
  // Held by a pending transaction of this daemon: no lock is taken.
  server.maintenanceHolders.insert(MaintenanceHolder::routing);
  auto waiting = edit(addBody(1, "edge", 2, "k"));
  server.maintenanceHolders.clear();
  EXPECT_EQ(waiting.status, 409);
  EXPECT_EQ(waiting.body, R"({"error":"wait for pending network work to finish"})" "\n");
  EXPECT_EQ(storeDigest(), before);
}

TEST_F(BGPKeysRouteTest, AnUnsafeStoreAnswers503ForEveryMethod) {
  ASSERT_EQ(edit(addBody(0, "edge", 1, "s3cret")).status, 200);
  const std::string good = storeBytes();
  const std::string unsafe = R"({"error":"BGP key store is unavailable or unsafe"})" "\n";
  auto expect503 = [&](const std::string& name, const std::string& want = "") {
    // DELETE is not a method of this route, yet it must answer 503 too, so the store is loaded
    // before the method is judged.
    for (const char* method : {"GET", "POST", "DELETE"}) {
      auto r = testhttp::serve(server, FakeRequest(method, "/network/bgp-keys", std::string(64, 'a'), "{}"));
      EXPECT_EQ(r.status, 503) << name << " " << method;
      EXPECT_EQ(r.body, want.empty() ? unsafe : want) << name << " " << method;
    }
  };
  ::chmod(server.bgpKeysPath().c_str(), 0640);
  expect503("mode 0640");
  // The path must be free first, because creating a link over an existing name throws.
  std::filesystem::remove(server.bgpKeysPath());
  // The link leads to a valid store, so being a link is what makes it unsafe.
  std::filesystem::create_symlink(tree.write("elsewhere", good), server.bgpKeysPath());
  expect503("link");
  // Removes the link itself and not its target. Otherwise the next write would go through it to
  // the other file.
  std::filesystem::remove(server.bgpKeysPath());
  // Trailing spaces are valid JSON, so padding a good store to one byte over the bound leaves its
  // size as the reason for refusal.
  tree.write("state/bgp-keys.json", good + std::string(kBGPKeyStoreLimit + 1 - good.size(), ' '));
  expect503("262,145 bytes");
  // A file that can be read but not accepted gets its own message, distinct from one whose mode,
  // type or size is unsafe.
  tree.write("state/bgp-keys.json", R"({"version":2,"generation":0,"chains":[]})");
  expect503("version 2", R"({"error":"BGP key store is invalid"})" "\n");
  // One byte less is within the bound.
  tree.write("state/bgp-keys.json", good + std::string(kBGPKeyStoreLimit - good.size(), ' '));
  EXPECT_EQ(get().status, 200);
}

TEST_F(BGPKeysRouteTest, NearTheBoundTheNextAddIsRefusedAsFull) {
  // Fills the store until one more keychain no longer encodes, then takes that one off. What is
  // left free is less than one full keychain, so the "spare" adds below must be refused before its
  // sixteen keys are in.
  bgpKeyStore s{.Generation = 5};
  for (int c = 0; s.Chains.size() < 256; ++c) {
    BGPKeychain k{fmt::format("chain-{:03}", c), "md5", {}};
    for (int i = 0; i < 16; ++i) k.Keys.push_back(key(i + 1, std::string(80, 'a' + i), i == 0));
    s.Chains.push_back(std::move(k));
    if (!bgpKeysEncode(s)) {
      s.Chains.pop_back();
      break;
    }
  }
  // Saved directly, without the route, to get a nearly full store in one step.
  ASSERT_TRUE(server.bgpKeysSave(s));
  // A full keychain's worth more no longer fits.
  std::string before = storeDigest();
  auto full = edit(addBody(5, "spare", 1, std::string(80, 'z')));
  std::uint64_t generation = 5;
  for (int id = 2; full.status == 200 && id < 17; ++id) {
    before = storeDigest();
    // Each round sends the generation the previous accepted add produced: 5 was accepted, so this
    // sends 6. When an add is refused, the variable equals the generation still stored, which the
    // list check below relies on.
    full = edit(addBody(++generation, "spare", id, std::string(80, 'z')));
  }
  EXPECT_EQ(full.status, 503) << full.body;
  EXPECT_EQ(full.body, R"({"error":"BGP key store is full"})" "\n");
  // The digest was retaken just before the refused add, so this compares with the last accepted
  // store and not with the one first saved.
  EXPECT_EQ(storeDigest(), before);
  auto listed = get();
  EXPECT_EQ(listed.status, 200);
  EXPECT_NE(listed.body.find(fmt::format(R"("generation":{},"pending":false)", generation)), std::string::npos);
  EXPECT_LE(storeBytes().size(), kBGPKeyStoreLimit);
}

TEST_F(BGPKeysRouteTest, AnEditRewritesTheCredentialAndReconfiguresBIRD) {
  ASSERT_EQ(edit(addBody(0, "edge", 1, "s3cret")).status, 200);
  activateBIRD();
  host.configure = CommandResult{"Reading configuration from /etc/kiv/routing-bird/bird.conf\nReconfigured\n",
                                 std::nullopt};
  // The added key is not preferred and so not in use yet, but the edit still runs the check and
  // the configure, as the two pairs of commands below show.
  auto added = edit(addBody(1, "edge", 2, "n3xt key"));
  ASSERT_EQ(added.status, 200) << added.body;
  expectNoSecret(added);
  // A changed key restarts the neighbour: BIRD answers before its old session is flushed.
  host.configure = CommandResult{"Reading configuration from /etc/kiv/routing-bird/bird.conf\n"
                                 "Reconfiguration in progress\n", std::nullopt};
  auto prefer = edit(R"({"operation":"prefer","generation":2,"chain":"edge","id":2})");
  ASSERT_EQ(prefer.status, 200) << prefer.body;
  EXPECT_NE(prefer.body.find(R"("generation":3,"pending":false)"), std::string::npos);
  // The MD5 credential holds just the preferred key, within double quotes. The new secret appears
  // here after the prefer, not after the add.
  EXPECT_EQ(slurp(server.birdDir() + "/credentials/edge.conf"), "authentication md5;\npassword \"n3xt key\";\n");
  // Each edit: BIRD's parse check of the installed bird.conf, then configure.
  const std::vector<std::string> perEdit = {"/usr/sbin/bird -p -c " + server.birdDir() + "/bird.conf",
                                            "/usr/sbin/birdc -s /run/kiv-bird/bird.ctl configure"};
  std::vector<std::string> want = perEdit;
  want.insert(want.end(), perEdit.begin(), perEdit.end());
  // Equality, not a search: an extra command such as a service restart would fail here. The parse
  // check comes before configure, so a configuration BIRD cannot read does not reach the running
  // daemon.
  EXPECT_EQ(host.calls, want);
  EXPECT_EQ(host.parsed, slurp(server.birdDir() + "/bird.conf"));

  // BIRD's files changed outside: refused before anything is saved.
  const std::string before = storeDigest();
  ::chmod((server.birdDir() + "/bird.conf").c_str(), 0644);
  // Generation 3 is current and the key is valid, which leaves the changed file mode as the reason
  // for the 409.
  auto drifted = edit(addBody(3, "edge", 3, "k"));
  EXPECT_EQ(drifted.status, 409);
  EXPECT_EQ(drifted.body, R"({"error":"BIRD configuration ownership changed"})" "\n");
  EXPECT_EQ(storeDigest(), before);
}

TEST_F(BGPKeysRouteTest, ConfigureFailuresFallBackToTheOldKeys) {
  ASSERT_EQ(edit(addBody(0, "edge", 1, "s3cret")).status, 200);
  activateBIRD();
  const std::string oldCredential = slurp(server.birdDir() + "/credentials/edge.conf");
  struct Case {
    std::string name;
    CommandResult configure;
  };
  // An apply counts as done when the command exits cleanly, reports the reconfiguration and prints
  // no line beyond the expected ones. Each row breaks one of these: the first has the right text
  // with a bad exit, the third a clean exit with an extra line.
  const std::vector<Case> cases = {
      {"exit status", {"Reconfigured\n", platform::Error("exit status 1")}},
      {"no Reconfigured", {"Reading configuration\n", std::nullopt}},
      {"a diagnostic", {"Reconfigured\nbird.conf:3:1 syntax error\n", std::nullopt}},
  };
  for (const auto& c : cases) {
    host.configure = c.configure;
    // Each round can send generation 1 again, because the fallback puts back the old store with
    // its old generation.
    auto r = edit(addBody(1, "edge", 2, "n3xt key"));
    EXPECT_EQ(r.status, 503) << c.name;
    EXPECT_EQ(r.body, R"({"error":"key change could not be applied; refresh keychain and neighbor status"})" "\n")
        << c.name;
    // The fallback's configure fails too: old keys, old generation, pending.
    auto store = server.bgpKeysLoad();
    ASSERT_TRUE(store) << c.name;
    EXPECT_EQ(store->Generation, 1u) << c.name;
    // The flag stays set because the old keys are back on disk but BIRD did not confirm them.
    // Listing still works in this state, while further edits are refused until recovery.
    EXPECT_TRUE(store->Pending) << c.name;
    EXPECT_EQ(store->Chains[0].Keys.size(), 1u) << c.name;
    EXPECT_EQ(slurp(server.birdDir() + "/credentials/edge.conf"), oldCredential) << c.name;
    EXPECT_NE(get().body.find(R"("generation":1,"pending":true)"), std::string::npos) << c.name;
    auto blocked = edit(addBody(1, "edge", 2, "n3xt key"));
    EXPECT_EQ(blocked.status, 409) << c.name;
    EXPECT_EQ(blocked.body, R"({"error":"finish pending configuration or key recovery first"})" "\n");

    // Start-up recovery with kiv-bird inactive: applied without a reload.
    host.calls.clear();
    auto routing = server.routingRead(false);
    ASSERT_TRUE(routing);
    // Configure is still set to fail, yet recovery succeeds: the service is inactive, so the parse
    // check is enough and no reload is sent. It also clears the flag, without which the next
    // round's edit would be blocked.
    ASSERT_TRUE(server.bgpKeysRecover(ctx(), *routing)) << c.name;
    EXPECT_EQ(host.calls, (std::vector<std::string>{"/usr/bin/systemctl is-active kiv-bird.service",
                                                    "/usr/sbin/bird -p -c " + server.birdDir() + "/bird.conf"}))
        << c.name;
    EXPECT_FALSE(server.bgpKeysLoad()->Pending) << c.name;
  }

  // Only the parse check fails: the fallback succeeds and settles the old generation.
  host.configure = CommandResult{"Reconfigured\n", std::nullopt};
  int parses = 0;
  server.Run = [&](const Context& c, const std::string& p, const std::vector<std::string>& a) {
    // The path is compared first, so the counter moves only for BIRD's own binary. The first
    // parse, for the new keys, fails; the second, for the restored ones, goes to the fake host.
    if (p == kBIRDPlainBinary && ++parses == 1) return CommandResult{"", platform::Error("exit status 1")};
    return host.run(c, p, a);
  };
  auto r = edit(addBody(1, "edge", 2, "n3xt key"));
  // The edit still answers 503 although the fallback worked, because the requested change did not
  // take effect. The store is not pending, so it can be tried again at once.
  EXPECT_EQ(r.status, 503);
  auto store = server.bgpKeysLoad();
  EXPECT_EQ(store->Generation, 1u);
  EXPECT_FALSE(store->Pending);
}

TEST_F(BGPKeysRouteTest, PendingRoutingWorkBlocksEditsAndRecovery) {
  ASSERT_EQ(edit(addBody(0, "edge", 1, "s3cret")).status, 200);
  routingRecord next = testbird::record(testbird::birdPlan());
  // A routing change in progress, with no active plan. The store itself is not pending here, so
  // the edit is held back by the routing side alone.
  routingState s{.format = 4, .transaction = testrecords::transaction(next, std::nullopt)};
  auto saved = server.routingSave(s);
  ASSERT_TRUE(saved) << saved.error().message();
  auto r = edit(addBody(1, "edge", 2, "k"));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, R"({"error":"finish pending configuration or key recovery first"})" "\n");

  bgpKeyStore pending = *server.bgpKeysLoad();
  pending.Pending = true;
  ASSERT_TRUE(server.bgpKeysSave(pending));
  // Recovery judges the routing state it is handed. With both a transaction and a pending key edit
  // open it refuses to choose and changes neither.
  auto recovered = server.bgpKeysRecover(ctx(), s);
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().message(), "BGP key recovery conflicts with pending routing work");
  // Recovery of an apply that fails stops the start.
  s.transaction.reset();
  // The plan names a keychain the store does not have, so its credential cannot be made and the
  // apply fails.
  s.active = testrecords::record(testbird::birdPlan("md5", "nosuch"));
  recovered = server.bgpKeysRecover(ctx(), s);
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().message(), "BGP key recovery requires inspection");
  // A failed recovery leaves the flag in place, so edits stay blocked and a later recovery can
  // still settle it, as the next step does.
  EXPECT_TRUE(server.bgpKeysLoad()->Pending);
  // Without a BIRD plan there is nothing to apply: settled.
  s.active = testrecords::record(testplans::basic());
  ASSERT_TRUE(server.bgpKeysRecover(ctx(), s));
  EXPECT_FALSE(server.bgpKeysLoad()->Pending);
  EXPECT_TRUE(host.ran("/usr/bin/systemctl is-active kiv-bird.service"));
}

TEST_F(BGPKeysRouteTest, RealBIRDTakesAnEditAndRecoverySettlesWithAReload) {
  // Must be set before activateBIRD, whose start is what brings the real daemon up.
  host.daemon = true;
  ASSERT_EQ(edit(addBody(0, "edge", 1, "s3cret")).status, 200);
  activateBIRD();
  ASSERT_TRUE(host.bird.running()) << host.bird.logTail();
  // The quotes, braces and hash have meaning in BIRD's syntax but are plain text inside a
  // double-quoted string. The real parser has to accept the secret unchanged.
  auto added = edit(addBody(1, "edge", 2, "n3xt 'key' {#}"));
  ASSERT_EQ(added.status, 200) << added.body << host.bird.logTail();
  auto prefer = edit(R"({"operation":"prefer","generation":2,"chain":"edge","id":2})");
  ASSERT_EQ(prefer.status, 200) << prefer.body << host.bird.logTail() << ::testing::PrintToString(host.outputs);
  EXPECT_NE(slurp(host.copies + "/daemon/cred-edge.conf").find("n3xt 'key' {#}"), std::string::npos);

  // A store left pending while BIRD runs: recovery reloads it.
  bgpKeyStore pending = *server.bgpKeysLoad();
  pending.Pending = true;
  ASSERT_TRUE(server.bgpKeysSave(pending));
  // The edits above already ran configure, so the list is emptied to make the check below speak
  // for the recovery.
  host.calls.clear();
  ASSERT_TRUE(server.bgpKeysRecover(ctx(), *server.routingRead(false)));
  // With BIRD running, recovery must reload it, since the daemon may hold other keys than the
  // files. In the inactive case the parse check was enough.
  EXPECT_TRUE(host.ran("/usr/sbin/birdc -s /run/kiv-bird/bird.ctl configure"));
  EXPECT_FALSE(server.bgpKeysLoad()->Pending);
  // No secret reached BIRD's log.
  EXPECT_EQ(host.bird.log().find("n3xt"), std::string::npos);
  EXPECT_EQ(host.bird.log().find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace kiv::hostnetwork
