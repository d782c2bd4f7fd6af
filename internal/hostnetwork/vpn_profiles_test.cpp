/*
 * Exercises the VPN profile bridge of the host network server, first through the pure decoders of
 * outside input, then through HTTP requests and direct calls on a Server whose script runs are
 * scripted by a fake runner. A request is decoded, staged as a file in the state directory, and
 * read back from inside the script callback, so the tests see what the script would see. Apply
 * requests finish on a background task, so results are checked only after waiting for the job file
 * and for server.vpnApplies to reach zero. The maintenance locks are shared state throughout, and
 * nearly every server test ends by checking they were given back. The fixture writes under /etc
 * and /run and changes file owners, so it needs root.
 */
#include "hostnetwork/vpn_profiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "hostnetwork/routing_journal_testing.h"
#include "hostnetwork/server.h"
#include "hostnetwork/server_testing.h"
#include "kivtest/fake_runner.h"
#include "kivtest/tempdir.h"

namespace kiv::hostnetwork {
namespace {

using kivtest::FakeRunner;
using testhttp::FakeRequest;
using testhttp::FakeResponse;
using testhttp::serve;
namespace json = platform::json;
using namespace std::chrono_literals;

// The runner is given the interpreter as the command and the script path as its first argument, so
// the script file itself needs no execute bit; SetUp installs it as 0644.
constexpr char kPython[] = "/usr/bin/python3";
constexpr char kScript[] = "/etc/kiv/runtime/scripts/kiv-vpn-profiles.py";
constexpr char kMaintenanceDir[] = "/run/kiv-maintenance";
// The presence of this file alone makes the maintenance lock refuse; powerPending writes it empty.
constexpr char kPowerMarker[] = "/run/kiv-maintenance/power-scheduled";
const std::string kOwner(64, 'a');

// Arguments that follow the interpreter: action("apply") gives the script path, then "apply". An
// expectation matches only if the server passes the script by this fixed path.
std::vector<std::string> action(const std::string& a) { return {kScript, a}; }

// Error bodies are compared byte for byte, so the newline that ends them belongs to the expected
// text.
std::string errorOf(const std::string& message) { return json::encode(json::Value{{"error", message}}) + "\n"; }

// ---- The readers of outside input ----

TEST(VPNProfileRequestDecode, AcceptsOneObjectWithConfigAndAPositiveRevision) {
  struct Case {
    const char* body;
    // Says that the body ran past its size limit. The one row that sets it has an otherwise valid
    // body, so the flag alone must cause the refusal.
    bool exceeded;
    bool ok;
  };
  // A config may be any JSON value except null, here an object or a string, and the members may
  // come in either order. The revision must be a whole number of at least 1: 0, -1, 3.5 and "3"
  // are all refused. An extra member or a second value after the object refuses the body too.
  for (const Case& c : {
           Case{R"({"config":{"a":[1,2]},"revision":3})", false, true},
           Case{R"({"revision":1,"config":"text"})", false, true},
           Case{R"({"config":{},"revision":0})", false, false},
           Case{R"({"config":{},"revision":-1})", false, false},
           Case{R"({"revision":3})", false, false},
           Case{R"({"config":null,"revision":3})", false, false},
           Case{R"({"config":{},"revision":"3"})", false, false},
           Case{R"({"config":{},"revision":3.5})", false, false},
           Case{R"({"config":{},"revision":3,"extra":1})", false, false},
           Case{R"({"config":{},"revision":3} {})", false, false},
           Case{R"({"config":{,"revision":3})", false, false},
           Case{R"([{"config":{},"revision":3}])", false, false},
           Case{"null", false, false},
           Case{R"({"config":{},"revision":3})", true, false},
           Case{"", false, false},
       }) {
    auto r = vpnProfileRequestDecode(c.body, c.exceeded);
    EXPECT_EQ(r.has_value(), c.ok) << c.body;
    if (!r) {
      EXPECT_EQ(r.error().message(), "Invalid VPN profile request") << c.body;
    }
  }
  // Encoding the decoded request drops the spaces but keeps the member order inside config, so b
  // stays ahead of a. The apply test finds the same compact form in the staged file.
  auto r = vpnProfileRequestDecode(R"({"config": {"b": 1, "a": [true]}, "revision": 3})", false);
  ASSERT_TRUE(r);
  EXPECT_EQ(json::encode(toValue(*r)), R"({"config":{"b":1,"a":[true]},"revision":3})");
}

TEST(VPNPrivateRequestDecode, TakesOnlyAnObjectOfStringsSortedByName) {
  struct Case {
    const char* body;
    bool exceeded;
    bool ok;
  };
  // An empty object is accepted here; which names must be present is not this decoder's concern.
  // One value that is not a string, null and nested objects included, refuses the whole body.
  for (const Case& c : {
           Case{R"({"z":"1","a":"2"})", false, true},
           Case{"{}", false, true},
           Case{R"({"a":1})", false, false},
           Case{R"({"a":null})", false, false},
           Case{R"({"a":{"b":"c"}})", false, false},
           Case{R"({"a":"b"} {"c":"d"})", false, false},
           Case{R"(["a"])", false, false},
           Case{R"({"a":"b"})", true, false},
       }) {
    auto r = vpnPrivateRequestDecode(c.body, c.exceeded);
    EXPECT_EQ(r.has_value(), c.ok) << c.body;
    if (!r) {
      EXPECT_EQ(r.error().message(), "Invalid VPN credential request") << c.body;
    }
  }
  // The input names z first, yet iteration starts at a. The credential test relies on this order
  // when it compares the staged text.
  auto r = vpnPrivateRequestDecode(R"({"z":"1","a":"2"})", false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->begin()->first, "a");
}

// Two sources make up the answer: the script's output and the job file. A job file that decodes
// replaces the script's own job member or adds one; a job file that does not decode is ignored
// without failing the status.
TEST(VPNProfileStatus, NeedsAnObjectAndTakesTheJobFileWhenItDecodes) {
  const std::string job = R"({"state":"failed","revision":4,"error":"why"})";
  struct Case {
    std::string output;
    // Empty when there is no job file, in which case the script's job member passes through
    // untouched.
    std::optional<std::string> job;
    std::string want;  // the encoded answer, or the error message
  };
  // A revision given as "2" or an unknown member makes the job file undecodable. Output that
  // parses but is no object gets a different error from output that does not parse. The last two
  // rows sit on the size limit: 262142 letters plus two quotes are 262144 bytes, still parsed and
  // refused as a non-object, while one more letter makes 262145 and the output counts as
  // unavailable.
  for (const Case& c : {
           Case{R"({"a":1,"job":"script's"})", job, R"({"a":1,"job":{"state":"failed","revision":4,"error":"why"}})"},
           Case{R"({"a":1})", R"({"state":"applied","revision":2})", R"({"a":1,"job":{"state":"applied","revision":2}})"},
           Case{R"({"a":1,"job":"script's"})", std::nullopt, R"({"a":1,"job":"script's"})"},
           Case{R"({"a":1,"job":"script's"})", R"({"state":"applied","revision":"2"})", R"({"a":1,"job":"script's"})"},
           Case{R"({"a":1})", R"({"state":"applied","revision":2,"more":1})", R"({"a":1})"},
           Case{R"({"a":1})", "not json", R"({"a":1})"},
           Case{"[]", job, "Invalid IKEv2 observation"},
           Case{"\"text\"", job, "Invalid IKEv2 observation"},
           Case{"not json", job, "IKEv2 status unavailable; inspect the VPN runtime"},
           Case{"{} {}", job, "IKEv2 status unavailable; inspect the VPN runtime"},
           Case{"", job, "IKEv2 status unavailable; inspect the VPN runtime"},
           Case{"\"" + std::string(262142, 'a') + "\"", job, "Invalid IKEv2 observation"},
           Case{"\"" + std::string(262143, 'a') + "\"", job, "IKEv2 status unavailable; inspect the VPN runtime"},
       }) {
    auto r = vpnProfileStatus(c.output, c.job);
    // One string stands for either outcome, so a row expecting an error also fails if an answer
    // comes back. The output is cut to 40 characters because two rows are over 262000 bytes long.
    EXPECT_EQ(r ? json::encode(*r) : r.error().message(), c.want) << c.output.substr(0, 40);
  }
}

TEST(VPNCertificateServiceValid, TrustWithoutAnIdOrAHexIdWithAService) {
  const std::string id(32, 'a');
  struct Case {
    std::string id, service;
    bool ok;
  };
  // The id must be exactly 32 lower-case hex digits, so 31, 33, capital letters and a final g all
  // fail. The service name is case-sensitive as well. Trust and an id exclude each other, whereas
  // ssl, ike and web need one.
  for (const Case& c : {
           Case{"", "trust", true},
           Case{id, "ssl", true},
           Case{"0123456789abcdef0123456789abcdef", "ike", true},
           Case{id, "web", true},
           Case{id, "trust", false},
           Case{"", "ssl", false},
           Case{std::string(31, 'a'), "ike", false},
           Case{std::string(33, 'a'), "ike", false},
           Case{std::string(32, 'A'), "ike", false},
           Case{std::string(31, 'a') + "g", "ike", false},
           Case{id, "SSL", false},
           Case{id, "", false},
       }) {
    EXPECT_EQ(vpnCertificateServiceValid(c.id, c.service), c.ok) << c.id << " " << c.service;
  }
}

// ---- The bridge inside the server ----

// A server under production checks with the script installed, its state in a
// private tree, the script scripted by a fake runner.
class VPNProfiles : public ::testing::Test {
 protected:
  // The maintenance directory must not exist beforehand, as EEXIST is a failure here, while the
  // script directories may remain from an earlier test. The chmod calls are needed because the
  // umask can narrow the modes given to mkdir and to a newly created file.
  void SetUp() override {
    ASSERT_EQ(::mkdir(kMaintenanceDir, 0700), 0) << std::strerror(errno);
    for (const char* d : {"/etc/kiv", "/etc/kiv/runtime", "/etc/kiv/runtime/scripts"}) {
      ASSERT_TRUE(::mkdir(d, 0755) == 0 || errno == EEXIST) << d;
      ::chmod(d, 0755);
    }
    std::ofstream(kScript) << "# the profile script\n";
    ASSERT_EQ(::chmod(kScript, 0644), 0);
    server.StateDir = tree.root();
    server.EnableManagement = true;
    server.Run = runner.runner();
  }
  // Waits at most 400 times 10 ms, about four seconds, and then goes on even if a task is still
  // counted.
  void TearDown() override {
    // The apply tasks end before the runner they call goes away.
    for (int i = 0; i < 400 && applying(); ++i) std::this_thread::sleep_for(10ms);
  }

  // Takes server.mu to read the count, so it must not be called by code that already holds that
  // lock.
  bool applying() {
    std::lock_guard held(server.mu);
    return server.vpnApplies > 0;
  }

  // Adds one expected script run; the returned reference lets a test attach an outcome or a
  // callback. With nothing attached the run succeeds with no output set by the test.
  FakeRunner::Expectation& expect(const std::string& a) { return runner.expect(kPython, action(a)); }

  FakeResponse call(const std::string& method, const std::string& path, const std::string& body = "") {
    return serve(server, FakeRequest(method, path, kOwner, body));
  }

  // True for an entry of any kind, directories included, which the start-up test depends on.
  bool exists(const std::string& name) { return platform::lstatPath(tree.path(name)).has_value(); }

  // The names in the state directory.
  std::vector<std::string> files() {
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    // Entries below a subdirectory are not listed.
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tree.root())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Puts a marker file where the server looks for kept profiles. The directory may exist already,
  // since a test can plant several markers one after another.
  void plant(const std::string& name) {
    ASSERT_TRUE(::mkdir(tree.path("vpn-profiles").c_str(), 0700) == 0 || errno == EEXIST);
    tree.write("vpn-profiles/" + name, "{}");
  }

  // True if either of the two locks is held. It does not take server.mu, because script callbacks
  // call it while the apply task already holds that mutex.
  bool locked() { return server.lock.valid() || server.lifecycleLock.valid(); }

  // A scheduled power action: the maintenance lock is refused.
  static void powerPending() { std::ofstream(kPowerMarker) << ""; }

  // Polls for up to about four seconds until the job file names the state and no apply is counted.
  // Requiring a zero count matters when two applies overlap: the first may have written "applied"
  // while the second has yet to run.
  void waitForJob(const std::string& state) {
    for (int i = 0; i < 400; ++i) {
      {
        // File and count are read under one hold of the daemon lock, so they belong to the same
        // moment. The lock is dropped before the sleep, or the task could hardly get on with its
        // work.
        std::lock_guard held(server.mu);
        if (exists(kVPNJobFile) && tree.read(kVPNJobFile).find("\"" + state + "\"") != std::string::npos &&
            server.vpnApplies == 0)
          return;
      }
      std::this_thread::sleep_for(10ms);
    }
    // Records a failure without ending the test, so the checks after the wait still run and show
    // what state was reached.
    ADD_FAILURE() << "job never became " << state;
  }

  kivtest::TempTree tree;
  // The apply task runs on its own thread, so its script run and one made by the test, such as
  // status, can arrive in either order.
  FakeRunner runner{FakeRunner::Order::kAnyOrder};
  // Declared last and so destroyed first, before the runner it calls and the directory it keeps
  // its state in.
  Server server;
};

TEST_F(VPNProfiles, ApplyAnswersAtOnceThenItsTaskAppliesAndGivesBackTheLocks) {
  std::promise<void> release;
  // Holds the fake script inside its run until the test lets go, which makes the "applying" state
  // observable instead of a matter of timing.
  auto gate = release.get_future().share();
  std::string seenRequest;
  bool heldDuringApply = false;
  // Runs on the task's thread while the script is supposedly working: it captures the staged
  // request and whether the locks are held at that point.
  expect("apply").then([&] {
    seenRequest = tree.read(kVPNRequestFile);
    heldDuringApply = locked();
    gate.wait();
  });

  auto res = call("POST", "/network/vpn-profiles/apply", R"({"config": {"p": [1]}, "revision": 3})");
  EXPECT_EQ(res.status, 202);
  EXPECT_EQ(res.body, "{\"revision\":3,\"state\":\"applying\"}\n");
  EXPECT_EQ(res.headers["Content-Type"], "application/json");

  // Until the task ends, status shows the job as accepted (read here without
  // the daemon lock, which the task holds while the script runs).
  expect("status").returns(R"({"profiles":[]})");
  FakeRequest get("GET", "/network/vpn-profiles");
  FakeResponse status;
  // Calls the route directly rather than through call. The answer merges the script's output with
  // the job file, whose "applying" state was written before the 202 was sent.
  server.vpnProfilesRoute(platform::Context::background(), status, get);
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, "{\"profiles\":[],\"job\":{\"state\":\"applying\",\"revision\":3}}\n");
  EXPECT_EQ(platform::lstatPath(tree.path(kVPNRequestFile))->perm(), 0600u);
  EXPECT_EQ(platform::lstatPath(tree.path(kVPNJobFile))->perm(), 0600u);

  // Nothing may wait for the job before this line, as the script callback is still blocked on the
  // gate.
  release.set_value();
  waitForJob("applied");
  // The variables filled by the callback are read only now, after waitForJob has seen the count at
  // zero and the script run is over.
  EXPECT_EQ(seenRequest, R"({"config":{"p":[1]},"revision":3})");
  EXPECT_TRUE(heldDuringApply);
  EXPECT_FALSE(locked());
  EXPECT_EQ(tree.read(kVPNJobFile), R"({"state":"applied","revision":3})");
  // Both the request and the job file outlast the apply, and no temporary staging file is left
  // beside them.
  EXPECT_EQ(files(), (std::vector<std::string>{kVPNJobFile, kVPNRequestFile}));
}

TEST_F(VPNProfiles, FailedApplyRecoversOnceAndKeepsTheSavedProfile) {
  // The output of the failed script must not reach the job file: the exact text compared below
  // holds only the fixed message. Recovery fails as well, and this changes neither that message
  // nor the number of attempts.
  expect("apply").fails("secret output", "exit status 1");
  expect("recover").fails("", "exit status 1");
  EXPECT_EQ(call("POST", "/network/vpn-profiles/apply", R"({"config":{},"revision":5})").status, 202);
  waitForJob("failed");
  EXPECT_EQ(tree.read(kVPNJobFile),
            R"({"state":"failed","revision":5,"error":"VPN configuration could not be applied. Inspect the VPN )"
            R"(runtime logs; the saved profile is retained."})");
  EXPECT_FALSE(locked());
  runner.verify();
  // One apply and one recover. A failed recover is not tried again.
  EXPECT_EQ(runner.calls().size(), 2u);
}

