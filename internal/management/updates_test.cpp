// The update queue, the strict status reader, the merged status and the routes
// under /api/system/updates.
#include "management/updates.h"

#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <gtest/gtest.h>

#include "kivtest/assert_ok.h"
#include "kivtest/tempdir.h"
#include "management/network_testing.h"
#include "management/power.h"

namespace kiv::management {
namespace {

using namespace testing;

// Two well-formed ids. kID2 is the one FakeUpdater hands out, so the route tests use it for this
// process's own request and kID1 for somebody else's.
const std::string kID1(32, 'a');
const std::string kID2 = "0123456789abcdef0123456789abcdef";

TEST(UpdateStatusFile, DecodesStrictlyOverTheDefault) {
  // An empty object is a valid status file: each member is optional and falls back to the default
  // status.
  auto empty = decodeUpdateStatus("{}");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, defaultUpdateStatus());
  EXPECT_EQ(empty->Message, "Update information has not been checked yet.");

  // Each member is given, several of them at the edge of what is allowed: an empty activeVersion,
  // a null availableVersion and a checkedAt of 0. The reader itself takes pending and enabled as
  // written; it is UpdateQueue::Status that overrides them.
  auto full = decodeUpdateStatus(
      R"({"enabled":false,"state":"failed","installedVersion":"1.2.3-1.el9","activeVersion":"","availableVersion":null,)"
      R"("checkedAt":0,"updateAvailable":true,"activationRequired":true,"requestId":")" +
      kID2 + R"(","message":"disk full","backupAvailable":true,"pending":true,"powerPending":true})");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->State, "failed");
  EXPECT_EQ(full->InstalledVersion, "1.2.3-1.el9");
  EXPECT_FALSE(full->AvailableVersion);
  EXPECT_EQ(full->CheckedAt, 0);
  EXPECT_EQ(full->RequestID, kID2);
  EXPECT_TRUE(full->BackupAvailable);

  struct Case {
    std::string bytes, message;
  };
  // The first four documents fail in the decoder: an unknown member, a repeated one, a second
  // value after the object, and an array in place of an object. Those after them are well-formed
  // JSON that breaks a rule on a value, except the last, whose fraction does not fit an integer
  // member.
  const Case refused[] = {
      {R"({"state":"idle","extra":1})", "invalid JSON request"},
      {R"({"state":"idle","state":"failed"})", "invalid JSON request"},
      {R"({"state":"idle"} {})", "invalid JSON request"},
      {"[]", "invalid JSON request"},
      {R"({"state":"done"})", "invalid update state"},
      {R"({"state":""})", "invalid update state"},
      {R"({"installedVersion":"1.2.3-0.el9"})", "invalid update version"},
      {R"({"activeVersion":"1.2.3.el9"})", "invalid update version"},
      {R"({"availableVersion":""})", "invalid available version"},
      {R"({"availableVersion":"1.2-1.el9"})", "invalid available version"},
      {R"({"requestId":"ABCDEF0123456789abcdef0123456789"})", "invalid update request identity"},
      {R"({"requestId":"abc"})", "invalid update request identity"},
      {R"({"checkedAt":-1})", "invalid update status"},
      {R"({"message":")" + std::string(1025, 'm') + "\"}", "invalid update status"},
      {R"({"checkedAt":1.5})", "invalid JSON request"},
  };
  for (const auto& c : refused) {
    auto r = decodeUpdateStatus(c.bytes);
    ASSERT_FALSE(r) << c.bytes;
    // The decoder's own sentence stands for malformed documents.
    if (c.message != "invalid JSON request") {
      EXPECT_EQ(r.error().message(), c.message) << c.bytes;
    }
  }
  // The longest message accepted; the table above refuses one byte more.
  EXPECT_TRUE(decodeUpdateStatus(R"({"message":")" + std::string(1024, 'm') + "\"}"));
}

