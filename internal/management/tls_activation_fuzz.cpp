// Fuzz target of SSL VPN activation's two readers of outside bytes. The first
// byte picks one: even, the rest is a saved draft, which ends in a refusal
// sentence or in a request that kiv-network's rules pass and its strict reader
// takes back to the same bytes; odd, the rest is kiv-network's status answer,
// which comes back unchanged or as one compact object with its members in
// byte order and the flag added.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hostnetwork/tls_plan.h"
#include "management/config_json.h"
#include "management/tls_activation.h"
#include "platform/json.h"

namespace h = kiv::hostnetwork;
namespace m = kiv::management;
namespace json = kiv::platform::json;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kSavedDraft =
    R"({"name":"lab","management":{"interface":"mgmt0"},"wan":{},"vpn":{},"routing":{},"tls":{"enabled":true}})";

void draft(std::string_view bytes) {
  auto request = m::tlsActivationRequest(bytes, 7);
  if (!request) {
    check(!request.error().empty());
    return;
  }
  check(request->Validate().has_value());
  const std::string body = json::encode(h::toValue(*request));
  h::TLSRequest back;
  check(json::decode(body, back).has_value());
  check(json::encode(h::toValue(back)) == body);
}

void status(std::string_view bytes) {
  const std::string out = m::tlsStatusWithMatch(bytes, kSavedDraft);
  if (out == bytes) return;
  auto tree = m::uniqueJSON(out);
  check(tree.has_value() && tree->isObject());
  check(m::canonicalJSON(*tree) == out);
  const m::jsonNode* flag = tree->find("matchesSavedConfiguration");
  check(flag != nullptr && flag->kind == m::jsonNode::Kind::Boolean);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 1) == 0)
    draft(rest);
  else
    status(rest);
  return 0;
}
