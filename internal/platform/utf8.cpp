/*
 * Checks UTF-8 text and converts it to UTF-16 little-endian. Both public functions walk the text
 * from the front, one decoded code point at a time; at an ill-formed byte the check gives up,
 * while the conversion writes a replacement and resumes one byte later.
 */
#include "platform/utf8.h"

#include <cstdlib>

namespace kiv::platform {

namespace {

struct Rune {
  char32_t cp;
  std::size_t len;  // 0: ill-formed, one byte to skip
};

bool cont(unsigned char c, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
  return c >= lo && c <= hi;
}

// One code point at the start of `s` (not empty), with the second-byte ranges of
// RFC 3629's table, which exclude overlong forms, surrogates and values past U+10FFFF.
Rune decode(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  // C0 and C1 could only start overlong forms, so they reach the final return. For c3 a9 the bits
  // are 3 << 6 | 0x29, which is U+00E9.
  if (c >= 0xC2 && c <= 0xDF) {
    if (s.size() < 2 || !cont(b(1))) return {0, 0};
    return {static_cast<char32_t>((c & 0x1F) << 6 | (b(1) & 0x3F)), 2};
  }
  if (c >= 0xE0 && c <= 0xEF) {
    // After E0, a second byte below A0 would mean a value under U+0800; after ED, one above 9F
    // would be a surrogate.
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    if (s.size() < 3 || !cont(b(1), lo, hi) || !cont(b(2))) return {0, 0};
    return {static_cast<char32_t>((c & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)), 3};
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    if (s.size() < 4 || !cont(b(1), lo, hi) || !cont(b(2)) || !cont(b(3))) return {0, 0};
    return {static_cast<char32_t>((c & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 |
                                  (b(3) & 0x3F)),
            4};
  }
  return {0, 0};
}

}  // namespace

bool validUTF8(std::string_view s) {
  while (!s.empty()) {
    Rune r = decode(s);
    if (r.len == 0) return false;
    s.remove_prefix(r.len);
  }
  return true;
}

std::size_t encodeUTF16LE(std::string_view utf8, std::span<std::uint8_t> out) {
  // unit writes without a bounds check, so this test is what keeps it inside the buffer.
  if (out.size() < 2 * utf8.size()) std::abort();  // a caller's fault, never input's
  std::size_t n = 0;
  const auto unit = [&](char32_t u) {
    out[n++] = static_cast<std::uint8_t>(u & 0xFF);
    out[n++] = static_cast<std::uint8_t>(u >> 8);
  };
  while (!utf8.empty()) {
    Rune r = decode(utf8);
    if (r.len == 0) {
      unit(0xFFFD);
      utf8.remove_prefix(1);
      continue;
    }
    if (r.cp > 0xFFFF) {
      // U+1F600 leaves v = 0xF600, whose upper bits 0x3D give D83D and lower bits 0x200 give DE00.
      const char32_t v = r.cp - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3FF));
    } else {
      unit(r.cp);
    }
    utf8.remove_prefix(r.len);
  }
  return n;
}

}  // namespace kiv::platform
