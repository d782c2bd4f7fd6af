/*
 * Checks tokens, cookie parsing and the life of a session on a real Server started through New.
 * The fixture swaps the server's clock for clock_, so a test moves time by assignment and can hit
 * an expiry exactly. Tests play the browser by taking the Set-Cookie header of one FakeResponse
 * and sending it back in the Cookie header of the next FakeRequest.
 */
#include "management/sessions.h"

#include <re2/re2.h>

#include <gtest/gtest.h>

#include "kivtest/tempdir.h"
#include "management/renderer.h"
#include "management/server.h"
#include "management/server_testing.h"

namespace kiv::management {
namespace {

using namespace std::chrono_literals;
using testing::FakeRequest;
using testing::FakeResponse;

TEST(Sessions, TokensAndKeys) {
  auto a = newToken(), b = newToken();
  EXPECT_TRUE(RE2::FullMatch(a, "[A-Z2-7]{26}")) << a;
  EXPECT_NE(a, b);
  // The published SHA-256 digest of "abc" pins the key as the plain, unsalted digest in lower-case
  // hexadecimal.
  EXPECT_EQ(sessionKey("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Order decides among valid values, first within a line and then across lines. The header name
// matches in any letter case, but the cookie name must match exactly, so neither xkiv nor KIV
// counts as kiv.
TEST(Sessions, FirstValidCookieCounts) {
  using H = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(findCookie(H{{"Cookie", "a=1; kiv=first; kiv=second"}}, "kiv"), "first");
  EXPECT_EQ(findCookie(H{{"Cookie", "a=1"}, {"cookie", "kiv=next-line"}}, "kiv"), "next-line");
  EXPECT_EQ(findCookie(H{{"Cookie", "kiv=\"quoted\""}}, "kiv"), "quoted");
  // The C++ literal holds a single backslash, a byte that findCookie refuses, so the search moves
  // on to the next cookie of that name.
  EXPECT_EQ(findCookie(H{{"Cookie", "kiv=bad\\value; kiv=good"}}, "kiv"), "good");
  EXPECT_EQ(findCookie(H{{"Cookie", "xkiv=1; KIV=2"}}, "kiv"), std::nullopt);
  EXPECT_EQ(findCookie(H{{"X-Cookie", "kiv=1"}}, "kiv"), std::nullopt);
}

class SessionsTest : public ::testing::Test {
 protected:
  std::unique_ptr<Server> make(bool dev) {
    Options o;
    // Plain HTTP is accepted only in development mode and with a loopback origin, so the mode and
    // the origin have to change together.
    o.Origin = dev ? "http://127.0.0.1:8080" : "https://192.0.2.10";
    o.DevHTTP = dev;
    o.StateDir = tree_.path("state");
    o.DefaultConfig = testing::kValidDraft;
    o.Compiler = testing::standinCompiler(tree_.root());
    auto s = New(std::move(o));
    // EXPECT is used because ASSERT returns without a value and does not compile in a function
    // that returns one.
    EXPECT_TRUE(s) << s.error().message();
    (*s)->now = [this] { return clock_; };
    // The clock installed above reads clock_ through the fixture on each call. Later assignments
    // therefore take effect at once, and the server must not outlive the fixture.
    return std::move(*s);
  }
  // The request that carries the token of a cookie an answer set.
  FakeRequest withCookieOf(const FakeResponse& w, std::string_view name) {
    auto c = w.header("Set-Cookie");
    // The value starts after the name and the equals sign and runs to the first semicolon. For
    // __Host-kiv-session, 18 characters long, it starts at 19, the semicolon is at 45, and 45 - 18
    // - 1 gives the 26 characters of the token.
    auto value = c.substr(name.size() + 1, c.find(';') - name.size() - 1);
    return FakeRequest("GET", "/", {{"Cookie", std::string(name) + "=" + value}});
  }

  kivtest::TempTree tree_;
  // A fixed instant, so expiry times can be compared exactly.
  Time clock_ = Time{} + 1000000s;
};

TEST_F(SessionsTest, CookieAttributesByMode) {
  // The server of the first round is gone before the second starts on the same state directory.
  for (bool dev : {false, true}) {
    auto s = make(dev);
    FakeRequest r("GET", "/api/status");
    FakeResponse anon, auth;
    s->newSession(anon, r, false, std::nullopt);
    // No admin is set here, which shows that the longer lifetime follows from the flag alone.
    s->newSession(auth, r, true, std::nullopt);
    const std::string name = dev ? "kiv-dev-session" : "__Host-kiv-session";
    const std::string secure = dev ? "" : "; Secure";
    // A full match fixes the order of the attributes as well as their presence. The authenticated
    // cookie below is matched loosely after Max-Age, since its tail comes from the same code.
    EXPECT_TRUE(RE2::FullMatch(anon.header("Set-Cookie"),
                               name + "=[A-Z2-7]{26}; Path=/; Max-Age=900; HttpOnly" + secure + "; SameSite=Strict"))
        << anon.header("Set-Cookie");
    EXPECT_TRUE(RE2::FullMatch(auth.header("Set-Cookie"), name + "=[A-Z2-7]{26}; Path=/; Max-Age=28800; .*"))
        << auth.header("Set-Cookie");
    FakeResponse gone;
    s->setCookie(gone, "", -1);
    EXPECT_EQ(gone.header("Set-Cookie"), name + "=; Path=/; Max-Age=0; HttpOnly" + secure + "; SameSite=Strict");
  }
}

TEST_F(SessionsTest, ValidUntilTheInstantOfExpiry) {
  auto s = make(false);
  FakeRequest r("GET", "/api/status");
  FakeResponse w;
  auto made = s->newSessionPrincipal(w, r, false, 10s + 700ms, {});
  EXPECT_NE(w.header("Set-Cookie").find("Max-Age=10;"), std::string::npos) << "a fraction is dropped";
  auto again = withCookieOf(w, kSessionCookie);
  EXPECT_EQ(made.Expires, clock_ + 10s + 700ms);
  // One nanosecond before expiry is the last valid instant. The assignment compiles only where the
  // system clock counts in nanoseconds, as it does in libstdc++.
  clock_ = made.Expires - 1ns;
  auto cur = s->current(again);
  EXPECT_TRUE(cur.valid);
  EXPECT_EQ(cur.session.CSRF, made.CSRF);
  clock_ = made.Expires;
  cur = s->current(again);
  EXPECT_FALSE(cur.valid);
  // The key is set even for an expired session: 32 digest bytes as 64 hexadecimal characters.
  EXPECT_EQ(cur.key.size(), 64u);
  EXPECT_EQ(cur.session.CSRF, made.CSRF) << "the stored record comes back with valid false";
  EXPECT_FALSE(s->current(FakeRequest("GET", "/", {{"Cookie", "__Host-kiv-session=UNKNOWN"}})).valid);
}

TEST_F(SessionsTest, NewSessionReplacesTheOneTheRequestCameWith) {
  auto s = make(false);
  FakeResponse first;
  auto anon = s->newSession(first, FakeRequest("GET", "/api/status"), false, std::nullopt);
  auto withAnon = withCookieOf(first, kSessionCookie);
  // Set directly because newSession takes the principal from here. Salt and hash can stay empty,
  // as no password is checked.
  s->state.Admin = credential{.Username = "admin1", .Salt = {}, .Hash = {}, .Iterations = 600000};
  FakeResponse second;
  auto auth = s->newSession(second, withAnon, true, std::nullopt);
  // The request carried the valid anonymous session, so that one was erased before the new one was
  // stored. Its old cookie must find nothing from now on.
  EXPECT_EQ(s->sessions.size(), 1u);
  EXPECT_FALSE(s->current(withAnon).valid);
  EXPECT_NE(auth.CSRF, anon.CSRF);
  EXPECT_TRUE(auth.Auth);
  EXPECT_EQ(auth.Expires, clock_ + 28800s);
  EXPECT_EQ(auth.Principal, (Principal{.Issuer = "https://192.0.2.10", .Subject = "admin1", .Username = "admin1",
                                       .Backend = "local", .Roles = {"admin"}}));
  auto cur = s->current(withCookieOf(second, kSessionCookie));
  EXPECT_TRUE(cur.valid);
  EXPECT_EQ(cur.session.CSRF, auth.CSRF);
  // The stored key is the digest of the token, never the token.
  auto token = second.header("Set-Cookie").substr(kSessionCookie.size() + 1, 26);
  EXPECT_EQ(s->sessions.count(token), 0u);
  EXPECT_EQ(s->sessions.count(sessionKey(token)), 1u);
}

}  // namespace
}  // namespace kiv::management
