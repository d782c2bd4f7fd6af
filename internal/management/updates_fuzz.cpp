// Fuzz target of the updater's status file as kiv-api reads it: the bytes go
// through the strict status reader, and a status it accepts is written in its
// JSON form and read back equal.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "management/updates.h"

namespace m = kiv::management;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The reader refuses a larger file before it decodes anything.
  if (size > m::kUpdateStatusLimit) return 0;
  auto status = m::decodeUpdateStatus(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!status) return 0;
  const std::string once = kiv::platform::json::encode(m::toValue(*status));
  auto again = m::decodeUpdateStatus(once);
  if (!again || !(*again == *status)) std::abort();
  return 0;
}