TEST(UpdateStatusFile, VersionPattern) {
  for (std::string v : {"1.2.3-1.el9", "10.20.30-15.el9", "0.0.0-9.el9"}) EXPECT_TRUE(validUpdateVersion(v)) << v;
  // Each string breaks one part of the pattern: release zero, no release, two version numbers
  // instead of three, another distribution, a leading zero in the release, nothing at all, a
  // trailing newline and a leading space. The newline case guards against a match that stops
  // before the end of the text.
  for (std::string v : {"1.2.3-0.el9", "1.2.3.el9", "1.2-1.el9", "1.2.3-1.el8", "1.2.3-01.el9", "", "1.2.3-1.el9\n",
                        " 1.2.3-1.el9"})
    EXPECT_FALSE(validUpdateVersion(v)) << v;
}

// The request file and the status file live in separate directories. A listing of kivDir_
// therefore shows just what Schedule left behind, including any temporary file.
class UpdateQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kivDir_ = tree_.mkdir("kiv");
    updatesDir_ = tree_.mkdir("updates");
  }
  UpdateQueue queue() const { return UpdateQueue(kivDir_ + "/update-request.json", updatesDir_ + "/status.json"); }
  // The status file as the updater keeps it: root, 0640 unless told.
  void writeStatus(const std::string& bytes, mode_t mode = 0640, uid_t uid = 0) const {
    // The old file is removed first so that its owner and mode cannot carry over from an earlier
    // case. Owner and mode are then set explicitly, since the mode given at creation is subject to
    // the umask. Changing the owner needs the matching privilege, so these tests expect to run as
    // root.
    const std::string path = updatesDir_ + "/status.json";
    ::unlink(path.c_str());
    tree_.write("updates/status.json", bytes, mode);
    ASSERT_EQ(::chown(path.c_str(), uid, 0), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }

  kivtest::TempTree tree_;
  std::string kivDir_, updatesDir_;
};

TEST_F(UpdateQueueTest, WithoutAStatusFileTheDefaultWithTheRequestFile) {
  auto q = queue();
  auto s = q.Status();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, defaultUpdateStatus());
  // The content does not matter to Status, which looks at the presence of the request file alone.
  tree_.write("kiv/update-request.json", "{}");
  EXPECT_TRUE(q.Status().value().Pending);
}

