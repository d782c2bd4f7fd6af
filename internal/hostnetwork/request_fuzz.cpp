// Fuzz target of kiv-network's interface request body, read as the control
// socket reads it. A request that decodes and validates keeps its JSON form:
// encoding it and decoding that gives the same request, which validates again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hostnetwork/request.h"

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
  h::Request r;
  if (!h::decodeValue(*v, r, d)) return 0;
  (void)r.ValidateManagement();
  if (!r.Validate()) return 0;
  (void)h::networkProperties(r);
  (void)r.addressList();
  auto back = json::parse(json::encode(h::toValue(r)));
  check(back.has_value());
  h::Request again;
  check(h::decodeValue(*back, again, d).has_value());
  check(again == r);
  check(again.Validate().has_value());
  return 0;
}
