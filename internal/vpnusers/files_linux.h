#pragma once
// Checks on every path the store touches, so that only root can have placed or
// changed what it reads and no link redirects it (the platform's private-file
// rules). Every failure is errStore, except a busy lock.

#include <string>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/private_files.h"

namespace kiv::vpnusers {

// Root-owned, not a symbolic link, not writable by group or others; with
// `privateOnly`, no group or other permission bit at all.
bool trustedInfo(const platform::FileInfo& info, bool privateOnly);

// Root rights, an absolute clean path, and every directory from the store's
// parent (private) up to "/" (not writable by others) trusted.
platform::Status checkParent(const std::string& storePath);

// Opens without following links and without blocking (a FIFO or device cannot
// stall), read-only or, with `create`, read-write creating a missing file 0600;
// the opened file must be a private regular file with exactly one link.
platform::Result<platform::UniqueFd> openPrivate(const std::string& path, bool create);

// The store's lock: unlocked, then closed, when released or destroyed.
using StoreLock = platform::PrivateLock;

// The lock file (store path + ".lock", created 0600 when missing, never removed)
// locked exclusively without waiting: errStore for an unsafe lock file,
// kStoreBusy when anyone else holds it.
platform::Result<StoreLock> lockStore(const std::string& storePath);

// Root rights, an absolute clean path, trusted directories up to "/", and a
// root-only Unix socket at the path itself.
platform::Status checkSocket(const std::string& socketPath);

}  // namespace kiv::vpnusers
