/*
 * Tests the store document in memory: which JSON texts decode takes or refuses, what it keeps of
 * them, and the exact bytes encode writes. The small builders below assemble documents as plain
 * text, so a test can also produce ones that encode would never write. Table-driven tests give
 * each case a name, which is printed when an expectation fails, and go on to the next case.
 * Refusals in the two document tables must also carry kStoreInvalid, since callers get one opaque
 * error. Nothing here touches the file system, so readStore and writeStore are not exercised.
 */
#include "vpnusers/store_file.h"

#include <gtest/gtest.h>

#include <string>

namespace kiv::vpnusers {
namespace {

// 32 digits for the 16 bytes validate demands. It contains the digits a to f, so the upper-case
// variants used below really differ from it.
const std::string kSalt = "000102030405060708090a0b0c0d0e0f";
// 64 digits, the 32 bytes validate demands of a hash; only length and digits are checked on
// decoding, so no real password is needed.
const std::string kHash = std::string(64, 'a');
const std::string kNT = std::string(32, 'b');

// One account record as JSON; `extra` replaces the secret members when given.
std::string rec(std::string_view name, std::string_view protocols, std::uint64_t revision = 1,
                std::string_view secrets = "") {
  // Name and protocols go in verbatim, without escaping. That lets a case pass a protocols value
  // of the wrong type, such as a bare string or [1].
  std::string s = "{\"username\":\"" + std::string(name) + "\",\"enabled\":true,\"protocols\":" +
                  std::string(protocols) + ",\"revision\":" + std::to_string(revision);
  // The text must bring its own leading comma, because it follows the revision number directly.
  // Left empty, it yields a record that is valid only for a certificate-only account.
  s += secrets;
  return s + "}";
}
// Built from kSalt and kHash during start-up, so it must stay below them: within one source file
// such constants are initialised in order of definition.
const std::string kPwSecrets =
    ",\"salt\":\"" + kSalt + "\",\"hash\":\"" + kHash + "\",\"iterations\":600000";
// Kept apart from the password secrets because validate requires it with "ikev2-password" and
// refuses it without; cases add or omit it on its own.
const std::string kNTSecret = ",\"nt_hash\":\"" + kNT + "\"";

// The default of 10 leaves room above rec's default revision of 1. A record may not exceed its
// document's revision, so 10 is still accepted in a record and 11 is not.
std::string doc(std::string_view users, std::uint64_t revision = 10) {
  return "{\"format\":1,\"revision\":" + std::to_string(revision) + ",\"users\":[" +
         std::string(users) + "]}";
}

// Duplicate names are compared exactly, while decoding ignores letter case. So "format" twice is
// refused by the token walk, but "format" and "Format" both pass it and the later one overwrites
// the earlier: 2 then 1 is accepted, 1 then 2 fails in validate.
TEST(StoreFile, DecodeAcceptsAndRefusesDocumentsByTheStoreRules) {
  const std::string tls = rec("alice", R"(["tls-password"])", 1, kPwSecrets);
  // Absent members keep their defaults: without "users" the list stays empty and is valid, but
  // without "format" the value stays 0 and validate refuses it. A null record likewise fails, as
  // its username is empty.
  const struct {
    std::string name, doc;
    bool ok;
  } cases[] = {
      {"empty store", R"({"format":1,"revision":0,"users":[]})", true},
      {"users null", R"({"format":1,"revision":0,"users":null})", true},
      {"users absent", R"({"format":1,"revision":0})", true},
      {"trailing white space", doc(tls) + " \n\t\r", true},
      {"trailing character", doc(tls) + " x", false},
      {"second value", doc(tls) + "{}", false},
      {"empty input", "", false},
      {"top-level null", "null", false},
      {"format 2", R"({"format":2,"revision":0,"users":[]})", false},
      {"format absent", R"({"revision":0,"users":[]})", false},
      {"format as string", R"({"format":"1","revision":0,"users":[]})", false},
      {"format with fraction", R"({"format":1.0,"revision":0,"users":[]})", false},
      {"format with exponent", R"({"format":1e0,"revision":0,"users":[]})", false},
      {"negative revision", R"({"format":1,"revision":-1,"users":[]})", false},
      {"largest revision", R"({"format":1,"revision":18446744073709551615,"users":[]})", true},
      {"revision above 64 bits", R"({"format":1,"revision":18446744073709551616,"users":[]})",
       false},
      {"users not an array", R"({"format":1,"revision":0,"users":{}})", false},
      {"unknown top-level member", R"({"format":1,"revision":0,"users":[],"x":1})", false},
      {"unknown record member",
       doc(rec("alice", R"(["tls-password"])", 1, kPwSecrets + ",\"note\":\"x\"")), false},
      {"duplicate top-level member", R"({"format":1,"format":1,"revision":0,"users":[]})", false},
      {"duplicate member written with an escape",
       R"({"format":1,"form\u0061t":1,"revision":0,"users":[]})", false},
      {"duplicate record member",
       doc(rec("alice", R"(["tls-password"])", 1, kPwSecrets + ",\"revision\":1")), false},
      {"names matched regardless of case",
       R"({"FORMAT":1,"Revision":3,"uSeRs":[{"USERNAME":"alice","Enabled":true,"Protocols":["tls-password"],"REVISION":1,"Salt":")" +
           kSalt + R"(","Hash":")" + kHash + R"(","Iterations":600000}]})",
       true},
      {"format then Format: the later counts",
       R"({"format":2,"Format":1,"revision":0,"users":[]})", true},
      {"Format then format: the later counts",
       R"({"Format":1,"format":2,"revision":0,"users":[]})", false},
      {"null reads as empty: enabled", doc(R"({"username":"carol","enabled":null,"protocols":["tls-certificate"],"revision":1,"salt":null})"), true},
      {"null record is an empty one", doc("null"), false},
      {"enabled as number", doc(R"({"username":"carol","enabled":1,"protocols":["tls-certificate"],"revision":1})"), false},
      {"protocols as string", doc(rec("carol", R"("tls-certificate")")), false},
      {"protocols of numbers", doc(rec("carol", "[1]")), false},
      {"record revision 0", doc(rec("alice", R"(["tls-password"])", 0, kPwSecrets)), false},
      {"record revision above the document's",
       doc(rec("alice", R"(["tls-password"])", 11, kPwSecrets)), false},
      {"record revision equal to the document's",
       doc(rec("alice", R"(["tls-password"])", 10, kPwSecrets)), true},
      {"two records named alice", doc(tls + "," + tls), false},
      {"alice and Alice", doc(tls + "," + rec("Alice", R"(["tls-password"])", 1, kPwSecrets)),
       true},
      {"certificate-only with iterations",
       doc(rec("carol", R"(["tls-certificate"])", 1, ",\"iterations\":600000")), false},
      {"certificate-only with salt",
       doc(rec("carol", R"(["tls-certificate"])", 1, ",\"salt\":\"" + kSalt + "\"")), false},
      {"tls-password with an NT hash",
       doc(rec("alice", R"(["tls-password"])", 1, kPwSecrets + kNTSecret)), false},
      {"ikev2-password with an NT hash",
       doc(rec("alice", R"(["ikev2-password"])", 1, kPwSecrets + kNTSecret)), true},
      {"ikev2-password without an NT hash",
       doc(rec("alice", R"(["ikev2-password"])", 1, kPwSecrets)), false},
      {"password account without hashes", doc(rec("alice", R"(["tls-password"])")), false},
      {"iterations 599999",
       doc(rec("alice", R"(["tls-password"])", 1,
               ",\"salt\":\"" + kSalt + "\",\"hash\":\"" + kHash + "\",\"iterations\":599999")),
       false},
      {"salt of 15 bytes",
       doc(rec("alice", R"(["tls-password"])", 1,
               ",\"salt\":\"" + kSalt.substr(2) + "\",\"hash\":\"" + kHash +
                   "\",\"iterations\":600000")),
       false},
      {"salt with an odd number of digits",
       doc(rec("alice", R"(["tls-password"])", 1,
               ",\"salt\":\"" + kSalt + "0\",\"hash\":\"" + kHash + "\",\"iterations\":600000")),
       false},
      {"hash with a non-hex digit",
       doc(rec("alice", R"(["tls-password"])", 1,
               ",\"salt\":\"" + kSalt + "\",\"hash\":\"" + std::string(63, 'a') +
                   "g\",\"iterations\":600000")),
       false},
      {"upper-case salt",
       doc(rec("alice", R"(["tls-password"])", 1,
               ",\"salt\":\"000102030405060708090A0B0C0D0E0F\",\"hash\":\"" + kHash +
                   "\",\"iterations\":600000")),
       true},
      {"duplicate protocol", doc(rec("alice", R"(["tls-password","tls-password"])", 1, kPwSecrets)),
       false},
      {"no protocols", doc(rec("carol", "[]")), false},
      {"unknown protocol", doc(rec("carol", R"(["tls-cert"])")), false},
      {"three protocols",
       doc(rec("alice", R"(["tls-certificate","ikev2-password","tls-password"])", 1,
               kPwSecrets + kNTSecret)),
       true},
  };
  for (const auto& c : cases) {
    auto d = decode(c.doc);
    EXPECT_EQ(d.has_value(), c.ok) << c.name;
    // An error may be read only from a result that holds no value, hence the guard.
    if (!d) {
      EXPECT_TRUE(d.error().is(kStoreInvalid)) << c.name;
    }
  }
}

