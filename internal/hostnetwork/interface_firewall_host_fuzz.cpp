// Fuzz target of the readers of what the interface firewall asks the host:
// the first byte picks the reader, the rest is the tool's answer. The trusted
// zone checks, the ownership of the table, the inside SSH listen addresses of
// `ip -j address show dev` and the fingerprint's address input must come back
// on any bytes; the addresses must be dotted quads, and the address input must
// be settled after one pass.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hostnetwork/interface_firewall_host.h"
#include "platform/ipv4.h"

namespace h = kiv::hostnetwork;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      (void)h::interfaceFirewallTrustedZoneOpen(text);
      break;
    case 1: {
      // Rich rules, a NUL, forward ports.
      const auto cut = text.find('\0');
      const auto rich = text.substr(0, cut);
      const auto forwards = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
      const bool open = h::interfaceFirewallTrustedRulesOpen(rich, forwards);
      check(!open || (forwards.empty() && rich.find("reject") == std::string_view::npos));
      break;
    }
    case 2: {
      auto addresses = h::interfaceFirewallListenAddresses(text);
      if (!addresses) break;
      for (const auto& a : *addresses) {
        std::size_t at = 0;
        std::uint32_t v = 0;
        check(kiv::platform::readIPv4(a, at, v) && at == a.size());
      }
      break;
    }
    case 3: {
      const std::string once = h::interfaceFirewallAddressInput(text);
      if (once == text) break;  // taken whole: no JSON list
      check(h::interfaceFirewallAddressInput(once) == once);
      break;
    }
    default:
      (void)h::interfaceFirewallTableOwned(text);
      (void)h::interfaceFirewallZoneName(text);
      break;
  }
  return 0;
}
