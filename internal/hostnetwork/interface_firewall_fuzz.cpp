// The interface firewall record as read from disk: whatever it accepts is
// written back and read again to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hostnetwork/interface_firewall.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv::hostnetwork;
  auto r = interfaceFirewallDecode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!r) return 0;
  const std::string bytes = interfaceFirewallEncode(*r);
  auto again = interfaceFirewallDecode(bytes);
  if (!again || !(*again == *r) || interfaceFirewallEncode(*again) != bytes) std::abort();
  return 0;
}
