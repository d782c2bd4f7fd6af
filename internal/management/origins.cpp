/*
 * Finds the accepted origin that a request's Host header names. requestOrigin collects the
 * candidates from the options and the two files, parses each with parseOrigin and compares its
 * host part with the header; no result means that nothing matched or that a source could not be
 * used. NetworkOrigins checks the file by path, opens it, confirms it is the same file and only
 * then reads and validates the entries.
 */
#include "management/origins.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>

#include <cstring>

#include "management/body.h"
#include "management/server.h"
#include "managementhosts/hosts.h"
#include "platform/files.h"
#include "platform/url.h"

namespace kiv::management {

using platform::fail;
using platform::Result;

namespace {

// Applied twice, to the size lstat reports and to the read itself, since the file can grow in
// between.
constexpr std::size_t kMaxOriginsBytes = 4096;

}  // namespace

std::optional<originURL> parseOrigin(std::string_view text) {
  auto u = platform::parseURL(text);
  // Printing it back to the same text refuses capital letters in the scheme, a
  // trailing "/" and anything escaped.
  if (!u || u->scheme.empty() || !u->hasAuthority || u->hostname.empty() || u->userinfo || !u->path.empty() || u->query ||
      u->fragment || !u->opaque.empty() || u->text() != text)
    return std::nullopt;
  return originURL{.scheme = u->scheme, .host = u->host, .hostname = u->hostname, .port = u->port};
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
  // 0137 covers every permission bit outside 0640: 0600 passes, 0644 fails on read for others,
  // 0740 on execute for the owner. A symbolic link is not followed by lstat, so it fails as not
  // regular.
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
    // A bare trailing colon leaves the port empty, so the host text is checked as well.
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
      // Only a missing file falls back to the configured origin; any other error refuses the
      // request.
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