TEST(StoreFile, DecodeKeepsValuesAndOrder) {
  // The first record is named to sort after the second, and its protocols are not in alphabetical
  // order either, so any sorting during decoding would show. "Format":2 comes first and must lose
  // to the later 1.
  auto d = decode(R"({"Format":2,"format":1,"revision":7,"users":[)" +
                  rec("zed", R"(["tls-certificate","ikev2-password","tls-password"])", 7,
                      kPwSecrets + kNTSecret) +
                  "," + R"({"username":"carol","enabled":null,"protocols":["tls-certificate"],"revision":2,"nt_hash":null}]})");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->format, 1);
  EXPECT_EQ(d->revision, 7u);
  // Stops the test here on a wrong count, since the lines below index both records.
  ASSERT_EQ(d->users.size(), 2u);
  EXPECT_EQ(d->users[0].username, "zed");
  EXPECT_EQ(d->users[0].protocols,
            (std::vector<Protocol>{"tls-certificate", "ikev2-password", "tls-password"}));
  EXPECT_EQ(d->users[0].salt, kSalt);
  EXPECT_EQ(d->users[0].ntHash, kNT);
  EXPECT_EQ(d->users[0].iterations, 600000);
  EXPECT_EQ(d->users[1].username, "carol");
  // A null leaves the member at its default, here false; the null nt_hash stays empty, which a
  // certificate-only account needs to pass validate.
  EXPECT_FALSE(d->users[1].enabled);
  EXPECT_TRUE(d->users[1].ntHash.empty());
}