TEST_F(UpdateQueueTest, TheFileCannotClaimEnabledOrPending) {
  // The file denies both values, and the request file below contradicts its pending. The id has no
  // override and must come through as written.
  writeStatus(R"({"enabled":false,"pending":false,"state":"idle","requestId":")" + kID1 + "\"}");
  tree_.write("kiv/update-request.json", "{}");
  auto s = queue().Status();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->Enabled);
  EXPECT_TRUE(s->Pending);
  EXPECT_EQ(s->RequestID, kID1);
  // The expected time is built from the seconds and nanoseconds of stat and converted to the
  // duration of Time in the same way as in Status, so both sides lose the same precision.
  struct stat st{};
  ASSERT_EQ(::stat((updatesDir_ + "/status.json").c_str(), &st), 0);
  EXPECT_EQ(s->StatusUpdatedAt.time_since_epoch(),
            std::chrono::duration_cast<Time::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

TEST_F(UpdateQueueTest, StatusFileRules) {
  // Exactly the limit, padded with white space after the object.
  std::string atLimit = R"({"state":"checking"})";
  // 16,384 bytes in total, the largest size accepted. White space after the object is not a second
  // value, so the document stays valid, and one more space makes it too large.
  atLimit.resize(kUpdateStatusLimit, ' ');
  struct Case {
    std::string name, bytes;
    mode_t mode;
    uid_t uid;
    std::string refusal;  // empty: read
  };
  // The accepted files carry a state other than idle, because idle is also what the default status
  // holds. Each refused mode adds a bit outside 0640: 0660 group write, 0644 read for others, 0740
  // owner execute, 0650 group execute.
  const std::vector<Case> cases{
      {"0640", R"({"state":"installing"})", 0640, 0, ""},
      {"0600", R"({"state":"installing"})", 0600, 0, ""},
      {"0400", R"({"state":"installing"})", 0400, 0, ""},
      {"16,384 bytes", atLimit, 0640, 0, ""},
      {"16,385 bytes", atLimit + " ", 0640, 0, "invalid update status file"},
      {"0660", R"({"state":"idle"})", 0660, 0, "invalid update status file"},
      {"0644", R"({"state":"idle"})", 0644, 0, "invalid update status file"},
      {"0740", R"({"state":"idle"})", 0740, 0, "invalid update status file"},
      {"0650", R"({"state":"idle"})", 0650, 0, "invalid update status file"},
      {"another owner", R"({"state":"idle"})", 0640, 1000, "invalid update status file"},
      {"bad content", R"({"state":"idle","mode":1})", 0640, 0, "invalid JSON request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeStatus(c.bytes, c.mode, c.uid);
    auto s = queue().Status();
    if (c.refusal.empty()) {
      ASSERT_TRUE(s) << s.error().message();
      // Shows that the file was really read: had it been skipped as missing, the default would say
      // idle.
      EXPECT_NE(s->State, "idle");
    } else {
      ASSERT_FALSE(s);
      if (c.refusal != "invalid JSON request") {
        EXPECT_EQ(s.error().message(), c.refusal);
      }
    }
  }

  // Not a regular file: a link to a good one, a directory.
  const std::string path = updatesDir_ + "/status.json";
  // The target would pass on its own, being a regular file with mode 0640. The refusal therefore
  // comes from the link itself, which lstat examines without following.
  tree_.write("updates/good.json", "{}", 0640);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink((updatesDir_ + "/good.json").c_str(), path.c_str()), 0);
  EXPECT_EQ(queue().Status().error().message(), "invalid update status file");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // Mode 0700 would fail the mode rule as well; a directory is refused already for not being a
  // regular file.
  tree_.mkdir("updates/status.json", 0700);
  EXPECT_EQ(queue().Status().error().message(), "invalid update status file");
}

TEST_F(UpdateQueueTest, ScheduleWritesOneRequestAndNeverReplacesIt) {
  struct Case {
    std::string action, version;
    bool accepted;
  };
  // A check must come without a version, and the other two actions need a valid one. Action names
  // are compared exactly, so "Install" is as unknown as "remove".
  const Case cases[] = {
      {"check", "", true},
      {"install", "1.2.3-1.el9", true},
      {"activate", "4.5.6-12.el9", true},
      {"check", "1.2.3-1.el9", false},
      {"install", "", false},
      {"install", "1.2.3-0.el9", false},
      {"activate", "1.2.el9", false},
      {"Install", "1.2.3-1.el9", false},
      {"remove", "", false},
  };
  auto q = queue();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + c.version);
    // Taken before the call as a lower bound for requestedAt. Both are whole seconds, so the two
    // may be equal.
    const auto before = std::time(nullptr);
    auto id = q.Schedule(platform::Context::background(), c.action, c.version);
    if (!c.accepted) {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().message(), "invalid update action");
      // A refused action leaves the directory empty, without even a temporary file. This relies on
      // each accepted case removing its request at the end of the loop.
      EXPECT_TRUE(kivtest::dirEntries(kivDir_).empty());
      continue;
    }
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_TRUE(RE2::FullMatch(*id, "[0-9a-f]{32}")) << *id;
    const std::string bytes = tree_.read("kiv/update-request.json");
    std::int64_t at = 0;
    // The updater's input is fixed to the byte: these four members in this order, no spaces, and
    // one newline at the end. The id in the file must be the one returned, since that is how a
    // later status is matched to the request.
    ASSERT_TRUE(RE2::FullMatch(bytes,
                               "\\{\"action\":\"" + c.action + "\",\"version\":\"" + c.version +
                                   "\",\"requestedAt\":(\\d+),\"requestId\":\"" + *id + "\"\\}\n",
                               &at))
        << bytes;
    EXPECT_GE(at, before);
    struct stat st{};
    ASSERT_EQ(::stat((kivDir_ + "/update-request.json").c_str(), &st), 0);
    // Readable and writable by the owner alone, with the set-id and sticky bits included in the
    // comparison.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A waiting request blocks any other, even a plain check. The first file must keep its bytes,
    // and the failed attempt must not leave its temporary file next to it.
    auto second = q.Schedule(platform::Context::background(), "check", "");
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is(ErrUpdatePending));
    EXPECT_EQ(second.error().message(), "an update request already exists");
    EXPECT_EQ(tree_.read("kiv/update-request.json"), bytes);
    EXPECT_EQ(kivtest::dirEntries(kivDir_), std::vector<std::string>{"update-request.json"});
    // Makes room for the next case, whose Schedule would otherwise be refused as already pending.
    ASSERT_EQ(::unlink((kivDir_ + "/update-request.json").c_str()), 0);
  }
  // The action itself is valid here, so the refusal comes from the cancelled context, and it must
  // come before anything is written.
  auto ctx = platform::Context::background().withCancel();
  ctx.cancel();
  EXPECT_FALSE(q.Schedule(ctx, "check", ""));
  EXPECT_TRUE(kivtest::dirEntries(kivDir_).empty());
}

