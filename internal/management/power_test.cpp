// The power request queue and POST /api/system/power.
#include "management/power.h"

#include <sys/stat.h>

#include <re2/re2.h>

#include <gtest/gtest.h>

#include "kivtest/assert_ok.h"
#include "kivtest/tempdir.h"
#include "management/network_testing.h"
#include "management/updates.h"

namespace kiv::management {
namespace {

using namespace testing;

// The names in a directory, "." and ".." left out.
TEST(PowerQueue, WritesOneCompleteRequestAndNeverReplacesIt) {
  kivtest::TempTree tree;
  const std::string dir = tree.mkdir("kiv");
  PowerQueue q(dir + "/power-request.json");
  // Clock readings on both sides of the call bound requestedAt, so the check needs no fixed time.
  const auto before = std::time(nullptr);
  ASSERT_OK(q.Schedule(platform::Context::background(), "restart"));
  const auto after = std::time(nullptr);

  struct stat st{};
  ASSERT_EQ(::lstat(q.RequestPath.c_str(), &st), 0);
  // The mask 07777 also covers the setuid, setgid and sticky bits, so none of them may be set
  // either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // The file gets its final name by a link, so a count of 1 shows that the temporary name has been
  // removed.
  EXPECT_EQ(st.st_nlink, 1u);
  const std::string first = tree.read("kiv/power-request.json");
  std::int64_t at = 0;
  // A full match fixes the member order, the lack of spaces and the single newline at the end, and
  // it captures the time.
  ASSERT_TRUE(RE2::FullMatch(first, R"(\{"action":"restart","requestedAt":(\d+)\}\n)", &at)) << first;
  EXPECT_GE(at, before);
  EXPECT_LE(at, after);
  EXPECT_EQ(q.Pending().value(), true);

  // A different action is asked for, so a replaced file would show in its bytes as well as in its
  // time.
  auto second = q.Schedule(platform::Context::background(), "shutdown");
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(ErrPowerPending));
  EXPECT_EQ(second.error().message(), "power request already exists");
  EXPECT_EQ(tree.read("kiv/power-request.json"), first);
  // The refused second call had a temporary file of its own, and the listing shows that it is gone
  // too.
  EXPECT_EQ(kivtest::dirEntries(dir), std::vector<std::string>{"power-request.json"});
}

TEST(PowerQueue, RefusalsWriteNothing) {
  kivtest::TempTree tree;
  const std::string dir = tree.mkdir("kiv");
  PowerQueue q(dir + "/power-request.json");
  // Actions are compared exactly: a capital letter, a synonym, an empty string and a trailing
  // space are each refused before the context or the disk is looked at.
  for (std::string action : {"Restart", "reboot", "", "shutdown "}) {
    auto r = q.Schedule(platform::Context::background(), action);
    ASSERT_FALSE(r) << action;
    EXPECT_EQ(r.error().message(), "invalid power action");
  }
  auto ctx = platform::Context::background().withCancel();
  ctx.cancel();
  // The action is valid here, so the refusal comes from the context check at the start of
  // writeRequestFile, before a temporary file exists.
  auto canceled = q.Schedule(ctx, "restart");
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().is(platform::kCanceled));
  EXPECT_TRUE(kivtest::dirEntries(dir).empty());
  EXPECT_EQ(q.Pending().value(), false);

  // A directory the service cannot write to: the failure is the link's or the
  // temporary file's, and nothing stays behind.
  PowerQueue missing(dir + "/absent/power-request.json");
  // The parent "absent" does not exist, and the empty listing afterwards shows that Schedule did
  // not create it.
  EXPECT_FALSE(missing.Schedule(platform::Context::background(), "restart"));
  EXPECT_TRUE(kivtest::dirEntries(dir).empty());
}

TEST(PowerQueue, AnythingAtThePathIsPending) {
  kivtest::TempTree tree;
  tree.mkdir("kiv");
  // A directory stands where the file would be. Pending asks only whether the name exists, not
  // what kind of thing it is.
  tree.mkdir("kiv/power-request.json");
  EXPECT_EQ(PowerQueue(tree.path("kiv/power-request.json")).Pending().value(), true);
  // The link's target does not exist. A lookup that followed links would report "not found" and so
  // "not pending", while lstat finds the link itself.
  ASSERT_EQ(::symlink("/nonexistent", tree.path("kiv/link").c_str()), 0);
  EXPECT_EQ(PowerQueue(tree.path("kiv/link")).Pending().value(), true);
  // A path below a file cannot be examined: an error, not "not pending".
  tree.write("kiv/file", "x");
  // lstat fails here with ENOTDIR rather than ENOENT, so requestFilePresent passes the error on
  // instead of answering false.
  EXPECT_FALSE(PowerQueue(tree.path("kiv/file/power-request.json")).Pending());
}

