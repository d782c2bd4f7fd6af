#include "management/origins.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>

#include <cstring>

#include "management/body.h"
#include "management/server.h"
#include "managementhosts/hosts.h"
#include "platform/files.h"

namespace kiv::management {

using platform::fail;
using platform::Result;

namespace {

constexpr std::size_t kMaxOriginsBytes = 4096;

bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// The bytes a host may hold without being escaped when the URL is printed again.
bool hostChar(char c) {
  return alpha(c) || digit(c) || std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool digitsOnly(std::string_view s) {
  for (char c : s)
    if (!digit(c)) return false;
  return true;
}

}  // namespace

std::optional<originURL> parseOrigin(std::string_view text) {
  originURL u;
  // Scheme: a letter, then letters, digits, "+", "-" or "."; it must already be in
  // lower case, or the printed form would differ.
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !alpha(text[0])) return std::nullopt;
  for (char c : text.substr(0, colon)) {
    if (c >= 'A' && c <= 'Z') return std::nullopt;
    if (!alpha(c) && !digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  u.scheme = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  // Without "//" the rest is an opaque part or a path.
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  // Anything after the authority is a path, a query or a fragment.
  if (rest.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
  u.host = std::string(rest);
  std::string_view name = rest;
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    name = rest.substr(1, close - 1);
    for (char c : name)
      if (!(digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.'))
        return std::nullopt;
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':' || !digitsOnly(after.substr(1))) return std::nullopt;
      u.port = std::string(after.substr(1));
    }
  } else {
    if (auto c = rest.rfind(':'); c != std::string_view::npos) {
      if (!digitsOnly(rest.substr(c + 1))) return std::nullopt;
      u.port = std::string(rest.substr(c + 1));
      name = rest.substr(0, c);
    }
    for (char c : name)
      if (!hostChar(c)) return std::nullopt;
  }
  if (name.empty()) return std::nullopt;
  u.hostname = std::string(name);
  return u;
}

namespace {

// A usable management IPv4 address: IPv4 (or IPv4-mapped IPv6) that is neither
// unspecified, multicast nor loopback.
bool managementIPv4(const std::string& host) {
  in_addr a4{};
  in6_addr a6{};
  std::uint32_t ip = 0;
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    ip = ntohl(a4.s_addr);
  } else if (inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    std::memcpy(&ip, &a6.s6_addr[12], 4);
    ip = ntohl(ip);
  } else {
    return false;
  }
  return ip != 0 && (ip >> 28) != 0xe && (ip >> 24) != 127;
}

}  // namespace

Result<std::vector<std::string>> NetworkOrigins(const std::string& path) {
  auto seen = platform::lstatPath(path);
  if (!seen) return std::unexpected(seen.error());
  if (!seen->isRegular() || seen->size > static_cast<std::int64_t>(kMaxOriginsBytes) ||
      (seen->perm() & 0137) != 0 || seen->uid != 0)
    return fail("untrusted network origins");
  // O_NONBLOCK: whatever took the file's place must not hold the reader; the
  // identity check refuses it.
  auto fd = platform::openNoFollow(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::unexpected(fd.error());
  auto opened = platform::statFd(fd->get());
  if (!opened || !opened->sameFile(*seen)) return fail("network origins changed");
  auto bytes = platform::readBounded(fd->get(), kMaxOriginsBytes, "network origins");
  if (!bytes) return fail("invalid network origins");
  std::vector<std::string> list;
  if (!strictDecode(*bytes, list) || list.empty() || list.size() > 2) return fail("invalid network origins");
  for (const auto& entry : list) {
    auto u = parseOrigin(entry);
    if (!u || u->scheme != "https" || !u->port.empty() || u->host.ends_with(":"))
      return fail("invalid network origin");
    if (!managementIPv4(u->hostname)) return fail("invalid management IPv4 address");
  }
  return list;
}

std::optional<std::string> Server::requestOrigin(const http::Request& r) const {
  std::vector<std::string> accepted{options.Origin};
  if (!options.NetworkOriginFile.empty()) {
    auto list = NetworkOrigins(options.NetworkOriginFile);
    if (list) {
      accepted = std::move(*list);
    } else if (!list.error().is(platform::kNotFound)) {
      return std::nullopt;
    }
  }
  if (!options.ManagementHostnamesFile.empty()) {
    auto names = managementhosts::Read(options.ManagementHostnamesFile);
    if (!names) return std::nullopt;
    for (const auto& n : *names) accepted.push_back("https://" + n);
  }
  auto host = r.header("Host");
  if (!host) return std::nullopt;
  for (const auto& origin : accepted) {
    auto u = parseOrigin(origin);
    if (u && u->host == *host) return origin;
  }
  return std::nullopt;
}

}  // namespace kiv::management
