// The appliance maintenance and lifecycle locks: advisory whole-file locks shared
// with the outside power agent, updater and maintenance services.
#include <fcntl.h>
#include <sys/file.h>

#include "hostnetwork/server.h"

namespace kiv::hostnetwork {

using platform::Error;
using platform::UniqueFd;

namespace {

constexpr char kMaintenanceDir[] = "/run/kiv-maintenance";
constexpr char kMaintenanceLock[] = "/run/kiv-maintenance/lock";
constexpr char kPowerMarker[] = "/run/kiv-maintenance/power-scheduled";
constexpr char kLifecycleLock[] = "/run/kiv-lifecycle.lock";

// Both files are opened close-on-exec (openNoFollow adds it), so a program we run
// while holding them never holds them.
platform::Result<UniqueFd> openLockFile(const char* path) {
  return platform::openNoFollow(path, O_WRONLY | O_CREAT, 0600);
}

// Unlocking comes before closing because a flock belongs to the open file, which a child forked
// but not yet past its exec still shares. Closing our descriptor alone would leave the lock held
// until that copy goes too.
void unlockAndClose(UniqueFd& fd) {
  if (!fd.valid()) return;
  ::flock(fd.get(), LOCK_UN);
  (void)fd.close();
}

Error busy(platform::ErrorKind kind) { return Error(std::string(kind.name), kind); }

}  // namespace

bool maintenanceContention(const Error& e) {
  return e.is(errMaintenanceBusy) || e.is(errLifecycleBusy);
}

// Yields true when `holder` has newly joined, and false when management is off or it had already
// joined. The first holder takes the files, maintenance before lifecycle; a later one is only
// added to the set.
platform::Result<bool> Server::acquireMaintenance(MaintenanceHolder holder) {
  if (!EnableManagement || maintenanceHolders.contains(holder)) return false;
  if (lock.valid()) {
    maintenanceHolders.insert(holder);
    return true;
  }

  // lstat does not follow a link, so a link at this path fails the directory test even when its
  // target would pass.
  auto dir = platform::lstatPath(kMaintenanceDir);
  if (!dir) return std::unexpected(dir.error());
  if (!dir->isDirectory() || dir->uid != 0 || dir->perm() != 0700)
    return platform::fail("maintenance directory must be root private");

  auto maintenance = openLockFile(kMaintenanceLock);
  if (!maintenance) return std::unexpected(maintenance.error());
  auto got = platform::tryLock(maintenance->get());
  if (!got) return std::unexpected(got.error());
  if (!*got) return platform::fail(busy(errMaintenanceBusy));
  // Closing the file on the way out gives the lock back at once.
  if (auto marker = platform::lstatPath(kPowerMarker); marker || !marker.error().is(platform::kNotFound))
    return platform::fail("power action pending or state unavailable");
  // From here a failure has to go through `refuse`. Were `lock` left valid, the next caller would
  // take the joining branch above without the lifecycle lock being held.
  lock = std::move(*maintenance);

  auto lifecycle = openLockFile(kLifecycleLock);
  auto refuse = [this](Error e) -> platform::Result<bool> {
    unlockAndClose(lock);
    return std::unexpected(std::move(e));
  };
  if (!lifecycle) return refuse(lifecycle.error());
  auto info = platform::statFd(lifecycle->get());
  if (!info) return refuse(info.error());
  // Write permission for group or others is refused: 0644 & 022 is 0 and passes, 0666 & 022 is 022
  // and fails.
  if (!info->isRegular() || info->uid != 0 || (info->perm() & 022) != 0)
    return refuse(Error("invalid lifecycle lock"));
  got = platform::tryLock(lifecycle->get());
  if (!got) return refuse(got.error());
  if (!*got) return refuse(busy(errLifecycleBusy));
  lifecycleLock = std::move(*lifecycle);
  maintenanceHolders.insert(holder);
  return true;
}

void Server::releaseMaintenance(MaintenanceHolder holder) {
  // Releasing a holder that never joined changes nothing, and the files are let go only when the
  // set becomes empty.
  if (maintenanceHolders.erase(holder) == 0 || !maintenanceHolders.empty()) return;
  unlockAndClose(lifecycleLock);
  unlockAndClose(lock);
}

}  // namespace kiv::hostnetwork