// An updater whose status the test sets.
class FakeUpdater : public UpdateController {
 public:
  platform::Result<std::string> Schedule(const platform::Context&, std::string_view action,
                                         std::string_view version) override {
    // The call is recorded before the error is returned, so the list holds attempts as well as
    // successes.
    scheduled.emplace_back(std::string(action) + " " + std::string(version));
    if (scheduleError) return platform::fail(*scheduleError);
    return kID2;
  }
  platform::Result<UpdateStatus> Status() override {
    // Stands for a status file that breaks the rules. The routes must hide this text behind their
    // own sentence.
    if (fails) return platform::fail("invalid update status file");
    return status;
  }
  UpdateStatus status = defaultUpdateStatus();
  bool fails = false;
  std::optional<platform::Error> scheduleError;
  std::vector<std::string> scheduled;
};

class UpdateRouteTest : public NetworkAdminTest {
 protected:
  void SetUp() override {
    NetworkAdminTest::SetUp();
    // requestUpdate asks about pending network changes before it looks at the updater, so an idle
    // answer must be in place for a request to get any further.
    network_->answer(200, R"({"networkBusy":false})");
    reset();
  }
  // Replaces the updater and clears what the server remembers, so one case cannot make the next
  // one look busy. References to the old updater's status are stale afterwards; a test sets its
  // values through updater_ after the call.
  void reset() {
    updater_ = std::make_shared<FakeUpdater>();
    server_->options.UpdateControl = updater_;
    server_->options.PowerControl.reset();
    server_->updatePendingID.clear();
    server_->powerPending = false;
  }
  FakeResponse post(std::string body) { return serve("POST", "/api/system/updates", std::move(body)); }

  std::shared_ptr<FakeUpdater> updater_;
};

TEST_F(UpdateRouteTest, GetAnswersTheMergedStatus) {
  // An appliance without an update controller still answers 200, with enabled false and a message
  // that says why, rather than an error.
  server_->options.UpdateControl.reset();
  auto off = serve("GET", "/api/system/updates");
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.body,
            R"({"enabled":false,"state":"idle","installedVersion":"","activeVersion":"","availableVersion":null,)"
            R"("checkedAt":null,"updateAvailable":false,"activationRequired":false,"requestId":"",)"
            R"("message":"Updates are unavailable on this appliance.","backupAvailable":false,"pending":false,)"
            R"("powerPending":false})"
            "\n");

  reset();
  updater_->status.AvailableVersion = "1.2.3-1.el9";
  updater_->status.CheckedAt = 1700000000;
  // The power state comes from the server and not from the updater's status, which still says
  // false. The merged answer must show true.
  server_->powerPending = true;
  auto on = serve("GET", "/api/system/updates");
  EXPECT_EQ(on.status, 200);
  EXPECT_EQ(on.body,
            R"({"enabled":true,"state":"idle","installedVersion":"","activeVersion":"",)"
            R"("availableVersion":"1.2.3-1.el9","checkedAt":1700000000,"updateAvailable":false,)"
            R"("activationRequired":false,"requestId":"","message":"Update information has not been checked yet.",)"
            R"("backupAvailable":false,"pending":false,"powerPending":true})"
            "\n");

  updater_->fails = true;
  expectError(serve("GET", "/api/system/updates"), 503, "update information is unavailable; inspect appliance logs");
}

