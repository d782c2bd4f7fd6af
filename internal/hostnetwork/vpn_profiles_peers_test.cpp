// The VPN profile routes of the real kiv-network program, driven with curl on
// its control socket, with the stand-in profile script installed where the
// program runs it and run by the real python3.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kivtest/assert_ok.h"
#include "kivtest/network_daemon.h"
#include "kivtest/paths.h"
#include "kivtest/tempdir.h"
#include "platform/files.h"

#ifndef KIV_NETWORK_BINARY
#error "KIV_NETWORK_BINARY names the kiv-network program under test"
#endif

namespace kiv::hostnetwork {
namespace {

using namespace std::chrono_literals;
using ordered = nlohmann::ordered_json;

constexpr char kScript[] = "/etc/kiv/runtime/scripts/kiv-vpn-profiles.py";
constexpr char kState[] = "/var/lib/kiv-network";
constexpr char kPrivate[] = "/var/lib/kiv-network/vpn-profiles-private-request.json";
constexpr char kAccess[] = "/var/lib/kiv-network/vpn-profiles-management-access.json";
const std::string kOwner = std::string(32, '0') + std::string(32, 'e');
const char kApplyFailed[] =
    "VPN configuration could not be applied. Inspect the VPN runtime logs; the saved profile is retained.";

// lstat does not follow links, so a dangling symbolic link also counts as a file left behind.
bool exists(const std::string& path) { return platform::lstatPath(path).has_value(); }

kivtest::ParsedAnswer<ordered> call(const std::string& method, const std::string& path, const std::string& body = "") {
  return kivtest::networkCallJSON<ordered>(method, path, body, kOwner);
}

// A body that is no object, or has no error member, gives an empty string, so the comparison fails
// with a readable message.
std::string error(const kivtest::ParsedAnswer<ordered>& a) {
  return a.body.is_object() ? a.body.value("error", "") : "";
}

// Owns the daemon, its log and the action record for one test. SetUp does not launch the daemon,
// so a test can first plant files that the daemon must find at its start.
class VPNProfilesPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(kivtest::prepareNetworkHost());
    for (const char* d : {"/etc/kiv/runtime", "/etc/kiv/runtime/scripts"}) {
      // An existing directory is fine, since these paths are fixed and may remain from an earlier
      // test.
      ASSERT_TRUE(::mkdir(d, 0755) == 0 || errno == EEXIST) << d;
    }
    std::ifstream in(std::string(kivtest::sourceRoot()) + "/standins/kiv-vpn-profiles.py");
    std::stringstream script;
    script << in.rdbuf();
    ASSERT_FALSE(script.str().empty());
    std::ofstream(kScript) << script.str();
    ASSERT_EQ(::chmod(kScript, 0644), 0);
    ASSERT_TRUE(::mkdir(kState, 0700) == 0 || errno == EEXIST);
    record = tree.path("actions.jsonl");
    ASSERT_EQ(::setenv("KIV_VPN_PROFILES_STANDIN_RECORD", record.c_str(), 1), 0);
  }
  void TearDown() override {
    ::unsetenv("KIV_VPN_PROFILES_STANDIN");
    ::unsetenv("KIV_VPN_PROFILES_STANDIN_RECORD");
  }

  // Starts the program with the stand-in misbehaving as `modes` asks.
  void start(const std::string& modes = "") {
    // Set even when modes is empty, so a second start in the same test drops the misbehaviour
    // asked for by the first.
    ASSERT_EQ(::setenv("KIV_VPN_PROFILES_STANDIN", modes.c_str(), 1), 0);
    ASSERT_OK(kivtest::startNetwork(daemon, KIV_NETWORK_BINARY, tree.path("kiv-network.log")));
  }

  // The actions the stand-in ran, in order, with what each read.
  std::vector<ordered> actions() {
    // Reads the record afresh on each call. A record not yet written gives an empty list, and a
    // malformed line throws.
    std::vector<ordered> out;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) out.push_back(ordered::parse(line));
    return out;
  }
  int ran(const std::string& action) {
    int n = 0;
    for (const auto& a : actions()) n += a["action"] == action;
    return n;
  }

  // The "job" of the status answer once it reaches `state`.
  ordered jobOnce(const std::string& state) {
    // Kept outside the polling function so that a timeout can report the last job seen, for
    // example one stuck in "applying".
    ordered job;
    auto reached = kivtest::waitFor(
        [&] {
          auto a = call("GET", "/network/vpn-profiles");
          if (a.status != 200 || !a.body.contains("job")) return false;
          job = a.body["job"];
          return job.value("state", "") == state;
        },
        60s, "VPN job " + state);
    // The streamed text is evaluated on failure alone, so reached.error() is not touched after a
    // success.
    EXPECT_TRUE(reached) << reached.error().message() << "\n" << job.dump() << "\n" << daemon.logTail();
    return job;
  }

  void plant(const std::string& path) {
    std::ofstream(path) << R"({"secret":"s"})";
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  }

  kivtest::TempTree tree;
  std::string record;
  // Declared last and so destroyed first, while the directory that holds its log still exists.
  kivtest::BackgroundProcess daemon;
};

