/*
 * Wraps Linux file calls so that failures come back as Error values, and builds whole-file
 * replacement on top of them. Descriptors travel in UniqueFd, so an early return closes them.
 * Replacing and creating share one routine: it clears old temporaries if asked, fills a new one in
 * the target's directory, flushes it, puts it in place by rename or link and flushes the
 * directory. The path functions near the end work on text alone; the write routine uses them to
 * find that directory.
 */
#include "platform/files.h"
#include "platform/files_at.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <vector>

namespace kiv::platform {

// Closes the descriptor held so far, then takes the other's and leaves -1 there, so that one owner
// closes it. Without the self check, a self-move would close the descriptor being kept.
UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// The member is cleared before close(2) runs, so neither a second call nor the destructor closes
// the same number again. An empty object reports success.
Status UniqueFd::close() {
  int fd = std::exchange(fd_, -1);
  if (fd < 0) return {};
  // Linux releases the descriptor even when close fails; retrying could close
  // someone else's newly opened file.
  if (::close(fd) != 0 && errno != EINTR) return fail(Error::fromErrno("close", errno));
  return {};
}

bool FileInfo::isRegular() const { return S_ISREG(mode); }
bool FileInfo::isDirectory() const { return S_ISDIR(mode); }
bool FileInfo::isSymlink() const { return S_ISLNK(mode); }
bool FileInfo::isSocket() const { return S_ISSOCK(mode); }

namespace {

FileInfo fromStat(const struct stat& st) {
  FileInfo fi;
  fi.mode = st.st_mode;
  fi.uid = st.st_uid;
  fi.gid = st.st_gid;
  fi.links = st.st_nlink;
  fi.dev = st.st_dev;
  fi.ino = st.st_ino;
  fi.size = st.st_size;
  // Widened to 64 bits before multiplying, since nanoseconds since the epoch do not fit in 32. 2 s
  // and 5 ns give 2000000005.
  fi.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  fi.ctimeNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return fi;
}

// Random decimal part of a temporary name. Collisions are handled by O_EXCL, so
// the quality only matters for how often we retry.
std::string randomDecimal() {
  std::uint32_t n = 0;
  // GRND_NONBLOCK fails rather than waits when the kernel's random source is not ready yet;
  // process id and time then make up the number.
  if (::getrandom(&n, sizeof n, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof n))
    n = static_cast<std::uint32_t>(::getpid()) ^ static_cast<std::uint32_t>(::time(nullptr));
  return std::to_string(n);
}

std::string joinDir(const std::string& dir, std::string_view name) {
  std::string p = dir;
  // Adds a separator only where none is there: "/" and "x" give "/x", not "//x".
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

}  // namespace

Result<FileInfo> lstatPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(Error::fromErrno("lstat " + path, errno));
  return fromStat(st);
}

Result<FileInfo> statFd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error::fromErrno("fstat", errno));
  return fromStat(st);
}

Result<UniqueFd> openNoFollow(const std::string& path, int flags, mode_t mode) {
  int fd;
  // A signal can interrupt an open that blocks, so EINTR starts the call again instead of reaching
  // the caller.
  do {
    fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::fromErrno("open " + path, errno));
  return UniqueFd(fd);
}

// Compares device and inode on the opened descriptor, so a later swap of the path no longer
// matters. Content changed in place goes unnoticed, as only the file's identity is compared.
Result<UniqueFd> openExamined(const std::string& path, const FileInfo& examined, const Error& changed) {
  auto fd = openNoFollow(path, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    // O_NOFOLLOW gives ELOOP for a link at the last element, which counts as a replacement. Other
    // failures, such as a file that is gone, keep their own error.
    if (fd.error().sysErrno() == ELOOP) return std::unexpected(changed);
    return std::unexpected(fd.error());
  }
  auto opened = statFd(fd->get());
  if (!opened || !opened->sameFile(examined)) return std::unexpected(changed);
  return fd;
}

Result<UniqueFd> openDirectory(const std::string& path) {
  return openNoFollow(path, O_RDONLY | O_DIRECTORY);
}

Result<UniqueFd> openDirectoryAt(int dirFd, const std::string& name) {
  return openAt(dirFd, name, O_RDONLY | O_DIRECTORY);
}

Result<FileInfo> lstatAt(int dirFd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(Error::fromErrno("lstat " + name, errno));
  return fromStat(st);
}

// openat ignores dirFd when the name is absolute, and O_NOFOLLOW concerns only the last element.
// Callers that must stay inside the directory pass a single plain name.
Result<UniqueFd> openAt(int dirFd, const std::string& name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dirFd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::fromErrno("open " + name, errno));
  return UniqueFd(fd);
}

