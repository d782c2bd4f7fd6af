/*
 * Pins the hex, base32 and base64 functions to fixed texts. One test runs a table of known pairs
 * through encoder and decoder, the next covers alphabets, letter case and all 256 byte values, and
 * the last feeds in malformed text that the decoders have to refuse. The tests share nothing but
 * constants, so they can run in any order.
 */
#include "platform/encoding.h"

#include <string>

#include <gtest/gtest.h>

namespace kiv::platform {
namespace {

struct Vector {
  std::string plain, base16, base32, base64;
};

// RFC 4648 section 10.
const Vector kRFC4648[] = {
    {"", "", "", ""},
    {"f", "66", "MY======", "Zg=="},
    {"fo", "666f", "MZXQ====", "Zm8="},
    {"foo", "666f6f", "MZXW6===", "Zm9v"},
    {"foob", "666f6f62", "MZXW6YQ=", "Zm9vYg=="},
    {"fooba", "666f6f6261", "MZXW6YTB", "Zm9vYmE="},
    {"foobar", "666f6f626172", "MZXW6YTBOI======", "Zm9vYmFy"},
};

TEST(EncodingTest, RFC4648Vectors) {
  for (const auto& v : kRFC4648) {
    EXPECT_EQ(hexEncode(v.plain), v.base16);
    EXPECT_EQ(hexDecode(v.base16), v.plain);
    EXPECT_EQ(base32Encode(v.plain), v.base32);
    EXPECT_EQ(base32Decode(v.base32), v.plain);
    EXPECT_EQ(base64Encode(v.plain), v.base64);
    EXPECT_EQ(base64Decode(v.base64), v.plain);

    // Cutting at the first '=' turns "MY======" into "MY". Without an '=', find gives npos and
    // substr keeps the whole text, as with "MZXW6YTB".
    std::string unpadded32 = v.base32.substr(0, v.base32.find('='));
    EXPECT_EQ(base32Encode(v.plain, false), unpadded32);
    EXPECT_EQ(base32Decode(unpadded32, false), v.plain);
    std::string unpadded64 = v.base64.substr(0, v.base64.find('='));
    // The standard texts serve for the URL alphabet too, because none of these vectors contains
    // '+' or '/', where the two alphabets differ.
    EXPECT_EQ(base64URLEncode(v.plain), unpadded64);
    EXPECT_EQ(base64URLDecode(unpadded64), v.plain);
  }
}

TEST(EncodingTest, AlphabetsAndCase) {
  // The explicit length keeps the zero byte, at which a plain C string would end. The first three
  // bytes split into the 6-bit groups 62, 63, 62, 63, so the text uses both characters that differ
  // between the alphabets.
  const std::string bytes("\xfb\xff\xbf\x00\x10", 5);
  EXPECT_EQ(base64Encode(bytes), "+/+/ABA=");
  EXPECT_EQ(base64URLEncode(bytes), "-_-_ABA");
  EXPECT_EQ(base64URLDecode("-_-_ABA"), bytes);
  EXPECT_EQ(hexEncode(bytes), "fbffbf0010");
  EXPECT_EQ(hexDecode("FBffBf0010"), bytes);

  // Every byte value survives each encoding.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(base64Decode(base64Encode(all)), all);
  EXPECT_EQ(base64URLDecode(base64URLEncode(all)), all);
  EXPECT_EQ(base32Decode(base32Encode(all)), all);
  EXPECT_EQ(hexDecode(hexEncode(all)), all);
}

TEST(EncodingTest, RefusesMalformedText) {
  struct Case {
    const char* what;
    Result<std::string> got;
  };
  const Case cases[] = {
      {"hex odd length", hexDecode("abc")},
      {"hex bad character", hexDecode("0g")},
      {"hex blank", hexDecode("00 1")},
      {"base64 missing padding", base64Decode("Zg")},
      {"base64 short padding", base64Decode("Zg=")},
      {"base64 padding inside", base64Decode("Zg==Zg==")},
      {"base64 three pads", base64Decode("Z===")},
      {"base64 all padding", base64Decode("====")},
      {"base64 URL character", base64Decode("-_-_ABA=")},
      {"base64 newline", base64Decode("Zm9v\nYmFy")},
      {"base64 lone final character", base64Decode("Zm9vY===")},
      {"base64url padding", base64URLDecode("Zg==")},
      {"base64url standard character", base64URLDecode("+/+/ABA")},
      {"base64url lone final character", base64URLDecode("Zm9vY")},
      {"base32 lower case", base32Decode("mzxw6===")},
      {"base32 missing padding", base32Decode("MZXW6")},
      {"base32 impossible length", base32Decode("MZX=====")},
      {"base32 all padding", base32Decode("========")},
      {"base32 bad character", base32Decode("MZXW1===")},
      {"base32 unpadded with padding", base32Decode("MY======", false)},
      {"base32 unpadded impossible length", base32Decode("MZX", false)},
  };
  // The decoders already ran while the table was built. A Result that holds a value counts as
  // true, so text that was accepted fails here under its label.
  for (const auto& c : cases) EXPECT_FALSE(c.got) << c.what;
}

}  // namespace
}  // namespace kiv::platform