TEST_F(VPNProfilesPeers, ApplyIsAcceptedAtOnceAndItsJobEndsApplied) {
  // Private leftovers of a crash are gone before the control socket answers.
  plant(kPrivate);
  // Planted before start, because the cleanup under test belongs to the daemon's launch.
  plant(kAccess);
  plant(std::string(kState) + "/.vpn-profile-123");
  start();
  EXPECT_FALSE(exists(kPrivate));
  EXPECT_FALSE(exists(kAccess));
  EXPECT_FALSE(exists(std::string(kState) + "/.vpn-profile-123"));

  auto accepted = call("POST", "/network/vpn-profiles/apply", R"({"config":{},"revision":3})");
  EXPECT_EQ(accepted.status, 202) << accepted.raw;
  // ordered_json compares members in order as well as by value: the answer has revision first, the
  // job record below has state first.
  EXPECT_EQ(accepted.body, ordered::parse(R"({"revision":3,"state":"applying"})"));
  auto job = jobOnce("applied");
  EXPECT_EQ(job, ordered::parse(R"({"state":"applied","revision":3})"));

  auto status = call("GET", "/network/vpn-profiles");
  EXPECT_EQ(status.body["committed"], ordered::parse(R"({"config":{},"revision":3})")) << status.raw;
  auto all = actions();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0]["action"], "apply");
  // The script saw the request as posted, which shows that it was staged before the action ran.
  EXPECT_EQ(all[0]["input"], ordered::parse(R"({"config":{},"revision":3})"));
  EXPECT_EQ(daemon.stop(), 0) << daemon.logTail();
}

TEST_F(VPNProfilesPeers, FailedApplyOnAFreshStateRecoversOnce) {
  start("apply=fail");
  auto accepted = call("POST", "/network/vpn-profiles/apply", R"({"config":{"p":1},"revision":4})");
  EXPECT_EQ(accepted.status, 202) << accepted.raw;
  auto job = jobOnce("failed");
  EXPECT_EQ(job.value("error", ""), kApplyFailed);
  // Revision 4 shows that the record came from the apply; one written by vpnProfilesRecover would
  // carry 0.
  EXPECT_EQ(job.value("revision", 0), 4);
  // Without committed profiles the passes run nothing more.
  std::this_thread::sleep_for(2500ms);
  // The wait leaves room for more than one once-a-second pass. The single recover is the one
  // applyVPNProfiles runs after its failure; later passes find neither committed nor pending state
  // and skip the script.
  EXPECT_EQ(ran("apply"), 1);
  EXPECT_EQ(ran("recover"), 1);
  // What the script printed never reaches the log.
  EXPECT_EQ(daemon.log().find("secret-that-must-never-be-logged"), std::string::npos);
}

TEST_F(VPNProfilesPeers, PendingRecoveryHoldsBackNetworkChangesUntilTheScriptClearsIt) {
  // An existing directory is not accepted here: the test needs a state directory that holds no
  // profiles yet.
  ASSERT_EQ(::mkdir("/var/lib/kiv-network/vpn-profiles", 0700), 0);
  std::ofstream("/var/lib/kiv-network/vpn-profiles/pending.json") << "{}";
  // Recovery keeps failing, so only the apply clears the marker.
  start("recover=fail");
  auto logging = call("POST", "/network/logging", R"({"enabled":false})");
  EXPECT_EQ(logging.status, 409) << logging.raw;
  EXPECT_EQ(error(logging), "VPN recovery is pending; refresh VPN status before changing the network");
  // The guard holds back changes, not reading, so the status must still answer while recovery is
  // pending.
  auto status = call("GET", "/network/vpn-profiles");
  EXPECT_EQ(status.status, 200) << status.raw;
  EXPECT_EQ(status.body["pending"], true);

  auto accepted = call("POST", "/network/vpn-profiles/apply", R"({"config":{},"revision":7})");
  EXPECT_EQ(accepted.status, 202) << accepted.raw;
  // An unknown path serves as a harmless probe: the 404 shows that the request got past the guard,
  // and nothing on the host is changed by asking.
  ASSERT_OK(kivtest::waitFor([&] { return call("POST", "/network/nothing", "{}").status == 404; }, 30s,
                             "the guard lifted"));
}