// An updater whose status the test sets.
class FakeUpdater : public UpdateController {
 public:
  // Accepts whatever it is given and records nothing, because the power route only reads the
  // updater's status.
  platform::Result<std::string> Schedule(const platform::Context&, std::string_view, std::string_view) override {
    return std::string(32, 'a');
  }
  // `fails` wins over `status`, which lets a case make the status unreadable without changing its
  // contents.
  platform::Result<UpdateStatus> Status() override {
    if (fails) return platform::fail("update status exceeds size limit");
    return status;
  }
  UpdateStatus status = defaultUpdateStatus();
  bool fails = false;
};

// Runs the route against a real PowerQueue in a temporary directory, with a scripted network
// helper and a fake updater. Tests change the fakes or the server's options and then post through
// power().
class PowerRouteTest : public NetworkAdminTest {
 protected:
  void SetUp() override {
    NetworkAdminTest::SetUp();
    dir_ = tree_.mkdir("kiv");
    reset();
    // The script captures `this` and reads nicBusy_ at each call, so a test can change the flag
    // after SetUp. A call without an operation gets the busy state, and others get an empty
    // object.
    network_->script([this](const FakeNetwork::Call& c) -> platform::Result<NetworkReply> {
      if (c.operation.empty()) return NetworkReply{200, std::string(R"({"networkBusy":)") + (nicBusy_ ? "true}" : "false}")};
      return NetworkReply{200, "{}"};
    });
  }
  // A fresh queue and updater, no NIC change and no request of this process.
  void reset() {
    server_->options.PowerControl = std::make_shared<PowerQueue>(requestPath());
    updater_ = std::make_shared<FakeUpdater>();
    server_->options.UpdateControl = updater_;
    // The table below sets this ID in one case. Left in place, it would make the cases after it
    // answer 409 for an unfinished update.
    server_->updatePendingID.clear();
    nicBusy_ = false;
  }
  std::string requestPath() const { return dir_ + "/power-request.json"; }
  FakeResponse power(std::string body) { return serve("POST", "/api/system/power", std::move(body)); }

  std::string dir_;
  std::shared_ptr<FakeUpdater> updater_ = std::make_shared<FakeUpdater>();
  bool nicBusy_ = false;
};

TEST_F(PowerRouteTest, QueuesOneRequestAndRefusesEveryFurtherOneUntilRestart) {
  auto w = power(R"({"action":"restart","confirmation":"restart"})");
  EXPECT_EQ(w.status, 202);
  EXPECT_EQ(w.body, "{\"action\":\"restart\",\"status\":\"scheduled\"}\n");
  EXPECT_TRUE(server_->powerPending);
  EXPECT_EQ(kivtest::dirEntries(dir_), std::vector<std::string>{"power-request.json"});

  // The agent took the request; this process still holds its own.
  ASSERT_EQ(::unlink(requestPath().c_str()), 0);
  expectError(power(R"({"action":"shutdown","confirmation":"shutdown"})"), 409,
              "a host power action is already scheduled");
  // The directory is still empty, so the refusal came from the powerPending flag and not from a
  // file.
  EXPECT_TRUE(kivtest::dirEntries(dir_).empty());
  // The update status carries the flag as well, so its readers learn of the pending action after
  // the file is gone.
  auto status = updateStatus(*server_);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->PowerPending);
}

TEST_F(PowerRouteTest, RequestFileFromBeforeStartIsLeftAlone) {
  // The time 1 differs from what Schedule would write now, so a rewritten file could not pass for
  // this one.
  tree_.write("kiv/power-request.json", "{\"action\":\"shutdown\",\"requestedAt\":1}\n");
  expectError(power(R"({"action":"restart","confirmation":"restart"})"), 409, "a host power action is already scheduled");
  EXPECT_EQ(tree_.read("kiv/power-request.json"), "{\"action\":\"shutdown\",\"requestedAt\":1}\n");
  EXPECT_EQ(kivtest::dirEntries(dir_), std::vector<std::string>{"power-request.json"});
  // The 409 came from Schedule finding the file. The flag stands only for requests that this
  // process queued itself.
  EXPECT_FALSE(server_->powerPending);
}