Status makeDirectoryAt(int dirFd, const std::string& name, mode_t mode) {
  if (::mkdirat(dirFd, name.c_str(), mode) == 0) return {};
  // Carries the kind but no errno, so callers test for kAlreadyExists and not for EEXIST.
  if (errno == EEXIST) return fail("mkdir " + name + ": already exists", kAlreadyExists);
  return fail(Error::fromErrno("mkdir " + name, errno));
}

Status renameAt(int dirFd, const std::string& from, const std::string& to) {
  // Both names are looked up under the same dirFd, and an existing file at the new name is
  // replaced.
  if (::renameat(dirFd, from.c_str(), dirFd, to.c_str()) != 0)
    return fail(Error::fromErrno("rename " + from, errno));
  return {};
}

Status unlinkAt(int dirFd, const std::string& name) {
  // With flags 0 this removes files and links but not directories, which would need AT_REMOVEDIR.
  if (::unlinkat(dirFd, name.c_str(), 0) != 0) return fail(Error::fromErrno("unlink " + name, errno));
  return {};
}

Status syncFd(int fd) {
  if (::fsync(fd) != 0) return fail(Error::fromErrno("fsync", errno));
  return {};
}

Result<std::string> readBounded(int fd, std::size_t limit, std::string_view what) {
  std::string out;
  char buf[16384];
  for (;;) {
    // One byte past the limit is enough to tell "exactly at the limit" from "over".
    std::size_t want = std::min(sizeof buf, limit + 1 - out.size());
    // With limit 10 the first request is for 11 bytes. A 10-byte file returns 10, then the request
    // for 1 more returns 0 and ends the loop; an 11-byte file exceeds the limit at once.
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("read " + std::string(what), errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) return fail(std::string(what) + " is too large", kTooLarge);
  }
}

Status writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("write", errno));
    }
    // A write that takes nothing and reports no error would repeat forever, so it is turned into
    // EIO.
    if (n == 0) return fail(Error::fromErrno("write", EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<UniqueFd> createExclusive(const std::string& path, mode_t mode) {
  // Starts at 0600, so a wider mode takes effect only through the fchmod below.
  auto fd = openNoFollow(path, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (!fd) return fd;
  if (::fchmod(fd->get(), mode) != 0) {
    // Saved first, because unlink may overwrite errno.
    int e = errno;
    ::unlink(path.c_str());
    return fail(Error::fromErrno("chmod " + path, e));
  }
  return fd;
}

// The lock belongs to the open file, not to the process: a second open of the same file gets false
// even in this process. It lasts until it is released or the last descriptor of that open is
// closed.
Result<bool> tryLock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return fail(Error::fromErrno("flock", errno));
  }
}

// A file's own fsync does not cover its name; flushing the directory makes a new or renamed entry
// durable. A link at the last element is followed here, unlike in openDirectory.
Status syncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno("open " + dir, errno));
  UniqueFd d(fd);
  if (::fsync(d.get()) != 0) return fail(Error::fromErrno("sync " + dir, errno));
  // A failed close of a directory read descriptor loses nothing.
  (void)d.close();
  return {};
}

