#pragma once
// IPv4 addresses as host-order 32-bit numbers and their strict text form: four
// decimal fields from 0 to 255 without leading zeros ("010.0.0.1" is refused,
// not read as octal), and a prefix length from 0 to 32 without sign or leading
// zero. Every IPv6 form, IPv4-mapped ones included, is refused. Routing plans
// hold thousands of addresses, so the reader is one pass without copying.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::platform {

// Reads a dotted quad at s[i], leaving i just past it; false (i unchanged) when
// none starts there.
inline bool readIPv4(std::string_view s, std::size_t& i, std::uint32_t& out) {
  const char* p = s.data() + i;
  const char* const end = s.data() + s.size();
  // The digit at `at`, or a value above 9 (also past the end).
  auto digit = [end](const char* at) -> unsigned {
    return at == end ? 10u : static_cast<unsigned>(static_cast<unsigned char>(*at)) - '0';
  };
  std::uint32_t v = 0;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (p == end || *p != '.') return false;
      ++p;
    }
    unsigned octet = digit(p);
    if (octet > 9) return false;
    ++p;
    if (unsigned d = digit(p); d <= 9) {
      if (octet == 0) return false;  // leading zero
      octet = octet * 10 + d;
      ++p;
      if (d = digit(p); d <= 9) {
        octet = octet * 10 + d;
        ++p;
        if (octet > 255 || digit(p) <= 9) return false;
      }
    }
    v = v << 8 | octet;
  }
  i = static_cast<std::size_t>(p - s.data());
  out = v;
  return true;
}

// The prefix length after a "/" (the text following it, whole): 0 to 32.
inline std::optional<int> readIPv4PrefixLength(std::string_view s) {
  const auto d0 = s.empty() ? 10u : static_cast<unsigned>(static_cast<unsigned char>(s[0])) - '0';
  if (s.size() == 1 && d0 <= 9) return static_cast<int>(d0);
  if (s.size() != 2 || d0 == 0 || d0 > 9) return std::nullopt;
  const auto d1 = static_cast<unsigned>(static_cast<unsigned char>(s[1])) - '0';
  if (d1 > 9 || d0 * 10 + d1 > 32) return std::nullopt;
  return static_cast<int>(d0 * 10 + d1);
}

inline std::optional<std::uint32_t> parseIPv4(std::string_view text) {
  std::size_t i = 0;
  std::uint32_t v = 0;
  if (!readIPv4(text, i, v) || i != text.size()) return std::nullopt;
  return v;
}

std::string formatIPv4(std::uint32_t address);

// Not 0.0.0.0, 255.255.255.255, 127.0.0.0/8, 169.254.0.0/16 or 224.0.0.0/4;
// the private ranges count.
constexpr bool isGlobalUnicastIPv4(std::uint32_t a) {
  return a != 0 && a != 0xFFFFFFFF && (a >> 24) != 127 && (a >> 16) != 0xA9FE && (a >> 28) != 0xE;
}

}  // namespace kiv::platform
