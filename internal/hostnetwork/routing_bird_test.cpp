// The BIRD backend: bird.conf in both forms and the credential files against
// golden files, the real BIRD parse check on candidates (2.0.12-bound
// copies), the drift check of bird.conf and the credential files, the start
// with its control-socket wait, the stop, and the dispatch beside FRR.
#include "hostnetwork/routing_bird.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "hostnetwork/routing_bird_testing.h"
#include "hostnetwork/routing_journal_testing.h"
#include "hostnetwork/server.h"
#include "kivtest/golden.h"
#include "kivtest/tempdir.h"

namespace kiv::hostnetwork {
namespace {

using namespace std::chrono_literals;
using platform::CommandResult;
using platform::Context;
using testbird::birdPlan;
using testbird::slurp;

// Tests the BIRD backend at two levels: renderings are compared with golden files and exact
// strings, then the Server steps run against a scripted host in a temporary tree. The builders
// here supply keychains and a plan that mixes FRR with BIRD; the fixture routes the server's
// commands to BIRDHost, which records each one and answers from its fields, by the real parse
// check or by a real daemon. Tests whose plan names a keychain save the key store first, call a
// server step, and then compare commands, file contents, modes and error messages.
BGPKey key(std::uint8_t id, std::string secret, bool preferred = false, std::string algorithm = "md5") {
  return BGPKey{.ID = id, .SendID = id, .ReceiveID = static_cast<std::uint8_t>(id + 100),
                .Algorithm = std::move(algorithm), .Preferred = preferred, .Secret = std::move(secret)};
}

// An MD5 keychain of three keys, the second preferred; a TCP-AO keychain
// with a deprecated key.
BGPKeychain md5Chain() {
  // The secrets hold a space and signs that mean something to a shell or in bird.conf outside a
  // string, and these have to reach the file unchanged. The preferred key is the second, so a
  // rendering that simply took the first key would not match the golden file.
  return BGPKeychain{"edge", "md5", {key(1, "old-'$key"), key(2, "n3w {#} key", true), key(3, "next key")}};
}
BGPKeychain aoChain() {
  // key() derives the receive ID from the send ID, so key 2 sends as 2 and receives as 102, and
  // swapping the two directions shows wherever both are written. IDs above 155 would wrap around
  // in that cast.
  BGPKeychain c{"core", "tcp-ao",
                {key(1, "retired", false, "hmac-sha1-96"), key(2, "current key", true, "hmac-sha256"),
                 key(3, "standby", false, "hmac-sha256")}};
  // Deprecation does not take the key out of the credential file: CredentialFiles puts an
  // unwritable secret into this very key and expects a refusal.
  c.Keys[0].Deprecated = true;
  return c;
}

// FRR in red first, then two BIRD instances: blue with an authenticated
// multihop neighbour under an import filter and a plain direct one, and
// green with nothing of its own but a neighbour (empty sets everywhere).
RoutingPlan goldenPlan() {
  RoutingPlan p = testplans::basic();
  p.vrfs.push_back(RoutingVRF{.name = "green", .table = 300, .interfaces = {"eth3"},
                              .addresses = {{"eth3", "10.3.0.1/24"}}});
  p.vrfs[0].addresses.push_back({"eth1", "10.1.5.9/16"});
  p.staticRoutes = {RoutingStaticRoute{.vrf = "blue", .destination = "203.0.113.0/24", .nextHop = "10.1.0.254"},
                    RoutingStaticRoute{.vrf = "red", .destination = "192.0.2.0/24", .nextHop = "10.2.0.254"}};
  RoutingBGPNeighbor edge = testplans::neighbor("10.1.0.2", 65001);
  edge.multihopTTL = 2;
  edge.authentication = BGPAuthentication{"md5", "edge"};
  // Set together with the import filter below so that the forms have different sources for this
  // neighbour: the import-prefix form filters by this list even though a filter exists.
  edge.importPrefixes = {"192.0.2.0/24"};
  edge.importFilter =
      BGPImportFilter{.defaultAction = "deny", .rules = {BGPPrefixRule{"permit", "198.18.0.0/15", 16, 24}}};
  edge.exportPrefixes = {"198.51.100.0/24"};
  RoutingBGPNeighbor plain = testplans::neighbor("10.1.0.3", 65002);
  plain.multihopTTL = 1;
  plain.importPrefixes = {"192.0.2.0/24", "203.0.113.0/25"};
  RoutingBGPNeighbor lone = testplans::neighbor("10.3.0.2", 65003);
  lone.maximumPrefix = 5;
  // The order counts. Blue follows the FRR instance, and
  // RealParseCheckAcceptsTheCandidateAndInstallsItsCredentials reaches it as plan.bgp[1].
  p.bgp = {
      RoutingBGP{.vrf = "red", .localAS = 65010, .routerID = "10.2.0.1", .neighbors = {testplans::neighbor("10.2.0.2")}},
      RoutingBGP{.backend = "bird", .vrf = "blue", .localAS = 65000, .routerID = "10.1.0.1",
                 .networks = {"198.51.100.0/24", "203.0.113.0/24"}, .neighbors = {edge, plain}},
      RoutingBGP{.backend = "bird", .vrf = "green", .localAS = 65030, .routerID = "10.3.0.1", .neighbors = {lone}},
  };
  return p;
}

// ---- Renderings ----

TEST(BIRDRenderingTest, NamesAreDigestsOfTheVRFAndNeighbour) {
  // Written-out digests pin the names. Comparing against a second call would let a change of the
  // hashed text pass, although it would rename the protocols in bird.conf.
  EXPECT_EQ(birdVRFSymbol("blue"), "16477688c0e00699");
  EXPECT_EQ(birdPeerName("blue", "192.0.2.1"), "kiv_83dffe148f94d735");
  EXPECT_NE(birdPeerName("blue", "192.0.2.1"), birdPeerName("blue2", "192.0.2.1"));
}

TEST(BIRDRenderingTest, GoldenPlanInBothForms) {
  const RoutingPlan plan = goldenPlan();
  auto current = birdConfig(false, plan, kBIRDDir);
  auto older = birdConfig(true, plan, kBIRDDir);
  ASSERT_TRUE(current && older);
  kivtest::expectGolden(*current, "internal/hostnetwork/testdata/bird-current.conf");
  kivtest::expectGolden(*older, "internal/hostnetwork/testdata/bird-import-prefix.conf");
  // Blue's address 10.1.5.9/16 reduces to its network and 203.0.113.0/24 is
  // both a static destination and a BGP network: each prefix once.
  EXPECT_EQ(birdKernelPrefixes(plan, "blue"),
            (std::vector<std::string>{"10.1.0.0/24", "10.1.0.0/16", "203.0.113.0/24", "198.51.100.0/24"}));
  // An unknown VRF gives an empty list, not an error.
  EXPECT_EQ(birdKernelPrefixes(plan, "nowhere"), std::vector<std::string>{});
}

TEST(BIRDRenderingTest, EdgeCasesOfTheRendering) {
  // A plan without a BIRD instance still renders a complete file. It is compared whole, so a stray
  // table or protocol would be noticed.
  RoutingPlan none = testplans::basic();
  auto bare = birdConfig(false, none, kBIRDDir);
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare,
            "# KIV owned BIRD configuration\nlog stderr { info, warning, error, fatal, trace };\n"
            "protocol device kiv_device {}\n");