// The locks are shared by the applies in flight, and vpnApplies counts them. Had the first task to
// end released the locks, the second would record false in held.
TEST_F(VPNProfiles, AppliesAcceptedTogetherKeepTheLocksUntilTheLastEnds) {
  std::vector<bool> held;
  std::vector<std::string> staged;
  for (int i = 0; i < 2; ++i)
    expect("apply").then([&] {
      held.push_back(locked());
      staged.push_back(tree.read(kVPNRequestFile));
    });
  {
    // Both requests are answered before either task gets the daemon lock.
    std::lock_guard held_(server.mu);
    // The tasks need server.mu to proceed, so with it held here both requests are accepted first
    // and the count reaches 2. Going through the route directly lets the test keep the mutex.
    for (int revision : {1, 2}) {
      FakeRequest req("POST", "/network/vpn-profiles/apply", kOwner,
                      R"({"config":{},"revision":)" + std::to_string(revision) + "}");
      FakeResponse res;
      server.vpnProfilesRoute(platform::Context::background(), res, req);
      EXPECT_EQ(res.status, 202);
    }
    EXPECT_EQ(server.vpnApplies, 2);
  }
  waitForJob("applied");
  EXPECT_EQ(held, (std::vector<bool>{true, true}));
  // There is a single request file. Revision 2 overwrites revision 1 before either task runs, so
  // both script runs read revision 2.
  EXPECT_EQ(staged, (std::vector<std::string>(2, R"({"config":{},"revision":2})")));
  EXPECT_FALSE(locked());
}

