/*
 * Checks the OpenSSL wrappers against known answers and the edges of their input ranges, then the
 * storage rules of SecretBytes and wipe. Digests, MACs and derived keys are raw bytes, so they are
 * compared through hexEncode. The SecretBytes case is one long sequence in which each step starts
 * from the content the previous one left.
 */
#include "platform/crypto.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/encoding.h"

namespace kiv::platform {
namespace {

// Bad hex in a test vector is reported as a failure and yields an empty string, so the test goes
// on without reading a failed result.
std::string unhex(std::string_view h) {
  auto b = hexDecode(h);
  EXPECT_TRUE(b) << h;
  return b ? *b : std::string();
}

TEST(CryptoTest, Sha256KnownAnswers) {
  EXPECT_EQ(hexEncode(sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hexEncode(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hexEncode(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(CryptoTest, HmacSha256RFC4231) {
  struct Case {
    std::string key, data, mac;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      // Keys longer than the block size are hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      // An empty key is a valid HMAC key, not "the previous key".
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) EXPECT_EQ(hexEncode(hmacSha256(c.key, c.data)), c.mac) << c.data;
}

TEST(CryptoTest, Pbkdf2Sha256KnownAnswers) {
  struct Case {
    std::string password, salt;
    int iterations;
    std::size_t length;
    std::string key;
  };
  const Case cases[] = {
      // RFC 7914 section 11.
      {"passwd", "salt", 1, 64,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
      {"Password", "NaCl", 80000, 64,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
       "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
      {"password", "salt", 4096, 32,
       "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
  };
  for (const auto& c : cases) {
    auto key = pbkdf2Sha256(c.password, c.salt, c.iterations, c.length);
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(hexEncode(key->view()), c.key) << c.password;
  }
  // Zero iterations and a zero length are both refused by the parameter check, before OpenSSL is
  // called.
  EXPECT_FALSE(pbkdf2Sha256("p", "s", 0, 32));
  EXPECT_FALSE(pbkdf2Sha256("p", "s", 1, 0));
}

TEST(CryptoTest, RandomBytes) {
  auto a = randomBytes(32);
  auto b = randomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two equal 32-byte draws would be a chance of 1 in 2^256, so equality here means the source is
  // not random.
  EXPECT_NE(*a, *b);
  // Zero bytes is a valid request and succeeds with an empty string.
  EXPECT_EQ(randomBytes(0), std::string());
}

TEST(CryptoTest, ConstantTimeEqual) {
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_TRUE(constantTimeEqual("digest", "digest"));
  EXPECT_FALSE(constantTimeEqual("digest", "digesT"));
  // The explicit length 7 keeps the trailing NUL, which a plain literal would lose; the sizes 6
  // and 7 then differ.
  EXPECT_FALSE(constantTimeEqual("digest", std::string_view("digest\0", 7)));
  // The only difference lies after a NUL, so a comparison that stopped at the terminator would
  // wrongly call these equal.
  EXPECT_FALSE(constantTimeEqual(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
  EXPECT_FALSE(constantTimeEqual("abc", "ab"));
}

TEST(SecretBytesTest, KeepsContentThroughGrowthAndClearsOnMove) {
  SecretBytes s("key");
  // Outgrowing the buffer moves the content to one at least twice as large, so the loop passes
  // through several reallocations. All 3 + 100 * 9 = 903 bytes must survive them.
  for (int i = 0; i < 100; ++i) s.append("-material");
  EXPECT_EQ(s.size(), 3u + 100 * 9);
  EXPECT_EQ(s.view().substr(0, 12), "key-material");

  s.resize(3);
  EXPECT_EQ(s.view(), "key");
  // Growth within the capacity reuses the same buffer, so the two new bytes must read as zeros and
  // not as the "-m" that once stood there.
  s.resize(5);
  EXPECT_EQ(s.view(), std::string_view("key\0\0", 5));
  s.resize(4096);  // beyond the capacity: a new buffer
  EXPECT_EQ(s.view().substr(0, 3), "key");

  SecretBytes moved(std::move(s));
  EXPECT_TRUE(s.empty());  // NOLINT(bugprone-use-after-move): the source is cleared on purpose
  EXPECT_EQ(moved.size(), 4096u);

  // Copy assignment must leave the source intact, while the move assignment further down replaces
  // "old" and empties its source.
  SecretBytes copy;
  copy = moved;
  EXPECT_EQ(copy.view(), moved.view());
  SecretBytes target("old");
  target = std::move(copy);
  EXPECT_EQ(target.size(), 4096u);
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move)

  target.clear();
  EXPECT_TRUE(target.empty());
}

TEST(SecretBytesTest, WipeZerosAndEmptiesAString) {
  // Long enough to live on the heap: a short string may sit inside the object itself.
  std::string secret = "a shared secret longer than the small-string buffer";
  // Pointer and length are taken before the wipe, because afterwards the string reports size 0.
  const char* buf = secret.data();
  std::size_t len = secret.size();
  wipe(secret);
  EXPECT_TRUE(secret.empty());
  // The buffer is still the string's own (clear keeps the allocation): it must hold zeros.
  ASSERT_EQ(secret.data(), buf);
  EXPECT_EQ(std::string_view(buf, len), std::string(len, '\0'));
}

}  // namespace
}  // namespace kiv::platform
