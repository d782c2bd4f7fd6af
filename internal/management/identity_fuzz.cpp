// Fuzz target of kiv-api's state.json as start-up reads it. A state that
// decodes is saved in a form that reads back to the same state and the same
// verdict on its administrators.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "management/body.h"
#include "management/identity.h"

namespace m = kiv::management;
namespace json = kiv::platform::json;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  m::diskState s{};
  if (!m::strictDecode(bytes, s)) return 0;
  const bool valid = m::validateAdministrators(s).has_value();
  const std::string saved = json::encode(m::toValue(s));
  m::diskState again{};
  check(m::strictDecode(saved, again).has_value());
  check(json::encode(m::toValue(again)) == saved);
  check(m::validateAdministrators(again).has_value() == valid);
  return 0;
}