TEST_F(VPNProfiles, RefusedApplyStagesNothingAndTakesNoLock) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // The last row is well-formed JSON, but its config string alone is 262144 characters, which
  // takes the whole body past that size. It gets the same 400 as a malformed request.
  for (const Case& c : {
           Case{R"({"config":{},"revision":0})", 400, "Invalid VPN profile request"},
           Case{R"({"revision":2})", 400, "Invalid VPN profile request"},
           Case{R"({"config":{},"revision":2,"x":1})", 400, "Invalid VPN profile request"},
           Case{R"({"config":{},"revision":2} {})", 400, "Invalid VPN profile request"},
           Case{R"({"config":")" + std::string(262144, 'a') + R"(","revision":2})", 400, "Invalid VPN profile request"},
       }) {
    auto res = call("POST", "/network/vpn-profiles/apply", c.body);
    EXPECT_EQ(res.status, c.status) << c.body.substr(0, 60);
    EXPECT_EQ(res.body, errorOf(c.error));
  }
  EXPECT_TRUE(files().empty());

  // An unfinished routing transaction saved in the state blocks an apply with 409. The listing
  // afterwards shows routing.json alone, so the refusal came before any staging.
  routingState pending;
  pending.transaction = testrecords::transaction(testrecords::record(testplans::basic()), std::nullopt);
  ASSERT_TRUE(server.routingSave(pending));
  auto res = call("POST", "/network/vpn-profiles/apply", R"({"config":{},"revision":2})");
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, errorOf("Finish pending routing work before saving VPN profiles"));
  EXPECT_FALSE(locked());
  EXPECT_EQ(files(), (std::vector<std::string>{"routing.json"}));
}