// One letter plus 2 to 63 more characters gives 3 to 64 in all, so 64 passes while 65 and "ab"
// fail. The trailing newline and the embedded NUL check that the whole string is matched; the NUL
// case needs an explicit length of 4, or the string would end before it.
TEST(StoreFile, UsernamePattern) {
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"abc", true},        {"a.b-c_d", true},   {"A12", true},
      {"a" + std::string(63, 'x'), true},        {"a" + std::string(64, 'x'), false},
      {"ab", false},        {"1abc", false},     {"a b", false},
      {"abc\n", false},     {"", false},         {".abc", false},
      {"ab\xc3\xa9", false}, {std::string("abc\0", 4), false},
  };
  for (const auto& c : cases) EXPECT_EQ(validUsername(c.name), c.ok) << c.name;
}

TEST(StoreFile, SizeLimitIsFourMebibytes) {
  const std::string empty = R"({"format":1,"revision":0,"users":[]})";
  // Trailing spaces are allowed by the parser, so padding changes nothing but the size, and one
  // more space is refused for its size alone.
  std::string atLimit = empty + std::string(kMaxDocument - empty.size(), ' ');
  ASSERT_EQ(atLimit.size(), 4194304u);
  EXPECT_TRUE(decode(atLimit).has_value());
  EXPECT_FALSE(decode(atLimit + " ").has_value());
}

TEST(StoreFile, RecordLimitIs4096) {
  std::string users;
  for (std::size_t i = 0; i < kMaxUsers; ++i) {
    if (i > 0) users += ",";
    // Numbered names keep the records distinct, and certificate-only accounts need no secrets. The
    // full list stays below 350 kB, so the document size limit cannot interfere.
    users += rec("user" + std::to_string(i), R"(["tls-certificate"])");
  }
  EXPECT_TRUE(decode(doc(users)).has_value());
  // The additional record is valid and unique in itself; only the count of 4097 makes the document
  // fail.
  EXPECT_FALSE(decode(doc(users + "," + rec("one-more", R"(["tls-certificate"])"))).has_value());
}

