#include <gtest/gtest.h>

#include "kivtest/tempdir.h"
#include "management/renderer.h"
#include "management/server.h"
#include "management/server_testing.h"
#include "platform/json.h"

namespace kiv::management {
namespace {

using namespace std::chrono_literals;
using testing::FakeRequest;
using testing::FakeResponse;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr char kOrigin[] = "https://192.0.2.10";
constexpr char kHost[] = "192.0.2.10";

class GateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.Origin = kOrigin;
    o.StateDir = tree_.path("state");
    o.DefaultConfig = testing::kValidDraft;
    o.Compiler = testing::standinCompiler(tree_.root());
    auto s = New(std::move(o));
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    server_->now = [this] { return clock_; };
  }

  FakeResponse serve(FakeRequest r) {
    FakeResponse w;
    server_->ServeHTTP(r, w);
    return w;
  }
  FakeResponse get(std::string path, Headers h = {}) {
    h.emplace_back("Host", kHost);
    return serve(FakeRequest("GET", std::move(path), std::move(h)));
  }
  // A state-changing request from the accepted origin.
  FakeRequest change(std::string method, std::string path, Headers h = {}, std::string body = {}) {
    h.emplace_back("Host", kHost);
    h.emplace_back("Origin", kOrigin);
    if (!body.empty()) {
      h.emplace_back("Content-Type", "application/json");
      h.emplace_back("Content-Length", std::to_string(body.size()));
    }
    return FakeRequest(std::move(method), std::move(path), std::move(h), std::move(body));
  }

  struct Client {
    std::string cookie;  // "__Host-kiv-session=<token>"
    std::string csrf;
  };
  // A client with a new anonymous session, as a browser gets it from GET /api/status.
  Client anonymous() {
    auto w = get("/api/status");
    EXPECT_EQ(w.status, 200) << w.body;
    auto c = w.header("Set-Cookie");
    return {c.substr(0, c.find(';')), platform::json::parse(w.body)->at("csrfToken").get<std::string>()};
  }
  Client authenticated() {
    FakeResponse w;
    auto s = server_->newSessionPrincipal(w, FakeRequest("POST", "/api/login"), true, std::nullopt,
                                          {.Issuer = kOrigin, .Subject = "admin1", .Username = "admin1",
                                           .Backend = "local", .Roles = {"admin"}});
    auto c = w.header("Set-Cookie");
    return {c.substr(0, c.find(';')), s.CSRF};
  }
  static Headers as(const Client& c) { return {{"Cookie", c.cookie}, {"X-CSRF-Token", c.csrf}}; }

  static void expectError(const FakeResponse& w, int status, const std::string& message) {
    EXPECT_EQ(w.status, status) << w.body;
    EXPECT_EQ(w.body, "{\"error\":\"" + message + "\"}\n");
  }

  kivtest::TempTree tree_;
  std::unique_ptr<Server> server_;
  Time clock_ = Time{} + 1000000s;
};

TEST_F(GateTest, HealthAndCommonHeaders) {
  auto w = get("/health");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"status\":\"ok\",\"version\":\"0.1.0\"}\n");
  EXPECT_EQ(w.header("Content-Type"), "application/json");
  EXPECT_EQ(w.header("Cache-Control"), "no-store");
  EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff");
  auto refused = serve(FakeRequest("GET", "/health", {{"Host", "evil.example"}}));
  expectError(refused, 403, "unrecognized management host");
  EXPECT_EQ(refused.header("Cache-Control"), "no-store");
}

TEST_F(GateTest, HostAndOriginChecks) {
  struct Case {
    std::string method;
    Headers headers;
    int status;
    std::string message;
    unsigned version = 11;
  };
  const Case cases[] = {
      {"GET", {{"Host", "192.0.2.10:443"}}, 403, "unrecognized management host"},
      {"GET", {{"Host", "192.0.2.1"}}, 403, "unrecognized management host"},
      // HTTP/1.1 requires a Host, so its absence is a malformed request; HTTP/1.0 knew none.
      {"GET", {}, 400, "missing Host header"},
      {"POST", {{"Origin", kOrigin}}, 400, "missing Host header"},
      {"GET", {}, 403, "unrecognized management host", 10},
      {"GET", {{"Host", "192.0.2.1"}}, 403, "unrecognized management host", 10},
      {"GET", {{"Host", kHost}, {"Origin", "https://evil.example"}}, 403, "origin rejected"},
      {"GET", {{"Host", kHost}, {"Origin", "https://192.0.2.10/"}}, 403, "origin rejected"},
      {"POST", {{"Host", kHost}}, 403, "exact origin required"},
      {"DELETE", {{"Host", kHost}, {"Origin", "https://evil.example"}}, 403, "origin rejected"},
      {"get", {{"Host", kHost}}, 403, "exact origin required"},  // methods are compared exactly
  };
  for (const auto& c : cases) {
    FakeRequest r(c.method, "/health", c.headers);
    r.httpVersion = c.version;
    expectError(serve(std::move(r)), c.status, c.message);
  }
  EXPECT_EQ(server_->requests, 0) << "refusals before the lock are not counted";
  EXPECT_EQ(get("/health", {{"Origin", kOrigin}}).status, 200);
}

