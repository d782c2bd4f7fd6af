// The Tavik sign-in rules that need a clock of their own or full tables, through
// the gate: no request here reaches the provider.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "kivtest/tempdir.h"
#include "management/server_testing.h"
#include "management/tavik.h"
#include "platform/json.h"

namespace kiv::management {
namespace {

using testing::FakeRequest;
using testing::FakeResponse;
using Headers = std::vector<std::pair<std::string, std::string>>;
namespace json = platform::json;

constexpr char kOrigin[] = "https://192.0.2.10";
constexpr char kHost[] = "192.0.2.10";

class TavikSignInRules : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.mkdir("state");
    // Nothing listens there: a test that reached the provider would fail.
    auto config = std::make_shared<TavikConfig>();
    config->Issuer = "https://127.0.0.1:9";
    config->ClientID = "kiv";
    config->ClientSecret = "secret";
    config->RedirectURI = std::string(kOrigin) + "/api/auth/tavik/callback";
    Options o;
    o.Origin = kOrigin;
    o.StateDir = tree_.path("state");
    o.DefaultConfig = testing::kValidDraft;
    o.Compiler = std::make_shared<testing::AcceptingCompiler>();
    o.Tavik = config;
    auto made = New(std::move(o));
    ASSERT_TRUE(made) << made.error().message();
    s = std::move(*made);
    s->now = [this] { return now; };
    s->state.Admin = credential{.Username = "admin1"};
  }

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
    auto w = serve("GET", "/api/status");
    const std::string c = w.header("Set-Cookie");
    std::string csrf;
    RE2::PartialMatch(w.body, "\"csrfToken\":\"([A-Z2-7]{26})\"", &csrf);
    return {c.substr(0, c.find(';')), csrf};
  }
  FakeResponse cliStart(const std::pair<std::string, std::string>& terminal) {
    return serve("POST", "/api/auth/tavik/cli/start", {{"Cookie", terminal.first}, {"X-CSRF-Token", terminal.second}},
                 "{}");
  }

  kivtest::TempTree tree_;
  std::unique_ptr<Server> s;
  Time now = std::chrono::system_clock::now();
};

TEST_F(TavikSignInRules, FlowsExpireAndAreCapped) {
  tavikFlow flow;
  flow.State = "STATESTATESTATESTATESTATES";
  flow.Expires = now + std::chrono::seconds(180);
  s->tavikFlows[sessionKey("FLOWCOOKIEFLOWCOOKIEFLOWCO")] = flow;
  now += std::chrono::seconds(181);
  auto late = serve("GET", "/api/auth/tavik/callback?code=c&state=" + flow.State,
                    {{"Cookie", "__Host-kiv-tavik=FLOWCOOKIEFLOWCOOKIEFLOWCO"}});
  EXPECT_EQ(late.status, 303);
  EXPECT_EQ(late.header("Location"), "/?tavik_error=denied");
  EXPECT_TRUE(s->tavikFlows.empty());

  flow.Expires = now + std::chrono::seconds(180);
  for (int i = 0; i < 128; ++i) s->tavikFlows[std::to_string(i)] = flow;
  auto full = serve("GET", "/api/auth/tavik/start");
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.body, "{\"error\":\"login capacity reached\"}\n");
  // Expired flows go at the next start or callback; the start then proceeds.
  now += std::chrono::seconds(180);
  serve("GET", "/api/auth/tavik/start");
  EXPECT_TRUE(s->tavikFlows.empty());

  struct Case {
    const char* target;
    int status;
    std::string body;
  };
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
  s->state.Admin.reset();
  EXPECT_EQ(serve("GET", "/api/auth/tavik/start").body,
            "{\"error\":\"Tavik login requires configured provider and initialized local recovery administrator\"}\n");
}

TEST_F(TavikSignInRules, TerminalRequestsArePolledSlowlyAndCapped) {
  auto terminal = anonymous();
  auto started = cliStart(terminal);
  ASSERT_EQ(started.status, 200) << started.body;
  std::string id;
  RE2::PartialMatch(started.body, "\"requestId\":\"([A-Z2-7]{26})\"", &id);
  const std::string poll = "{\"requestId\":\"" + id + "\"}";
  auto pollNow = [&] {
    return serve("POST", "/api/auth/tavik/cli/poll", {{"Cookie", terminal.first}, {"X-CSRF-Token", terminal.second}},
                 poll);
  };
  EXPECT_EQ(pollNow().body, "{\"status\":\"pending\"}\n");
  now += std::chrono::milliseconds(2999);
  auto early = pollNow();
  EXPECT_EQ(early.status, 429);
  EXPECT_EQ(early.header("Retry-After"), "3");
  now += std::chrono::milliseconds(1);
  EXPECT_EQ(pollNow().status, 200);
  // The terminal session's end ends its request.
  s->sessions.erase(sessionKey(terminal.first.substr(terminal.first.find('=') + 1)));
  auto fresh = anonymous();
  EXPECT_EQ(serve("POST", "/api/auth/tavik/cli/poll", {{"Cookie", fresh.first}, {"X-CSRF-Token", fresh.second}}, poll)
                .status,
            410);

  // 128 pending requests fill the table until they expire.
  for (int i = 0; i < 128; ++i) ASSERT_EQ(cliStart(anonymous()).status, 200) << i;
  auto full = cliStart(anonymous());
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.body, "{\"error\":\"CLI sign-in capacity reached\"}\n");
  now += std::chrono::seconds(180);
  EXPECT_EQ(cliStart(anonymous()).status, 200);
  EXPECT_EQ(s->tavikCLI.size(), 1u);

  // Only the configured origin and an active provider will do.
  s->tavik.reset();
  EXPECT_EQ(cliStart(anonymous()).body,
            "{\"error\":\"CLI Tavik sign-in requires the configured management origin and provider\"}\n");
}

}  // namespace
}  // namespace kiv::management
