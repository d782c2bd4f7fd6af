/*
 * Writes a host-order address as dotted decimal, highest byte first.
 */
#include "platform/ipv4.h"

#include <fmt/format.h>

namespace kiv::platform {

std::string formatIPv4(std::uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
}

}  // namespace kiv::platform
