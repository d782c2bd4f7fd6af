// Fuzz target of what the diagnostics read from outside: the first byte picks
// the reader. 0: a request body through the checks of all three kinds (a
// request that passes names a dotted-quad destination for ping and
// traceroute); 1: an `ip -j address show dev` listing through the source
// address reader (an address found is canonical IPv4).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hostnetwork/diagnostics.h"
#include "platform/ipv4.h"

namespace h = kiv::hostnetwork;
namespace json = kiv::platform::json;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void request(std::string_view text) {
  h::DiagnosticRequest r;
  json::DecodeOptions o;
  o.refuseUnknown = true;
  auto v = json::parse(text);
  if (!v || !decodeValue(*v, r, o)) return;
  for (const char* kind : {"ping", "traceroute"}) {
    if (h::validateDiagnostic(r, kind)) {
      auto a = kiv::platform::parseIPv4(r.Address);
      check(a && *a != 0 && (*a >> 28) != 0xE);
    }
  }
  (void)h::validateDiagnostic(r, "nslookup");
  if (h::dnsServerValid(r.Server)) check(kiv::platform::parseIPv4(r.Server).has_value());
}

void listing(std::string_view text) {
  auto source = h::diagnosticSource(text);
  if (!source || !*source) return;
  auto a = kiv::platform::parseIPv4(**source);
  check(a && kiv::platform::formatIPv4(*a) == **source);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0)
    request(rest);
  else
    listing(rest);
  return 0;
}
