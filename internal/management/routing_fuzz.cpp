// Fuzz target of routing activation's reader of the saved draft: the draft is
// outside input to it (the first byte picks the two choices, the rest is the
// draft). Every activation body built from a draft is taken whole by
// kiv-network's own reader of the control socket, validates there, and reads
// back to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "hostnetwork/routing_plan.h"
#include "hostnetwork/server.h"
#include "hostnetwork/server_testing.h"
#include "management/routing.h"
#include "platform/json.h"

namespace h = kiv::hostnetwork;
namespace m = kiv::management;
namespace json = kiv::platform::json;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view draft(reinterpret_cast<const char*>(data + 1), size - 1);
  const m::RoutingChoices choices{.revision = 7,
                                  .commitImmediately = (data[0] & 1) != 0,
                                  .restartTLS = (data[0] & 2) != 0};
  const std::map<std::string, std::string> files{{"kiv.conf", "name lab\n"}};
  auto body = m::routingActivationBody(draft, files, choices);
  if (!body) {
    check(body.error().status == 422 && !body.error().error.empty());
    return 0;
  }
  // Past its body limit kiv-network refuses any request with 400.
  if (body->size() > h::kRoutingBodyLimit) return 0;

  h::testhttp::FakeRequest req("POST", "/network/routing/activate", std::string(64, 'a'), *body);
  h::testhttp::FakeResponse res;
  h::RoutingActivation got;
  check(h::routingDecode(res, req, got));
  check(got.request.Validate().has_value());
  check(got.commitImmediately == choices.commitImmediately && got.restartTLS == choices.restartTLS);
  check(got.request.configDigest == m::routingConfigDigest(draft));
  check(json::encode(h::toValue(got)) == *body);
  return 0;
}
