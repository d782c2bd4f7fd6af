// The Tavik sign-in through the gate: rules that need a clock of their own or
// full tables (no request reaches a provider), and the callback's answers to
// what the stand-in provider sends.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <functional>

#include "kivtest/tempdir.h"
#include "management/server_testing.h"
#include "management/tavik.h"
#include "management/tavik_provider_testing.h"
#include "platform/json.h"
#include "platform/url.h"

namespace kiv::management {
namespace {

using testing::FakeRequest;
using testing::FakeResponse;
using Headers = std::vector<std::pair<std::string, std::string>>;
namespace json = platform::json;

constexpr char kOrigin[] = "https://192.0.2.10";
constexpr char kHost[] = "192.0.2.10";

// Both fixtures of this file share these helpers. The server reads its time from the member now,
// so a test moves the clock by adding to it, and the tests look into the server's tables directly
// to check what a request left behind.
class TavikSignInRules : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing listens there: a test that reached the provider would fail.
    auto config = std::make_shared<TavikConfig>();
    config->Issuer = "https://127.0.0.1:9";
    config->ClientID = "kiv";
    config->ClientSecret = "secret";
    config->RedirectURI = std::string(kOrigin) + "/api/auth/tavik/callback";
    start(config);
  }
  // The ASSERT needs a function returning void, so the server goes into s instead of being
  // returned. The config is a parameter because TavikCallback starts the same gate with another
  // provider.
  void start(std::shared_ptr<TavikConfig> config) {
    tree_.mkdir("state");
    Options o;
    o.Origin = kOrigin;
    o.StateDir = tree_.path("state");
    o.DefaultConfig = testing::kValidDraft;
    o.Compiler = std::make_shared<testing::AcceptingCompiler>();
    o.Tavik = config;
    auto made = New(std::move(o));
    ASSERT_TRUE(made) << made.error().message();
    s = std::move(*made);
    // The lambda captures this and not a copy of the time, so a later change of now holds for the
    // next request. TavikCallback puts another clock here.
    s->now = [this] { return now; };
    // Without an administrator in the state the Tavik start is refused; the end of
    // FlowsExpireAndAreCapped resets this member to show it.
    s->state.Admin = credential{.Username = "admin1"};
  }

  // Runs one request through the gate on the calling thread and returns the recorded answer. The
  // headers come by value because Host, and for a POST the origin, type and length, are appended
  // to the caller's list.
  FakeResponse serve(const std::string& method, const std::string& target, Headers headers = {},
                     const std::string& body = "") {
    // Budgets are not under test here.
    s->requests = 0;
    s->authRequests = 0;
    headers.emplace_back("Host", kHost);
    if (method == "POST") {
      headers.emplace_back("Origin", kOrigin);
      headers.emplace_back("Content-Type", "application/json");
      headers.emplace_back("Content-Length", std::to_string(body.size()));
    }
    FakeRequest r(method, target, std::move(headers), body);
    FakeResponse w;
    s->ServeHTTP(r, w);
    return w;
  }

  // An anonymous session: its cookie header and CSRF token.
  std::pair<std::string, std::string> anonymous() {
    // A status request without a cookie is answered with a new session's cookie and its CSRF token
    // in the body. If the pattern does not match, csrf stays empty and the token comes back as "".
    auto w = serve("GET", "/api/status");
    const std::string c = w.header("Set-Cookie");
    std::string csrf;
    RE2::PartialMatch(w.body, "\"csrfToken\":\"([A-Z2-7]{26})\"", &csrf);
    // Cut at the first semicolon, "name=value; Path=/" becomes "name=value", which can be sent
    // back as a Cookie header as it is.
    return {c.substr(0, c.find(';')), csrf};
  }
  FakeResponse cliStart(const std::pair<std::string, std::string>& terminal) {
    return serve("POST", "/api/auth/tavik/cli/start", {{"Cookie", terminal.first}, {"X-CSRF-Token", terminal.second}},
                 "{}");
  }

