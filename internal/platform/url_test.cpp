/*
 * Checks how URL text is split into parts and printed back, which inputs are refused and with what
 * message, how queries decode and escape, and how a request target yields a path and an optional
 * host. The larger groups are tables walked by one loop, with the input attached to each failure.
 * Error messages are compared whole, so rewording one in the parser means changing the table here
 * too.
 */
#include "platform/url.h"

#include <gtest/gtest.h>

namespace kiv::platform {
namespace {

// Each input is parsed, compared part by part and printed again. ASSERT_TRUE leaves the test
// before u is dereferenced, so one failed parse also skips the cases after it.
TEST(URLTest, TakesApartAndPrintsBack) {
  struct Case {
    std::string text;
    std::string scheme, userinfo, host, hostname, port, path, opaque, query, fragment;
    bool hasUser = false, hasQuery = false, hasFragment = false;
    std::string canonical;  // empty: the text itself
  };
  // Escapes already in the path stay as written, so %7e is not decoded, while a raw space becomes
  // %20 and the bytes c3 a9 become %C3%A9. A lone colon after the host stays in host but leaves
  // port empty.
  const Case cases[] = {
      {"https://idp.example", "https", "", "idp.example", "idp.example", "", "", "", "", ""},
      {"https://idp.example:8443/realms/kiv", "https", "", "idp.example:8443", "idp.example", "8443", "/realms/kiv", "",
       "", ""},
      {"https://[2001:db8::1]:443/x", "https", "", "[2001:db8::1]:443", "2001:db8::1", "443", "/x", "", "", ""},
      {"https://[::1]", "https", "", "[::1]", "::1", "", "", "", "", ""},
      {"https://u:p@h/p?q=1#f", "https", "u:p", "h", "h", "", "/p", "", "q=1", "f", true, true, true},
      {"HTTPS://h", "https", "", "h", "h", "", "", "", "", "", false, false, false, "https://h"},
      {"https://h/a b", "https", "", "h", "h", "", "/a%20b", "", "", "", false, false, false, "https://h/a%20b"},
      {"https://h/%7e%2F", "https", "", "h", "h", "", "/%7e%2F", "", "", ""},
      {"https://h/\xc3\xa9", "https", "", "h", "h", "", "/%C3%A9", "", "", "", false, false, false, "https://h/%C3%A9"},
      {"https://h?", "https", "", "h", "h", "", "", "", "", "", false, true},
      {"https://h#", "https", "", "h", "h", "", "", "", "", "", false, false, true},
      {"https://h:", "https", "", "h:", "h", "", "", "", "", ""},
      {"mailto:admin@example.net", "mailto", "", "", "", "", "", "admin@example.net", "", ""},
      {"/relative/path?x", "", "", "", "", "", "/relative/path", "", "x", "", false, true},
      {"//h/p", "", "", "h", "h", "", "/p", "", "", ""},
      {"https:///p", "https", "", "", "", "", "/p", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = parseURL(c.text);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->userinfo.has_value(), c.hasUser);
    EXPECT_EQ(u->userinfo.value_or(""), c.userinfo);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->hostname, c.hostname);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->opaque, c.opaque);
    // A non-empty expected query implies that one is present, so only cases with an empty query
    // need the flag. The fragment works the same way; userinfo always needs hasUser.
    EXPECT_EQ(u->query.has_value(), c.hasQuery || !c.query.empty());
    EXPECT_EQ(u->query.value_or(""), c.query);
    EXPECT_EQ(u->fragment.has_value(), c.hasFragment || !c.fragment.empty());
    EXPECT_EQ(u->fragment.value_or(""), c.fragment);
    EXPECT_EQ(u->text(), c.canonical.empty() ? c.text : c.canonical);
  }
}

