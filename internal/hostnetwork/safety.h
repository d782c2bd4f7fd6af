#pragma once
// The guards of every file kiv-network reads, writes or runs as root: root-path
// checks, strict decoding of stored state and atomic replacement.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/json.h"

namespace kiv::hostnetwork {

// Whether `path` is a host-control path: it and every directory above it up to
// "/" exist, are no symbolic links, belong to root and cannot be written by group
// or others; the path itself is a regular file (`regular`) or a directory. An
// element that cannot be looked up fails with the operating system's error
// (kind platform::kNotFound when missing).
platform::Status CheckRootPath(const std::string& path, bool regular);

// CheckRootPath for a regular file that may not exist yet: a missing file
// passes, any other failure to look it up is returned.
platform::Status CheckRootPathIfPresent(const std::string& path);

// The group of a root-owned file.
platform::Result<gid_t> fileGroup(const platform::FileInfo& info);

// Decodes one stored JSON record into `target`, refusing members it does not
// declare and anything but white space after the value. Invalid UTF-8 in strings
// becomes U+FFFD. `target` may hold a partial value after a failure.
template <class T>
platform::Status strictJSON(std::string_view bytes, T& target) {
  platform::json::ParseOptions p;
  p.invalidUTF8 = platform::json::InvalidUTF8::Replace;
  auto v = platform::json::parse(bytes, p);
  if (!v) {
    if (v.error().is(platform::json::kTrailing)) return platform::fail("unexpected trailing state");
    return std::unexpected(std::move(v).error());
  }
  platform::json::DecodeOptions d;
  d.refuseUnknown = true;
  return decodeValue(*v, target, d);
}

// The content of a root-private journal, or none when it is missing: looked at
// without following a link and refused with `invalid` unless a regular file of
// at most `limit` bytes without any group or other permission bit; checked
// with CheckRootPath when `production`; then opened as examined and read to one
// byte past the limit, so a file swapped or grown since the look is refused
// with `invalid` as well.
platform::Result<std::optional<std::string>> readPrivateJournal(const std::string& path, std::size_t limit,
                                                                const platform::Error& invalid, bool production,
                                                                std::string_view what);

// Replaces the file at `path` with `bytes` so that readers see either the old or
// the new content: a temporary ".network-<n>" file in the same directory, owned
// by root and `group` (root when not given) with exactly `mode`, written, flushed
// and renamed over the target, then the directory flushed. The owner is set
// before the rename, so a file for the group kiv is never visible as root:root.
platform::Status atomicFile(const std::string& path, std::string_view bytes, mode_t mode,
                            std::optional<gid_t> group = std::nullopt);

// The id of a group in /etc/group (platform::kNotFound when there is none).
platform::Result<gid_t> groupID(const std::string& name);

}  // namespace kiv::hostnetwork