  // The Set-Cookie value given to a cookie, or nullopt.
  static std::optional<std::string> cookie(const FakeResponse& w, const std::string& name) {
    // The "=" in the prefix keeps a longer name with the same beginning from matching. For the
    // name "a" and "a=xyz; Path=/" the semicolon is at 5, so 5 - 1 - 1 = 3 characters are taken:
    // "xyz". A cleared cookie gives "" and a cookie that was not sent gives nullopt; the tests
    // rely on that difference.
    for (const auto& v : w.values("Set-Cookie"))
      if (v.starts_with(name + "=")) return v.substr(name.size() + 1, v.find(';') - name.size() - 1);
    return std::nullopt;
  }

  kivtest::TempTree tree_;
  std::unique_ptr<Server> s;
  // Starts at the real time and then stands still until a test adds to it, so limits can be hit to
  // the millisecond without sleeping.
  Time now = std::chrono::system_clock::now();
};

// Flows are put into the table by hand, so expiry and the cap can be checked without a provider
// that answers.
TEST_F(TavikSignInRules, FlowsExpireAndAreCapped) {
  tavikFlow flow;
  flow.State = "STATESTATESTATESTATESTATES";
  flow.Expires = now + std::chrono::seconds(180);
  // The table is keyed by sessionKey of the cookie's value, not by the value itself. The callback
  // below sends the raw value, and its state matches, so age is what is left to refuse it.
  s->tavikFlows[sessionKey("FLOWCOOKIEFLOWCOOKIEFLOWCO")] = flow;
  now += std::chrono::seconds(181);
  auto late = serve("GET", "/api/auth/tavik/callback?code=c&state=" + flow.State,
                    {{"Cookie", "__Host-kiv-tavik=FLOWCOOKIEFLOWCOOKIEFLOWCO"}});
  EXPECT_EQ(late.status, 303);
  EXPECT_EQ(late.header("Location"), "/?tavik_error=denied");
  // An expired flow is also removed, not just refused, so the table is empty for the count that
  // follows.
  EXPECT_TRUE(s->tavikFlows.empty());

  flow.Expires = now + std::chrono::seconds(180);
  // The cap depends on the number of flows, so plain numbers do as keys. With 128 live ones in
  // place, the next start gets 503 instead of a redirect.
  for (int i = 0; i < 128; ++i) s->tavikFlows[std::to_string(i)] = flow;
  auto full = serve("GET", "/api/auth/tavik/start");
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.body, "{\"error\":\"login capacity reached\"}\n");
  // Expired flows go at the next start or callback; the start then proceeds,
  // and a discovery that fails denies it and drops its flow.
  now += std::chrono::seconds(180);
  // The clock now equals Expires exactly, and the flows count as expired at that instant. If they
  // did not, this start would meet the full table and get 503 again.
  auto unreachable = serve("GET", "/api/auth/tavik/start");
  EXPECT_EQ(unreachable.status, 303);
  EXPECT_EQ(unreachable.header("Location"), "/?tavik_error=denied");
  // The flow cookie goes out only with a start that reaches the provider, so a failed one leaves
  // nothing in the browser.
  EXPECT_TRUE(unreachable.values("Set-Cookie").empty());
  EXPECT_TRUE(s->tavikFlows.empty());

  struct Case {
    const char* target;
    int status;
    std::string body;
  };
  // An unknown request id and a repeated parameter get the same answer, before any redirect to the
  // provider.
  const Case refused[] = {
      {"/api/auth/tavik/start?cli=UNKNOWN", 400, "{\"error\":\"CLI sign-in request is unavailable\"}\n"},
      {"/api/auth/tavik/start?cli=A&cli=A", 400, "{\"error\":\"CLI sign-in request is unavailable\"}\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.target);
    auto w = serve("GET", c.target);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
  }
  // This comes last because without the administrator the starts above would get this answer too.
  s->state.Admin.reset();
  EXPECT_EQ(serve("GET", "/api/auth/tavik/start").body,
            "{\"error\":\"Tavik login requires configured provider and initialized local recovery administrator\"}\n");
}

