/*
 * Converts bytes to and from hex, base64 (standard and URL alphabets) and base32. The base64 and
 * base32 code shifts input into an integer accumulator and takes output from it in groups of 6, 5
 * or 8 bits. Decoders look characters up in reverse tables built at compile time, and return an
 * error for a wrong length or a character outside the alphabet, never a partial result.
 */
#include "platform/encoding.h"

#include <array>
#include <cstdint>

namespace kiv::platform {

namespace {

constexpr std::string_view kHex = "0123456789abcdef";
constexpr std::string_view kBase64Std =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64URL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Reverse table: value of each byte in the alphabet, -1 for bytes outside it.
constexpr std::array<std::int8_t, 256> reverse(std::string_view alphabet) {
  std::array<std::int8_t, 256> t{};
  // Zero is the value of an alphabet's first character, so bytes outside it need a marker of their
  // own.
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr auto kBase64StdRev = reverse(kBase64Std);
constexpr auto kBase64URLRev = reverse(kBase64URL);
constexpr auto kBase32Rev = reverse(kBase32);

// Takes both letter cases, although hexEncode writes only lowercase; -1 marks any other character.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string base64Encode(std::string_view in, std::string_view alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four characters, so 4 input bytes reserve 8.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << 16 |
                      static_cast<std::uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8 |
                      static_cast<unsigned char>(in[i + 2]);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = in.size() - i;
  if (rest == 0) return out;
  // One or two bytes remain and are placed at the top of the 24-bit group, with zeros below. For
  // "f" (0x66) the first two 6-bit values are 25 and 32, giving "Zg", and then "==" when padding.
  std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << 16;
  if (rest == 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
  out += alphabet[v >> 18 & 63];
  out += alphabet[v >> 12 & 63];
  if (rest == 2) out += alphabet[v >> 6 & 63];
  if (pad) out.append(rest == 1 ? "==" : "=");
  return out;
}

// Decodes base64 with the given alphabet. With `pad` the text is whole groups of
// four with "=" only at the end; without, no "=" at all and no lone final
// character. Unused low bits of the last character are ignored, as Go does.
Result<std::string> base64Decode(std::string_view text, const std::array<std::int8_t, 256>& rev,
                                 bool pad) {
  // Becomes the length without padding. At most two "=" are stripped, so in "A===" one stays in
  // the data and is refused as an unexpected character.
  std::size_t data = text.size();
  if (pad) {
    if (text.size() % 4 != 0) return fail("invalid base64 text: wrong length");
    while (data > 0 && text.size() - data < 2 && text[data - 1] == '=') --data;
  }
  // A lone last character carries 6 bits, too few for a byte.
  if (data % 4 == 1) return fail("invalid base64 text: wrong length");
  std::string out;
  out.reserve(data / 4 * 3 + 2);
  // Old bits are shifted out at the top, which is harmless: at most 12 bits are pending at any
  // time. For "Zg" the accumulator is 25 << 6 | 32 = 1632 with 12 bits; 1632 >> 4 = 102 gives "f",
  // and 4 bits are left over.
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data; ++i) {
    std::int8_t v = rev[static_cast<unsigned char>(text[i])];
    if (v < 0) return fail("invalid base64 text: unexpected character");
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  return out;
}

}  // namespace

std::string hexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

Result<std::string> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return fail("invalid hexadecimal text: odd length");
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return fail("invalid hexadecimal text: unexpected character");
    // Two digits make one byte: "4B" gives 4 << 4 | 11 = 75.
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// The public functions call the three-argument helpers of the same name, picked by argument count,
// and fix the alphabet and padding.
std::string base64Encode(std::string_view bytes) { return base64Encode(bytes, kBase64Std, true); }
Result<std::string> base64Decode(std::string_view text) {
  return base64Decode(text, kBase64StdRev, true);
}
std::string base64URLEncode(std::string_view bytes) {
  return base64Encode(bytes, kBase64URL, false);
}
// Padded text is refused here, since "=" is not in the URL alphabet.
Result<std::string> base64URLDecode(std::string_view text) {
  return base64Decode(text, kBase64URLRev, false);
}

std::string base32Encode(std::string_view bytes, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 4) / 5 * 8);
  std::uint64_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = acc << 8 | c;
    bits += 8;
    // Fewer than 5 bits stay pending after each byte, so one byte yields one or two characters.
    while (bits >= 5) {
      bits -= 5;
      out += kBase32[acc >> bits & 31];
    }
  }
  // Moves the last 1 to 4 bits to the top of a 5-bit group. For "f", 01100 gives "M", and the
  // remaining 110 becomes 11000, "Y"; padding then fills up to "MY======".
  if (bits > 0) out += kBase32[acc << (5 - bits) & 31];
  if (pad)
    while (out.size() % 8 != 0) out += '=';
  return out;
}

Result<std::string> base32Decode(std::string_view text, bool pad) {
  // Drops at most six "=", the most a final group can need, as in "MY======". Further ones stay in
  // the data and fail the lookup.
  std::size_t data = text.size();
  if (pad) {
    if (text.size() % 8 != 0) return fail("invalid base32 text: wrong length");
    while (data > 0 && text.size() - data < 6 && text[data - 1] == '=') --data;
  }
  // A final group of 1, 3 or 6 characters cannot come from whole bytes.
  switch (data % 8) {
    // One character holds only 5 bits. Three hold one byte, which two already carry, and six hold
    // three bytes, which five already carry.
    case 1:
    case 3:
    case 6:
      return fail("invalid base32 text: wrong length");
    default:
      break;
  }
  std::string out;
  out.reserve(data * 5 / 8);
  std::uint64_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data; ++i) {
    std::int8_t v = kBase32Rev[static_cast<unsigned char>(text[i])];
    // Lowercase letters are refused too, as the alphabet has only uppercase ones.
    if (v < 0) return fail("invalid base32 text: unexpected character");
    acc = acc << 5 | static_cast<std::uint64_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  // Up to 4 bits may still be pending here; they are dropped without a check that they are zero.
  return out;
}

}  // namespace kiv::platform
