// Ping, traceroute and name lookup: the checks, the source interface's VRF
// and address as the kernel has them now, and the run bound to both. Nothing
// here changes the host, so the daemon lock is never taken; one diagnostic
// runs at a time under its own try-lock.
#include "hostnetwork/diagnostics.h"

#include <mutex>

#include "hostnetwork/patterns.h"
#include "hostnetwork/server.h"
#include "platform/ipv4.h"
#include "platform/text.h"
#include "remotelog/config.h"

namespace kiv::hostnetwork {

using platform::Context;
using platform::Error;
namespace http = platform::http;
namespace json = platform::json;
using namespace std::chrono_literals;

namespace {

constexpr char kIP[] = "/usr/sbin/ip";
constexpr char kPing[] = "/usr/bin/ping";
constexpr char kTraceroute[] = "/usr/bin/traceroute";

// One entry of "addr_info" and one link record of `ip -j address show`; any
// other member is ip's and ignored.
struct addrEntry {
  std::string family;
  std::string local;
};
struct addrLink {
  std::vector<addrEntry> addrInfo;
};

platform::Status decodeValue(const json::Value& v, addrEntry& out, const json::DecodeOptions& o) {
  return json::readObject(v, o, {json::member("family", out.family), json::member("local", out.local)});
}
// Decoding the list goes through the addrEntry reader above for each element, with the same
// options, so unknown members are tolerated at both levels.
platform::Status decodeValue(const json::Value& v, addrLink& out, const json::DecodeOptions& o) {
  return json::readObject(v, o, {json::member("addr_info", out.addrInfo)});
}

// A destination of ping or traceroute: a dotted quad, not 0.0.0.0 and not multicast.
std::optional<std::uint32_t> destination(std::string_view text) {
  auto a = platform::parseIPv4(text);
  if (!a || *a == 0 || (*a >> 28) == 0xE) return std::nullopt;
  return a;
}

// Limits by bytes, so a multi-byte character at the boundary may be split. Shorter text comes back
// whole.
std::string cut(std::string_view text) {
  return std::string(text.substr(0, kDiagnosticOutputLimit));
}

}  // namespace

platform::Status decodeValue(const json::Value& v, DiagnosticRequest& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("vrf", out.VRF), json::member("interface", out.Interface),
                           json::member("address", out.Address), json::member("server", out.Server)});
}

json::Value toValue(const DiagnosticRequest& r) {
  json::Value v{{"vrf", r.VRF}, {"interface", r.Interface}, {"address", r.Address}};
  if (!r.Server.empty()) v["server"] = r.Server;
  return v;
}

platform::Status validateDiagnostic(const DiagnosticRequest& r, std::string_view kind) {
  // Only nslookup accepts host names; every other kind needs a dotted quad. All failures share one
  // message, so the caller cannot tell which field was wrong.
  const bool target = kind == "nslookup" ? remotelog::ValidHost(r.Address) : destination(r.Address).has_value();
  if (!target || !routingVLANName().matches(r.Interface) || (!r.VRF.empty() && !routingName().matches(r.VRF)))
    return platform::fail("Choose a VRF, source interface and valid destination");
  return {};
}

bool dnsServerValid(std::string_view server) { return destination(server).has_value(); }

platform::Result<std::optional<std::string>> diagnosticSource(std::string_view listing) {
  std::vector<addrLink> links;
  json::DecodeOptions lenient;
  // ip prints many more members than the two read here, and refusing them would fail every real
  // listing.
  lenient.refuseUnknown = false;
  auto v = json::parse(listing);
  if (!v || !v->is_array() || !json::decodeValue(*v, links, lenient))
    return platform::fail("Invalid source address observation");
  for (const auto& link : links) {
    for (const auto& a : link.addrInfo) {
      // IPv6 entries are passed over, and so is an "inet" entry whose address does not parse; the
      // search then goes on with the next one.
      if (a.family != "inet") continue;
      if (auto ip = platform::parseIPv4(a.local)) return platform::formatIPv4(*ip);
    }
  }
  // An empty optional is a success. The caller answers it with 422, while a listing that cannot be
  // read gives 503.
  return std::nullopt;
}