  // A VRF the plan does not have: kernel table 0, and no address to speak from.
  RoutingPlan lost = birdPlan();
  lost.bgp[0].vrf = "gone";
  auto refused = birdConfig(false, lost, kBIRDDir);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "BGP VRF needs a configured local address");
  // A source address on the neighbour replaces the missing VRF address, so the same plan now
  // renders although its VRF is still unknown.
  lost.bgp[0].neighbors[0].sourceAddress = "10.9.0.1";
  auto kept = birdConfig(false, lost, kBIRDDir);
  ASSERT_TRUE(kept);
  EXPECT_NE(kept->find("kernel table 0; "), std::string::npos) << *kept;
  EXPECT_NE(kept->find("local 10.9.0.1 as 65000"), std::string::npos);
  // Only the BGP network is left in the prefix set, since no address and no static route belongs
  // to VRF gone.
  EXPECT_NE(kept->find("import filter { if net ~ [198.51.100.0/24] && source != RTS_BGP"), std::string::npos);

  // Two neighbours on one keychain include the same file.
  RoutingPlan shared = birdPlan();
  shared.bgp[0].neighbors.push_back(shared.bgp[0].neighbors[0]);
  // The address has to differ, because the protocol's name is a digest of VRF and address and two
  // equal neighbours would share it.
  shared.bgp[0].neighbors[1].address = "10.1.0.3";
  auto twice = birdConfig(false, shared, "/x");
  ASSERT_TRUE(twice);
  const std::string include = "include \"/x/credentials/edge.conf\";\n";
  // The include stands once per neighbour, not once per file. The second search starts one past
  // the first hit, so it can only succeed on another occurrence.
  const auto first = twice->find(include);
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(twice->find(include, first + 1), std::string::npos);
}