TEST_F(GateTest, RequestTargetAndHost) {
  auto admin = authenticated();
  const Headers cookie{{"Cookie", admin.cookie}};
  struct Case {
    std::string target;
    Headers headers;
    int status;
    std::string message;  // empty: a 200 of GET /api/me
  };
  const Case cases[] = {
      {"/api/%6De", {{"Host", kHost}}, 200, ""},
      {"http://192.0.2.10/api/me", {{"Host", kHost}}, 200, ""},
      // The absolute form's authority stands in for the Host header.
      {"https://192.0.2.10/api/%6de", {{"Host", "evil.example"}}, 200, ""},
      {"http://evil.example/api/me", {{"Host", kHost}}, 403, "unrecognized management host"},
      {"/api/%6", {{"Host", kHost}}, 400, "invalid request path"},
      {"/api/%zz/me", {{"Host", kHost}}, 400, "invalid request path"},
      {"/api/me", {{"Host", kHost}, {"Host", "evil.example"}}, 400, "duplicate Host header"},
      {"/api/me", {{"Host", kHost}, {"host", kHost}}, 400, "duplicate Host header"},
      // An absolute-form target does not excuse the missing Host of HTTP/1.1.
      {"http://192.0.2.10/api/me", {}, 400, "missing Host header"},
      {"/api/%zz/me", {}, 400, "missing Host header"},
      {"/api/me%2F", {{"Host", kHost}}, 404, "API route not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Headers h = c.headers;
    h.insert(h.end(), cookie.begin(), cookie.end());
    auto w = serve(FakeRequest("GET", c.target, h));
    if (c.message.empty()) {
      EXPECT_EQ(w.status, 200) << w.body;
      EXPECT_NE(w.body.find("\"username\":\"admin1\""), std::string::npos) << w.body;
    } else {
      expectError(w, c.status, c.message);
    }
  }
}

TEST_F(GateTest, StatusCreatesAnAnonymousSessionOnce) {
  auto w = get("/api/status");
  EXPECT_EQ(w.status, 200);
  auto body = platform::json::parse(w.body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->at("initialized"), false);
  EXPECT_EQ(body->at("tavikEnabled"), false);
  EXPECT_TRUE(body->at("externalIdentity").is_null());
  EXPECT_EQ(body->at("product"), "Kivora");
  EXPECT_EQ(body->at("capabilities").dump(),
            R"({"liveApply":false,"tlsVPN":true,"standaloneRouting":false,"routingCLI":true})");
  auto csrf = body->at("csrfToken").get<std::string>();
  EXPECT_EQ(csrf.size(), 26u);
  ASSERT_EQ(w.values("Set-Cookie").size(), 1u);
  EXPECT_EQ(server_->sessions.size(), 1u);

  auto c = w.header("Set-Cookie");
  auto again = get("/api/status", {{"Cookie", c.substr(0, c.find(';'))}});
  EXPECT_TRUE(again.values("Set-Cookie").empty());
  EXPECT_EQ(platform::json::parse(again.body)->at("csrfToken"), csrf);
  EXPECT_EQ(server_->sessions.size(), 1u);

  auto auth = authenticated();
  auto mine = get("/api/status", {{"Cookie", auth.cookie}});
  EXPECT_EQ(platform::json::parse(mine.body)->at("csrfToken"), auth.csrf);
  EXPECT_EQ(server_->sessions.size(), 2u);
}

// Anyone can fill the session table through GET /api/status; a new client then
// gets no session until the anonymous ones expire, while the sessions held go on.
TEST_F(GateTest, SessionCapacity) {
  Client kept;
  for (std::size_t i = 0; i < kSessionCapacity; ++i) {
    if (i % 240 == 0) clock_ += 60s;  // a fresh rate window
    kept = anonymous();
  }
  EXPECT_EQ(server_->sessions.size(), kSessionCapacity);
  expectError(get("/api/status"), 503, "session capacity reached");
  EXPECT_EQ(get("/api/status", {{"Cookie", kept.cookie}}).status, 200);
  // Anonymous sessions expire after 900 s and make room again.
  clock_ += 900s;
  EXPECT_EQ(get("/api/status").status, 200);
  EXPECT_EQ(server_->sessions.size(), 1u);
}

TEST_F(GateTest, AuthenticationAndCSRF) {
  auto anon = anonymous();
  auto admin = authenticated();
  struct Case {
    FakeRequest request;
    int status;
    std::string message;
  };
  Case cases[] = {
      // Sign-in needs a session and its token first: 403, not 401.
      {change("POST", "/api/login"), 403, "CSRF token required; refresh the page"},
      {change("POST", "/api/login", {{"Cookie", anon.cookie}}), 403, "CSRF token required; refresh the page"},
      {change("POST", "/api/login", {{"Cookie", anon.cookie}, {"X-CSRF-Token", anon.csrf + "A"}}), 403,
       "CSRF token required; refresh the page"},
      {change("POST", "/api/login", {{"Cookie", anon.cookie}, {"X-CSRF-Token", admin.csrf}}), 403,
       "CSRF token required; refresh the page"},
      {change("POST", "/api/logout", as(anon)), 401, "authentication required"},
      {change("PUT", "/api/config", {{"Cookie", admin.cookie}}), 403, "CSRF token required; refresh the page"},
      {FakeRequest("GET", "/api/me", {{"Host", kHost}, {"Cookie", anon.cookie}}), 401, "authentication required"},
      {FakeRequest("HEAD", "/health", {{"Host", kHost}}), 401, "authentication required"},
      {FakeRequest("HEAD", "/api/status", {{"Host", kHost}, {"Cookie", admin.cookie}}), 404, "API route not found"},
      {FakeRequest("GET", "/api/nothing", {{"Host", kHost}, {"Cookie", admin.cookie}}), 404, "API route not found"},
      {change("POST", "/api/nothing", as(admin)), 404, "API route not found"},
      // Through the gate to the sign-in, which wants a JSON body.
      {change("POST", "/api/login", as(anon)), 415, "JSON content type required"},
      // The open sign-in routes need no session.
      {FakeRequest("GET", "/api/auth/tavik/start", {{"Host", kHost}}), 409,
       "Tavik login requires configured provider and initialized local recovery administrator"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.request.method()) + " " + std::string(c.request.path()));
    expectError(serve(std::move(c.request)), c.status, c.message);
  }
}

