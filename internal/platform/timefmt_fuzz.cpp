// Fuzz target of RFC 3339 times as the journals store them. A time that parses
// prints in the canonical form, which parses back to the same instant.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/timefmt.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = kiv::platform::parseRFC3339(text);
  if (!t) return 0;
  const std::string canonical = kiv::platform::formatRFC3339(*t);
  auto again = kiv::platform::parseRFC3339(canonical);
  check(again.has_value() && *again == *t);
  check(kiv::platform::formatRFC3339(*again) == canonical);
  return 0;
}