TEST(BIRDRenderingTest, CredentialFiles) {
  auto md5 = birdCredential(md5Chain());
  auto ao = birdCredential(aoChain());
  ASSERT_TRUE(md5 && ao);
  kivtest::expectGolden(*md5, "internal/hostnetwork/testdata/bird-credential-md5.conf");
  kivtest::expectGolden(*ao, "internal/hostnetwork/testdata/bird-credential-tcp-ao.conf");

  // A secret that would end BIRD's string early is never written, whichever
  // key holds it; an MD5 key that is not written does not count.
  for (const char* secret : {"x\";multihop 255;#", "back\\slash"}) {
    // Keys[1] is the preferred key and so the only one an MD5 file contains.
    BGPKeychain c = md5Chain();
    c.Keys[1].Secret = secret;
    auto r = birdCredential(c);
    ASSERT_FALSE(r) << secret;
    EXPECT_EQ(r.error().message(), "BGP key secret cannot be written for BIRD");
    BGPKeychain t = aoChain();
    // Keys[0] is deprecated and not preferred, but TCP-AO writes every key, so its secret counts
    // too.
    t.Keys[0].Secret = secret;
    EXPECT_FALSE(birdCredential(t)) << secret;
  }
  BGPKeychain idle = md5Chain();
  // The same kind of secret is harmless here: Keys[0] is not preferred, so it never reaches the
  // MD5 file.
  idle.Keys[0].Secret = "x\"y";
  EXPECT_TRUE(birdCredential(idle));
}

// ---- The host steps ----

class BIRDTest : public ::testing::Test {
 protected:
  // StateDir is set before birdDir() is read, so that the directory the host remembers lies in the
  // temporary tree. The host needs it to find the bird.conf it copies for the daemon.
  void SetUp() override {
    server.StateDir = tree.mkdir("state");
    host.copies = tree.mkdir("copies");
    host.birdDir = server.birdDir();
    server.Run = [this](const Context& c, const std::string& p, const std::vector<std::string>& a) {
      return host.run(c, p, a);
    };
  }
  // Runs even when a fatal assertion ended the test early. A daemon left behind would still hold
  // the fixed control socket when the next test starts one.
  void TearDown() override { host.bird.stop(); }

  // Saves through the server itself, so that path and mode are the ones loading expects.
  // ValidationRefusals later changes only the mode to have the store refused.
  void saveStore(std::vector<BGPKeychain> chains) {
    bgpKeyStore s;
    s.Chains = std::move(chains);
    ASSERT_TRUE(server.bgpKeysSave(s));
  }
  std::string conf() { return server.birdDir() + "/bird.conf"; }
  std::string credential(const std::string& chain) { return server.birdDir() + "/credentials/" + chain + ".conf"; }
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky. If
  // stat fails, the failure is recorded and the zeroed struct yields mode 0.
  static mode_t mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // Lists the "check-" entries validation may have left in the BIRD directory. With the error code
  // overload a missing directory gives an empty list instead of an exception.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(server.birdDir(), ec)) {
      if (e.path().filename().string().starts_with("check-")) out.push_back(e.path());
    }
    return out;
  }
  // The deadline bounds the real BIRD programs, so one that hangs cannot block the test run.
  static Context ctx() { return Context::background().withTimeout(60s); }

  // Members are destroyed in reverse order: first the server, then the host its Run calls, and
  // last the tree holding the files of both.
  kivtest::TempTree tree;
  testbird::BIRDHost host;
  Server server;
};

