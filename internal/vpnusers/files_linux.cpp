#include "vpnusers/files_linux.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "vpnusers/store.h"

namespace kiv::vpnusers {

using platform::Result;
using platform::Status;

namespace {

bool cleanAbsolute(const std::string& path) {
  return !path.empty() && path.front() == '/' && platform::cleanPath(path) == path;
}

// Every directory from `dir` up to "/": a real directory, trusted; only `dir`
// itself with the private flag when asked.
bool trustedDirectories(std::string dir, bool privateFirst) {
  bool first = true;
  for (;;) {
    auto info = platform::lstatPath(dir);
    if (!info || !info->isDirectory() || !trustedInfo(*info, privateFirst && first)) return false;
    if (dir == "/") return true;
    dir = platform::dirName(dir);
    first = false;
  }
}

}  // namespace

bool trustedInfo(const platform::FileInfo& info, bool privateOnly) {
  if (info.uid != 0 || info.isSymlink()) return false;
  if ((info.perm() & 022) != 0) return false;
  return !privateOnly || (info.perm() & 077) == 0;
}

Status checkParent(const std::string& storePath) {
  if (::geteuid() != 0) return std::unexpected(errStore());
  if (!cleanAbsolute(storePath) || storePath == "/" || platform::baseName(storePath) == ".")
    return std::unexpected(errStore());
  if (!trustedDirectories(platform::dirName(storePath), true)) return std::unexpected(errStore());
  return {};
}

Result<platform::UniqueFd> openPrivate(const std::string& path, bool create) {
  const int flags = create ? O_RDWR | O_CREAT | O_NONBLOCK : O_RDONLY | O_NONBLOCK;
  auto fd = platform::openNoFollow(path, flags, 0600);
  if (!fd) return std::unexpected(errStore());
  auto info = platform::statFd(fd->get());
  if (!info || !info->isRegular() || !trustedInfo(*info, true) || info->links != 1)
    return std::unexpected(errStore());
  return fd;
}

StoreLock& StoreLock::operator=(StoreLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = std::move(o.fd_);
  }
  return *this;
}

void StoreLock::release() {
  if (!fd_.valid()) return;
  // Unlock before closing: a copy of the descriptor in a forked child would
  // otherwise keep the lock.
  ::flock(fd_.get(), LOCK_UN);
  (void)fd_.close();
}

Result<StoreLock> lockStore(const std::string& storePath) {
  auto fd = openPrivate(storePath + ".lock", true);
  if (!fd) return std::unexpected(fd.error());
  auto locked = platform::tryLock(fd->get());
  if (!locked || !*locked) return std::unexpected(errBusy());
  return StoreLock(std::move(*fd));
}

Status checkSocket(const std::string& socketPath) {
  if (::geteuid() != 0 || !cleanAbsolute(socketPath)) return std::unexpected(errStore());
  if (!trustedDirectories(platform::dirName(socketPath), false)) return std::unexpected(errStore());
  auto info = platform::lstatPath(socketPath);
  if (!info || !info->isSocket() || !trustedInfo(*info, true)) return std::unexpected(errStore());
  return {};
}

}  // namespace kiv::vpnusers