// The cases follow the order of the checks in requestUpdate. Each one passes the checks before its
// own, so the message proves which check refused it.
TEST_F(UpdateRouteTest, RefusalsScheduleNothing) {
  const std::string install = R"({"action":"install","confirmation":"install","version":"1.2.3-1.el9","acknowledgeBackup":true})";
  const std::string activate =
      R"({"action":"activate","confirmation":"activate","version":"1.2.3-1.el9","acknowledgeBackup":true})";
  // Used for the states of the appliance, since a check needs neither a version nor an
  // acknowledgement and so reaches those tests with the shortest body.
  const std::string check = R"({"action":"check"})";
  struct Case {
    std::string name, body;
    std::function<void()> setup;
    int status;
    std::string message;
  };
  const std::string explicitAck = "explicit action and backup acknowledgement required";
  const std::vector<Case> cases{
      {"unknown action", R"({"action":"upgrade"})", {}, 400, "invalid update action"},
      {"check with version", R"({"action":"check","version":"1.2.3-1.el9"})", {}, 400,
       "invalid update check request"},
      {"check with confirmation", R"({"action":"check","confirmation":"check"})", {}, 400,
       "invalid update check request"},
      {"check with acknowledgement", R"({"action":"check","acknowledgeBackup":true})", {}, 400,
       "invalid update check request"},
      {"confirmation in other case",
       R"({"action":"install","confirmation":"Install","version":"1.2.3-1.el9","acknowledgeBackup":true})", {}, 400,
       explicitAck},
      {"no acknowledgement", R"({"action":"install","confirmation":"install","version":"1.2.3-1.el9"})", {}, 400,
       explicitAck},
      {"release zero",
       R"({"action":"activate","confirmation":"activate","version":"1.2.3-0.el9","acknowledgeBackup":true})", {}, 400,
       explicitAck},
      {"no update controller", check, [this] { server_->options.UpdateControl.reset(); }, 503,
       "updates are unavailable on this appliance"},
      {"NIC change pending", check, [this] { network_->answer(200, R"({"networkBusy":true})"); }, 409,
       "confirm or undo the pending NIC change before appliance maintenance"},
      {"power pending", check, [this] { server_->powerPending = true; }, 409,
       "a host power action is already scheduled"},
      {"power request file", check,
       [this] {
         // The queue is pointed at a file that exists, which counts as a scheduled power action
         // even though the server's own powerPending is false.
         server_->options.PowerControl = std::make_shared<PowerQueue>(tree_.write("power-request.json", "{}"));
       },
       409, "a host power action is already scheduled"},
      {"power queue unreadable", check,
       [this] {
         // The parent of this path is a regular file, so looking it up fails with an error other
         // than not found. The route must then answer 503 instead of taking the queue for empty.
         server_->options.PowerControl =
             std::make_shared<PowerQueue>(tree_.write("power-file", "") + "/power-request.json");
       },
       503, "cannot determine whether a host power action is pending"},
      {"status unreadable", check, [this] { updater_->fails = true; }, 503,
       "update information is unavailable; inspect appliance logs"},
      {"updater busy", check, [this] { updater_->status.State = "activating"; }, 409,
       "an update operation is already pending"},
      {"request file waiting", install, [this] { updater_->status.Pending = true; }, 409,
       "an update operation is already pending"},
      {"other version offered", install,
       [this] {
         // An update is on offer, but 1.2.4-1.el9 instead of the 1.2.3-1.el9 the client confirmed.
         // The next case is the reverse: the version matches while UpdateAvailable is false.
         updater_->status.UpdateAvailable = true;
         updater_->status.AvailableVersion = "1.2.4-1.el9";
       },
       409, "available update changed; check for updates again"},
      {"nothing offered", install, [this] { updater_->status.AvailableVersion = "1.2.3-1.el9"; }, 409,
       "available update changed; check for updates again"},
      {"other version installed", activate,
       [this] {
         // Activation is waiting for 1.2.2-1.el9, not for the confirmed version. The case after it
         // has the right version but no activation waiting, so both halves of the condition are
         // covered.
         updater_->status.ActivationRequired = true;
         updater_->status.InstalledVersion = "1.2.2-1.el9";
       },
       409, "installed update changed; refresh update information"},
      {"no activation waiting", activate, [this] { updater_->status.InstalledVersion = "1.2.3-1.el9"; }, 409,
       "installed update changed; refresh update information"},
      {"request file appeared", check,
       [this] { updater_->scheduleError = platform::Error("an update request already exists", ErrUpdatePending); },
       409, "an update operation is already pending"},
      {"queue failure", check, [this] { updater_->scheduleError = platform::Error("link: No space left on device"); },
       503, "could not schedule update; inspect appliance logs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The setup runs after the reset, since it changes the new updater or the server; in the other
    // order its changes would be lost.
    reset();
    network_->answer(200, R"({"networkBusy":false})");
    if (c.setup) c.setup();
    expectError(post(c.body), c.status, c.message);
    // The last two cases do reach Schedule and fail there. The id is stored on success alone, so
    // it is empty for them too.
    EXPECT_TRUE(server_->updatePendingID.empty());
  }
}

TEST_F(UpdateRouteTest, AcceptedRequestsReachTheQueue) {
  // Both values are needed: the flag that an update is on offer and the very version the body
  // confirms.
  updater_->status.UpdateAvailable = true;
  updater_->status.AvailableVersion = "1.2.3-1.el9";
  auto w = post(R"({"action":"install","confirmation":"install","version":"1.2.3-1.el9","acknowledgeBackup":true})");
  EXPECT_EQ(w.status, 202) << w.body;
  EXPECT_EQ(w.body, "{\"requestId\":\"" + kID2 + "\",\"status\":\"scheduled\"}\n");
  EXPECT_EQ(updater_->scheduled, std::vector<std::string>{"install 1.2.3-1.el9"});
  // The id returned by the queue is kept by the server, which is what makes later status answers
  // report the request as pending.
  EXPECT_EQ(server_->updatePendingID, kID2);

  // Without this the first request's id would still be set, and the activation would be refused as
  // already pending. The new updater also starts with an empty list of calls.
  reset();
  updater_->status.ActivationRequired = true;
  updater_->status.InstalledVersion = "1.2.3-1.el9";
  EXPECT_EQ(post(R"({"action":"activate","confirmation":"activate","version":"1.2.3-1.el9","acknowledgeBackup":true})")
                .status,
            202);
  EXPECT_EQ(updater_->scheduled, std::vector<std::string>{"activate 1.2.3-1.el9"});
}

// The rows cover both ways to finish, the updater naming the request's id or a later failure, and
// what holds each of them back. The id and time are set directly, so no request has to go through
// the route.
TEST_F(UpdateRouteTest, OwnRequestStaysPendingUntilTheUpdaterFinishesIt) {
  const Time at = server_->now();
  struct Case {
    std::string name, state, requestId;
    bool fileRequest;
    Time updated;
    bool finished;
  };
  // One second on either side of the time the request was queued, enough to decide the strict
  // comparison in updateStatus.
  const auto later = at + std::chrono::seconds(1), earlier = at - std::chrono::seconds(1);
  // With its own id a failed state ends the request even when the file is older, because the id
  // alone identifies it. With kID1 the time decides: a failure one second later ends it, one
  // second earlier does not. A request file still in place keeps the request pending in either
  // case.
  const Case cases[] = {
      {"older id idle", "idle", kID1, false, later, false},
      {"own id idle", "idle", kID2, false, later, true},
      {"own id installing", "installing", kID2, false, later, false},
      {"own id idle, another request waiting", "idle", kID2, true, later, false},
      {"own id failed", "failed", kID2, false, earlier, true},
      {"failed after the request", "failed", kID1, false, later, true},
      {"failed before the request", "failed", kID1, false, earlier, false},
      {"failed after, request file still there", "failed", kID1, true, later, false},
      {"checking without id", "checking", "", false, later, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    server_->updatePendingID = kID2;
    server_->updatePendingAt = at;
    updater_->status.State = c.state;
    updater_->status.RequestID = c.requestId;
    updater_->status.Pending = c.fileRequest;
    updater_->status.StatusUpdatedAt = c.updated;
    auto s = updateStatus(*server_);
    ASSERT_TRUE(s);
    // In the unfinished rows Pending is true even where the updater reports false, because
    // updateStatus adds this process's own request.
    EXPECT_EQ(s->Pending, !c.finished);
    // A finished request is forgotten at once, so the next call depends on the updater's status
    // alone.
    EXPECT_EQ(server_->updatePendingID.empty(), c.finished);
  }
}

}  // namespace
}  // namespace kiv::management