TEST_F(GateTest, RateWindow) {
  for (int i = 0; i < 240; ++i) ASSERT_EQ(get("/health").status, 200) << i;
  for (int i = 0; i < 2; ++i) {
    auto w = get("/health");
    expectError(w, 429, "request limit exceeded");
    EXPECT_EQ(w.header("Retry-After"), "60");
  }
  clock_ += 59s;
  EXPECT_EQ(get("/health").status, 429);
  // 60 s after the window began a new one starts with both counters at zero.
  clock_ += 1s;
  EXPECT_EQ(get("/health").status, 200);
  EXPECT_EQ(server_->requests, 1);
}

// The window is one for the whole service: whoever spends it locks everyone out,
// a session holder included, until it renews.
TEST_F(GateTest, SpentWindowRefusesEveryone) {
  auto admin = authenticated();
  for (int i = 0; i < 240; ++i) get("/api/status");
  EXPECT_EQ(get("/api/status", {{"Cookie", admin.cookie}}).status, 429);
  EXPECT_EQ(serve(change("POST", "/api/login", as(admin))).status, 429);
  EXPECT_EQ(server_->authRequests, 0) << "refused before the sign-in count";
}

TEST_F(GateTest, SignInAttemptLimit) {
  auto anon = anonymous();
  // A sign-in refused for its token does not count.
  expectError(serve(change("POST", "/api/login", {{"Cookie", anon.cookie}})), 403,
              "CSRF token required; refresh the page");
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(serve(change("POST", i % 2 ? "/api/login" : "/api/setup", as(anon))).status, 415)
        << i;
  auto w = serve(change("POST", "/api/login", as(anon)));
  expectError(w, 429, "authentication limit exceeded");
  EXPECT_EQ(w.header("Retry-After"), "60");
  clock_ += 60s;
  EXPECT_EQ(serve(change("POST", "/api/login", as(anon))).status, 415);
}

TEST_F(GateTest, BodyIsReadWithoutTheLock) {
  auto admin = authenticated();
  auto r = change("PUT", "/api/config", as(admin), "{\"revision\":1}");
  bool unlocked = false;
  r.onRead = [&] {
    unlocked = server_->mu.try_lock();
    if (unlocked) server_->mu.unlock();
  };
  // The stale revision is refused by the handler, after the body was read unlocked.
  expectError(serve(std::move(r)), 409, "draft changed; reload before saving");
  EXPECT_TRUE(unlocked);

  // A request without a body reads nothing there.
  auto empty = change("POST", "/api/logout", as(admin));
  FakeResponse w;
  server_->ServeHTTP(empty, w);
  EXPECT_EQ(empty.bodyReads, 0);
}

TEST_F(GateTest, SessionThatChangesDuringTheBodyReadIsRefused) {
  struct Case {
    std::string name;
    std::function<void(Server&, const std::string& key)> change;
  };
  const Case cases[] = {
      {"deleted", [](Server& s, const std::string& key) { s.sessions.erase(key); }},
      {"expired", [this](Server& s, const std::string& key) { clock_ = s.sessions[key].Expires; }},
      {"new token", [](Server& s, const std::string& key) { s.sessions[key].CSRF = "OTHER"; }},
      {"roles", [](Server& s, const std::string& key) { s.sessions[key].Principal.Roles.push_back("x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto admin = authenticated();
    auto key = sessionKey(admin.cookie.substr(admin.cookie.find('=') + 1));
    ASSERT_EQ(server_->sessions.count(key), 1u);
    auto r = change("PUT", "/api/config", as(admin), "{}");
    r.onRead = [&] {
      std::lock_guard l(server_->mu);
      c.change(*server_, key);
    };
    expectError(serve(std::move(r)), 401, "authentication changed while reading request body");
  }
}

}  // namespace
}  // namespace kiv::management
