/*
 * Passes the store's paths to the platform's private-file checks and turns a failure into one of
 * the store's own errors. The platform's detailed cause is dropped on the way, so callers cannot
 * tell which check refused a path.
 */
#include "vpnusers/files_linux.h"

#include "vpnusers/store.h"

namespace kiv::vpnusers {

using platform::Result;
using platform::Status;

bool trustedInfo(const platform::FileInfo& info, bool privateOnly) {
  return platform::trustedPrivateInfo(info, privateOnly);
}

Status checkParent(const std::string& storePath) {
  if (!platform::checkPrivateParent(storePath)) return std::unexpected(errStore());
  return {};
}

Result<platform::UniqueFd> openPrivate(const std::string& path, bool create) {
  auto fd = platform::openPrivateFile(path, create);
  if (!fd) return std::unexpected(errStore());
  return fd;
}

Result<StoreLock> lockStore(const std::string& storePath) {
  auto lock = platform::lockPrivate(storePath);
  // Contention is kept apart because it passes once the holder lets go.
  if (!lock) return std::unexpected(lock.error().is(platform::kPrivateBusy) ? errBusy() : errStore());
  return lock;
}

Status checkSocket(const std::string& socketPath) {
  if (!platform::checkPrivateSocket(socketPath)) return std::unexpected(errStore());
  return {};
}

}  // namespace kiv::vpnusers