// Follows one terminal request through its polls to its end, then fills the table. The clock is
// stepped by hand to stand on both sides of the poll interval.
TEST_F(TavikSignInRules, TerminalRequestsArePolledSlowlyAndCapped) {
  auto terminal = anonymous();
  auto started = cliStart(terminal);
  ASSERT_EQ(started.status, 200) << started.body;
  std::string id;
  RE2::PartialMatch(started.body, "\"requestId\":\"([A-Z2-7]{26})\"", &id);
  const std::string poll = "{\"requestId\":\"" + id + "\"}";
  // Repeats the same poll with the terminal's own cookie and token, so the clock is what differs
  // between calls.
  auto pollNow = [&] {
    return serve("POST", "/api/auth/tavik/cli/poll", {{"Cookie", terminal.first}, {"X-CSRF-Token", terminal.second}},
                 poll);
  };
  EXPECT_EQ(pollNow().body, "{\"status\":\"pending\"}\n");
  // The first poll may come at once; the next must be 3 s later. At 2999 ms it is refused, and one
  // more millisecond makes it pass. That also shows that a refused poll does not restart the wait,
  // or the last one would come 1 ms after it and fail.
  now += std::chrono::milliseconds(2999);
  auto early = pollNow();
  EXPECT_EQ(early.status, 429);
  EXPECT_EQ(early.header("Retry-After"), "3");
  now += std::chrono::milliseconds(1);
  EXPECT_EQ(pollNow().status, 200);
  // The terminal session's end ends its request.
  s->sessions.erase(sessionKey(terminal.first.substr(terminal.first.find('=') + 1)));
  // The poll is sent with a live session and its own token, so the 410 is about the request and
  // not about a missing login.
  auto fresh = anonymous();
  EXPECT_EQ(serve("POST", "/api/auth/tavik/cli/poll", {{"Cookie", fresh.first}, {"X-CSRF-Token", fresh.second}}, poll)
                .status,
            410);

  // 128 pending requests fill the table until they expire.
  for (int i = 0; i < 128; ++i) ASSERT_EQ(cliStart(anonymous()).status, 200) << i;
  // The starts in the loop come from 128 different sessions, so the cap counts over the whole
  // table. That all of them passed also shows that the ended terminal's request no longer holds a
  // place.
  auto full = cliStart(anonymous());
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.body, "{\"error\":\"CLI sign-in capacity reached\"}\n");
  now += std::chrono::seconds(180);
  EXPECT_EQ(cliStart(anonymous()).status, 200);
  // At 180 s the 128 old requests are at their end and are swept by this start, which leaves just
  // the new one.
  EXPECT_EQ(s->tavikCLI.size(), 1u);

  // Only the configured origin and an active provider will do.
  s->tavik.reset();
  EXPECT_EQ(cliStart(anonymous()).body,
            "{\"error\":\"CLI Tavik sign-in requires the configured management origin and provider\"}\n");
}

// The same gate with the stand-in provider behind the Tavik client: the
// browser's requests to kiv-api are fake ones, those to the provider go by curl.
class TavikCallback : public TavikSignInRules {
 protected:
  // Replaces the base SetUp instead of calling it, so the address where nothing listens is not
  // used here.
  void SetUp() override {
    provider_ = std::make_unique<testing::TavikProvider>(tree_);
    ASSERT_FALSE(provider_->issuer.empty()) << "the stand-in provider did not start";
    auto config = std::make_shared<TavikConfig>();
    config->Issuer = provider_->issuer;
    config->ClientID = testing::kTavikClientID;
    config->ClientSecret = testing::kTavikSecret;
    // Must be the gate's origin followed by the callback path; newTavik refuses another redirect
    // address.
    config->RedirectURI = std::string(kOrigin) + "/api/auth/tavik/callback";
    config->CAFile = provider_->caPath;
    start(config);
    // The provider stamps its tokens with the real time. The fixture's standing clock would fall
    // behind it, and a token valid from its issue on would then seem to lie in the future.
    s->now = [] { return std::chrono::system_clock::now(); };
  }

