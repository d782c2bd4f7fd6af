// Fuzz target of the gateway's runtime file: a file that passes the checks is
// written in a form that passes them again and is written the same, and every
// effective configuration of it can be derived.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sslvpnruntime/runtime.h"

namespace s = kiv::sslvpnruntime;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto r = s::decodeConfig(bytes);
  if (!r) return 0;
  const auto configs = s::effectiveConfigs(*r);
  check(configs.size() == r->Profiles.size() + 1);
  const std::string written = s::encodeRuntime(*r);
  auto again = s::decodeConfig(written);
  check(again.has_value());
  check(s::encodeRuntime(*again) == written);
  return 0;
}
