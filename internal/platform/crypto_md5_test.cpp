/*
 * Checks md5 and hmacMD5 against published vectors, and pins two edge cases: input split into
 * parts, and an empty HMAC key.
 */
#include "platform/crypto_md5.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/encoding.h"

namespace kiv::platform {
namespace {

TEST(MD5, MatchesTheTestSuiteOfRFC1321) {
  const struct {
    std::string_view in, hex;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(hexEncode(md5(c.in)), c.hex) << c.in;
}

TEST(MD5, PartsDigestAsTheirConcatenation) {
  // The pieces join to "message digest", so the expected value is the one in the table above; the
  // empty piece in the middle must not change it.
  EXPECT_EQ(hexEncode(md5({"message", " ", "", "digest"})), "f96b697d7cb7938d525a2f31aaf161d0");
  // No parts at all and one empty part both digest zero bytes.
  EXPECT_EQ(md5({}), md5(""));
}

TEST(HMACMD5, MatchesTheTestCasesOfRFC2202) {
  const struct {
    // Owning strings, because several entries are built from temporaries that a string_view would
    // outlive.
    std::string key, data;
    std::string_view hex;
  } cases[] = {
      {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
      // A key longer than the block is hashed first.
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
  };
  for (const auto& c : cases) EXPECT_EQ(hexEncode(hmacMD5(c.key, c.data)), c.hex) << c.data;
}

// The first call gives OpenSSL an earlier key to remember; its result is discarded. The second
// must match the fixed answer for an empty key, whatever ran before it.
TEST(HMACMD5, EmptyKeyIsAKeyOfItsOwn) {
  // A null key pointer would make OpenSSL reuse an earlier key instead.
  (void)hmacMD5("earlier key", "x");
  EXPECT_EQ(hexEncode(hmacMD5("", "")), "74e6f7298a9c2d168935f58c001bad88");
}

}  // namespace
}  // namespace kiv::platform
