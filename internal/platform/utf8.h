#pragma once
// UTF-8 checks and the UTF-16LE form of UTF-8 text.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kiv::platform {

// Well-formed UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates,
// nothing above U+10FFFF, no cut-off sequences.
bool validUTF8(std::string_view s);

// Writes `utf8` as UTF-16 little-endian into `out`: code points above U+FFFF as
// surrogate pairs, each byte that is not part of well-formed UTF-8 as U+FFFD.
// Returns the number of bytes written. `out` must hold at least 2 * utf8.size()
// bytes (no input byte yields more than two); the caller owns the buffer, so it
// can be a secret one that is zeroed afterwards.
std::size_t encodeUTF16LE(std::string_view utf8, std::span<std::uint8_t> out);

}  // namespace kiv::platform