// Decodes and checks the request before trying the lock, so a malformed one gets its 400 even
// while another diagnostic runs. The lock is never waited for: a second valid request is refused
// at once with 429.
void Server::diagnosticRoute(http::Response& res, http::Request& req, const std::string& kind) {
  DiagnosticRequest r;
  if (!decode(res, req, r)) return;
  if (auto v = validateDiagnostic(r, kind); !v) return fail(res, 400, v.error());
  std::unique_lock held(pingMu, std::try_to_lock);
  if (!held.owns_lock())
    return fail(res, 429, Error("A network diagnostic is already running; wait for its result"));
  // The limits leave room for the programs' own: traceroute makes 16 hops with one probe of up to
  // 0.5 s each, about 8 s under 12 s, and ping ends after 6 s under 8 s. The time also covers the
  // link and address queries made first.
  diagnosticRun(req.context().withTimeout(kind == "traceroute" ? 12s : 8s), res, r, kind);
  // Answered before the try-lock is given back, so a request that follows
  // this answer is never refused by it.
  (void)res.send();
}

// Expects a request that validateDiagnostic has accepted for the same kind. Everything about the
// interface is read again from the system, and each failed step answers and returns. A diagnostic
// that ran but did not succeed still answers 200, with "success" false.
void Server::diagnosticRun(const Context& ctx, http::Response& res, const DiagnosticRequest& r,
                           const std::string& kind) {
  auto links = routingLinks(ctx);
  if (!links) return fail(res, 503, Error("Interface inventory is unavailable"));
  auto link = links->find(r.Interface);
  if (link == links->end()) return fail(res, 422, Error("The source interface no longer exists"));
  auto vrf = linkVRF(*links, link->second);
  if (!vrf)
    return fail(res, 422,
                Error(vrf.error().is(errMembershipLoop) ? "Invalid source interface membership"
                                                        : "Source interface membership is unavailable"));
  // Both sides are empty for an interface in no VRF, so the comparison covers that case too.
  if (*vrf != r.VRF) return fail(res, 422, Error("The source interface does not belong to the selected VRF"));

  auto listed = command(ctx, kIP, {"-j", "address", "show", "dev", r.Interface});
  if (listed.error) return fail(res, 503, *listed.error);
  auto source = diagnosticSource(listed.output);
  if (!source) return fail(res, 503, source.error());
  if (!*source)
    return fail(res, 422,
                Error("The source interface needs an IPv4 address; choose the VLAN interface for an access port"));
  // Inside a VRF the run is bound to the VRF's device, otherwise to the interface itself; the
  // source address comes from the interface in both cases.
  const std::string& device = r.VRF.empty() ? r.Interface : r.VRF;

  json::Value answer{{"address", r.Address}, {"interface", r.Interface}, {"output", ""},
                     {"source", **source},   {"success", false},         {"vrf", r.VRF}};
  if (kind == "nslookup") {
    if (!r.Server.empty() && !dnsServerValid(r.Server))
      return fail(res, 400, Error("Enter a DNS server IPv4 address"));
    // DNSLookup, when set, takes the place of the real lookup and receives the same arguments.
    auto text = DNSLookup ? DNSLookup(ctx, r.Address, r.Server, **source, device)
                          : lookupDNS(ctx, r.Address, r.Server, **source, device);
    answer["output"] = cut(text ? *text : text.error().message());
    answer["success"] = text.has_value();
    return reply(res, 200, answer);
  }

  // The dereference relies on the earlier validation, which accepts only addresses that
  // destination() can read for these kinds. The answer then carries the canonical form.
  const std::string target = platform::formatIPv4(*destination(r.Address));
  answer["address"] = target;
  platform::CommandResult ran;
  if (kind == "traceroute") {
    ran = command(ctx, kTraceroute,
                  {"-4", "-n", "-m", "16", "-q", "1", "-w", "0.5", "-N", "1", "-i", device, "-s", **source, target});
  } else {
    std::vector<std::string> args = {"-4", "-n", "-c", "4", "-W", "1", "-w", "6"};
    // ping takes -I twice here: first the VRF as the device, then the source address.
    if (!r.VRF.empty()) args.insert(args.end(), {"-I", r.VRF});
    args.insert(args.end(), {"-I", **source, target});
    ran = command(ctx, kPing, args);
  }
  const std::string output = cut(platform::trimSpace(ran.output));
  // An error alone is not a 503, since ping also exits with one when packets are lost. Only an
  // error without any output means that the program could not do its work.
  if (output.empty() && ran.error)
    return fail(res, 503,
                Error(kind == "traceroute" ? "Traceroute could not run; inspect the network helper service"
                                           : "Ping could not run; inspect the network helper service"));
  answer["output"] = output;
  answer["success"] = !ran.error;
  reply(res, 200, answer);
}

}  // namespace kiv::hostnetwork
