// Fuzz target of store.json as start-up reads it: strict decoding and the whole
// store validation; a store they accept saves to bytes that load back equal.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "management/certificate_store.h"

namespace m = kiv::management;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Start-up refuses a larger file before it decodes anything.
  if (size > m::kCertificateStoreLimit) return 0;
  auto store = m::decodeCertificateStore(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!store) return 0;
  const std::string saved = kiv::platform::json::encode(m::toValue(*store));
  auto again = m::decodeCertificateStore(saved);
  if (!again || !(*again == *store)) std::abort();
  if (kiv::platform::json::encode(m::toValue(*again)) != saved) std::abort();
  return 0;
}
