// The BGP key routes of the real kiv-network program: the list and edit
// answers as kiv-api relays them, a refused secret that leaves the store's
// bytes alone, secrets kept out of every answer and of the daemon's log, and
// an edit killed between its pending and its settled save, settled by the
// next start.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "kivtest/assert_ok.h"
#include "kivtest/network_daemon.h"
#include "kivtest/paths.h"
#include "kivtest/tempdir.h"
#include "platform/crypto.h"
#include "platform/encoding.h"

#ifndef KIV_NETWORK_BINARY
#error "KIV_NETWORK_BINARY names the kiv-network program under test"
#endif

namespace kiv::hostnetwork {
namespace {

// Drives the daemon through its HTTP routes and compares answers, the store file and the log. The
// fixture prepares the host but leaves starting to each test, so that a store can be planted
// beforehand. The store sits at a fixed path outside the temporary tree, so tests share it and
// depend on the host preparation for a known state.
constexpr char kStore[] = "/var/lib/kiv-network/bgp-keys.json";
const std::string kOwner = std::string(32, '0') + std::string(32, 'c');

kivtest::NetworkAnswer call(const std::string& method, const std::string& path, const std::string& body = "") {
  return kivtest::networkCall(method, path, body, kOwner);
}

// A file that cannot be opened yields an empty string, so a test for absent text needs other proof
// that the file exists.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Comparing digests makes a failed expectation print hashes and not the secrets in the store.
std::string digest(const std::string& path) { return platform::hexEncode(platform::sha256(slurp(path))); }

class BGPKeysPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(kivtest::prepareNetworkHost());
    // An existing directory is accepted because another test may have created it already.
    ASSERT_TRUE(::mkdir("/var/lib/kiv-network", 0700) == 0 || errno == EEXIST);
  }
  void start() { ASSERT_OK(kivtest::startNetwork(daemon, KIV_NETWORK_BINARY, tree.path("kiv-network.log"))); }

  kivtest::TempTree tree;
  kivtest::BackgroundProcess daemon;
};

TEST_F(BGPKeysPeers, ListEditAndRefusalsOfTheRealProgram) {
  start();
  auto empty = call("GET", "/network/bgp-keys");
  EXPECT_EQ(empty.status, 200) << empty.raw;
  EXPECT_EQ(empty.body, R"({"chains":[],"fipsMode":false,"generation":0,"pending":false,"tcpAOSupported":false})" "\n");

  // The secret is full of punctuation, yet holds neither a double quote nor a backslash, so it
  // must be accepted.
  const std::string add =
      R"({"operation":"add","generation":0,"chain":"edge","mode":"md5","key":{"id":1,"algorithm":"md5","secret":"Pe3r'$ec{}#"}})";
  auto added = call("POST", "/network/bgp-keys/edit", add);
  ASSERT_EQ(added.status, 200) << added.raw << daemon.logTail();
  EXPECT_NE(added.body.find(R"("generation":1,"pending":false)"), std::string::npos) << added.body;
  EXPECT_EQ(added.body.find("secret"), std::string::npos);
  // The same body still says generation 0 while the store is at 1, so it is stopped by the
  // generation check, before the duplicate key ID is looked at.
  auto again = call("POST", "/network/bgp-keys/edit", add);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, R"({"error":"keychains changed; refresh before editing"})" "\n");

  struct stat st {};
  ASSERT_EQ(::stat(kStore, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string before = digest(kStore);
  // Generation 1 is current and the mode may be omitted for an existing chain, so the quote in the
  // secret is what gets refused. JSON turns the escaped quote into a plain one before the check
  // sees it.
  auto injected = call("POST", "/network/bgp-keys/edit",
                       R"({"operation":"add","generation":1,"chain":"edge","key":{"id":2,"algorithm":"md5","secret":"x\";multihop 255;#"}})");
  EXPECT_EQ(injected.status, 400);
  EXPECT_EQ(injected.body, R"({"error":"keys cannot contain double quotes or backslashes"})" "\n");
  EXPECT_EQ(digest(kStore), before);

  auto listed = call("GET", "/network/bgp-keys");
  // Equal bodies show that the refused edit raised no generation, and that listing and editing
  // answer in the same form.
  EXPECT_EQ(listed.body, added.body);

  // A store that is no longer 0600 answers 503 at once, and stops the next start.
  ASSERT_EQ(::chmod(kStore, 0640), 0);
  auto unsafe = call("GET", "/network/bgp-keys");
  EXPECT_EQ(unsafe.status, 503);
  EXPECT_EQ(unsafe.body, R"({"error":"BGP key store is unavailable or unsafe"})" "\n");
  EXPECT_EQ(daemon.stop(), 0) << daemon.logTail();
  // The log is searched for fragments of both the accepted and the refused secret.
  EXPECT_EQ(daemon.log().find("Pe3r"), std::string::npos);
  EXPECT_EQ(daemon.log().find("multihop"), std::string::npos);
  kivtest::BackgroundProcess refused;
  EXPECT_FALSE(kivtest::startNetwork(refused, KIV_NETWORK_BINARY, tree.path("refused.log")));
  EXPECT_NE(refused.log().find("BGP key store is unavailable or unsafe"), std::string::npos) << refused.logTail();
}

TEST_F(BGPKeysPeers, AnEditKilledBetweenItsSavesIsSettledAtTheNextStart) {
  // What the edit's first save leaves: the new keys marked pending.
  {
    // The stream is a temporary, destroyed at the end of this statement, so the bytes are written
    // out before chmod and the start.
    std::ofstream(kStore)
        << R"({"version":1,"generation":4,"pending":true,"chains":[{"name":"edge","mode":"md5","keys":[{"id":1,)"
           R"("sendId":0,"receiveId":0,"algorithm":"md5","preferred":true,"deprecated":false,"secret":"pending-key"}]}]})";
  }
  ASSERT_EQ(::chmod(kStore, 0600), 0);
  start();
  auto listed = call("GET", "/network/bgp-keys");
  EXPECT_EQ(listed.status, 200);
  // The generation stays at 4: recovery clears the flag without counting as an edit.
  EXPECT_NE(listed.body.find(R"("generation":4,"pending":false)"), std::string::npos) << listed.body;
  // A settled store omits the member entirely, so finding the name at all would mean the second
  // save did not happen.
  EXPECT_EQ(slurp(kStore).find("\"pending\""), std::string::npos);
  EXPECT_EQ(daemon.stop(), 0) << daemon.logTail();
  EXPECT_EQ(daemon.log().find("pending-key"), std::string::npos);
}

}  // namespace
}  // namespace kiv::hostnetwork