// Two different refusals: a lock that cannot be taken gives 409, a state that cannot be staged
// gives 503. In the second case the locks were already taken and have to be returned.
TEST_F(VPNProfiles, ApplyWithABusyLockOrUnstageableStateIsRefused) {
  powerPending();
  auto busy = call("POST", "/network/vpn-profiles/apply", R"({"config":{},"revision":2})");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, errorOf("power action pending or state unavailable"));
  ASSERT_EQ(::unlink(kPowerMarker), 0);

  // Something else stands where the job file goes: the request is refused
  // and the locks go back; no task starts.
  tree.mkdir(kVPNJobFile);
  auto unstaged = call("POST", "/network/vpn-profiles/apply", R"({"config":{},"revision":2})");
  EXPECT_EQ(unstaged.status, 503);
  EXPECT_EQ(unstaged.body, errorOf("VPN request could not be staged"));
  EXPECT_FALSE(locked());
  EXPECT_EQ(server.vpnApplies, 0);
  EXPECT_TRUE(runner.calls().empty());
}

TEST_F(VPNProfiles, StatusAndInventoryAnswers) {
  // At 20002 bytes this is longer than the 16384 that the private requests accept as an answer, so
  // the credential inventory is not bound by that smaller limit.
  const std::string big = "\"" + std::string(20000, 'x') + "\"";
  struct Case {
    std::string method, path, action;
    platform::CommandResult script;
    int status;
    std::string body;
  };
  const platform::Error failed("exit status 1");
  // Status is decoded and encoded again, so its body ends in a newline. The inventory is checked
  // to be JSON and then sent on byte for byte: " [1] " keeps its spaces and gains no newline.
  // Output that looks valid is still refused when the script exits with an error.
  for (const Case& c : {
           Case{"GET", "/network/vpn-profiles", "status", {R"({"up":true})", {}}, 200, "{\"up\":true}\n"},
           Case{"GET", "/network/vpn-profiles/apply", "status", {R"({"up":true})", {}}, 200, "{\"up\":true}\n"},
           Case{"GET", "/network/vpn-profiles", "status", {"[]", {}}, 503, errorOf("Invalid IKEv2 observation")},
           Case{"GET", "/network/vpn-profiles", "status", {"{\"a\"", {}}, 503,
                errorOf("IKEv2 status unavailable; inspect the VPN runtime")},
           Case{"GET", "/network/vpn-profiles", "status", {"{}", failed}, 503,
                errorOf("IKEv2 status unavailable; inspect the VPN runtime")},
           Case{"GET", "/network/vpn-profiles/credentials", "credentials", {big, {}}, 200, big},
           Case{"DELETE", "/network/vpn-profiles/credentials", "credentials", {" [1] ", {}}, 200, " [1] "},
           Case{"GET", "/network/vpn-profiles/credentials", "credentials", {"[1", {}}, 503,
                errorOf("VPN credential inventory unavailable")},
           Case{"GET", "/network/vpn-profiles/credentials", "credentials", {"[]", failed}, 503,
                errorOf("VPN credential inventory unavailable")},
       }) {
    auto& e = expect(c.action);
    if (c.script.error)
      e.fails(c.script.output, c.script.error->message());
    else
      e.returns(c.script.output);
    auto res = call(c.method, c.path);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.path;
    EXPECT_EQ(res.headers["Content-Type"], "application/json");
  }
  EXPECT_FALSE(locked());
}

