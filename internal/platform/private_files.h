#pragma once
// The rules for private state that only root may have placed or changed:
// trusted directories up to "/", files opened without following links and
// checked on the opened descriptor, exclusive store locks and root-only
// sockets. Failures carry kPrivateUnsafe (or kPrivateBusy for a held lock);
// each store library answers them with its own sentence.

#include <string>

#include "platform/error.h"
#include "platform/files.h"

namespace kiv::platform {

inline constexpr ErrorKind kPrivateUnsafe{"unsafe private path"};
inline constexpr ErrorKind kPrivateBusy{"private store lock busy"};

// Root-owned, not a symbolic link, not writable by group or others; with
// `privateOnly`, no group or other permission bit at all.
bool trustedPrivateInfo(const FileInfo& info, bool privateOnly);

// Root rights, an absolute clean path other than "/", and every directory from
// the path's parent (private) up to "/" (not writable by others) trusted.
Status checkPrivateParent(const std::string& path);

// Opens without following links and without blocking (a FIFO or device cannot
// stall), read-only or, with `create`, read-write creating a missing file 0600;
// the opened file must be a private regular file with exactly one link.
Result<UniqueFd> openPrivateFile(const std::string& path, bool create);

// An exclusive advisory lock: unlocked, then closed, when released or destroyed.
class PrivateLock {
 public:
  PrivateLock() = default;
  explicit PrivateLock(UniqueFd fd) : fd_(std::move(fd)) {}
  PrivateLock(PrivateLock&&) noexcept = default;
  PrivateLock& operator=(PrivateLock&& o) noexcept;
  ~PrivateLock() { release(); }
  void release();

 private:
  UniqueFd fd_;
};

// The lock file `storePath` + ".lock" (created 0600 when missing, never
// removed) locked exclusively without waiting: kPrivateBusy while anyone else
// holds it.
Result<PrivateLock> lockPrivate(const std::string& storePath);

// Root rights, an absolute clean path, trusted directories up to "/", and a
// root-only Unix socket at the path itself.
Status checkPrivateSocket(const std::string& socketPath);

}  // namespace kiv::platform