  struct Flow {
    std::string cookie;    // the flow cookie's value
    std::string callback;  // path and query of the callback the provider sent the browser to
  };
  // Plays the browser's first half: starts at the gate, keeps the flow cookie, then fetches the
  // provider's authorization address, which answers with a redirect at once. The callback stays
  // empty unless that redirect is a 302 to the gate's origin.
  Flow begin(const std::string& sessionCookie) {
    Headers h;
    if (!sessionCookie.empty()) h.emplace_back("Cookie", sessionCookie);
    auto w = serve("GET", "/api/auth/tavik/start", h);
    EXPECT_EQ(w.status, 303) << w.body;
    Flow f;
    f.cookie = cookie(w, "__Host-kiv-tavik").value_or("");
    auto approved = testing::fetch(w.header("Location"), {}, "GET", "", provider_->caPath);
    const std::string location = approved.header("Location");
    if (approved.status == 302 && location.starts_with(kOrigin)) f.callback = location.substr(std::strlen(kOrigin));
    return f;
  }
  // The second half: both cookies travel in one Cookie header, joined by "; ". The target is
  // separate from the flow so that a test can send a changed callback with the right cookie.
  FakeResponse finish(const Flow& f, const std::string& sessionCookie, const std::string& target) {
    std::string c = "__Host-kiv-tavik=" + f.cookie;
    if (!sessionCookie.empty()) c += "; " + sessionCookie;
    return serve("GET", target, {{"Cookie", c}});
  }
  // Gives the first value of a parameter, or "" when the query does not parse or lacks the name.
  static std::string query(const std::string& url, const std::string& name) {
    auto q = platform::parseQuery(url.substr(url.find('?') + 1));
    auto v = q ? platform::queryValues(*q, name) : std::vector<std::string>{};
    return v.empty() ? "" : v.front();
  }

  std::unique_ptr<testing::TavikProvider> provider_;
};

