// Fuzz target of the network client's answer check: kiv-network's answer is
// relayed as it came when it is one JSON value by its syntax. The check must
// accept exactly what the tree reader of the platform accepts, save the numbers
// beyond a double that only the tree reader refuses; and it must not depend on
// the white space around the value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "management/config_json.h"
#include "platform/json.h"

namespace m = kiv::management;
namespace json = kiv::platform::json;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const bool valid = m::validJSON(bytes);
  // The tree reader with the same nesting bound, names free to repeat, invalid
  // UTF-8 and lone surrogate escapes taken as U+FFFD.
  auto tree = json::parse(bytes, {.invalidUTF8 = json::InvalidUTF8::Replace});
  if (tree) check(valid);
  if (valid && !tree) check(tree.error().message().find("number overflow") != std::string::npos);
  check(m::validJSON(" \t" + std::string(bytes) + "\r\n") == valid);
  return 0;
}