TEST(URLTest, RefusesWhatIsNoURL) {
  // The place decides the message: a space in the host or user information is an error, though the
  // parser escapes one in a path. The explicit length 11 keeps the NUL byte, at which a plain C
  // string would end. "1a" cannot be a scheme, since it starts with a digit, so its colon is
  // blamed on the path.
  const std::pair<std::string, std::string> cases[] = {
      {"https://h/a\tb", "invalid URL: control character"},
      {std::string("https://h/\0", 11), "invalid URL: control character"},
      {"https://h/%zz", "invalid URL: bad percent escape"},
      {"https://h/%4", "invalid URL: bad percent escape"},
      {"https://h#%", "invalid URL: bad percent escape"},
      {"https://h st", "invalid URL: invalid character in host name"},
      {"https://h%41", "invalid URL: invalid character in host name"},
      {"https://h:80a", "invalid URL: invalid port"},
      {"https://[::1", "invalid URL: missing \"]\" in host"},
      {"https://[::g]", "invalid URL: invalid character in IPv6 host"},
      {"https://[::1]x", "invalid URL: invalid port after IPv6 host"},
      {"https://a b@h", "invalid URL: invalid character in user information"},
      {":x", "invalid URL: missing scheme"},
      {"1a:b/c", "invalid URL: first path segment cannot contain a colon"},
  };
  for (const auto& [text, message] : cases) {
    auto u = parseURL(text);
    ASSERT_FALSE(u) << text;
    EXPECT_EQ(u.error().message(), message) << text;
  }
}

TEST(URLTest, Queries) {
  // Covers a repeated name, whose values keep their order, a name without an equals sign, which
  // gets an empty value, and both plus forms: %2B is a plus, a bare plus is a space.
  auto q = parseQuery("state=a%2Bb&code=x+y&&state=&flag&e=%E2%82%AC");
  ASSERT_TRUE(q);
  EXPECT_EQ(queryValues(*q, "state"), (std::vector<std::string>{"a+b", ""}));
  EXPECT_EQ(queryValues(*q, "code"), (std::vector<std::string>{"x y"}));
  EXPECT_EQ(queryValues(*q, "flag"), (std::vector<std::string>{""}));
  EXPECT_EQ(queryValues(*q, "e"), (std::vector<std::string>{"\xE2\x82\xAC"}));
  EXPECT_TRUE(queryValues(*q, "missing").empty());
  EXPECT_FALSE(parseQuery("a=%zz"));
  // A space becomes %20, not a plus, and escaping goes byte by byte, so the two bytes of é give
  // two escapes.
  EXPECT_EQ(queryEscape("a b+c/~é"), "a%20b%2Bc%2F~%C3%A9");
  // These characters would split or end a query if left bare; the value must come back unchanged.
  auto back = parseQuery("v=" + queryEscape("<x> &=?#"));
  ASSERT_TRUE(back);
  EXPECT_EQ(queryValues(*back, "v"), (std::vector<std::string>{"<x> &=?#"}));
}

TEST(URLTest, RequestTargets) {
  struct Case {
    std::string target;
    std::string path;  // empty: refused
    std::string host;  // empty: none
  };
  // The path comes out decoded: "/a%2Fb%20c+d" gives "/a/b c+d", where the plus stays a plus,
  // unlike in a query. A full URL is accepted for http and https in either letter case, gives its
  // host with the port, and gets the path "/" when it has none. User information or an empty host
  // is refused.
  const Case cases[] = {
      {"/api/me", "/api/me", ""},
      {"/api/%6De?x=%zz", "/api/me", ""},  // the query is not the path's
      {"/api/administrators/operator%31", "/api/administrators/operator1", ""},
      {"/a%2Fb%20c+d", "/a/b c+d", ""},
      {"http://kiv.example:8443/api/me", "/api/me", "kiv.example:8443"},
      {"HTTPS://[::1]/api/%6de?q", "/api/me", "[::1]"},
      {"http://kiv.example", "/", "kiv.example"},
      {"*", "*", ""},
      {"/api/%zz", "", ""},
      {"/api/%4", "", ""},
      {"/api/%", "", ""},
      {"http://kiv.example/%g0", "", ""},
      {"ftp://kiv.example/api/me", "", ""},
      {"http://user@kiv.example/api/me", "", ""},
      {"http:///api/me", "", ""},
      {"kiv.example:443", "", ""},
      {"api/me", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto t = parseRequestTarget(c.target);
    // One message serves every refusal, whichever rule was broken.
    if (c.path.empty()) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().message(), "invalid request target");
      continue;
    }
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->path, c.path);
    EXPECT_EQ(t->host.value_or(""), c.host);
  }
  // Called directly, the decoder takes lower-case hex digits and reports a cut-off escape with its
  // own message.
  EXPECT_EQ(percentDecode("%41%62%63%e2%82%ac").value(), "Abc\xe2\x82\xac");
  EXPECT_EQ(percentDecode("100%").error().message(), "invalid URL escape");
}

}  // namespace
}  // namespace kiv::platform
