/*
 * Checks the JSON body reader from the inside out. The UniqueJSON tests feed text to uniqueJSON
 * and compare the exact refusal message or the text written back. The StrictDecode test reads a
 * small local record, Login, whose preset password shows which fields were left alone. The Decode
 * tests send whole requests through decode with fake request and response objects and compare the
 * status and the exact answer bytes. Messages and limits are spelled out here as literals, so a
 * change of wording or size in the service has to be repeated in these tables.
 */
#include "management/body.h"

#include <gtest/gtest.h>

#include "management/server_testing.h"

namespace kiv::management {
namespace {

using testing::FakeRequest;
using testing::FakeResponse;

// The outermost bracket stands at depth 0, so nested(25, "") ends in an empty list at depth 24,
// while nested(25, "1") puts a value one level deeper and is refused.
std::string nested(int depth, std::string_view inner) {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(UniqueJSON, RefusesWithTheReadersMessages) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
    std::string compact = {};  // when accepted and set: what it is written back as
  };
  // Offsets count bytes from zero: in "[1.]" the closing bracket that breaks the number is byte 3.
  // At top level "01" gives another message than "[01]", because the 0 is already a whole value
  // there and the 1 is merely something after it. The two padded cases are exactly kMaxJSONInput
  // bytes and one byte more.
  const Case cases[] = {
      {"{}", ""},
      // Numbers keep the text they were written with.
      {"[-0, 1e400, 1.50E+3, 123456789012345678901234567890]", "", "[-0,1e400,1.50E+3,123456789012345678901234567890]"},
      {"{\"b\" : 1 ,\"a\":[true,false,null]}", "", "{\"b\":1,\"a\":[true,false,null]}"},
      // A lone surrogate escape stands for U+FFFD; a pair is one character.
      {R"(["\ud800", "\udc00x", "\ud83d\ude00", "\ud800\u0041"])", "",
       "[\"\xEF\xBF\xBD\",\"\xEF\xBF\xBDx\",\"\xF0\x9F\x98\x80\",\"\xEF\xBF\xBD" "A\"]"},
      {R"(["<&>\u2028\u0001\n"])", "", R"(["\u003c\u0026\u003e\u2028\u0001\n"])"},
      {"[01]", "invalid character '1' after array element at offset 2"},
      {"01", "trailing JSON"},
      {"[1.]", "invalid character ']' in numeric literal at offset 3"},
      {"[-]", "invalid character ']' in numeric literal at offset 2"},
      {"[1e]", "invalid character ']' in numeric literal at offset 3"},
      {"[tru]", "invalid character ']' in literal at offset 4"},
      {"[\"\\x\"]", "invalid character 'x' in string escape code at offset 3"},
      {"[\"\\u12g4\"]", "invalid character 'g' in \\u escape at offset 6"},
      {std::string("[\"a\nb\"]"), "invalid character 0x0a in string literal at offset 3"},
      {"[1,]", "invalid delimiter"},
      {"{1:2}", "invalid key"},
      {"[", "unexpected end of JSON input"},
      {"[\"ab", "unexpected end of JSON input"},
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {std::string(kMaxJSONInput - 2, ' ') + "{}", ""},
      {std::string(kMaxJSONInput - 1, ' ') + "{}", "JSON input too large"},
      {"{} \n\t", ""},
      {"{\"a\":1,\"a\":2}", "duplicate key"},
      // Names are compared after escapes are resolved.
      {"{\"ab\":1,\"a\\u0062\":2}", "duplicate key"},
      {"{\"x\":{\"a\":1},\"y\":{\"a\":1}}", ""},
      {"{}{}", "trailing JSON"},
      {"{} x", "trailing JSON"},
      {"[1] 2", "trailing JSON"},
      {nested(25, ""), ""},    // the innermost empty list stands at depth 24
      {nested(24, "1"), ""},   // a value inside 24 containers
      {nested(25, "1"), "JSON too deep"},
      {std::string(25, '[') + "{}" + std::string(25, ']'), "JSON too deep"},
  };
  for (const auto& c : cases) {
    auto v = uniqueJSON(c.text);
    if (c.error.empty()) {
      // The fatal form is needed because compactJSON below dereferences the result; the message is
      // read only when the assertion has failed and there is an error to read.
      ASSERT_TRUE(v) << c.text << ": " << v.error().message();
      if (!c.compact.empty()) {
        EXPECT_EQ(compactJSON(*v), c.compact) << c.text;
      }
    } else {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error().message(), c.error) << c.text;
    }
  }
  for (std::string_view bad : {"", "  ", "{", "[1,]", "{1:2}"}) EXPECT_FALSE(uniqueJSON(bad)) << bad;
}