TEST_F(VPNProfiles, WrongMethodsAreRefusedWithoutRunningTheScript) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* error;
  };
  // The profile path and its apply path name the unsupported operation, while the paths that only
  // take a POST say so. Both answer 405 ahead of any script run.
  for (const Case& c : {
           Case{"POST", "/network/vpn-profiles", 405, "Unsupported VPN operation"},
           Case{"PUT", "/network/vpn-profiles", 405, "Unsupported VPN operation"},
           Case{"DELETE", "/network/vpn-profiles/apply", 405, "Unsupported VPN operation"},
           Case{"GET", "/network/vpn-profiles/credential", 405, "POST required"},
           Case{"GET", "/network/vpn-profiles/material", 405, "POST required"},
           Case{"GET", "/network/vpn-profiles/management-access", 405, "POST required"},
           Case{"GET", "/network/certificates/prepare", 405, "POST required"},
       }) {
    auto res = call(c.method, c.path, "{}");
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res.body, errorOf(c.error)) << c.method << " " << c.path;
  }
  EXPECT_TRUE(runner.calls().empty());
}

// Every private request: what the script saw staged, the answer, and no
// staging file afterwards whatever happened.
TEST_F(VPNProfiles, PrivateRequestsAreStagedForTheScriptAndAlwaysRemoved) {
  const std::string cert = R"({"certificateId":"0123456789abcdef0123456789abcdef","service":"ike"})";
  struct Case {
    // Here file is the staging file the script reads, and staged is the exact text it must hold
    // during the run.
    std::string path, body, action, file, staged;
    platform::CommandResult script;
    int status;
    std::string answer;
    // Expected Content-Type, or empty where the answer carries none, as with a successful
    // management access change.
    std::string type;
  };
  const platform::Error failed("exit status 1");
  const std::string credentialFailed =
      errorOf("VPN credential provisioning failed; verify the uploaded files and private store");
  const std::string certificateFailed = errorOf(
      "Certificate preparation failed; verify the signed identity, service purpose and central trust store");
  const std::string accessFailed =
      errorOf("Management permissions could not be applied; inspect VPN recovery status");
  // With its two quotes this is 16384 bytes, the largest answer accepted. The trust row below
  // returns 16385 bytes and is treated as a failed preparation.
  const std::string exact = "\"" + std::string(16382, 'c') + "\"";
  // The staged text is the decoded request written anew, not the body as sent: credential names
  // come out sorted, and a trust request without an id gains an empty certificateId. Output that
  // is not JSON counts as a failure even when the script succeeds. A failed management access
  // change answers 409, the other failures 422.
  for (const Case& c : {
           Case{"/network/vpn-profiles/credential", R"({"z":"key","a":"name"})", "credential",
                kVPNPrivateRequestFile, R"({"a":"name","z":"key"})", {"{\"ok\":1}", {}}, 200, "{\"ok\":1}",
                "application/json"},
           Case{"/network/vpn-profiles/material", R"({"pem":"x"})", "material", kVPNPrivateRequestFile,
                R"({"pem":"x"})", {"[]", {}}, 200, "[]", "application/json"},
           Case{"/network/vpn-profiles/credential", R"({"a":"b"})", "credential", kVPNPrivateRequestFile,
                R"({"a":"b"})", {"{}", failed}, 422, credentialFailed, "application/json"},
           Case{"/network/vpn-profiles/material", R"({"a":"b"})", "material", kVPNPrivateRequestFile, R"({"a":"b"})",
                {"not json", {}}, 422, credentialFailed, "application/json"},
           Case{"/network/vpn-profiles/management-access", R"({"enabled":false})", "management-access",
                kVPNManagementAccessFile, R"({"enabled":false})", {"{\"done\":true}", {}}, 200, "{\"done\":true}", ""},
           Case{"/network/vpn-profiles/management-access", R"({"enabled":true})", "management-access",
                kVPNManagementAccessFile, R"({"enabled":true})", {"{}", failed}, 409, accessFailed, "application/json"},
           Case{"/network/certificates/prepare", cert, "certificate-service", kVPNPrivateRequestFile, cert,
                {exact, {}}, 200, exact, "application/json"},
           Case{"/network/certificates/prepare", R"({"service":"trust"})", "certificate-service",
                kVPNPrivateRequestFile, R"({"certificateId":"","service":"trust"})",
                {"\"" + std::string(16383, 'c') + "\"", {}}, 422, certificateFailed, "application/json"},
           Case{"/network/certificates/prepare", cert, "certificate-service", kVPNPrivateRequestFile, cert,
                {"{}", failed}, 422, certificateFailed, "application/json"},
       }) {
    std::string seen;
    // The answer depends on the script's result, so the callback has finished by the time call
    // returns and the loop's local variable is still alive when it is written.
    auto& e = expect(c.action).then([&] { seen = tree.read(c.file); });
    if (c.script.error)
      e.fails(c.script.output, c.script.error->message());
    else
      e.returns(c.script.output);
    auto res = call("POST", c.path, c.body);
    EXPECT_EQ(res.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(res.body, c.answer) << c.path << " " << c.body;
    EXPECT_EQ(res.headers.contains("Content-Type") ? res.headers["Content-Type"] : "", c.type) << c.path;
    EXPECT_EQ(seen, c.staged) << c.path;
    // Holds after failures as well as successes. These files can contain keys, so neither the
    // staged request nor a temporary file may stay behind.
    EXPECT_TRUE(files().empty()) << c.path << " " << ::testing::PrintToString(files());
    EXPECT_FALSE(locked()) << c.path;
  }
}

TEST_F(VPNProfiles, RefusedPrivateRequestsRunNothing) {
  struct Case {
    std::string path, body;
    int status;
    std::string error;
  };
  // Bodies of the wrong form get 400, while a well-formed certificate request with an impossible
  // pairing, such as an id with trust or a 31-digit id, gets 422. For management access a null
  // setting counts as not given, but "yes" fails the decoding itself and so has another message.
  for (const Case& c : {
           Case{"/network/vpn-profiles/credential", R"({"a":1})", 400, "Invalid VPN credential request"},
           Case{"/network/vpn-profiles/material", R"({"a":"b"} {})", 400, "Invalid VPN credential request"},
           Case{"/network/vpn-profiles/material", R"({"a":")" + std::string(524288, 'a') + "\"}", 400,
                "Invalid VPN credential request"},
           Case{"/network/vpn-profiles/management-access", "{}", 400, "Choose the management access setting"},
           Case{"/network/vpn-profiles/management-access", R"({"enabled":null})", 400,
                "Choose the management access setting"},
           Case{"/network/vpn-profiles/management-access", R"({"enabled":"yes"})", 400, "invalid network request"},
           Case{"/network/certificates/prepare", R"({"certificateId":"0123456789abcdef0123456789abcdef","service":"trust"})",
                422, "Select a certificate and service"},
           Case{"/network/certificates/prepare", R"({"certificateId":")" + std::string(31, 'a') + R"(","service":"ike"})",
                422, "Select a certificate and service"},
           Case{"/network/certificates/prepare", R"({"service":"trust"} {})", 400, "one JSON object required"},
           Case{"/network/certificates/prepare", R"({"service":"trust","x":1})", 400,
                "invalid standalone routing request"},
       }) {
    auto res = call("POST", c.path, c.body);
    EXPECT_EQ(res.status, c.status) << c.path << " " << c.body.substr(0, 60);
    EXPECT_EQ(res.body, errorOf(c.error)) << c.path << " " << c.body.substr(0, 60);
  }
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_TRUE(files().empty());
  EXPECT_FALSE(locked());
}

