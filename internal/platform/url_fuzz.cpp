// Fuzz target of the URL parser, the query and escape decoders and the request
// target reader. The canonical form of a URL is a fixed point: it parses again,
// to the same parts, and prints the same. A decoded query or escape, escaped
// again, decodes to the same pairs or bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/url.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace platform = kiv::platform;
  if (auto q = platform::parseQuery(text)) {
    std::string again;
    for (const auto& [name, value] : *q) {
      if (!again.empty()) again += '&';
      again += platform::queryEscape(name) + "=" + platform::queryEscape(value);
    }
    auto reparsed = platform::parseQuery(again);
    check(reparsed.has_value() && *reparsed == *q);
  }
  if (auto d = platform::percentDecode(text)) {
    auto again = platform::percentDecode(platform::queryEscape(*d));
    check(again.has_value() && *again == *d);
  }
  if (auto t = platform::parseRequestTarget(text)) check(t->path.empty() || t->path[0] == '/' || t->path == "*");
  auto u = platform::parseURL(text);
  if (!u) return 0;
  const std::string canonical = u->text();
  auto again = kiv::platform::parseURL(canonical);
  check(again.has_value());
  check(again->text() == canonical);
  check(again->scheme == u->scheme && again->hostname == u->hostname && again->port == u->port &&
        again->path == u->path && again->query == u->query && again->fragment == u->fragment);
  return 0;
}
