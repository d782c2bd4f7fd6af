/*
 * Checks the UTF-8 validator and the UTF-16LE encoder against hand-written byte sequences,
 * including the edges of the valid ranges. Results are compared as hex text, so a mismatch shows
 * the bytes.
 */
#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/encoding.h"

namespace kiv::platform {
namespace {

TEST(UTF8, ValidTellsWellFormedTextFromEveryIllFormedKind) {
  const struct {
    std::string_view in;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9", true},                  // é
      {"\xe2\x82\xac", true},              // €
      {"\xf0\x9f\x98\x80", true},          // U+1F600
      {"\xf4\x8f\xbf\xbf", true},          // U+10FFFF
      {"\xef\xbf\xbd", true},              // U+FFFD itself
      {"\xff", false},
      {"\xc0\xaf", false},                 // overlong "/"
      {"\xe0\x80\xaf", false},             // overlong
      {"\xed\xa0\x80", false},             // surrogate U+D800
      {"\xf4\x90\x80\x80", false},         // above U+10FFFF
      {"\xc3", false},                     // cut off
      {"\xe2\x82", false},
      {"abc\x80", false},                  // stray continuation byte
  };
  for (const auto& c : cases) EXPECT_EQ(validUTF8(c.in), c.valid) << hexEncode(c.in);
}

// The buffer has exactly the smallest size the encoder accepts, so each call also tests that
// bound. Only the bytes reported as written are returned.
std::string utf16(std::string_view in) {
  std::vector<std::uint8_t> buf(2 * in.size());
  std::size_t n = encodeUTF16LE(in, buf);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(buf.data()), n));
}

TEST(UTF8, EncodesUTF16LEWithSurrogatePairsAndReplacements) {
  EXPECT_EQ(utf16(""), "");
  // Units are written low byte first: "a" is 0061 and appears as 6100, the euro sign 20ac as ac20.
  EXPECT_EQ(utf16("a\xc3\xa9\xe2\x82\xac"), "6100e900ac20");
  EXPECT_EQ(utf16("\xf0\x9f\x98\x80"), "3dd800de");
  EXPECT_EQ(utf16("\xf4\x8f\xbf\xbf"), "ffdbffdf");
  // Each ill-formed byte becomes one U+FFFD.
  EXPECT_EQ(utf16("\xed\xa0\x80"), "fdfffdfffdff");
  // The cut-off sequence costs two replacements, one for e2 and one for 82, while the x before it
  // survives.
  EXPECT_EQ(utf16("x\xe2\x82"), "7800fdfffdff");
}

}  // namespace
}  // namespace kiv::platform
