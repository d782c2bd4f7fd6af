// A configuration as kiv-api forwards it, decoded and compiled: whatever it
// accepts must give the head, rule lines that each begin with one space, and
// the tail, with no quote or line feed smuggled into a quoted field.
#include <cctype>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "interfacefirewall/firewall.h"

namespace {

constexpr std::string_view kHead =
    "table inet kiv_interface_acl {\n comment \"KIV interface firewall v1\"\n"
    " chain ingress { type filter hook prerouting priority -150; policy accept;\n";
constexpr std::string_view kTail = " }\n}\n";

// A quoted field holds only what names, ids and log prefixes may hold.
bool plainQuotes(std::string_view line) {
  bool inside = false;
  for (char c : line) {
    if (c == '"') {
      inside = !inside;
    } else if (inside && !(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-' ||
                           c == ' ')) {
      return false;
    }
  }
  return !inside;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv::interfacefirewall;
  Config c;
  if (!kiv::platform::json::decode(std::string_view(reinterpret_cast<const char*>(data), size), c)) return 0;
  auto text = CompileProtected(c, {"eth0", "eth1", "eth2", "lan.10"}, "eth0");
  if (!text) return 0;
  std::string_view t = *text;
  if (!t.starts_with(kHead) || !t.ends_with(kTail)) std::abort();
  std::string_view body = t.substr(kHead.size(), t.size() - kHead.size() - kTail.size());
  while (!body.empty()) {
    const auto end = body.find('\n');
    if (end == std::string_view::npos) std::abort();
    const auto line = body.substr(0, end);
    if (line.size() < 2 || line[0] != ' ' || line[1] == ' ' || !plainQuotes(line)) std::abort();
    body.remove_prefix(end + 1);
  }
  return 0;
}
