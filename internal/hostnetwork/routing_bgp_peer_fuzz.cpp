// Fuzz target of the reader of the FRR units' `systemctl show` blocks: any
// identity it gives is "pid/restarts:pid/restarts", plain decimal numbers of
// at most 32 bits, with two different main processes neither of which is 0.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hostnetwork/routing_bgp_peer.h"

namespace h = kiv::hostnetwork;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// A decimal number as the reader writes it: digits, no leading zero, 32 bits.
std::uint32_t number(std::string_view s) {
  check(!s.empty() && (s.size() == 1 || s[0] != '0'));
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  check(ec == std::errc{} && end == s.data() + s.size());
  return v;
}

// One unit's "pid/restarts"; its main process id.
std::uint32_t unit(std::string_view s) {
  const auto slash = s.find('/');
  check(slash != std::string_view::npos);
  const std::uint32_t pid = number(s.substr(0, slash));
  (void)number(s.substr(slash + 1));
  check(pid != 0);
  return pid;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  const auto identity = h::routingFRRProcessIdentity(output);
  if (!identity) return 0;
  const std::string_view id = *identity;
  const auto colon = id.find(':');
  check(colon != std::string_view::npos);
  check(unit(id.substr(0, colon)) != unit(id.substr(colon + 1)));
  return 0;
}