TEST_F(BIRDTest, RealParseCheckAcceptsTheCandidateAndInstallsItsCredentials) {
  saveStore({md5Chain()});
  RoutingPlan plan = goldenPlan();
  plan.bgp[1].neighbors[0].authentication = BGPAuthentication{"md5", "edge"};
  auto v = server.birdValidate(ctx(), plan);
  ASSERT_TRUE(v) << v.error().message;
  // host.parsed is the candidate's text before the rewriting for 2.0.12, so this compares the
  // target's form and not the copy BIRD really read.
  EXPECT_EQ(host.parsed, *server.birdConfigVersion(false, plan));
  EXPECT_EQ(slurp(credential("edge")), *birdCredential(md5Chain()));
  EXPECT_EQ(mode(credential("edge")), 0600u);
  EXPECT_EQ(mode(server.birdDir() + "/credentials"), 0700u);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_FALSE(std::filesystem::exists(conf())) << "validation installs only the credentials";
  // The older form is read by BIRD as well.
  std::filesystem::create_directories(host.copies + "/older");
  // The unnamed stream closes at the end of the statement, so the text is on disk before BIRD
  // reads it. Its include names the edge credential file, which the validation above has to have
  // installed, or the copy would include an empty one.
  std::ofstream(host.copies + "/older.conf") << *server.birdConfigVersion(true, testbird::birdPlan());
  auto older = commandProcess(ctx(), kBIRDPlainBinary,
                              {"-p", "-c", testbird::copyFor2012(host.copies + "/older.conf", host.copies + "/older")});
  EXPECT_TRUE(older.ok()) << older.output;
}

TEST_F(BIRDTest, ValidationRefusals) {
  saveStore({md5Chain(), aoChain()});
  struct Case {
    std::string name;
    RoutingPlan plan;
    std::optional<CommandResult> parse;
    std::string want;
  };
  RoutingPlan missing = birdPlan("md5", "nosuch");
  // Edge is in the store, but as an MD5 keychain: a matching name is not enough, the mode has to
  // match as well.
  RoutingPlan wrongMode = birdPlan("tcp-ao", "edge");
  RoutingPlan noLocal = birdPlan();
  noLocal.bgp[0].vrf = "gone";
  const std::vector<Case> cases = {
      {"keychain missing", missing, {}, "keychain nosuch is not configured for md5"},
      {"keychain of another mode", wrongMode, {}, "keychain edge is not configured for tcp-ao"},
      {"no local address", noLocal, {}, "BGP VRF needs a configured local address"},
      // BIRD 2.0.12 knows no TCP-AO: the real parse check refuses it.
      {"refused by BIRD", birdPlan("tcp-ao", "core"), {},
       "BIRD rejected this BGP configuration; verify keychain and platform support"},
      {"parse check fails", birdPlan(), CommandResult{"", platform::Error("exit status 1")},
       "BIRD rejected this BGP configuration; verify keychain and platform support"},
  };
  for (const auto& c : cases) {
    // An empty optional lets the real parse check run. Assigning it in each round also clears the
    // scripted answer of the case before.
    host.parse = c.parse;
    auto v = server.birdValidate(ctx(), c.plan);
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error().message, c.want) << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
  // A store that cannot be loaded stops validation before anything is written.
  ::chmod(server.bgpKeysPath().c_str(), 0640);
  // host.parse still holds the failed answer of the last case, so getting the key store's message
  // instead of BIRD's shows that the parse check was not reached.
  auto v = server.birdValidate(ctx(), birdPlan());
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "BGP key store is unavailable or unsafe");
}