TEST_F(VPNProfiles, PrivateRequestsWithABusyLockOrUnstageableStateRunNothing) {
  struct Case {
    std::string path, body, stageError;
  };
  // Each path is tried twice, first with the lock refused and then with staging refused, because
  // the lock is asked for first and would hide the second error.
  for (const Case& c : {
           Case{"/network/vpn-profiles/credential", R"({"a":"b"})", "Cannot stage VPN credentials"},
           Case{"/network/vpn-profiles/management-access", R"({"enabled":true})", "Cannot stage management access"},
           Case{"/network/certificates/prepare", R"({"service":"trust"})", "Cannot stage certificate reference"},
       }) {
    powerPending();
    auto busy = call("POST", c.path, c.body);
    EXPECT_EQ(busy.status, 409) << c.path;
    EXPECT_EQ(busy.body, errorOf("power action pending or state unavailable"));
    ASSERT_EQ(::unlink(kPowerMarker), 0);

    // A mode of 0777 does not stop a write, so the refusal has to come from a check on the state
    // directory's permissions. The mode is put back straight after the call, before the next round
    // uses the directory.
    ASSERT_EQ(::chmod(tree.root().c_str(), 0777), 0);
    auto unstaged = call("POST", c.path, c.body);
    ASSERT_EQ(::chmod(tree.root().c_str(), 0700), 0);
    EXPECT_EQ(unstaged.status, 503) << c.path;
    EXPECT_EQ(unstaged.body, errorOf(c.stageError));
    EXPECT_FALSE(locked());
  }
  EXPECT_TRUE(runner.calls().empty());
}