// Every case must end in the same redirect, so the answer does not tell the browser which check
// failed. The case name in the trace is what tells them apart when one fails.
TEST_F(TavikCallback, EveryRefusalIsTheSameRedirectAndKeepsTheBrowserSession) {
  using json = platform::json::Value;
  const std::string longName(257, 'n');
  auto same = [](const std::string& u) { return u; };
  // Drops the query, so a case can build its own from the parts it wants to keep.
  auto base = [](const std::string& u) { return u.substr(0, u.find('?')); };
  struct Case {
    const char* name;
    json knobs;
    std::function<std::string(const std::string&)> target;  // the callback as sent
  };
  // Cases that use same change the provider and send its callback untouched; the others leave the
  // provider at its defaults and change the query. The ones that append to the query still carry
  // the right code and state, so the extra parameter is what gets refused.
  const Case cases[] = {
      {"PS256 ID token", {{"alg", "PS256"}}, same},
      {"HS256 ID token", {{"alg", "HS256"}}, same},
      {"no expires_in", {{"omitExpiresIn", true}}, same},
      {"state twice", json::object(), [](const std::string& u) { return u + "&state=" + query(u, "state"); }},
      {"wrong state", json::object(),
       [&](const std::string& u) { return base(u) + "?code=" + query(u, "code") + "&state=AAAAAAAAAAAAAAAAAAAAAAAAAA"; }},
      {"code twice", json::object(), [](const std::string& u) { return u + "&code=" + query(u, "code"); }},
      {"error beside state and code", json::object(), [](const std::string& u) { return u + "&error=x"; }},
      {"empty code", json::object(), [&](const std::string& u) { return base(u) + "?code=&state=" + query(u, "state"); }},
      {"code of 8193 bytes", json::object(),
       [&](const std::string& u) { return base(u) + "?code=" + std::string(8193, 'c') + "&state=" + query(u, "state"); }},
      {"code the provider never issued", json::object(),
       [&](const std::string& u) { return base(u) + "?code=" + std::string(8192, 'c') + "&state=" + query(u, "state"); }},
      {"provider refused", {{"deny", true}}, same},
      {"ID token without admin", {{"idTokenRoles", json::array()}}, same},
      {"userinfo without admin", {{"idTokenRoles", {"admin"}}, {"users", {{"alice", {{"roles", {"viewer"}}}}}}}, same},
      {"userinfo of another subject", {{"userinfoSub", "mallory"}}, same},
      {"ID token with another nonce", {{"idTokenNonce", "AAAAAAAAAAAAAAAAAAAAAAAAAA"}}, same},
      {"ID token valid only in 600 s", {{"notBefore", 600}}, same},
      {"ID token expired before 1970", {{"idTokenExpiry", -1}}, same},
      {"token type not Bearer", {{"tokenType", "mac"}}, same},
      {"user name of 257 bytes", {{"users", {{"alice", {{"preferred_username", longName}, {"roles", {"admin"}}}}}}},
       same},
      {"user name with a line feed",
       {{"users", {{"alice", {{"preferred_username", "a\nb"}, {"roles", {"admin"}}}}}}},
       same},
      {"userinfo over 1 MiB", {{"oversize", "userinfo"}}, same},
      {"key set over 1 MiB", {{"oversize", "jwks"}}, same},
      {"token endpoint redirects", {{"redirect", "token"}}, same},
      {"userinfo redirects", {{"redirect", "userinfo"}}, same},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before begin, because the knobs already matter at the authorization step: with "deny"
    // the provider sends the browser back with its refusal.
    provider_->knobs(c.knobs);
    auto browser = anonymous();
    // Counted after anonymous(), so the browser's own session is part of the number that must stay
    // the same.
    const std::size_t sessions = s->sessions.size();
    Flow f = begin(browser.first);
    ASSERT_FALSE(f.callback.empty());
    auto w = finish(f, browser.first, c.target(f.callback));
    EXPECT_EQ(w.status, 303);
    EXPECT_EQ(w.header("Location"), "/?tavik_error=denied");
    EXPECT_EQ(w.body, "");
    // No session cookie may be sent at all, while the flow cookie must be sent with an empty
    // value. Comparing with "" would fail if it were merely absent.
    EXPECT_FALSE(cookie(w, "__Host-kiv-session"));
    EXPECT_EQ(cookie(w, "__Host-kiv-tavik"), "");
    // A refused callback uses its flow up, even one with the wrong state, so the browser has to
    // begin again.
    EXPECT_TRUE(s->tavikFlows.empty());
    EXPECT_EQ(s->sessions.size(), sessions);
    // The browser's session is still there with its token.
    auto status = serve("GET", "/api/status", {{"Cookie", browser.first}});
    // No new cookie means that the old session was recognized, and its old CSRF token in the body
    // shows it is the same one.
    EXPECT_TRUE(status.values("Set-Cookie").empty());
    EXPECT_NE(status.body.find(browser.second), std::string::npos);
  }
}

