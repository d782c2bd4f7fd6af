/*
 * Checks md4 against published digests, then that using it leaves SHA-256 and PBKDF2 working in
 * the same process. Results are compared as lowercase hex, the form hexEncode produces.
 */
#include "platform/crypto_legacy.h"

#include <gtest/gtest.h>

#include "platform/crypto.h"
#include "platform/encoding.h"

namespace kiv::platform {
namespace {

TEST(MD4, MatchesTheTestSuiteOfRFC1320) {
  const struct {
    std::string_view in, hex;
  } cases[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  for (const auto& c : cases) {
    auto d = md4(c.in);
    // Stops at the first failure, since reading the digest of a failed result would be invalid.
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(hexEncode(d->view()), c.hex) << c.in;
  }
}

TEST(MD4, LeavesTheDefaultProvidersDigestsAvailable) {
  // Runs first so that the separate legacy context is already loaded when the default digests are
  // used below.
  ASSERT_TRUE(md4("abc").has_value());
  EXPECT_EQ(hexEncode(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto k = pbkdf2Sha256("password", "salt", 1, 32);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(hexEncode(k->view()),
            "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
}

}  // namespace
}  // namespace kiv::platform
