// Fuzz target of the routing request body and its plan rules. A request that
// decodes and validates keeps its JSON form, and the canonical plan is a fixed
// point that still validates.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hostnetwork/routing.h"
#include "hostnetwork/routing_plan.h"

namespace h = kiv::hostnetwork;
namespace json = kiv::platform::json;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  json::ParseOptions p;
  p.invalidUTF8 = json::InvalidUTF8::Replace;
  auto v = json::parse(body, p);
  if (!v) return 0;
  json::DecodeOptions d;
  d.refuseUnknown = true;
  h::RoutingRequest r;
  if (!h::decodeValue(*v, r, d)) return 0;
  if (!r.Validate()) return 0;

  auto back = json::parse(json::encode(h::toValue(r)));
  check(back.has_value());
  h::RoutingRequest again;
  check(h::decodeValue(*back, again, d).has_value());
  check(again == r);

  const h::RoutingPlan canonical = h::canonicalRoutingPlan(r.plan);
  check(h::canonicalPlanEqual(canonical, r.plan));
  check(h::canonicalRoutingPlan(canonical) == canonical);
  check(canonical.Validate().has_value());
  for (const auto& name : r.plan.physical()) {
    (void)r.plan.memberVRF(name);
    (void)r.plan.switchMaster(name);
    check(r.plan.owns(name));
  }
  return 0;
}
