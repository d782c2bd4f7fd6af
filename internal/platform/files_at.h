#pragma once
// Linux file calls relative to an open directory handle, for private state that
// must stay inside one directory whatever happens to the path leading to it:
// the certificate store walks its directories with these. Kept apart from
// files.h so that the many users of that header need not change with them.

#include <string>

#include "platform/files.h"

namespace kiv::platform {

// None follows a final symbolic link; a missing name fails with kNotFound.
//
// A directory itself (`path`, or `name` under `dirFd`), opened O_DIRECTORY.
Result<UniqueFd> openDirectory(const std::string& path);
Result<UniqueFd> openDirectoryAt(int dirFd, const std::string& name);
// fstatat(2) with AT_SYMLINK_NOFOLLOW.
Result<FileInfo> lstatAt(int dirFd, const std::string& name);
// openat(2) with O_NOFOLLOW | O_CLOEXEC added; `mode` applies only with O_CREAT.
Result<UniqueFd> openAt(int dirFd, const std::string& name, int flags, mode_t mode = 0);
// mkdirat(2); EEXIST fails with kAlreadyExists.
inline constexpr ErrorKind kAlreadyExists{"already exists"};
Status makeDirectoryAt(int dirFd, const std::string& name, mode_t mode);
Status renameAt(int dirFd, const std::string& from, const std::string& to);
Status unlinkAt(int dirFd, const std::string& name);
// fsync(2) of an open file or directory.
Status syncFd(int fd);

}  // namespace kiv::platform
