/*
 * Pins the password hashes to values computed by other tools, then checks which accounts a
 * password opens. A predictable salt source makes the derived hashes repeatable. The verification
 * tests reuse the same salt and hash for several accounts, so the right password is at hand for
 * each of them and a refusal must come from the state of the account. The document is validated
 * first, as an invalid one is refused as a whole.
 */
#include "vpnusers/password.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/encoding.h"

namespace kiv::vpnusers {
namespace {

// Salts 00 01 02 ... so that results can be computed elsewhere.
RandomSource counting() {
  // The counter is shared, so copies of the function continue one sequence instead of starting
  // again at 00.
  auto next = std::make_shared<unsigned char>(0);
  return [next](std::size_t n) -> platform::Result<std::string> {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>((*next)++);
    return s;
  };
}

// Expected values computed independently: Python's hashlib.pbkdf2_hmac('sha256',
// password, salt, 600000, 32), and `openssl dgst -md4 -provider legacy -provider
// default` over Python's encode('utf-16-le') of the password.
constexpr std::string_view kAlicePassword = "correct horse battery";
// Belongs to kAlicePassword together with kSalt0; changing any of the three, or the iteration
// count, means computing it anew.
constexpr std::string_view kAliceHash =
    "bb06c8c0b1dd5bfd4e40f4e297a2d0e64da7ef94b4b8ec20989021c8b41536ad";
constexpr std::string_view kSalt0 = "000102030405060708090a0b0c0d0e0f";

TEST(HashPassword, IsPBKDF2HMACSHA256With600000IterationsOverAFreshSalt) {
  auto random = counting();
  auto ph = hashPassword(kAlicePassword, random);
  ASSERT_TRUE(ph.has_value()) << ph.error().message();
  EXPECT_EQ(platform::hexEncode(ph->salt), kSalt0);
  EXPECT_EQ(platform::hexEncode(ph->hash.view()), kAliceHash);

  // The same source goes on from the first call: the first salt took 00 to 0f, so this one must be
  // 10 to 1f. A reused salt, or a draw of more than 16 bytes, would show here.
  auto second = hashPassword("bob's password 1", random);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(platform::hexEncode(second->salt), "101112131415161718191a1b1c1d1e1f");
  EXPECT_EQ(platform::hexEncode(second->hash.view()),
            "31d741f034d7af3ec4799173fbe4f912b2c8dfb3976a6847258044d9bcbee7b4");
}

TEST(HashPassword, FailsWhenTheRandomSourceFails) {
  RandomSource broken = [](std::size_t) -> platform::Result<std::string> {
    return platform::fail("no entropy");
  };
  EXPECT_FALSE(hashPassword(kAlicePassword, broken).has_value());
  // Reports success but returns 8 bytes, so the length check has to catch it rather than the error
  // path.
  RandomSource shortRead = [](std::size_t) -> platform::Result<std::string> {
    return std::string(8, 'x');
  };
  EXPECT_FALSE(hashPassword(kAlicePassword, shortRead).has_value());
}

TEST(NTHash, IsMD4OverUTF16LE) {
  // The empty password is included because its digest covers zero bytes of input, the smallest
  // buffer the conversion can meet.
  const struct {
    std::string_view password, hex;
  } cases[] = {
      {"password", "88323d4fbf6258dd0f1e22eb939a2da0"},
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {kAlicePassword, "3d18a59e36c5d233b0132f5741e1592f"},
      // Non-ASCII and a code point above U+FFFF (a surrogate pair in UTF-16).
      {"p\xc3\xa4ssw\xc3\xb6rd-\xf0\x9f\x98\x80-123", "ce784d9d2f8abb0a250bfa0131c4fa1d"},
  };
  for (const auto& c : cases) {
    auto h = ntHash(c.password);
    ASSERT_TRUE(h.has_value()) << h.error().message();
    EXPECT_EQ(platform::hexEncode(h->view()), c.hex) << c.password;
  }
}

// Builds a record that kAlicePassword fits, whatever the name, protocols or enabled flag, so the
// caller varies just what a test is about.
Record account(std::string name, std::vector<Protocol> protocols, bool enabled,
               std::uint64_t revision) {
  Record r;
  r.username = std::move(name);
  r.enabled = enabled;
  r.protocols = std::move(protocols);
  r.revision = revision;
  r.salt = kSalt0;
  r.hash = kAliceHash;
  r.iterations = kIterations;
  // The NT hash is filled in for IKEv2 accounts only; it is the value of the same password in the
  // NTHash test.
  if (r.holds(kIKEv2Password)) r.ntHash = "3d18a59e36c5d233b0132f5741e1592f";
  return r;
}

TEST(VerifyPassword, AcceptsOnlyTheRightPasswordOfAnEnabledTLSPasswordAccount) {
  Disk d;
  d.format = 1;
  // Higher than the revision of each account below, as the document must not be older than its
  // records.
  d.revision = 9;
  d.users = {account("alice", {"tls-certificate", "tls-password"}, true, 7),
             account("dave", {"tls-password"}, false, 3),
             account("erin", {"ikev2-password"}, true, 4)};
  // Built by hand because account() would give it a salt and a hash, which a certificate-only
  // account does not carry here.
  Record carol;
  carol.username = "carol";
  carol.enabled = true;
  carol.protocols = {"tls-certificate"};
  carol.revision = 5;
  d.users.push_back(carol);
  // Without this, the refusals below could all come from an invalid document and would prove
  // nothing about the accounts.
  ASSERT_TRUE(validate(d).has_value());

  // The result is the record's revision 7, not the document's 9.
  EXPECT_EQ(verifyPassword(d, "alice", kAlicePassword), 7u);
  // The entries for dave, erin and carol use the right password, so the disabled flag and the
  // protocols have to refuse them. "batterY" differs from it in one letter's case.
  const struct {
    std::string name, username, password;
  } refused[] = {
      {"wrong password", "alice", "correct horse batterY"},
      {"unknown account", "mallory", std::string(kAlicePassword)},
      {"name differs in case", "Alice", std::string(kAlicePassword)},
      {"disabled account", "dave", std::string(kAlicePassword)},
      {"ikev2-password only", "erin", std::string(kAlicePassword)},
      {"certificate only", "carol", std::string(kAlicePassword)},
      {"empty password", "alice", ""},
      {"129 bytes", "alice", std::string(129, 'a')},
      {"not UTF-8", "alice", "correct horse \xff"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(verifyPassword(d, c.username, c.password), std::nullopt) << c.name;

  Disk invalid = d;
  // 10 exceeds the document's revision 9. Nothing else changes, so the login that worked above is
  // now refused for the document alone.
  invalid.users[0].revision = 10;  // above the document's
  EXPECT_EQ(verifyPassword(invalid, "alice", kAlicePassword), std::nullopt);
}

}  // namespace
}  // namespace kiv::vpnusers
