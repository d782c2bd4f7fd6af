/*
 * Decides whether paths, files and sockets meet the rules for root's private state, and takes the
 * store lock. Path checks climb from the parent directory to "/" with lstat, while files are
 * opened first and judged by their descriptor. openPrivateFile and lockPrivate look at the file
 * alone; the directories above it are checkPrivateParent's part.
 */
#include "platform/private_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kiv::platform {

namespace {

std::unexpected<Error> unsafe() { return fail("unsafe private path", kPrivateUnsafe); }

bool cleanAbsolute(const std::string& path) {
  return !path.empty() && path.front() == '/' && cleanPath(path) == path;
}

// Every directory from `dir` up to "/": a real directory, trusted; only `dir`
// itself with the private flag when asked.
bool trustedDirectories(std::string dir, bool privateFirst) {
  bool first = true;
  for (;;) {
    auto info = lstatPath(dir);
    if (!info || !info->isDirectory() || !trustedPrivateInfo(*info, privateFirst && first)) return false;
    if (dir == "/") return true;
    dir = dirName(dir);
    first = false;
  }
}

}  // namespace

bool trustedPrivateInfo(const FileInfo& info, bool privateOnly) {
  if (info.uid != 0 || info.isSymlink()) return false;
  // Mode 0755 passes here (0755 & 022 is 0) and 0775 does not; with privateOnly 0755 fails too,
  // leaving 055, while 0700 passes.
  if ((info.perm() & 022) != 0) return false;
  return !privateOnly || (info.perm() & 077) == 0;
}

Status checkPrivateParent(const std::string& path) {
  if (::geteuid() != 0) return unsafe();
  if (!cleanAbsolute(path) || path == "/" || baseName(path) == ".") return unsafe();
  if (!trustedDirectories(dirName(path), true)) return unsafe();
  return {};
}

Result<UniqueFd> openPrivateFile(const std::string& path, bool create) {
  const int flags = create ? O_RDWR | O_CREAT | O_NONBLOCK : O_RDONLY | O_NONBLOCK;
  auto fd = openNoFollow(path, flags, 0600);
  if (!fd) return unsafe();
  auto info = statFd(fd->get());
  // Judging the descriptor ties the answer to the file actually opened, even if the path is
  // replaced meanwhile. The 0600 above applies only on creation, so an existing file's mode is
  // checked here.
  if (!info || !info->isRegular() || !trustedPrivateInfo(*info, true) || info->links != 1) return unsafe();
  return fd;
}

PrivateLock& PrivateLock::operator=(PrivateLock&& o) noexcept {
  // Without this test a self-move would drop the lock it holds.
  if (this != &o) {
    release();
    fd_ = std::move(o.fd_);
  }
  return *this;
}

void PrivateLock::release() {
  if (!fd_.valid()) return;
  // Unlock before closing: a copy of the descriptor in a forked child would
  // otherwise keep the lock.
  ::flock(fd_.get(), LOCK_UN);
  (void)fd_.close();
}

Result<PrivateLock> lockPrivate(const std::string& storePath) {
  auto fd = openPrivateFile(storePath + ".lock", true);
  if (!fd) return std::unexpected(fd.error());
  auto locked = tryLock(fd->get());
  if (!locked) return unsafe();
  if (!*locked) return fail("private store lock busy", kPrivateBusy);
  return PrivateLock(std::move(*fd));
}

Status checkPrivateSocket(const std::string& socketPath) {
  if (::geteuid() != 0 || !cleanAbsolute(socketPath)) return unsafe();
  // Unlike checkPrivateParent, this lets the parent be readable by others, such as 0755; the
  // socket itself may grant them nothing.
  if (!trustedDirectories(dirName(socketPath), false)) return unsafe();
  auto info = lstatPath(socketPath);
  if (!info || !info->isSocket() || !trustedPrivateInfo(*info, true)) return unsafe();
  return {};
}

}  // namespace kiv::platform
