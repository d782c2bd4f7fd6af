#include "management/body.h"

#include <gtest/gtest.h>

#include "management/server_testing.h"

namespace kiv::management {
namespace {

using testing::FakeRequest;
using testing::FakeResponse;

std::string nested(int depth, std::string_view inner) {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(UniqueJSON, RefusesWithTheReadersMessages) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"{}", ""},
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
      EXPECT_TRUE(v) << c.text << ": " << v.error().message();
    } else {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error().message(), c.error) << c.text;
    }
  }
  for (std::string_view bad : {"", "  ", "{", "[1,]", "{1:2}"}) EXPECT_FALSE(uniqueJSON(bad)) << bad;
}

TEST(UniqueJSON, ReplacesInvalidUTF8) {
  auto v = uniqueJSON("[\"a\xff\"]");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ((*v)[0].get<std::string>(), "a\xEF\xBF\xBD");
}

struct Login {
  std::string username;
  std::string password = "preset";
};

platform::Status decodeValue(const json::Value& v, Login& l, const json::DecodeOptions& o) {
  return json::readObject(v, o, {json::member("username", l.username), json::member("password", l.password)});
}

TEST(StrictDecode, MatchesNamesAndKeepsAbsentFields) {
  Login l;
  ASSERT_TRUE(strictDecode(R"({"USERNAME":"alice"})", l));
  EXPECT_EQ(l.username, "alice");
  EXPECT_EQ(l.password, "preset");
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
  respond(t, 200, json::Value(std::map<std::string, int>{{"b", 1}, {"a", 2}}));
  EXPECT_EQ(t.body, "{\"a\":2,\"b\":1}\n");
}

TEST(ContentType, OnlyApplicationJSON) {
  for (std::string_view ok : {"application/json", "Application/JSON", "application/json; charset=utf-8",
                              "application/json;charset=\"utf-8\"", " application/json ", "application/json;"})
    EXPECT_TRUE(jsonContentType(ok)) << ok;
  for (std::string_view bad : {"", "text/json", "application/jsonx", "application/", "application",
                               "application/json; charset", "application/json; a=1; A=2", "application/json, x"})
    EXPECT_FALSE(jsonContentType(bad)) << bad;
}

Login decodeCase(FakeRequest& r, FakeResponse& w, bool& ok) {
  Login l;
  ok = decode(w, r, l);
  return l;
}

FakeRequest post(std::string path, std::string body, std::string type = "application/json") {
  FakeRequest r("POST", std::move(path), {}, std::move(body));
  if (!type.empty()) r.addHeader("Content-Type", type);
  return r;
}

// {"username":"<padding>"} of exactly n bytes.
std::string bodyOf(std::size_t n) {
  std::string head = "{\"username\":\"", tail = "\"}";
  return head + std::string(n - head.size() - tail.size(), 'a') + tail;
}

TEST(Decode, BodyLimitsAndFailures) {
  struct Case {
    std::string path;
    std::size_t size;
    int status;  // 0: decoded
  };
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
