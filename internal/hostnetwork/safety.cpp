#include "hostnetwork/safety.h"

namespace kiv::hostnetwork {

using platform::fail;

platform::Status CheckRootPath(const std::string& path, bool regular) {
  // Walk from the path itself up to "/", so the first problem reported is the
  // one nearest to the file.
  std::string current = platform::cleanPath(path);
  for (bool self = true;; self = false) {
    auto info = platform::lstatPath(current);
    if (!info) return fail(info.error());
    if (info->isSymlink()) return fail("redirected host-control path");
    KIV_TRY(fileGroup(*info));
    // The sticky bit of a 1777 directory does not stop another account from
    // creating the names we are about to use, so it exempts nothing.
    if ((info->perm() & 022) != 0) return fail("host-control path is writable by another account");
    if (self && regular) {
      if (!info->isRegular()) return fail("host-control file must be regular");
    } else if (!info->isDirectory()) {
      return fail("host-control ancestor must be a directory");
    }
    std::string parent = platform::dirName(current);
    if (parent == current) return {};
    current = std::move(parent);
  }
}

platform::Status CheckRootPathIfPresent(const std::string& path) {
  auto info = platform::lstatPath(path);
  if (info) return CheckRootPath(path, true);
  if (!info.error().is(platform::kNotFound)) return std::unexpected(info.error());
  return {};
}

platform::Result<gid_t> fileGroup(const platform::FileInfo& info) {
  if (info.uid != 0) return fail("management file must be root owned");
  return info.gid;
}

platform::Result<std::optional<std::string>> readPrivateJournal(const std::string& path, std::size_t limit,
                                                                const platform::Error& invalid, bool production,
                                                                std::string_view what) {
  // The journals are only ever replaced by rename, and a status request reads
  // while a task writes. A file swapped between the look and the open is a
  // newer journal, not a forged one: look again at what the name holds now.
  constexpr int kAttempts = 8;
  for (int attempt = 1;; ++attempt) {
    auto info = platform::lstatPath(path);
    if (!info) {
      if (info.error().is(platform::kNotFound)) return std::optional<std::string>{};
      return std::unexpected(info.error());
    }
    if (!info->isRegular() || info->size > static_cast<std::int64_t>(limit) || (info->perm() & 077) != 0)
      return std::unexpected(invalid);
    if (production) KIV_TRY(CheckRootPath(path, true));
    auto fd = platform::openExamined(path, *info, invalid);
    if (!fd) {
      auto now = platform::lstatPath(path);
      if (attempt < kAttempts && now && !now->sameFile(*info)) continue;
      return std::unexpected(fd.error());
    }
    auto bytes = platform::readBounded(fd->get(), limit, what);
    if (!bytes) {
      if (bytes.error().is(platform::kTooLarge)) return std::unexpected(invalid);
      return std::unexpected(bytes.error());
    }
    return std::optional<std::string>(std::move(*bytes));
  }
}

platform::Status atomicFile(const std::string& path, std::string_view bytes, mode_t mode,
                            std::optional<gid_t> group) {
  platform::AtomicOptions opts;
  opts.mode = mode;
  opts.uid = 0;
  opts.gid = group.value_or(0);
  opts.tempPrefix = ".network-";
  return platform::atomicReplace(path, bytes, opts);
}

}  // namespace kiv::hostnetwork
