#include "hostnetwork/inspect.h"

#include <array>
#include <cstdint>
#include <string_view>

#include "hostnetwork/patterns.h"
#include "hostnetwork/server.h"
#include "platform/ipv4.h"
#include "platform/process.h"

namespace kiv::hostnetwork {

namespace json = platform::json;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

// A prefix of the BGP table is looked up exactly: only the form that the table
// itself prints (host bits clear) can name one.
bool canonicalIPv4Prefix(std::string_view text) {
  std::size_t i = 0;
  std::uint32_t address = 0;
  if (!platform::readIPv4(text, i, address) || i >= text.size() || text[i] != '/') return false;
  auto length = platform::readIPv4PrefixLength(text.substr(i + 1));
  if (!length) return false;
  const std::uint32_t mask = *length == 0 ? 0 : ~std::uint32_t{0} << (32 - *length);
  return (address & ~mask) == 0;
}

template <std::size_t N>
bool oneOf(std::string_view kind, const std::array<std::string_view, N>& kinds) {
  for (auto k : kinds)
    if (k == kind) return true;
  return false;
}

constexpr std::array<std::string_view, 4> kPerVRF{"bgp", "routes", "bgp-summary", "bgp-neighbors"};
constexpr std::array<std::string_view, 4> kHostWide{"vrfs", "bgp-logs", "interfaces", "configuration"};

}  // namespace

Status InspectRequest::Validate() const {
  if (!Prefix.empty() && (Kind != "bgp" || VRF.empty() || !canonicalIPv4Prefix(Prefix)))
    return fail("BGP prefix inspection requires a configured VRF and canonical IPv4 prefix");
  if (oneOf(Kind, kPerVRF)) {
    if (!VRF.empty() && !interfacePattern().matches(VRF)) return fail("invalid inspection VRF");
    return {};
  }
  if (oneOf(Kind, kHostWide)) {
    if (!VRF.empty()) return fail("this inspection does not accept a VRF");
    return {};
  }
  return fail("unsupported inspection kind");
}

Status decodeValue(const json::Value& v, InspectRequest& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("kind", out.Kind), json::member("vrf", out.VRF),
                           json::member("prefix", out.Prefix)});
}

json::Value toValue(const InspectRequest& r) {
  json::Value v{{"kind", r.Kind}};
  if (!r.VRF.empty()) v["vrf"] = r.VRF;
  if (!r.Prefix.empty()) v["prefix"] = r.Prefix;
  return v;
}

Result<std::string> Server::inspectTextCommand(const platform::Context& ctx, const std::string& program,
                                               const std::vector<std::string>& args) {
  std::string output;
  bool ok = false;
  if (Run) {
    auto r = Run(ctx, program, args);
    ok = r.ok();
    output = std::move(r.output);
  } else {
    platform::ProcessOptions o;
    o.addEnv = {"LC_ALL=C"};
    o.mergeOutput = false;
    o.discardErrorOutput = true;
    o.outputLimit = kInspectOutputLimit;
    auto r = platform::runProcess(ctx, program, args, o);
    ok = !r.error && !r.truncated;
    output = std::move(r.output);
  }
  if (!ok || ctx.done() || output.size() > kInspectOutputLimit)
    return fail("live inspection unavailable or output invalid");
  return output;
}

Result<std::string> Server::inspectCommand(const platform::Context& ctx, const std::string& program,
                                           const std::vector<std::string>& args) {
  auto out = inspectTextCommand(ctx, program, args);
  if (!out) return out;
  if (!json::Value::accept(*out)) return fail("live inspection unavailable or output invalid");
  return out;
}

}  // namespace kiv::hostnetwork