TEST_F(TavikCallback, AcceptedAnswersShapeTheSession) {
  using json = platform::json::Value;
  struct Case {
    const char* name;
    json knobs;
    // How long the session should last. A shorter token limits it: 60 s for the access token in
    // one case, 100 s for the ID token in another; where neither is shorter, 300 s is expected.
    std::chrono::seconds lifetime;
    std::string username;
  };
  const Case cases[] = {
      {"ES256 and a lower-case token type", {{"alg", "ES256"}, {"tokenType", "bearer"}}, std::chrono::seconds(300),
       "alice"},
      {"access token for 60 s", {{"accessTokenLifetime", 60}}, std::chrono::seconds(60), "alice"},
      {"ID token for 100 s", {{"idTokenLifetime", 100}}, std::chrono::seconds(100), "alice"},
      {"ID token valid from now on", {{"notBefore", 0}}, std::chrono::seconds(300), "alice"},
      {"ID token valid for a minute already", {{"notBefore", -60}}, std::chrono::seconds(300), "alice"},
      // Stamped in a later second than the one the callback arrived in.
      {"ID token valid from its slow issue on", {{"notBefore", 0}, {"holdToken", 1.1}}, std::chrono::seconds(300),
       "alice"},
      // Expiries past the clock's last instant (April 2262) count as its end.
      {"ID token until 2264", {{"idTokenExpiry", 9.3e9}}, std::chrono::seconds(300), "alice"},
      {"ID token until 10^11 s", {{"idTokenExpiry", 100000000000}}, std::chrono::seconds(300), "alice"},
      {"ID token until 1e300 s", {{"idTokenExpiry", 1e300}}, std::chrono::seconds(300), "alice"},
      {"access token for 1e300 s", {{"accessTokenLifetime", 1e300}}, std::chrono::seconds(300), "alice"},
      {"no user name: the subject",
       {{"approve", "u-7"}, {"users", {{"u-7", {{"preferred_username", ""}, {"roles", {"admin"}}}}}}},
       std::chrono::seconds(300),
       "u-7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider_->knobs(c.knobs);
    // The two times enclose the whole sign-in, so the bounds below hold however long the provider
    // takes.
    const Time before = std::chrono::system_clock::now();
    Flow f = begin("");
    auto w = finish(f, "", f.callback);
    const Time after = std::chrono::system_clock::now();
    ASSERT_EQ(w.status, 303) << w.body;
    EXPECT_EQ(w.header("Location"), "/");
    auto token = cookie(w, "__Host-kiv-session");
    ASSERT_TRUE(token);
    // The table holds sessionKey of the token and not the token from the cookie. A missing entry
    // makes at() throw, which fails the test.
    const session& made = s->sessions.at(sessionKey(*token));
    EXPECT_EQ(made.Principal.Username, c.username);
    EXPECT_EQ(made.Principal.Backend, "tavik");
    EXPECT_EQ(made.Principal.Issuer, provider_->issuer);
    EXPECT_EQ(made.Principal.Roles, std::vector<std::string>{"admin"});
    // Within the second the provider's times are written in.
    EXPECT_GE(made.Expires, before + c.lifetime - std::chrono::seconds(1));
    EXPECT_LE(made.Expires, after + c.lifetime);
    // Stays -1 when no session cookie carries a Max-Age, and then the lower bound below fails.
    int age = -1;
    for (const auto& v : w.values("Set-Cookie")) RE2::PartialMatch(v, "^__Host-kiv-session=.*Max-Age=(\\d+)", &age);
    // With a lifetime of 60 s and one whole second between before and after, ages from 60 - 2 - 1
    // = 57 to 60 pass.
    EXPECT_LE(age, c.lifetime.count());
    // The session's end was set when the callback arrived; the cookie's age is
    // counted when the answer is written.
    EXPECT_GE(age, c.lifetime.count() - 2 - std::chrono::duration_cast<std::chrono::seconds>(after - before).count());
  }
}

TEST_F(TavikCallback, BrowserSessionThatEndedBeforeTheCallbackDeniesIt) {
  auto browser = anonymous();
  Flow f = begin(browser.first);
  // The browser still sends its cookie, but the server no longer knows the session that the flow
  // began with.
  s->sessions.erase(sessionKey(browser.first.substr(browser.first.find('=') + 1)));
  auto w = finish(f, browser.first, f.callback);
  EXPECT_EQ(w.header("Location"), "/?tavik_error=denied");
  EXPECT_FALSE(cookie(w, "__Host-kiv-session"));
  // A browser without a session at the start is not held to it.
  Flow g = begin("");
  EXPECT_EQ(finish(g, "", g.callback).header("Location"), "/");
}

// Fills what is left of the table with sessions that end in an hour, so a sweep of expired ones
// would free no place.
TEST_F(TavikCallback, FullSessionTableDeniesTheSignIn) {
  for (std::size_t i = s->sessions.size(); i < kSessionCapacity; ++i)
    s->sessions[std::to_string(i)] = session{.Expires = now + std::chrono::hours(1)};
  // The start still works, since a flow has a table of its own; the sign-in is denied at the
  // callback, where the session would be made.
  Flow f = begin("");
  auto w = finish(f, "", f.callback);
  EXPECT_EQ(w.header("Location"), "/?tavik_error=denied");
  // The count is unchanged, so no older session was dropped to make room.
  EXPECT_EQ(s->sessions.size(), kSessionCapacity);
}

}  // namespace
}  // namespace kiv::management
