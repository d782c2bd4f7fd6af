// Fuzz target of what an identity provider sends: its key set, and compact
// tokens checked against a key set of our own, which no forged input may pass.
// The first byte picks the form.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/jose.h"

namespace jose = kiv::platform::jose;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const std::vector<jose::JWK>& ownKeys() {
  static const auto* keys = [] {
    auto ec = jose::generateKey(jose::Curve::P256);
    check(ec.has_value());
    auto* v = new std::vector<jose::JWK>;
    v->push_back({"ec", "sig", "", std::move(*ec)});
    return v;
  }();
  return *keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto keys = jose::parseJWKS(rest);
    if (keys) check(keys->size() <= 100);
  } else {
    check(!jose::verifyCompact(rest, ownKeys(), {jose::Algorithm::ES256, jose::Algorithm::RS256}).has_value());
  }
  return 0;
}
