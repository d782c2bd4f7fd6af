// Fuzz target of the SSL VPN activation body: decoded strictly as
// POST /network/tls/activate decodes it and validated. Whatever passes gives
// the same rule list and the same runtime file bytes each time, and its JSON
// form decodes and validates to the same request.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hostnetwork/safety.h"
#include "hostnetwork/tls.h"
#include "platform/json.h"

namespace h = kiv::hostnetwork;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  h::TLSRequest request;
  if (!h::strictJSON(bytes, request)) return 0;
  // The rule list never fails, valid or not.
  (void)h::tlsRules({}, request.plan);
  if (!request.Validate()) return 0;

  const std::vector<h::tlsRule> baseline = {{"listener", false, "external", "", false},
                                            {"input-guard", false, "trusted", "", false},
                                            {"management-web", false, "internal", "", false}};
  h::tlsRecord root;
  static_cast<h::TLSRequest&>(root) = request;
  root.table = 1001;
  root.firewall = h::tlsRules(baseline, request.plan);
  check(h::tlsRules(baseline, request.plan) == root.firewall);
  for (const auto& child : request.plan.profiles) {
    h::tlsRecord r;
    r.revision = request.revision;
    r.configDigest = request.configDigest;
    r.plan = child;
    r.table = 1001;
    r.firewall = h::tlsRules(baseline, child);
    root.profiles.push_back(std::move(r));
  }
  const std::string rendered = kiv::sslvpnruntime::encodeRuntime(h::tlsRuntimeFor(root));
  check(kiv::sslvpnruntime::encodeRuntime(h::tlsRuntimeFor(root)) == rendered);

  const std::string written = kiv::platform::json::encode(h::toValue(request));
  h::TLSRequest back;
  check(h::strictJSON(written, back).has_value());
  check(back.Validate().has_value());
  check(kiv::platform::json::encode(h::toValue(back)) == written);
  return 0;
}