TEST(UniqueJSON, ReplacesInvalidUTF8) {
  // Each byte that is no part of well-formed UTF-8 on its own: a stray byte, a
  // surrogate's encoding, an overlong form, a cut-off sequence.
  auto v = uniqueJSON("[\"a\xff\", \"\xED\xA0\x80\", \"\xC0\xAF\", \"\xE2\x82\", \"\xE2\x82\xAC\"]");
  ASSERT_TRUE(v) << v.error().message();
  const char r[] = "\xEF\xBF\xBD";
  EXPECT_EQ(v->list[0].text, std::string("a") + r);
  // One U+FFFD stands for each bad byte, not for each bad sequence: ED A0 80 gives three, C0 AF
  // gives two and the cut-off E2 82 gives two. The complete E2 82 AC passes unchanged.
  EXPECT_EQ(v->list[1].text, std::string(r) + r + r);
  EXPECT_EQ(v->list[2].text, std::string(r) + r);
  EXPECT_EQ(v->list[3].text, std::string(r) + r);
  EXPECT_EQ(v->list[4].text, "\xE2\x82\xAC");
}

TEST(UniqueJSON, CanonicalAndRecordForms) {
  auto v = uniqueJSON(R"({"b":{"d":1,"c":-0},"a":[{"z":1,"y":2}],"n":18446744073709551615,"f":2.5})");
  ASSERT_TRUE(v);
  // Members are sorted at each level, also inside the list, but list order and number text stay:
  // -0 is not turned into 0.
  EXPECT_EQ(canonicalJSON(*v), R"({"a":[{"y":2,"z":1}],"b":{"c":-0,"d":1},"f":2.5,"n":18446744073709551615})");
  auto value = toValue(*v);
  ASSERT_TRUE(value);
  // This is the largest 64-bit unsigned number. It would not survive a detour through double, so
  // the test shows that toValue keeps integers exact.
  EXPECT_EQ((*value)["n"].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_EQ((*value)["b"]["c"], 0);
  EXPECT_EQ((*value)["f"], 2.5);
  EXPECT_TRUE(toValue(uniqueJSON("[1e300]").value()));
  // uniqueJSON accepts 1e400 because it only keeps the text; the refusal comes when toValue needs
  // a number and the value does not fit a double. 1e300 still fits.
  EXPECT_TRUE(toValue(uniqueJSON("[1e400]").value()).error().is(json::kMismatch));
}

struct Login {
  std::string username;
  std::string password = "preset";
};

// strictDecode calls decodeValue unqualified and finds this overload through the type of its
// argument, so it has to stay in the same namespace as Login.
platform::Status decodeValue(const json::Value& v, Login& l, const json::DecodeOptions& o) {
  return json::readObject(v, o, {json::member("username", l.username), json::member("password", l.password)});
}

TEST(StrictDecode, MatchesNamesAndKeepsAbsentFields) {
  Login l;
  ASSERT_TRUE(strictDecode(R"({"USERNAME":"alice"})", l));
  EXPECT_EQ(l.username, "alice");
  EXPECT_EQ(l.password, "preset");
  // The same record is decoded into a second time: username is overwritten, while the null
  // password leaves "preset" in place just as the absent one did.
  ASSERT_TRUE(strictDecode(R"({"username":"bob","password":null})", l));
  EXPECT_EQ(l.password, "preset");
  EXPECT_FALSE(strictDecode(R"({"username":"a","role":"x"})", l));
  EXPECT_FALSE(strictDecode(R"({"username":1})", l));
}

TEST(Respond, CompactEscapedWithOneLineFeed) {
  FakeResponse w;
  respondError(w, 409, "a <b> & \xE2\x80\xA8");
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(w.body, "{\"error\":\"a \\u003cb\\u003e \\u0026 \\u2028\"}\n");
  FakeResponse t;
  // std::map hands its keys over in sorted order, which is why "a" comes first although "b" is
  // listed first here.
  respond(t, 200, json::Value(std::map<std::string, int>{{"b", 1}, {"a", 2}}));
  EXPECT_EQ(t.body, "{\"a\":2,\"b\":1}\n");
}

TEST(ContentType, OnlyApplicationJSON) {
  for (std::string_view ok : {"application/json", "Application/JSON", "application/json; charset=utf-8",
                              "application/json;charset=\"utf-8\"", " application/json ", "application/json;"})
    EXPECT_TRUE(jsonContentType(ok)) << ok;
  // A lone trailing semicolon is accepted above, but a parameter without a value is not. Parameter
  // names are compared ignoring case, so "a" and "A" count as a duplicate.
  for (std::string_view bad : {"", "text/json", "application/jsonx", "application/", "application",
                               "application/json; charset", "application/json; a=1; A=2", "application/json, x"})
    EXPECT_FALSE(jsonContentType(bad)) << bad;
}

Login decodeCase(FakeRequest& r, FakeResponse& w, bool& ok) {
  Login l;
  ok = decode(w, r, l);
  return l;
}

// An empty type adds no Content-Type header at all, which is how the missing-header case below is
// made.
FakeRequest post(std::string path, std::string body, std::string type = "application/json") {
  FakeRequest r("POST", std::move(path), {}, std::move(body));
  if (!type.empty()) r.addHeader("Content-Type", type);
  return r;
}

// {"username":"<padding>"} of exactly n bytes.
std::string bodyOf(std::size_t n) {
  // The frame takes 13 + 2 = 15 bytes, hence the size - 15 expected for the username later. n must
  // be at least 15, or the unsigned subtraction wraps round.
  std::string head = "{\"username\":\"", tail = "\"}";
  return head + std::string(n - head.size() - tail.size(), 'a') + tail;
}

TEST(Decode, BodyLimitsAndFailures) {
  struct Case {
    std::string path;
    std::size_t size;
    int status;  // 0: decoded
  };
  // Each limit is tried at its last allowed byte and one byte above. 262145 bytes fail on the
  // login path but pass on the certificate-set path, which shows that the path picks the limit.
  const Case cases[] = {
      {"/api/login", 262144, 0},
      {"/api/login", 262145, 413},
      {"/api/vpn/profiles/certificate-set", 262145, 0},
      {"/api/vpn/profiles/certificate-set", 524288, 0},
      {"/api/vpn/profiles/certificate-set", 524289, 413},
  };
  for (const auto& c : cases) {
    auto r = post(c.path, bodyOf(c.size));
    FakeResponse w;
    bool ok = false;
    auto l = decodeCase(r, w, ok);
    EXPECT_EQ(ok, c.status == 0) << c.path << " " << c.size;
    if (c.status == 0) {
      EXPECT_EQ(l.username.size(), c.size - 15);
    } else {
      EXPECT_EQ(w.status, c.status);
      EXPECT_EQ(w.body, "{\"error\":\"request body is too large\"}\n");
      EXPECT_TRUE(w.closed);
    }
  }
}

TEST(Decode, AnswersEachFailure) {
  struct Case {
    std::string body;
    std::string type;
    std::optional<platform::Error> readError;
    int status;
    std::string message;
  };
  // A read error that carries kDeadlineExceeded becomes 408. Another read error becomes 400 with a
  // fixed sentence, so "connection reset" does not reach the client.
  const Case cases[] = {
      {"{}", "text/json", {}, 415, "JSON content type required"},
      {"{}", "", {}, 415, "JSON content type required"},
      {"{}", "application/json;;", {}, 415, "JSON content type required"},
      {"", "application/json", {}, 400, "invalid JSON request"},
      {"{\"username\":\"a\",\"username\":\"b\"}", "application/json", {}, 400, "invalid JSON request"},
      {"{}{}", "application/json", {}, 400, "invalid JSON request"},
      {"{\"other\":1}", "application/json", {}, 400, "invalid JSON request"},
      {"{}", "application/json", platform::Error("request body read timed out", platform::kDeadlineExceeded), 408,
       "request body read timed out"},
      {"{}", "application/json", platform::Error("connection reset"), 400, "cannot read request body"},
  };
  for (const auto& c : cases) {
    auto r = post("/api/login", c.body, c.type);
    r.readError = c.readError;
    FakeResponse w;
    bool ok = true;
    decodeCase(r, w, ok);
    EXPECT_FALSE(ok) << c.body;
    EXPECT_EQ(w.status, c.status) << c.body;
    EXPECT_EQ(w.body, "{\"error\":\"" + c.message + "\"}\n") << c.body;
    // A wrong content type is refused before the body is read.
    if (c.status == 415) {
      EXPECT_EQ(r.bodyReads, 0);
    }
  }
  // Nesting alone: a raw value takes any JSON.
  for (int depth : {23, 24}) {
    auto deep = post("/api/login", "{\"a\":" + nested(depth, "1") + "}");
    FakeResponse dw;
    json::Value v;
    // The object around the lists is a container too: 23 lists plus the object make the 24
    // allowed, and 24 lists make 25.
    EXPECT_EQ(decode(dw, deep, v), depth == 23) << depth;
    if (depth == 24) {
      EXPECT_EQ(dw.body, "{\"error\":\"invalid JSON request\"}\n");
    }
  }
  auto r = post("/api/login", "{} \n");
  FakeResponse w;
  bool ok = false;
  decodeCase(r, w, ok);
  EXPECT_TRUE(ok) << w.body;
}

}  // namespace
}  // namespace kiv::management
