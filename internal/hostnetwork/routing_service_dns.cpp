// Service DNS readiness: the resolver configuration's name servers, and their
// routes in each service VRF as the kernel answers them.
#include "hostnetwork/routing_service_dns.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <memory>

#include "hostnetwork/routing_plan.h"
#include "hostnetwork/safety.h"
#include "platform/files.h"
#include "platform/json.h"

namespace kiv::hostnetwork {

namespace json = platform::json;
using platform::Context;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

// Both ways in share this limit: readServiceResolvers gives it to the bounded read, and
// serviceResolvers tests the text again. Exactly 65536 bytes still pass.
constexpr std::size_t kMaxResolvConf = 65536;
constexpr std::size_t kMaxResolvers = 8;
constexpr char kIP[] = "/usr/sbin/ip";

// Splits on runs of white space, so no field is ever empty and a blank line gives an empty list.
// The results are views into the line, so the text behind it must outlive them.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  constexpr std::string_view space = " \t\n\v\f\r";
  std::size_t i = 0;
  while (true) {
    i = line.find_first_not_of(space, i);
    if (i == std::string_view::npos) break;
    std::size_t end = line.find_first_of(space, i);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(i, end - i));
    i = end;
  }
  return out;
}

// One route from `ip -j route get` that leaves through a real device as a
// plain unicast route; anything else (no answer, several, a blackhole,
// unreachable or local route, the loopback device) cannot carry the queries.
bool usableRoute(const platform::CommandResult& r) {
  if (!r.ok()) return false;
  json::ParseOptions p;
  // Bytes that are not valid UTF-8 are replaced instead of failing the parse; only the device and
  // type decide the answer.
  p.invalidUTF8 = json::InvalidUTF8::Replace;
  auto v = json::parse(r.output, p);
  if (!v || !v->is_array() || v->size() != 1) return false;
  const auto& route = (*v)[0];
  if (!route.is_object()) return false;
  auto dev = route.find("dev");
  if (dev == route.end() || !dev->is_string()) return false;
  const auto& name = dev->get_ref<const std::string&>();
  if (name.empty() || name == "lo") return false;
  auto type = route.find("type");
  if (type == route.end()) return true;
  if (!type->is_string()) return false;
  const auto& t = type->get_ref<const std::string&>();
  return t.empty() || t == "unicast";
}

}  // namespace

Result<std::string> resolveLinks(const std::string& path) {
  // With a null buffer realpath allocates the result with malloc, so it has to be released with
  // free and not delete.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), ::free);
  if (!resolved) return fail(platform::Error::fromErrno("resolve " + path, errno));
  return std::string(resolved.get());
}

Result<std::vector<Addr>> serviceResolvers(std::string_view text) {
  if (text.size() > kMaxResolvConf) return fail("oversized system resolver configuration");
  std::vector<Addr> out;
  std::size_t start = 0;
  // The bound includes text.size(), so a text ending in a newline gets one more empty line, which
  // is skipped. Setting start to end + 1 then passes the size and ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto f = fields(text.substr(start, end - start));
    start = end + 1;
    // The whole first field must match, so "#nameserver" and "nameservers" are ignored like any
    // other option. Words after the address are ignored too.
    if (f.empty() || f[0] != "nameserver") continue;
    if (f.size() < 2) return fail("invalid system nameserver");
    // parseAddr refuses a zone ("fe80::1%eth0"): it would tie the server to one link.
    auto addr = parseAddr(f[1]);
    if (!addr || !addr->isGlobalUnicast())
      return fail("service VRFs require reachable non-stub DNS servers");
    // Counting stops being useful past the limit; the list is refused anyway.
    if (out.size() > kMaxResolvers) continue;
    // The list can grow to nine, one past the limit, which is how the check below tells nine from
    // eight. Later lines are still parsed, so a bad address there returns its own error first.
    out.push_back(*addr);
  }
  if (out.empty() || out.size() > kMaxResolvers)
    return fail("service VRFs require explicit DNS servers");
  return out;
}

Result<std::vector<Addr>> readServiceResolvers() {
  auto path = resolveLinks(kResolvConfPath);
  if (!path) return std::unexpected(path.error());
  // The check and the open both use the resolved path, since openNoFollow is not meant to go
  // through the link at /etc/resolv.conf itself.
  KIV_TRY(CheckRootPath(*path, true));
  auto fd = platform::openNoFollow(*path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  auto text = platform::readBounded(fd->get(), kMaxResolvConf, *path);
  if (!text) {
    // Gives an oversized file the same message that serviceResolvers gives an oversized text.
    if (text.error().is(platform::kTooLarge)) return fail("oversized system resolver configuration");
    return std::unexpected(text.error());
  }
  return serviceResolvers(*text);
}

Status routingServiceDNSReady(Server& server, const Context& ctx,
                              const servicecontext::Context& context) {
  if (context.managementVRF.empty() && context.wanVRF.empty()) return {};
  auto servers = readServiceResolvers();
  if (!servers) return std::unexpected(servers.error());
  std::vector<std::string> asked;
  // The names asked so far are remembered, so a context with "blue" for both asks about each
  // server once. An empty name is skipped.
  for (const std::string& vrf : {context.managementVRF, context.wanVRF}) {
    if (vrf.empty() || contains(asked, vrf)) continue;
    asked.push_back(vrf);
    for (const Addr& a : *servers) {
      std::vector<std::string> args;
      // The family option belongs to ip itself and has to stand before the "route" object.
      if (a.v6) args.push_back("-6");
      args.insert(args.end(), {"-j", "route", "get", toString(a), "vrf", vrf});
      if (!usableRoute(server.command(ctx, kIP, args)))
        return fail("system DNS has no usable route in the selected service VRF");
    }
  }
  return {};
}

}  // namespace kiv::hostnetwork