TEST_F(BIRDTest, DriftCheckOfBirdConfAndCredentials) {
  saveStore({md5Chain()});
  // Without import prefixes the two forms differ: "accept;" against the empty set.
  RoutingPlan plan = birdPlan();
  plan.bgp[0].neighbors[0].importPrefixes = {};
  RoutingPlan filtered = plan;
  // A filter without rules that permits by default is enough to count as a filter, and with it the
  // import-prefix form is no longer accepted.
  filtered.bgp[0].neighbors[0].importFilter = BGPImportFilter{.defaultAction = "permit", .rules = {}};
  const std::string current = *server.birdConfigVersion(false, plan);
  const std::string older = *server.birdConfigVersion(true, plan);
  // Guards the table below: if both forms rendered alike, the import-prefix case would pass
  // without showing anything.
  ASSERT_NE(current, older);
  struct Case {
    std::string name;
    RoutingPlan plan;
    std::string bytes;
    mode_t confMode;
    std::string credential;
    mode_t credentialMode;
    std::string want;  // empty: accepted
  };
  const std::string cred = *birdCredential(md5Chain());
  const std::vector<Case> cases = {
      {"current form", plan, current, 0600, cred, 0600, ""},
      {"import-prefix form without filters", plan, older, 0600, cred, 0600, ""},
      {"import-prefix form under a filter", filtered, *server.birdConfigVersion(true, filtered), 0600, cred, 0600,
       "BIRD configuration changed outside KIV"},
      {"right bytes, mode 0644", plan, current, 0644, cred, 0600, "BIRD configuration ownership changed"},
      {"one byte more", plan, current + "\n", 0600, cred, 0600, "BIRD configuration changed outside KIV"},
      {"empty", plan, "", 0600, cred, 0600, "BIRD configuration changed outside KIV"},
      {"credential 0640", plan, current, 0600, cred, 0640, "BGP credential file is unsafe"},
      {"credential changed", plan, current, 0600, "authentication md5;\npassword \"other\";\n", 0600,
       "BGP credential file changed outside KIV"},
  };
  for (const auto& c : cases) {
    std::filesystem::create_directories(server.birdDir() + "/credentials");
    // Truncating an existing file keeps its mode, and a new file gets one from the umask. Both
    // files are therefore given their mode explicitly in every round, or 0644 from one case would
    // leak into the next.
    std::ofstream(conf(), std::ios::trunc) << c.bytes;
    ::chmod(conf().c_str(), c.confMode);
    std::ofstream(credential("edge"), std::ios::trunc) << c.credential;
    ::chmod(credential("edge").c_str(), c.credentialMode);
    routingRecord r = testrecords::record(c.plan);
    auto s = server.birdCurrent(&r);
    if (c.want.empty()) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().message(), c.want) << c.name;
    }
  }
  // A link in bird.conf's place is no regular file.
  std::filesystem::remove(conf());
  // The link leads to exactly the expected bytes, so the content cannot be the reason for the
  // refusal. The credential file is still the altered one of the last case, which shows that
  // bird.conf is judged first.
  std::filesystem::create_symlink(tree.write("elsewhere", current), conf());
  routingRecord r = testrecords::record(plan);
  EXPECT_EQ(server.birdCurrent(&r).error().message(), "BIRD configuration ownership changed");
  EXPECT_TRUE(server.birdCurrent(nullptr));
  // The link and the altered credential file are still in place, yet the check passes: without a
  // BIRD instance in the record neither is looked at.
  routingRecord frrOnly = testrecords::record(testplans::basic());
  EXPECT_TRUE(server.birdCurrent(&frrOnly));
}

TEST_F(BIRDTest, StartWritesTheFilesStartsTheUnitAndWaitsForTheSocket) {
  saveStore({md5Chain()});
  const RoutingPlan plan = birdPlan();
  // Ten refusals: the socket appears after about a second.
  for (int i = 0; i < 10; ++i) host.statuses.push_back({"", platform::Error("exit status 1")});
  // The ten queued refusals are used up one per try. The empty queue then answers with success,
  // which makes eleven status calls.
  ASSERT_TRUE(server.routingBGPStart(ctx(), plan));
  EXPECT_EQ(slurp(conf()), *server.birdConfigVersion(false, plan));
  EXPECT_EQ(mode(conf()), 0600u);
  EXPECT_EQ(slurp(credential("edge")), *birdCredential(md5Chain()));
  EXPECT_TRUE(host.ran("/usr/bin/systemctl start kiv-bird.service"));
  EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "/usr/sbin/birdc -s /run/kiv-bird/bird.ctl show status"),
            11);

  // Never answering: 30 tries, 100 ms apart.
  host.calls.clear();
  // Forty answers are more than the thirty tries, so the queue cannot run empty and report success
  // by itself.
  for (int i = 0; i < 40; ++i) host.statuses.push_back({"", platform::Error("exit status 1")});
  const auto began = std::chrono::steady_clock::now();
  auto s = server.routingBGPStart(ctx(), plan);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "BIRD control socket is unavailable");
  // Thirty tries have 29 pauses between them, and 29 times 100 ms is 2900 ms. A pause after the
  // last try is not required.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 2900ms);
  EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "/usr/sbin/birdc -s /run/kiv-bird/bird.ctl show status"),
            30);

  // Drops the ten refusals left over from the forty, so that only the failing systemctl start can
  // cause the next error.
  host.statuses.clear();
  host.start = {"", platform::Error("exit status 1")};
  EXPECT_EQ(server.routingBGPStart(ctx(), plan).error().message(), "BIRD could not start");
}