TEST_F(PowerRouteTest, RefusalsQueueNothing) {
  // `setup` may be empty. When present it runs after reset(), so it changes a fresh state.
  struct Case {
    std::string name, body;
    std::function<void()> setup;
    int status;
    std::string message;
  };
  const std::vector<Case> cases{
      {"unknown action", R"({"action":"reboot","confirmation":"reboot"})", {}, 400,
       "explicit restart or shutdown confirmation required"},
      {"confirmation in other case", R"({"action":"restart","confirmation":"Restart"})", {}, 400,
       "explicit restart or shutdown confirmation required"},
      {"no confirmation", R"({"action":"shutdown"})", {}, 400, "explicit restart or shutdown confirmation required"},
      {"unknown member", R"({"action":"restart","confirmation":"restart","force":true})", {}, 400,
       "invalid JSON request"},
      {"no power controller", R"({"action":"restart","confirmation":"restart"})",
       [this] { server_->options.PowerControl.reset(); }, 503, "host power control is unavailable"},
      {"NIC change pending", R"({"action":"restart","confirmation":"restart"})",
       [this] { nicBusy_ = true; }, 409,
       "confirm or undo the pending NIC change before appliance maintenance"},
      {"update status unreadable", R"({"action":"restart","confirmation":"restart"})",
       [this] { updater_->fails = true; }, 503, "cannot determine whether an update is running"},
      {"update installing", R"({"action":"shutdown","confirmation":"shutdown"})",
       [this] { updater_->status.State = "installing"; }, 409,
       "wait for the current update operation before restarting or shutting down"},
      {"update request waiting", R"({"action":"restart","confirmation":"restart"})",
       [this] { updater_->status.Pending = true; }, 409,
       "wait for the current update operation before restarting or shutting down"},
      // The status file shows idle, but this process queued a request the
      // updater has not finished.
      {"own update request unfinished", R"({"action":"restart","confirmation":"restart"})",
       [this] {
         // Both fields are set, with the server's own clock, so the request counts as just queued
         // while the fake still reports idle.
         server_->updatePendingID = std::string(32, 'b');
         server_->updatePendingAt = server_->now();
       },
       409, "wait for the current update operation before restarting or shutting down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases swap out the controller, the updater and the NIC state, so each one starts from a
    // rebuilt set.
    reset();
    // Calling an empty std::function would throw, hence the check.
    if (c.setup) c.setup();
    expectError(power(c.body), c.status, c.message);
    EXPECT_TRUE(kivtest::dirEntries(dir_).empty());
    EXPECT_FALSE(server_->powerPending);
  }
}

TEST_F(PowerRouteTest, OtherFailuresOfTheQueueAreUnavailable) {
  // The missing parent directory makes Schedule fail with something other than ErrPowerPending,
  // which the route turns into 503 instead of 409.
  server_->options.PowerControl = std::make_shared<PowerQueue>(dir_ + "/absent/power-request.json");
  expectError(power(R"({"action":"restart","confirmation":"restart"})"), 503,
              "could not schedule host power action; inspect appliance logs");
  EXPECT_FALSE(server_->powerPending);
}

TEST_F(PowerRouteTest, PowerScheduledAskedOfTheQueue) {
  EXPECT_EQ(powerScheduled(*server_).value(), false);
  // The contents do not matter: "{}" is no valid request, yet its presence is enough.
  tree_.write("kiv/power-request.json", "{}");
  EXPECT_EQ(powerScheduled(*server_).value(), true);
  // A controller without a request file to look at knows of no pending action.
  struct Other : PowerController {
    platform::Status Schedule(const platform::Context&, std::string_view) override { return {}; }
  };
  // The request file is still there, but the cast to PowerQueue fails for this type, so nobody
  // looks at it.
  server_->options.PowerControl = std::make_shared<Other>();
  EXPECT_EQ(powerScheduled(*server_).value(), false);
  // The flag is tested before the controller, so it counts with any kind of controller.
  server_->powerPending = true;
  EXPECT_EQ(powerScheduled(*server_).value(), true);
}

}  // namespace
}  // namespace kiv::management
