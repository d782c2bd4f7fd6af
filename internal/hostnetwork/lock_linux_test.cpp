/*
 * Exercises taking, sharing and releasing the two appliance locks against the real paths under
 * /run. The tests need root, since the directory must belong to uid 0, and a /run in which the
 * maintenance directory does not exist yet, since the fixture's mkdir must succeed. The fixture's
 * server takes the locks, while a second open of the same file, or a separate flock process, plays
 * the outside service. Outcomes are checked on both sides: in the server's own descriptors and
 * holder set, and in whether someone else could lock the files.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "hostnetwork/server.h"
#include "kivtest/tempdir.h"

namespace kiv::hostnetwork {
namespace {

using namespace std::chrono_literals;

constexpr char kDir[] = "/run/kiv-maintenance";
constexpr char kLock[] = "/run/kiv-maintenance/lock";
constexpr char kMarker[] = "/run/kiv-maintenance/power-scheduled";
constexpr char kLifecycle[] = "/run/kiv-lifecycle.lock";

// Whether another open file could take the lock now (it is given back at once).
bool freeForOthers(const char* path) {
  // A flock conflicts between two separate opens even within one process, so this probe sees the
  // lock held by the server under test. It also creates the file when there is none, so a check
  // that a file is absent has to come before it.
  auto fd = platform::openNoFollow(path, O_WRONLY | O_CREAT, 0600);
  if (!fd) return false;
  auto got = platform::tryLock(fd->get());
  return got && *got;
}

// `flock <file> sleep 30` in a process of its own, as an outside maintenance service.
class OutsideHolder {
 public:
  explicit OutsideHolder(const char* path) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);  // flock's sleep inherits the lock: end them together
      ::execl("/usr/bin/flock", "flock", path, "/bin/sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The child needs time to start and lock, so this polls up to 200 times 25 ms, about five
    // seconds. The expectation after it keeps a test from going on with no outside holder in
    // place.
    for (int i = 0; i < 200 && freeForOthers(path); ++i) std::this_thread::sleep_for(25ms);
    EXPECT_FALSE(freeForOthers(path)) << "the outside holder never took " << path;
  }
  // The negative pid signals the whole process group. Killing flock alone would leave its sleep
  // running with the inherited lock, and the next case would find the file still taken.
  ~OutsideHolder() {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_;
};

class Maintenance : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(kDir, 0700), 0) << std::strerror(errno);
    // mkdir's mode is reduced by the umask, while the server accepts exactly 0700, so the mode is
    // set again explicitly.
    ASSERT_EQ(::chmod(kDir, 0700), 0);
  }
  // Releasing a holder that is not in the set does nothing, so this works whether the test
  // released its locks, failed halfway or never took them.
  void TearDown() override {
    server.releaseMaintenance(MaintenanceHolder::operation);
    server.releaseMaintenance(MaintenanceHolder::routing);
  }
  // Looks at the server's state first and at the files second: cleared members alone would not
  // show that the kernel has let the locks go.
  void expectFree() {
    EXPECT_FALSE(server.lock.valid());
    EXPECT_FALSE(server.lifecycleLock.valid());
    EXPECT_TRUE(server.maintenanceHolders.empty());
    EXPECT_TRUE(freeForOthers(kLock));
    EXPECT_TRUE(freeForOthers(kLifecycle));
  }

  Server server{.EnableManagement = true};
};

TEST_F(Maintenance, TakesBothLocksAndCreatesMissingFiles) {
  auto took = server.acquireMaintenance(MaintenanceHolder::operation);
  ASSERT_TRUE(took) << took.error().message();
  EXPECT_TRUE(*took);
  EXPECT_FALSE(freeForOthers(kLock));
  EXPECT_FALSE(freeForOthers(kLifecycle));
  for (const char* path : {kLock, kLifecycle}) {
    auto info = platform::lstatPath(path);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->isRegular());
    EXPECT_EQ(info->perm(), 0600u) << path;
    EXPECT_EQ(info->uid, 0u);
  }
  server.releaseMaintenance(MaintenanceHolder::operation);
  expectFree();
}

TEST_F(Maintenance, OutsideHoldersRefuseWithContention) {
  struct Case {
    const char* held;
    platform::ErrorKind kind;
  };
  // The two cases stop at different depths. With the maintenance lock held outside, the lifecycle
  // file is not reached; with the lifecycle lock held outside, the server already has the
  // maintenance lock and must give it back.
  for (const auto& c : std::vector<Case>{{kLock, errMaintenanceBusy}, {kLifecycle, errLifecycleBusy}}) {
    OutsideHolder outside(c.held);
    auto took = server.acquireMaintenance(MaintenanceHolder::operation);
    ASSERT_FALSE(took) << c.held;
    EXPECT_TRUE(took.error().is(c.kind)) << took.error().message();
    EXPECT_EQ(took.error().message(), std::string(c.kind.name));
    EXPECT_TRUE(maintenanceContention(took.error()));
    // Contention is recognised by the error's kind, so it has to survive a caller wrapping the
    // error in more context.
    EXPECT_TRUE(maintenanceContention(platform::wrap("recovery", took.error())));
    EXPECT_FALSE(server.lock.valid());
    EXPECT_TRUE(server.maintenanceHolders.empty());
    // Whichever lock was refused, ours is free again.
    EXPECT_TRUE(freeForOthers(c.held == kLock ? kLifecycle : kLock));
  }
  EXPECT_FALSE(maintenanceContention(platform::Error("power action pending or state unavailable")));
}

// The marker is looked at only once the maintenance lock is held, so this refusal must also undo a
// lock already taken. It is not contention: no other holder is in the way.
TEST_F(Maintenance, PowerMarkerRefusesAndFreesTheMaintenanceLock) {
  std::ofstream(kMarker) << "reboot\n";  // only its presence counts
  auto took = server.acquireMaintenance(MaintenanceHolder::operation);
  ASSERT_FALSE(took);
  EXPECT_EQ(took.error().message(), "power action pending or state unavailable");
  EXPECT_FALSE(maintenanceContention(took.error()));
  expectFree();
}

TEST_F(Maintenance, RefusesUnsafeFiles) {
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::string message;  // empty: the operating system's error
  };
  // The linked directory points at a root-owned 0700 one, so it would pass if the link were
  // followed. The two lifecycle cases fail after the maintenance lock was taken and so also cover
  // handing it back.
  const std::vector<Case> cases = {
      {"directory 0750", [] { ::chmod(kDir, 0750); }, "maintenance directory must be root private"},
      {"directory a link",
       [] {
         ::rmdir(kDir);
         ::mkdir("/run/kiv-maintenance-real", 0700);
         ::symlink("/run/kiv-maintenance-real", kDir);
       },
       "maintenance directory must be root private"},
      {"directory missing", [] { ::rmdir(kDir); }, ""},
      {"lock file a link", [] { ::symlink("/run/elsewhere", kLock); }, ""},
      {"lifecycle lock 0666",
       [] {
         ::close(::open(kLifecycle, O_WRONLY | O_CREAT, 0600));
         ::chmod(kLifecycle, 0666);
       },
       "invalid lifecycle lock"},
      {"lifecycle lock a directory", [] { ::mkdir(kLifecycle, 0700); }, ""},
  };
  // Each case starts from an empty 0700 directory. A path may have been left as a file, link or
  // directory, so both unlink and rmdir are tried and the one that does not fit simply fails. The
  // lock file goes first because rmdir needs an empty directory.
  for (const auto& c : cases) {
    ::unlink(kLock);
    ::unlink(kLifecycle);
    ::rmdir(kLifecycle);
    ::unlink(kDir);
    ::rmdir(kDir);
    ::mkdir(kDir, 0700);
    ::chmod(kDir, 0700);
    c.arrange();
    auto took = server.acquireMaintenance(MaintenanceHolder::operation);
    ASSERT_FALSE(took) << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(took.error().message(), c.message) << c.what;
    }
    EXPECT_FALSE(maintenanceContention(took.error())) << c.what;
    EXPECT_FALSE(server.lock.valid()) << c.what;
    EXPECT_FALSE(server.lifecycleLock.valid()) << c.what;
    EXPECT_TRUE(server.maintenanceHolders.empty()) << c.what;
    // Only an existing lock file is probed, because the probe would create a missing one. The link
    // is left out since the probe does not follow links and would report it as taken.
    if (platform::lstatPath(kLock).has_value() && c.what != "lock file a link") {
      EXPECT_TRUE(freeForOthers(kLock)) << c.what;
    }
  }
}

// With management off the result is a success holding false, not an error, so a caller can carry
// on without locks. The lock file must not even have been created.
TEST_F(Maintenance, WithoutManagementNothingIsTaken) {
  Server plain;
  auto took = plain.acquireMaintenance(MaintenanceHolder::operation);
  ASSERT_TRUE(took);
  EXPECT_FALSE(*took);
  EXPECT_FALSE(plain.lock.valid());
  EXPECT_FALSE(platform::lstatPath(kLock).has_value());
  plain.releaseMaintenance(MaintenanceHolder::operation);  // nothing held: nothing happens
}

// Holders form a set, not a counter: routing acquiring twice is undone by a single release, while
// vpnProfiles joining in between must not free the files when it leaves.
TEST_F(Maintenance, LocksStayWhileAnyHolderHasThem) {
  auto first = server.acquireMaintenance(MaintenanceHolder::routing);
  ASSERT_TRUE(first && *first);
  auto again = server.acquireMaintenance(MaintenanceHolder::routing);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "a second acquire by the same holder takes nothing";
  auto worker = server.acquireMaintenance(MaintenanceHolder::vpnProfiles);
  ASSERT_TRUE(worker && *worker);

  server.releaseMaintenance(MaintenanceHolder::vpnProfiles);
  EXPECT_FALSE(freeForOthers(kLock)) << "the transaction still holds them";
  EXPECT_FALSE(freeForOthers(kLifecycle));
  server.releaseMaintenance(MaintenanceHolder::tls);  // never joined: changes nothing
  EXPECT_FALSE(freeForOthers(kLock));

  server.releaseMaintenance(MaintenanceHolder::routing);
  expectFree();
}

TEST_F(Maintenance, JoiningHoldersSkipThePowerCheck) {
  ASSERT_TRUE(server.acquireMaintenance(MaintenanceHolder::routing));
  std::ofstream(kMarker) << "";
  // Held already: the marker refuses only a fresh take of the files.
  auto op = server.acquireMaintenance(MaintenanceHolder::operation);
  ASSERT_TRUE(op);
  server.releaseMaintenance(MaintenanceHolder::operation);
  server.releaseMaintenance(MaintenanceHolder::routing);
  expectFree();
  // With the last holder gone this is a fresh take again, so the marker now refuses it. The
  // expectation tests for an error, not for a held false.
  EXPECT_FALSE(server.acquireMaintenance(MaintenanceHolder::routing));
}

TEST_F(Maintenance, ProgramsRunWhileHoldingDoNotHoldTheLocks) {
  kivtest::TempTree tree;
  const std::string started = tree.path("started");
  ASSERT_TRUE(server.acquireMaintenance(MaintenanceHolder::operation));
  auto ctx = platform::Context::background().withCancel();
  std::thread program([&] {
    server.command(ctx, "/bin/sh", {"-c", "echo > " + started + "; exec /bin/sleep 30"});
  });
  // The shell writes this file itself, so once it appears the fork and exec are over and the
  // program is really running when the locks are released.
  for (int i = 0; i < 200 && !platform::lstatPath(started).has_value(); ++i)
    std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(platform::lstatPath(started).has_value());

  server.releaseMaintenance(MaintenanceHolder::operation);
  EXPECT_TRUE(freeForOthers(kLock)) << "the running program kept the maintenance lock";
  EXPECT_TRUE(freeForOthers(kLifecycle)) << "the running program kept the lifecycle lock";
  // Cancelling comes before the join, which otherwise could wait for the program's 30 second
  // sleep.
  ctx.cancel();
  program.join();
}

}  // namespace
}  // namespace kiv::hostnetwork