// Collects the names first and removes them afterwards, so the directory does not change while it
// is read. Entries that cannot be examined or removed are passed over and not counted.
Result<int> removeLeftoverTemporaries(const std::string& path, std::string_view tempPrefix) {
  const std::string dir = dirName(path);
  auto dirFd = openNoFollow(dir, O_RDONLY | O_DIRECTORY);
  if (!dirFd) return std::unexpected(dirFd.error());
  // fdopendir takes over its descriptor and closedir closes it, so the stream gets a duplicate and
  // dirFd stays usable for the removals.
  int listFd = ::dup(dirFd->get());
  if (listFd < 0) return fail(Error::fromErrno("dup " + dir, errno));
  DIR* list = ::fdopendir(listFd);
  if (list == nullptr) {
    ::close(listFd);
    return fail(Error::fromErrno("read " + dir, errno));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(list)) {
    std::string_view name = e->d_name;
    // A name equal to the prefix has to be dropped here, since all_of is true for an empty range
    // of digits.
    if (!name.starts_with(tempPrefix) || name.size() == tempPrefix.size()) continue;
    std::string_view digits = name.substr(tempPrefix.size());
    if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      names.emplace_back(name);
  }
  ::closedir(list);
  int removed = 0;
  for (const auto& name : names) {
    struct stat st {};
    // Links are not followed, so a link named prefix plus digits is judged as a link and stays.
    if (::fstatat(dirFd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != 0) continue;
    if (::unlinkat(dirFd->get(), name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

namespace {

// The temporary file of atomicReplace and atomicCreate, moved (or linked) into place.
Status atomicWrite(const std::string& path, std::string_view bytes, const AtomicOptions& opts,
                   bool create) {
  // The temporary file must share the target's file system, as rename and link do not work across
  // two of them.
  const std::string dir = dirName(path);
  // A failure to clean up must not stop the write it comes before.
  if (opts.removeLeftovers) (void)removeLeftoverTemporaries(path, opts.tempPrefix);
  std::string temp;
  UniqueFd fd;
  for (int attempt = 0;; ++attempt) {
    temp = joinDir(dir, opts.tempPrefix + randomDecimal());
    int raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw >= 0) {
      fd = UniqueFd(raw);
      break;
    }
    // A number already taken gives EEXIST and another is drawn; attempts 0 to 99 go on this way,
    // and a collision on attempt 100 is reported. EINTR retries whatever the count.
    if ((errno == EEXIST && attempt < 100) || errno == EINTR) continue;
    return fail(Error::fromErrno("open " + temp, errno));
  }

  // From here on the temporary name is ours and goes away on every failure.
  auto fault = [&](Error e) -> Status {
    // Assigning an empty UniqueFd closes the descriptor. The error was built before this, so close
    // and unlink cannot disturb the errno in it.
    fd = UniqueFd();
    ::unlink(temp.c_str());
    return fail(std::move(e));
  };
  // Owner and mode before any byte is written: the file never holds the content
  // under weaker ownership or permissions than the target's.
  if (::fchown(fd.get(), opts.uid, opts.gid) != 0)
    return fault(Error::fromErrno("chown " + path, errno));
  // Comes after fchown, because a change of owner can clear set-user-ID and set-group-ID bits.
  if (::fchmod(fd.get(), opts.mode) != 0) return fault(Error::fromErrno("chmod " + temp, errno));
  if (auto w = writeAll(fd.get(), bytes); !w)
    return fault(Error::fromErrno("write " + temp, w.error().sysErrno()));
  // Flushed before the name is put in place; otherwise a crash soon after could leave the target
  // name on a file whose bytes never reached the disk.
  if (::fsync(fd.get()) != 0) return fault(Error::fromErrno("sync " + temp, errno));
  if (auto c = fd.close(); !c)
    return fault(Error::fromErrno("close " + temp, c.error().sysErrno()));
  // link refuses an existing target where rename would replace it. Until the unlink, both names
  // refer to the same file.
  if (create) {
    int r;
    do {
      r = ::link(temp.c_str(), path.c_str());
    } while (r != 0 && errno == EINTR);
    if (r != 0) return fault(Error::fromErrno("link " + temp + " " + path, errno));
    // The content is already in place under path, yet the failure is reported. It bypasses fault,
    // which would only repeat the same unlink.
    if (::unlink(temp.c_str()) != 0) return fail(Error::fromErrno("remove " + temp, errno));
  } else if (::rename(temp.c_str(), path.c_str()) != 0) {
    return fault(Error::fromErrno("rename " + temp + " " + path, errno));
  }
  return syncDirectory(dir);
}

}  // namespace

Status atomicReplace(const std::string& path, std::string_view bytes, const AtomicOptions& opts) {
  return atomicWrite(path, bytes, opts, false);
}

Status atomicCreate(const std::string& path, std::string_view bytes, const AtomicOptions& opts) {
  return atomicWrite(path, bytes, opts, true);
}

// Keeps a stack of elements: a name is pushed, ".." takes the last name off, empty elements and
// "." are dropped. "/abc/def/../ghi" pushes abc and def, drops def and gives "/abc/ghi". Links are
// not consulted, so behind a linked directory the result may name a different file.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." on the stack is not taken off by the next one, so "../../abc" keeps both.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);  // a relative path keeps leading ".."
      }
      continue;  // ".." above "/" stays at "/"
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Relative elements can cancel out entirely: "a/.." leaves nothing and becomes ".".
  return out.empty() ? "." : out;
}

std::string dirName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  // Keeping the slash makes "/a" yield "/"; an empty text would be cleaned to "." instead.
  std::string_view dir =
      slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash + 1);
  return cleanPath(dir);
}

// Takes the last element as written, without cleaning, so "/a/." gives "." and not "a". A path of
// nothing but slashes gives "/".
std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 0 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

Result<gid_t> lookupGroup(const std::string& name) {
  std::vector<char> buf(1024);
  for (;;) {
    struct group gr {};
    struct group* found = nullptr;
    // Returns its error code directly instead of through errno; an unknown name can come back as 0
    // with found left null.
    int rc = ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found);
    // ERANGE means the entry, with its member list, does not fit. The buffer grows fourfold from 1
    // KiB to at most 16 MiB, after which ERANGE is reported.
    if (rc == ERANGE && buf.size() < (1u << 24)) {
      buf.resize(buf.size() * 4);
      continue;
    }
    if (rc == EINTR) continue;
    if (rc != 0) return fail(Error::fromErrno("look up group " + name, rc));
    if (found == nullptr) return fail("unknown group " + name, kNotFound);
    return gr.gr_gid;
  }
}

}  // namespace kiv::platform
