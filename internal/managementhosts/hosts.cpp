#include "managementhosts/hosts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <re2/re2.h>

#include <algorithm>
#include <cerrno>

#include "platform/json.h"

namespace kiv::managementhosts {

namespace {

using platform::fail;
using platform::FileInfo;
using platform::Result;
using platform::Status;

constexpr std::size_t kMaxBytes = 4096;
constexpr std::size_t kMaxNames = 8;
constexpr std::size_t kMaxNameLength = 253;

const RE2& labelPattern() {
  static const RE2 re("^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$");
  return re;
}

bool isIPAddress(const std::string& name) {
  in6_addr buf{};
  return inet_pton(AF_INET, name.c_str(), &buf) == 1 ||
         inet_pton(AF_INET6, name.c_str(), &buf) == 1;
}

bool validName(const std::string& name, const std::vector<std::string>& earlier) {
  if (name.size() > kMaxNameLength || name.find('.') == std::string::npos) return false;
  if (isIPAddress(name)) return false;
  if (std::find(earlier.begin(), earlier.end(), name) != earlier.end()) return false;
  std::string_view rest(name), label;
  for (;;) {
    auto dot = rest.find('.');
    label = rest.substr(0, dot);
    if (!RE2::FullMatch(label, labelPattern())) return false;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return label[0] >= 'a' && label[0] <= 'z';
}

}  // namespace

Status Validate(const std::optional<std::vector<std::string>>& names) {
  if (!names || names->size() > kMaxNames)
    return fail("management hostnames must be an array of at most eight DNS names");
  std::vector<std::string> seen;
  for (const auto& name : *names) {
    if (!validName(name, seen)) return fail("invalid management hostname");
    seen.push_back(name);
  }
  return {};
}

Result<std::optional<FileInfo>> examine(const std::string& path) {
  auto info = platform::lstatPath(path);
  if (!info) {
    if (info.error().sysErrno() == ENOENT) return std::optional<FileInfo>();
    return std::unexpected(info.error());
  }
  if (!info->isRegular() || (info->perm() & 022) != 0 ||
      info->size > static_cast<std::int64_t>(kMaxBytes) || info->uid != 0 || info->links != 1)
    return fail("untrusted management hostnames");
  return std::optional<FileInfo>(*info);
}

Result<std::vector<std::string>> readExamined(const std::string& path, const FileInfo& examined) {
  auto fd = platform::openExamined(path, examined, platform::Error("management hostnames changed"));
  if (!fd) return std::unexpected(fd.error());
  auto bytes = platform::readBounded(fd->get(), kMaxBytes);
  if (!bytes) return fail("invalid management hostnames");

  platform::json::ParseOptions opts;
  opts.invalidUTF8 = platform::json::InvalidUTF8::Replace;
  auto value = platform::json::parse(*bytes, opts);
  if (!value || !(value->is_array() || value->is_null()))
    return fail("invalid management hostnames");
  std::optional<std::vector<std::string>> names;
  if (value->is_array()) {
    names.emplace();
    for (const auto& e : *value) {
      if (!e.is_string()) return fail("invalid management hostnames");
      names->push_back(e.get<std::string>());
    }
  }
  KIV_TRY(Validate(names));
  return *names;
}

Result<std::vector<std::string>> Read(const std::string& path) {
  auto examined = examine(path);
  if (!examined) return std::unexpected(examined.error());
  if (!*examined) return std::vector<std::string>();
  return readExamined(path, **examined);
}

}  // namespace kiv::managementhosts
