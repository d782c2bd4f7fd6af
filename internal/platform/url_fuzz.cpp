// Fuzz target of the URL parser. The canonical form is a fixed point: it parses
// again, to the same parts, and prints the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/url.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto u = kiv::platform::parseURL(text);
  if (!u) return 0;
  const std::string canonical = u->text();
  auto again = kiv::platform::parseURL(canonical);
  check(again.has_value());
  check(again->text() == canonical);
  check(again->scheme == u->scheme && again->hostname == u->hostname && again->port == u->port &&
        again->path == u->path && again->query == u->query && again->fragment == u->fragment);
  return 0;
}
