#pragma once
// Linux file calls with the checks private state needs: open without following
// links, fstat with owner, links, device and inode, bounded reads, atomic
// replacement, exclusive creation and advisory try-locks. Every descriptor is
// opened close-on-exec.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace kiv::platform {

// An owned file descriptor, closed when it goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes now and reports the failure of close(2).
  Status close();

 private:
  int fd_ = -1;
};

struct FileInfo {
  mode_t mode = 0;  // type and permission bits as st_mode
  uid_t uid = 0;
  gid_t gid = 0;
  nlink_t links = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t size = 0;
  std::int64_t mtimeNs = 0;  // last modification, nanoseconds since the epoch
  std::int64_t ctimeNs = 0;  // last status change, nanoseconds since the epoch

  bool isRegular() const;
  bool isDirectory() const;
  bool isSymlink() const;
  bool isSocket() const;
  mode_t perm() const { return mode & 07777; }
  bool sameFile(const FileInfo& o) const { return dev == o.dev && ino == o.ino; }
};

// lstat(2): the element itself, never what a link points to.
Result<FileInfo> lstatPath(const std::string& path);
Result<FileInfo> statFd(int fd);

// open(2) with O_NOFOLLOW | O_CLOEXEC added to `flags`. A symbolic link fails
// (ELOOP). `mode` applies only with O_CREAT.
Result<UniqueFd> openNoFollow(const std::string& path, int flags, mode_t mode = 0);

// Opens for reading, without following a final link and without blocking on
// whatever took the file's place (a FIFO, say), the file that an earlier lstat
// described as `examined`. `changed` is the error when the path now holds a link
// or another file: it was replaced between the checks and the open.
Result<UniqueFd> openExamined(const std::string& path, const FileInfo& examined, const Error& changed);

// Reads the whole file up to `limit` bytes; more than `limit` bytes fails with
// kTooLarge ("<what> is too large").
inline constexpr ErrorKind kTooLarge{"too large"};
Result<std::string> readBounded(int fd, std::size_t limit, std::string_view what = "file");

// Writes all bytes, retrying short writes and EINTR.
Status writeAll(int fd, std::string_view bytes);

// Creates the file exclusively (O_CREAT | O_EXCL | O_NOFOLLOW) with exactly
// `mode` (fchmod after creation, so the umask does not apply).
Result<UniqueFd> createExclusive(const std::string& path, mode_t mode);

// flock(LOCK_EX | LOCK_NB). false when another holder has it.
Result<bool> tryLock(int fd);

// fsync of a directory by path.
Status syncDirectory(const std::string& dir);

struct AtomicOptions {
  mode_t mode = 0600;
  uid_t uid = 0;
  // The group the new file belongs to; set on the temporary file before the rename,
  // so readers never see the target with another group.
  gid_t gid = 0;
  // Prefix of the temporary name in the target's directory; a random decimal
  // number follows it.
  std::string tempPrefix = ".tmp-";
  // Set only by a caller that holds the lock every writer of the target takes:
  // first remove the temporaries a writer killed midway left behind, which are
  // exactly the names tempPrefix + digits that are regular files owned by root.
  // Without that lock such a file may be another writer's work in progress.
  bool removeLeftovers = false;
};

// Replaces `path` with `bytes`: temporary file in the same directory created
// exclusively 0600, owner and mode set on it, bytes written and flushed, renamed
// over the target, directory flushed. Nothing is left behind after a failure; a
// failure before the rename leaves the target untouched. A failed directory flush
// is reported although the new content is in place.
Status atomicReplace(const std::string& path, std::string_view bytes, const AtomicOptions& opts);
// The first write of `path`, made the same way but put in place with a hard
// link, which fails when anything exists at `path` already; the temporary name
// is removed afterwards.
Status atomicCreate(const std::string& path, std::string_view bytes, const AtomicOptions& opts);

// The removal of removeLeftovers on its own: in the directory of `path`, every
// regular file owned by root named `tempPrefix` followed by decimal digits.
// Returns how many were removed.
Result<int> removeLeftoverTemporaries(const std::string& path, std::string_view tempPrefix);

// Lexical clean as Go's path.Clean: repeated separators, "." and ".." resolved as
// text, no trailing separator ("" → ".").
std::string cleanPath(std::string_view path);
// Directory part of a cleaned path ("/a/b" → "/a", "/a" → "/", "a" → ".").
std::string dirName(std::string_view path);
std::string baseName(std::string_view path);

// The group id of a group in /etc/group, kNotFound when it has none.
Result<gid_t> lookupGroup(const std::string& name);

}  // namespace kiv::platform