// Every private request, answered or refused by the script: nothing staged is
// left afterwards.
TEST_F(VPNProfilesPeers, PrivateRequestsLeaveNoStagingFile) {
  // Each action goes wrong in its own way: a failing exit, output that is no JSON, and 16385
  // bytes, one more than kVPNCertificateOutputLimit. All of them must still end in the removal of
  // the staged file.
  start("credential=fail,material=non-json,management-access=fail,certificate-service=size:16385,"
        "status=non-object");
  struct Case {
    const char* path;
    const char* body;
    int status;
  };
  // The requests themselves are valid, "trust" without an id included, so these statuses come from
  // the script's result and not from the checks before it.
  for (const Case& c : {
           Case{"/network/vpn-profiles/credential", R"({"name":"a","key":"s"})", 422},
           Case{"/network/vpn-profiles/material", R"({"pem":"x"})", 422},
           Case{"/network/vpn-profiles/management-access", R"({"enabled":true})", 409},
           Case{"/network/certificates/prepare", R"({"service":"trust"})", 422},
       }) {
    auto a = call("POST", c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << a.raw;
    EXPECT_FALSE(exists(kPrivate)) << c.path;
    EXPECT_FALSE(exists(kAccess)) << c.path;
  }
  auto status = call("GET", "/network/vpn-profiles");
  EXPECT_EQ(status.status, 503);
  // The text tells this 503 from the one for a failed script: the output was JSON, but not an
  // object.
  EXPECT_EQ(error(status), "Invalid IKEv2 observation");
  auto pair = call("POST", "/network/certificates/prepare",
                   R"({"certificateId":"0123456789abcdef0123456789abcdef","service":"trust"})");
  EXPECT_EQ(pair.status, 422);
  // Also 422, like the failed preparation above, so the text is what proves that the pair was
  // refused before the script ran.
  EXPECT_EQ(error(pair), "Select a certificate and service");
  EXPECT_EQ(daemon.log().find("secret-that-must-never-be-logged"), std::string::npos);
  EXPECT_EQ(daemon.stop(), 0) << daemon.logTail();

  // The same requests accepted.
  start();
  // Exactly 32 lower-case hexadecimal digits, the form that "ike" requires.
  const std::string id = "0123456789abcdef0123456789abcdef";
  struct Accepted {
    const char* path;
    std::string body;
    ordered answer;
  };
  // The credential and material answers list the names received and none of the values.
  for (const Accepted& c : {
           Accepted{"/network/vpn-profiles/credential", R"({"name":"a","key":"s"})",
                    ordered::parse(R"({"accepted":["key","name"]})")},
           Accepted{"/network/vpn-profiles/material", R"({"pem":"x"})", ordered::parse(R"({"accepted":["pem"]})")},
           Accepted{"/network/vpn-profiles/management-access", R"({"enabled":true})",
                    ordered::parse(R"({"enabled":true})")},
           Accepted{"/network/certificates/prepare", R"({"certificateId":")" + id + R"(","service":"ike"})",
                    ordered::parse(R"({"certificateId":")" + id + R"(","service":"ike","prepared":true})")},
       }) {
    auto a = call("POST", c.path, c.body);
    EXPECT_EQ(a.status, 200) << c.path << " " << a.raw;
    EXPECT_EQ(a.body, c.answer) << c.path;
    EXPECT_FALSE(exists(kPrivate)) << c.path;
    EXPECT_FALSE(exists(kAccess)) << c.path;
  }
  auto inventory = call("GET", "/network/vpn-profiles/credentials");
  EXPECT_EQ(inventory.status, 200);
  // The list joins both uploads: key and name from the credential, pem from the material.
  EXPECT_EQ(inventory.body, ordered::parse(R"({"credentials":["key","name","pem"]})"));
  // The script read each request as staged, the private values included.
  ordered last;
  // The record also holds the failed credential request of the first run, so the loop keeps the
  // last one.
  for (const auto& a : actions())
    if (a["action"] == "credential") last = a["input"];
  // The key comes first although the name was sent first, because vpnPrivateRequestDecode collects
  // the members in a sorted map.
  EXPECT_EQ(last, ordered::parse(R"({"key":"s","name":"a"})"));
}

}  // namespace
}  // namespace kiv::hostnetwork
