// Fuzz target of the remote syslog settings: the bytes after the first as a
// Config, decoded, validated and rendered (the first byte's low bit is the
// client flag). A rendered drop-in begins with the ownership marker, holds one
// forwarding action, and every quoted value ends on its line without needing
// an escape: no setting can reach rsyslog's syntax.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "remotelog/config.h"

namespace json = kiv::platform::json;
namespace remotelog = kiv::remotelog;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

void quotedValues(std::string_view text) {
  bool inside = false;
  for (char c : text) {
    if (inside) {
      check(c != '\\' && c != '\n');
      if (c == '"') inside = false;
    } else if (c == '"') {
      inside = true;
    }
  }
  check(!inside);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool client = data[0] & 1;
  auto v = json::parse(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (!v) return 0;
  remotelog::Config c;
  json::DecodeOptions o;
  o.refuseUnknown = true;
  if (!decodeValue(*v, c, o)) return 0;
  auto text = remotelog::Render(c, "/etc/rsyslog.d/kiv-remote-tls-0123456789abcdef0123456789abcdef", client);
  check(text.has_value() == c.Validate().has_value());
  if (!text) return 0;
  if (!c.Enabled) {
    check(text->empty());
    return 0;
  }
  check(text->starts_with(std::string(remotelog::kMarker) + "\n"));
  check(count(*text, "action(") == 1);
  check(text->ends_with(" )\n}\n"));
  quotedValues(*text);
  return 0;
}