TEST_F(VPNProfiles, PendingMarkerHoldsBackNetworkChangesButNotStatusOrApply) {
  EXPECT_FALSE(server.vpnProfilesPending());
  plant("pending.json");
  EXPECT_TRUE(server.vpnProfilesPending());
  const std::string guard = errorOf("VPN recovery is pending; refresh VPN status before changing the network");
  // The body is not a valid credential request, as its value is no string, yet the credential path
  // answers 409 and not 400. The pending check therefore comes before the body is decoded.
  for (const char* path : {"/network/logging", "/network/vpn-profiles/management-access",
                           "/network/vpn-profiles/credential", "/network/configure", "/network/routing"}) {
    auto res = call("POST", path, R"({"enabled":true})");
    EXPECT_EQ(res.status, 409) << path;
    EXPECT_EQ(res.body, guard) << path;
  }
  expect("status").returns("{}");
  EXPECT_EQ(call("GET", "/network/vpn-profiles").status, 200);
  // Preparing a certificate is let through along with status and apply, although it too stages a
  // file and runs the script.
  expect("certificate-service").returns("{}");
  EXPECT_EQ(call("POST", "/network/certificates/prepare", R"({"service":"trust"})").status, 200);
  expect("apply");
  EXPECT_EQ(call("POST", "/network/vpn-profiles/apply", R"({"config":{},"revision":1})").status, 202);
  waitForJob("applied");

  ASSERT_EQ(::unlink(tree.path("vpn-profiles/pending.json").c_str()), 0);
  EXPECT_FALSE(server.vpnProfilesPending());
  // A marker that cannot be looked at counts as pending, and as no kept profiles.
  ASSERT_EQ(::rmdir(tree.path("vpn-profiles").c_str()), 0);
  // With a plain file in the directory's place, looking up the marker fails with ENOTDIR instead
  // of ENOENT. This is the difference between a lookup that failed and a marker that is simply
  // absent.
  tree.write("vpn-profiles", "not a directory");
  EXPECT_TRUE(server.vpnProfilesPending());
  EXPECT_FALSE(server.vpnProfilePresent());
}

TEST_F(VPNProfiles, WithoutKeptProfilesSuspendAndRecoverRunNothing) {
  auto ctx = platform::Context::background();
  // The fixture starts without a vpn-profiles directory, so neither marker is there and both calls
  // succeed with nothing to do.
  EXPECT_TRUE(server.vpnProfilesSuspend(ctx));
  EXPECT_TRUE(server.vpnProfilesRecover(ctx));
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_FALSE(locked());
  // Not even a busy lock matters then.
  powerPending();
  EXPECT_TRUE(server.vpnProfilesRecover(ctx));
}