TEST_F(BIRDTest, StopStopsBIRDBeforeFRRAndKeepsTheFiles) {
  saveStore({md5Chain()});
  ASSERT_TRUE(server.routingBGPStart(ctx(), birdPlan()));
  // Forgets the commands of the start, so the comparison below covers the stop alone and would
  // show any extra command.
  host.calls.clear();
  ASSERT_TRUE(server.routingBGPStop(ctx(), birdPlan()));
  EXPECT_EQ(host.calls, std::vector<std::string>{"/usr/bin/systemctl stop kiv-bird.service"});
  EXPECT_TRUE(std::filesystem::exists(conf()));
  EXPECT_TRUE(std::filesystem::exists(credential("edge")));

  // FRR's share is stopped only after BIRD stopped.
  RoutingPlan mixed = birdPlan();
  mixed.bgp.push_back(RoutingBGP{.vrf = "red", .localAS = 65010, .routerID = "10.2.0.1",
                                 .neighbors = {testplans::neighbor("10.2.0.2")}});
  host.calls.clear();
  // The failure is handed on unchanged, and the single recorded call shows that nothing was run
  // for red's FRR instance after it.
  host.stop = {"", platform::Error("exit status 5")};
  auto s = server.routingBGPStop(ctx(), mixed);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "exit status 5");
  EXPECT_EQ(host.calls, std::vector<std::string>{"/usr/bin/systemctl stop kiv-bird.service"});
}

TEST_F(BIRDTest, APlanWithoutBIRDTouchesNoBIRDFile) {
  const RoutingPlan plan = testplans::basic();
  ASSERT_TRUE(server.routingBGPValidate(ctx(), plan));
  ASSERT_TRUE(server.routingBGPStart(ctx(), plan));
  ASSERT_TRUE(server.routingBGPStop(ctx(), plan));
  routingRecord r = testrecords::record(plan);
  ASSERT_TRUE(server.routingBGPCurrent(ctx(), &r));
  // The host records whatever program Run is given, so an empty list rules out FRR and systemctl
  // commands as well as BIRD's.
  EXPECT_TRUE(host.calls.empty());
  EXPECT_FALSE(std::filesystem::exists(server.birdDir()));
}

TEST_F(BIRDTest, RealBIRDStartsFromTheWrittenFilesAndReconfigures) {
  // Has to be set before the start: from here on systemctl start launches a real BIRD, and birdc's
  // answers come from it instead of the status queue.
  host.daemon = true;
  saveStore({md5Chain()});
  const RoutingPlan plan = birdPlan();
  auto started = server.routingBGPStart(ctx(), plan);
  ASSERT_TRUE(started) << started.error().message() << host.bird.logTail();
  auto status = commandProcess(ctx(), kBIRDPlainClient, {"-s", kBIRDSocket, "show", "protocols"});
  ASSERT_TRUE(status.ok()) << status.output;
  // BIRD lists a configured protocol whether or not its session is up, so no peer has to answer at
  // 10.1.0.2.
  EXPECT_NE(status.output.find(birdPeerName("blue", "10.1.0.2")), std::string::npos) << status.output;
  // A key operation's apply: the parse check and BIRD's own "Reconfigured".
  routingRecord r = testrecords::record(plan);
  // The daemon reads copies, so the host refreshes them from the written files before it passes
  // configure on. Without that BIRD would reread the old text.
  auto applied = server.bgpKeysApply(ctx(), &r, *server.bgpKeysLoad(), true);
  EXPECT_TRUE(applied) << applied.error().message() << host.bird.logTail();
  ASSERT_TRUE(server.routingBGPStop(ctx(), plan));
  EXPECT_FALSE(host.bird.running());
}

}  // namespace
}  // namespace kiv::hostnetwork
