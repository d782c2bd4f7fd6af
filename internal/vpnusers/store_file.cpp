#include "vpnusers/store_file.h"

#include <algorithm>
#include <set>

#include <re2/re2.h>

#include "platform/encoding.h"
#include "platform/files.h"
#include "platform/json.h"
#include "vpnusers/files_linux.h"

namespace kiv::vpnusers {

namespace json = platform::json;
using platform::Result;
using platform::Status;

namespace {

// The top-level value is level 0; anything at a deeper level than this is refused.
constexpr int kMaxLevel = 8;

// The nesting part of the token walk, over the raw bytes: a value at level 9 is
// refused at its first byte, so a hostile document of a hundred thousand nested
// arrays costs one pass and no recursion. Only string contents are skipped;
// everything else outside strings is structure, and syntax is the parser's job.
bool nestingWithinLimit(std::string_view raw) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : raw) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == ']' || c == '}') {
      if (depth == 0) return false;
      --depth;
      continue;
    }
    // Anything else belongs to a value (or a member name) inside `depth` containers.
    if (depth > kMaxLevel) return false;
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    }
  }
  return true;
}

// The token walk: nesting first, then the strict parse refusing duplicate member
// names (compared after unescaping), syntax errors and anything but white space
// after the value.
Result<json::Value> tokenWalk(std::string_view raw) {
  if (!nestingWithinLimit(raw)) return std::unexpected(errStore());
  json::ParseOptions opts;
  opts.maxDepth = kMaxLevel + 1;  // containers that may enclose one another
  opts.refuseDuplicates = true;
  auto v = json::parse(raw, opts);
  if (!v) return std::unexpected(errStore());
  return v;
}

bool validHex(std::string_view hex, std::size_t bytes) {
  auto d = platform::hexDecode(hex);
  return d && d->size() == bytes;
}

std::string lowerHex(std::string_view hex) {
  std::string s(hex);
  std::transform(s.begin(), s.end(), s.begin(),
                 [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; });
  return s;
}

json::Value recordValue(const Record& r) {
  json::Value v = json::Value::object();
  v["username"] = r.username;
  v["enabled"] = r.enabled;
  v["protocols"] = r.protocols;
  v["revision"] = r.revision;
  if (!r.salt.empty()) v["salt"] = lowerHex(r.salt);
  if (!r.hash.empty()) v["hash"] = lowerHex(r.hash);
  if (r.iterations != 0) v["iterations"] = r.iterations;
  if (!r.ntHash.empty()) v["nt_hash"] = lowerHex(r.ntHash);
  return v;
}

}  // namespace

// Found by the list decoder of json.h through argument-dependent lookup.
Status decodeValue(const json::Value& v, Record& r, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("username", r.username), json::member("enabled", r.enabled),
                           json::member("protocols", r.protocols),
                           json::member("revision", r.revision), json::member("salt", r.salt),
                           json::member("hash", r.hash), json::member("iterations", r.iterations),
                           json::member("nt_hash", r.ntHash)});
}

Status decodeValue(const json::Value& v, Disk& d, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("format", d.format), json::member("revision", d.revision),
                           json::member("users", d.users)});
}

Status rejectDuplicateKeys(std::string_view raw) {
  auto v = tokenWalk(raw);
  if (!v) return std::unexpected(v.error());
  return {};
}

bool Record::holds(std::string_view protocol) const {
  return std::find(protocols.begin(), protocols.end(), protocol) != protocols.end();
}

bool Record::passwordAccount() const { return holds(kTLSPassword) || holds(kIKEv2Password); }

bool validUsername(std::string_view username) {
  static const RE2 usernameRE("^[A-Za-z][A-Za-z0-9_.-]{2,63}$");
  return RE2::FullMatch(re2::StringPiece(username.data(), username.size()), usernameRE);
}

bool validProtocols(const std::vector<Protocol>& protocols) {
  if (protocols.empty() || protocols.size() > 3) return false;
  for (std::size_t i = 0; i < protocols.size(); ++i) {
    const auto& p = protocols[i];
    if (p != kIKEv2Password && p != kTLSPassword && p != kTLSCertificate) return false;
    if (std::find(protocols.begin(), protocols.begin() + static_cast<std::ptrdiff_t>(i), p) !=
        protocols.begin() + static_cast<std::ptrdiff_t>(i))
      return false;
  }
  return true;
}

Status validate(const Disk& disk) {
  if (disk.format != 1 || disk.users.size() > kMaxUsers) return std::unexpected(errStore());
  std::set<std::string_view> seen;
  for (const auto& r : disk.users) {
    if (!validUsername(r.username) || !seen.insert(r.username).second)
      return std::unexpected(errStore());
    if (!validProtocols(r.protocols)) return std::unexpected(errStore());
    if (r.revision < 1 || r.revision > disk.revision) return std::unexpected(errStore());
    if (r.passwordAccount()) {
      if (r.iterations != kIterations || !validHex(r.salt, 16) || !validHex(r.hash, 32))
        return std::unexpected(errStore());
    } else if (!r.salt.empty() || !r.hash.empty() || r.iterations != 0) {
      return std::unexpected(errStore());
    }
    if (r.holds(kIKEv2Password) ? !validHex(r.ntHash, 16) : !r.ntHash.empty())
      return std::unexpected(errStore());
  }
  return {};
}

Result<Disk> decode(std::string_view raw) {
  if (raw.size() > kMaxDocument) return std::unexpected(errStore());
  auto v = tokenWalk(raw);
  if (!v) return std::unexpected(v.error());
  Disk disk;
  json::DecodeOptions opts;
  opts.refuseUnknown = true;
  opts.caseInsensitive = true;
  if (!decodeValue(*v, disk, opts)) return std::unexpected(errStore());
  KIV_TRY(validate(disk));
  return disk;
}

std::string encode(const Disk& disk) {
  json::Value users = json::Value::array();
  for (const auto& r : disk.users) users.push_back(recordValue(r));
  json::Value v = json::Value::object();
  v["format"] = disk.format;
  v["revision"] = disk.revision;
  v["users"] = std::move(users);
  return json::encode(v);
}

Result<Disk> readStore(const std::string& path) {
  KIV_TRY(checkParent(path));
  auto fd = openPrivate(path, false);
  if (!fd) return std::unexpected(errStore());
  // One byte more than the limit, so an oversized file is read and refused by decode.
  auto raw = platform::readBounded(fd->get(), kMaxDocument + 1, "VPN credential store");
  if (!raw || !fd->close()) return std::unexpected(errStore());
  return decode(*raw);
}

Status writeStore(const std::string& path, const Disk& disk) {
  KIV_TRY(checkParent(path));
  KIV_TRY(validate(disk));
  const std::string bytes = encode(disk);
  if (bytes.size() > kMaxDocument) return std::unexpected(errStore());
  platform::AtomicOptions opts;
  opts.mode = 0600;
  opts.uid = 0;
  opts.gid = 0;
  opts.tempPrefix = ".vpn-users-";
  // Every writer holds the store's lock (lockStore).
  opts.removeLeftovers = true;
  if (!platform::atomicReplace(path, bytes, opts)) return std::unexpected(errStore());
  return {};
}

}  // namespace kiv::vpnusers