TEST_F(VPNProfiles, SuspendAndRecoverRunTheScriptWhileProfilesAreKept) {
  auto ctx = platform::Context::background();
  // Either marker alone must count as kept profiles, so each round plants one and removes it at
  // the end.
  for (const char* marker : {"committed.json", "pending.json"}) {
    SCOPED_TRACE(marker);
    plant(marker);
    // Success and failure of the same action are registered one at a time, each just before its
    // call, since the runner does not order expectations.
    expect("suspend");
    EXPECT_TRUE(server.vpnProfilesSuspend(ctx));
    expect("suspend").fails("", "exit status 1");
    auto s = server.vpnProfilesSuspend(ctx);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "Cannot suspend VPN profiles before changing their network context");

    bool held = false;
    // Recovery takes the locks itself when no one holds them, keeps them while the script runs and
    // returns them afterwards, also when the script fails.
    expect("recover").then([&] { held = locked(); });
    EXPECT_TRUE(server.vpnProfilesRecover(ctx));
    EXPECT_TRUE(held);
    EXPECT_FALSE(locked());
    EXPECT_FALSE(exists(kVPNJobFile));

    expect("recover").fails("", "exit status 1");
    auto r = server.vpnProfilesRecover(ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "VPN profile recovery needs inspection");
    EXPECT_FALSE(locked());
    // A failed recovery leaves a job for status to show. Its revision is 0, which no apply request
    // can carry because the decoder demands a positive number.
    EXPECT_EQ(tree.read(kVPNJobFile),
              R"({"state":"failed","revision":0,"error":"VPN profiles need attention after a network change. )"
              R"(Verify their inside and outside interfaces and save the affected profiles."})");
    ASSERT_EQ(::unlink(tree.path("vpn-profiles/" + std::string(marker)).c_str()), 0);
    // Without this the check in the next round that a successful recovery writes no job file would
    // find this one.
    ASSERT_EQ(::unlink(tree.path(kVPNJobFile).c_str()), 0);
  }

  // A busy lock is the caller's to see; the script does not run.
  plant("committed.json");
  powerPending();
  auto busy = server.vpnProfilesRecover(ctx);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "power action pending or state unavailable");

  // Locks a transaction holds stay with it.
  ASSERT_EQ(::unlink(kPowerMarker), 0);
  // The locks are taken here under another holder, so recovery runs inside them and must not
  // release what it did not acquire.
  ASSERT_TRUE(server.acquireMaintenance(MaintenanceHolder::routing));
  expect("recover");
  EXPECT_TRUE(server.vpnProfilesRecover(ctx));
  EXPECT_TRUE(locked());
  server.releaseMaintenance(MaintenanceHolder::routing);
}

TEST_F(VPNProfiles, ScriptMustBeAHostControlFileWhereverItLinks) {
  auto ctx = platform::Context::background();
  // Installed through a link to a root-owned file: the file is run by its fixed name.
  tree.write("real.py", "# real\n", 0644);
  ASSERT_EQ(::unlink(kScript), 0);
  ASSERT_EQ(::symlink(tree.path("real.py").c_str(), kScript), 0);
  // The expectation names the fixed path, not real.py, so it is met only if the server checks the
  // link's target but still runs the link.
  expect("status").returns("{}");
  EXPECT_TRUE(server.vpnProfileScript(ctx, "status").ok());

  // The file it resolves to is writable by others: refused before anything runs.
  ASSERT_EQ(::chmod(tree.path("real.py").c_str(), 0666), 0);
  auto refused = server.vpnProfileScript(ctx, "status");
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->message(), "host-control path is writable by another account");
  ASSERT_EQ(::unlink(kScript), 0);
  auto missing = server.vpnProfileScript(ctx, "status");
  EXPECT_TRUE(missing.error);
  // The single call is the first status run; neither the writable target nor the absent script
  // reached the runner.
  EXPECT_EQ(runner.calls().size(), 1u);
}

TEST_F(VPNProfiles, StartUpRemovesPrivateLeftoversAndKeepsTheRest) {
  // Of the dotted names only .vpn-profile- followed by digits is taken for a staging leftover, so
  // .vpn-profile-x and .network-12 stay. The request and job files stay too, as they must survive
  // a restart for status to report the last job.
  for (const char* name : {kVPNPrivateRequestFile, kVPNManagementAccessFile, kVPNRequestFile, kVPNJobFile,
                           ".vpn-profile-123", ".vpn-profile-x", ".network-12"})
    tree.write(name, "{}");
  server.vpnProfilesRemoveLeftovers();
  EXPECT_EQ(files(), (std::vector<std::string>{".network-12", ".vpn-profile-x", kVPNJobFile, kVPNRequestFile}));

  // Only a regular file of root's is removed; a missing one is fine.
  tree.write(kVPNPrivateRequestFile, "{}");
  // Two entries bear names that would be removed but fail the other conditions: one belongs to
  // user 1000, the other is a directory. Both must still be there after the clean-up.
  ASSERT_EQ(::chown(tree.path(kVPNPrivateRequestFile).c_str(), 1000, 1000), 0);
  tree.mkdir(kVPNManagementAccessFile);
  server.vpnProfilesRemoveLeftovers();
  EXPECT_TRUE(exists(kVPNPrivateRequestFile));
  EXPECT_TRUE(exists(kVPNManagementAccessFile));
}

}  // namespace
}  // namespace kiv::hostnetwork
