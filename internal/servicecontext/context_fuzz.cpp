// Fuzz target of the service routing context file's decoding. A context that
// decodes validates, and its JSON form decodes to the same context.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "servicecontext/context.h"

namespace s = kiv::servicecontext;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto c = s::Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!c) return 0;
  check(c->Validate().has_value());
  const kiv::platform::json::Value v{
      {"managementVRF", c->managementVRF}, {"wanVRF", c->wanVRF}, {"generation", c->generation}};
  auto again = s::Decode(kiv::platform::json::encode(v));
  check(again.has_value() && *again == *c);
  return 0;
}