// The outermost bracket is level 0, so nested(9, "") has its innermost array at level 8, and
// whatever is put inside it would be at level 9.
std::string nested(int levels, std::string_view inner) {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

// The ninth opening bracket is met at depth 8 and passes; a closing bracket is not held to the
// limit, so nine empty levels are fine. A scalar there is met at depth 9 and refused. With a
// hundred thousand brackets the tenth already ends the scan. The unterminated text "[[[]]" passes
// the depth scan and is left to the parser to refuse.
TEST(StoreFile, TokenWalkRefusesAnythingBelowLevelEight) {
  const struct {
    std::string name, doc;
    bool ok;
  } cases[] = {
      {"nine nested arrays, innermost empty", nested(9, ""), true},
      {"nine nested objects, innermost empty",
       R"({"a":{"a":{"a":{"a":{"a":{"a":{"a":{"a":{}}}}}}}}})", true},
      {"a scalar inside nine arrays", nested(9, "1"), false},
      {"a string inside nine arrays", nested(9, R"("x")"), false},
      {"an empty array inside nine arrays", nested(10, ""), false},
      {"a member inside nine objects",
       R"({"a":{"a":{"a":{"a":{"a":{"a":{"a":{"a":{"a":1}}}}}}}}})", false},
      {"brackets inside strings do not nest", nested(8, R"("[[[[{{{{\"[[")"), true},
      {"a hundred thousand nested arrays", nested(100000, ""), false},
      {"unterminated", nested(3, "").substr(0, 5), false},
      {"stray closing bracket", "[]]", false},
      {"duplicate names in a nested object", R"([{"a":1,"b":{"c":1,"c":2}}])", false},
      {"same name in sibling objects", R"([{"a":1},{"a":2}])", true},
  };
  for (const auto& c : cases) {
    // Runs the walk without decoding, so these texts need not look like a store.
    auto s = rejectDuplicateKeys(c.doc);
    EXPECT_EQ(s.has_value(), c.ok) << c.name;
    if (!s) {
      EXPECT_TRUE(s.error().is(kStoreInvalid)) << c.name;
    }
  }
  // Deep nesting inside the document itself is refused as a whole too.
  EXPECT_FALSE(decode(R"({"format":1,"revision":0,"users":)" + nested(100000, "") + "}"));
}

TEST(StoreFile, EncodeWritesTheExactCompactForm) {
  Disk d;
  d.format = 1;
  d.revision = 9;
  Record a;
  a.username = "alice";
  a.enabled = true;
  a.protocols = {"ikev2-password", "tls-password"};
  a.revision = 9;
  a.salt = "000102030405060708090A0B0C0D0E0F";  // written back in lower case
  a.hash = kHash;
  a.iterations = 600000;
  a.ntHash = kNT;
  // Disabled and without secrets by default: "enabled" is still written as false, while the four
  // empty secret members are left out.
  Record c;
  c.username = "carol";
  c.protocols = {"tls-certificate"};
  c.revision = 2;
  d.users = {a, c};
  // Compared as one string, so member order and the absence of white space are fixed along with
  // the values.
  const std::string want =
      R"({"format":1,"revision":9,"users":[{"username":"alice","enabled":true,"protocols":["ikev2-password","tls-password"],"revision":9,"salt":")" +
      kSalt + R"(","hash":")" + kHash + R"(","iterations":600000,"nt_hash":")" + kNT +
      R"("},{"username":"carol","enabled":false,"protocols":["tls-certificate"],"revision":2}]})";
  EXPECT_EQ(encode(d), want);
  Disk empty;
  // Must be set by hand, because a fresh Disk has format 0 and encode writes whatever it is given
  // without validating.
  empty.format = 1;
  EXPECT_EQ(encode(empty), R"({"format":1,"revision":0,"users":[]})");

  auto back = decode(encode(d));
  ASSERT_TRUE(back.has_value());
  // encode lowered only its own copy, so d still has the upper-case salt. Without this line the
  // comparison would fail, as the digits are compared as text.
  d.users[0].salt = kSalt;
  EXPECT_EQ(*back, d);
}

}  // namespace
}  // namespace kiv::vpnusers
