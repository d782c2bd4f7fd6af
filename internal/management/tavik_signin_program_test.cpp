// The Tavik sign-ins through the real program: curl plays the browser and the
// terminal against kiv-api and the stand-in provider; html5lib reads the pages.
#include <functional>
#include <future>

#include "management/program_testing.h"
#include "management/tavik_provider_testing.h"
#include "platform/json.h"
#include "platform/url.h"

namespace kiv::management {
namespace {

using namespace testing;
using json = platform::json::Value;

constexpr char kDenied[] = "/?tavik_error=denied";

// An empty argument leaves its cookie out: flow "F" with session "S" gives "Cookie:
// __Host-kiv-tavik=F; __Host-kiv-session=S", and two empty ones give a header without cookies.
std::string cookieHeader(const std::string& flow, const std::string& session = "") {
  std::string h = "Cookie: ";
  if (!flow.empty()) h += "__Host-kiv-tavik=" + flow;
  if (!session.empty()) h += std::string(flow.empty() ? "" : "; ") + "__Host-kiv-session=" + session;
  return h;
}

// Gives the value only when the parameter occurs exactly once; otherwise a text such as "<2
// values>", which fails the comparison and names the count. A URL without '?' is parsed from its
// start, since npos + 1 wraps to 0.
std::string query(const std::string& url, const std::string& name) {
  auto q = platform::parseQuery(url.substr(url.find('?') + 1));
  if (!q) return "";
  auto v = platform::queryValues(*q, name);
  return v.size() == 1 ? v.front() : "<" + std::to_string(v.size()) + " values>";
}

// -1 means no Max-Age was found, which keeps a missing cookie apart from a cleared one, whose
// Max-Age is 0.
int maxAge(const std::string& setCookie) {
  int age = -1;
  RE2::PartialMatch(setCookie, "Max-Age=(-?\\d+)", &age);
  return age;
}

// What html5lib makes of a page, in strict mode (a parse error fails): the
// script nonces, the visible text, the form's data and the links.
json readPage(const kivtest::TempTree& tree, const std::string& html) {
  const std::string page = tree.write("page.html", html);
  // namespaceHTMLElements=False lets the elements be found by plain names such as "body". A
  // script's own text is left out of "text" while the text after it is kept, and runs of white
  // space shrink to one space.
  const std::string script = tree.write("read_page.py", R"(
import html5lib, json, sys
doc = html5lib.HTMLParser(strict=True, namespaceHTMLElements=False).parse(open(sys.argv[1], "rb").read())
def text(e):
    out = [e.text or ""] if e.tag != "script" else []
    for c in e:
        out += [text(c), c.tail or ""]
    return "".join(out)
body = doc.find("body")
form = doc.find(".//form")
print(json.dumps({
    "scripts": [s.get("nonce") for s in doc.iter("script")],
    "text": " ".join(text(body).split()),
    "form": None if form is None else {"csrf": form.get("data-csrf"), "request": form.get("data-request"),
                                       "buttons": [b.get("value") for b in form.iter("button")]},
    "links": [a.get("href") for a in doc.iter("a")],
}))
)");
  // Standard error stays out of r.output, since a warning there would spoil the JSON. Output that
  // is not JSON gives the caller a null value.
  auto r = platform::runProcess(platform::Context::background(), "/usr/bin/python3", {script, page},
                                {.mergeOutput = false});
  EXPECT_FALSE(r.error) << r.errorOutput << html;
  auto v = platform::json::parse(r.output);
  return v ? *v : json();
}

// The pattern is anchored at both ends, so an added, missing or reordered directive also gives "",
// the same as no policy at all.
std::string cspNonce(const Fetched& f) {
  std::string nonce;
  RE2::PartialMatch(f.header("Content-Security-Policy"),
                    "^default-src 'none'; script-src 'nonce-([A-Z2-7]{26})'; connect-src 'self'; base-uri 'none'; "
                    "form-action 'none'; frame-ancestors 'none'$",
                    &nonce);
  return nonce;
}

// Runs kiv-api, the provider and a local administrator for each test. A browser sign-in goes
// through begin() and then finish(), and the cli() calls play the terminal. Members are destroyed
// in reverse order, so provider_ and api go before the tree both were built on.
class TavikSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    provider_ = std::make_unique<TavikProvider>(tree);
    ASSERT_FALSE(provider_->issuer.empty()) << "the stand-in provider did not start";
    restart();
  }

  // kiv-api with a bootstrap administrator.
  void restart() {
    Env env = programEnv(tree);
    env["KIV_TAVIK_CONFIG"] = provider_->configFile();
    api = std::make_unique<Api>(tree, env);
    ASSERT_TRUE(serving()) << api->err();
    admin = setUpAdministrator();
  }

  TavikProvider& provider() { return *provider_; }
  std::string logs() const { return api->out() + api->err(); }

  // Start (with the browser's session, if any), then the provider's approval:
  // the flow cookie and the callback URL the provider sends the browser to.
  struct Flow {
    // The cookie is empty when the start set none, and the callback is empty unless the provider
    // answered 302, so an empty callback marks a failed approval.
    Fetched start;
    std::string cookie;
    std::string callback;
  };
  // startQuery is appended as it stands and brings its own '?', as in "?cli=" + id. The provider
  // is fetched with its own CA file and without kiv-api's cookies.
  Flow begin(const std::string& session = "", const std::string& startQuery = "") {
    Flow f;
    f.start = fetch("/api/auth/tavik/start" + startQuery, {cookieHeader("", session)});
    EXPECT_EQ(f.start.status, 303) << f.start.head << f.start.body;
    f.cookie = f.start.cookie("__Host-kiv-tavik").value_or("");
    auto approved = fetch(f.start.header("Location"), {}, "GET", "", provider().caPath);
    if (approved.status == 302) f.callback = approved.header("Location");
    seen += f.start.head + approved.head + approved.body;
    return f;
  }
  Fetched finish(const Flow& f, const std::string& session = "", std::string url = "") {
    auto a = fetch(url.empty() ? f.callback : url, {cookieHeader(f.cookie, session)});
    seen += a.head + a.body;
    return a;
  }
  // A whole browser sign-in; the new session's client.
  Client signIn(const std::string& session = "") {
    // Costs two attempts of the sign-in budget, one for the start and one for the callback. The
    // redirect carries no CSRF token, so signedInCSRF() reads it from /api/status.
    Flow f = begin(session);
    auto done = finish(f, session);
    EXPECT_EQ(done.status, 303) << done.head;
    EXPECT_EQ(done.header("Location"), "/");
    Client c;
    c.token = done.cookie("__Host-kiv-session").value_or("");
    c.csrf = signedInCSRF(c);
    return c;
  }
  std::string signedInCSRF(const Client& c) {
    auto status = curl("GET", "/api/status", c);
    std::string csrf;
    RE2::PartialMatch(status.body, "\"csrfToken\":\"([A-Z2-7]{26})\"", &csrf);
    return csrf;
  }
  Answer cli(const std::string& op, const Client& c, const std::string& body) {
    auto a = curl("POST", "/api/auth/tavik/cli/" + op, c, body);
    seen += a.head + a.body;
    return a;
  }

  kivtest::TempTree tree;
  std::unique_ptr<Api> api;
  Client admin;
  std::string seen;  // the answers that might carry a secret

 private:
  std::unique_ptr<TavikProvider> provider_;
};

TEST_F(TavikSignIn, BrowserSignInIsRevalidatedAndEndedBySettings) {
  const std::string startLogs = logs();
  Client browser = signedIn(curl("GET", "/api/status", {}));
  Flow f = begin(browser.token);
  const std::string authorize = f.start.header("Location");
  EXPECT_TRUE(authorize.starts_with(provider().issuer + "/authorize?response_type=code&")) << authorize;
  EXPECT_EQ(query(authorize, "client_id"), kTavikClientID);
  EXPECT_EQ(query(authorize, "redirect_uri"), "https://192.0.2.10/api/auth/tavik/callback");
  EXPECT_EQ(query(authorize, "scope"), "openid profile email");
  EXPECT_EQ(query(authorize, "code_challenge_method"), "S256");
  EXPECT_TRUE(RE2::FullMatch(query(authorize, "state"), "[A-Z2-7]{26}"));
  EXPECT_TRUE(RE2::FullMatch(query(authorize, "nonce"), "[A-Z2-7]{26}"));
  // 43 characters are the unpadded base64url form of a 32-byte SHA-256 digest: 256 bits at 6 bits
  // a character, rounded up.
  EXPECT_TRUE(RE2::FullMatch(query(authorize, "code_challenge"), "[A-Za-z0-9_-]{43}"));
  // The __Host- prefix makes the browser insist on Secure, Path=/ and no Domain. SameSite=Lax
  // still lets the cookie go with the top-level redirect back from the provider, which Strict
  // would hold back.
  EXPECT_TRUE(RE2::FullMatch(f.start.setCookieLine("__Host-kiv-tavik"),
                             "__Host-kiv-tavik=[A-Z2-7]{26}; Path=/; Max-Age=180; HttpOnly; Secure; SameSite=Lax"))
      << f.start.head;
  ASSERT_FALSE(f.callback.empty());

  auto done = finish(f, browser.token);
  ASSERT_EQ(done.status, 303) << done.head;
  EXPECT_EQ(done.header("Location"), "/");
  EXPECT_EQ(done.body, "");
  EXPECT_EQ(done.setCookieLine("__Host-kiv-tavik"),
            "__Host-kiv-tavik=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
  const std::string line = done.setCookieLine("__Host-kiv-session");
  EXPECT_GE(maxAge(line), 290) << line;
  EXPECT_LE(maxAge(line), 300) << line;
  Client tavik{.token = done.cookie("__Host-kiv-session").value_or(""), .csrf = ""};
  auto me = curl("GET", "/api/me", tavik);
  EXPECT_EQ(me.status, 200) << me.body;
  EXPECT_NE(me.body.find("\"backend\":\"tavik\""), std::string::npos) << me.body;
  EXPECT_NE(me.body.find("\"username\":\"alice\""), std::string::npos) << me.body;
  EXPECT_NE(me.body.find("\"issuer\":\"" + provider().issuer + "\""), std::string::npos) << me.body;
  // The browser's session before the sign-in is gone: /api/status makes a new one.
  EXPECT_NE(curl("GET", "/api/status", browser).head.find("Set-Cookie: __Host-kiv-session="), std::string::npos);

  // A flow serves one callback.
  auto again = finish(f);
  EXPECT_EQ(again.status, 303);
  EXPECT_EQ(again.header("Location"), kDenied);
  EXPECT_FALSE(again.cookie("__Host-kiv-session"));

  // Every request is checked with the provider: a withdrawn grant ends the session.
  const int before = provider().count("userinfo");
  EXPECT_EQ(curl("GET", "/api/me", tavik).status, 200);
  EXPECT_EQ(provider().count("userinfo"), before + 1);
  provider().knobs({{"users", {{"alice", {{"preferred_username", "alice"}, {"roles", {"viewer"}}}}}}});
  EXPECT_EQ(curl("GET", "/api/me", tavik).status, 401);
  // Restoring the defaults gives alice her grant back, so the second 401 can come only from the
  // session having been removed; the sign-in after it needs the defaults too.
  provider().knobs(json::object());
  EXPECT_EQ(curl("GET", "/api/me", tavik).status, 401);  // ended, not suspended

  // A change of the settings ends every Tavik session and pending terminal request.
  Client second = signIn();
  Client terminal = signedIn(curl("GET", "/api/status", {}));
  auto started = cli("start", terminal, "{}");
  ASSERT_EQ(started.status, 200) << started.body;
  std::string id;
  RE2::PartialMatch(started.body, "\"requestId\":\"([A-Z2-7]{26})\"", &id);
  // Issuer and client ID are those already in use, so the sessions end on the save itself and not
  // on a switch of provider. The local administrator's session is not a Tavik one and goes on.
  auto put = curl("PUT", "/api/access/tavik", admin,
                  platform::json::encode(json{{"enabled", true},
                                              {"issuer", provider().issuer},
                                              {"clientId", kTavikClientID},
                                              {"clientSecret", ""}}));
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(curl("GET", "/api/me", second).status, 401);
  EXPECT_EQ(curl("GET", "/api/me", admin).status, 200);
  auto poll = cli("poll", terminal, "{\"requestId\":\"" + id + "\"}");
  EXPECT_EQ(poll.status, 410);
  EXPECT_EQ(poll.body, "{\"error\":\"CLI sign-in expired or is unavailable; start again\"}\n");

  // Nothing of the sign-ins is logged; no secret reaches an answer.
  EXPECT_EQ(logs(), startLogs);
  EXPECT_EQ(seen.find(kTavikSecret), std::string::npos);
}

TEST_F(TavikSignIn, RefusedCallbacksLeaveNoSessionAndKeepTheEarlierOne) {
  // The rest of the refusals are in the gate's own tests; these three go
  // through the real program too (each spends two of the ten sign-ins).
  auto same = [](const std::string& u) { return u; };
  struct Case {
    const char* name;
    json knobs;
    std::function<std::string(const std::string&)> url;  // the callback URL as sent
  };
  // The first two cases alter the provider's answer, the third the callback: it repeats the state
  // with its right value, so the repetition is what is refused and not a mismatch.
  const Case cases[] = {
      {"PS256 ID token", {{"alg", "PS256"}}, same},
      {"no expires_in", {{"omitExpiresIn", true}}, same},
      {"state twice", json::object(), [](const std::string& u) { return u + "&state=" + query(u, "state"); }},
  };
  const std::string startLogs = logs();
  // With one attempt spent by the setup, three cases of two make seven of the ten; a fifth case
  // would need eleven and meet 429 instead.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider().knobs(c.knobs);
    Client browser = signedIn(curl("GET", "/api/status", {}));
    Flow f = begin(browser.token);
    ASSERT_FALSE(f.callback.empty());
    auto done = finish(f, browser.token, c.url(f.callback));
    EXPECT_EQ(done.status, 303) << done.head;
    EXPECT_EQ(done.header("Location"), kDenied);
    EXPECT_EQ(done.body, "");
    EXPECT_FALSE(done.cookie("__Host-kiv-session")) << done.head;
    EXPECT_EQ(maxAge(done.setCookieLine("__Host-kiv-tavik")), 0);
    // The browser's session survives: its status keeps it and its CSRF token.
    auto status = curl("GET", "/api/status", browser);
    // /api/status sets a cookie when it has to make a new session, so its absence means the old
    // one was recognised.
    EXPECT_EQ(status.head.find("Set-Cookie"), std::string::npos);
    EXPECT_NE(status.body.find(browser.csrf), std::string::npos);
  }
  EXPECT_EQ(logs(), startLogs);
  EXPECT_EQ(seen.find(kTavikSecret), std::string::npos);
}

TEST_F(TavikSignIn, SignInBudgetIsSharedAndHasNoRetryAfter) {
  // The setup spent one attempt; starts and callbacks of anyone spend one each.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(fetch("/api/auth/tavik/start").status, 303) << i;
  // One attempt for the setup, eight starts and this callback make ten. The callback has no flow
  // cookie and a made-up state, yet counts like a real one.
  EXPECT_EQ(fetch("/api/auth/tavik/callback?code=x&state=y").header("Location"), kDenied);
  auto refused = fetch("/api/auth/tavik/start");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "{\"error\":\"authentication limit exceeded\"}\n");
  EXPECT_EQ(refused.header("Retry-After"), "");
  // The password sign-in draws on the same budget, so it is refused too, while /api/status still
  // answers and supplies the session for it.
  EXPECT_EQ(curl("POST", "/api/login", signedIn(curl("GET", "/api/status", {})), credentials("admin1")).status, 429);
}

// Plays both sides of a terminal sign-in: the terminal starts and polls, the browser signs in and
// decides, and the terminal's next poll then brings the session.
TEST_F(TavikSignIn, TerminalApprovedInTheBrowser) {
  provider().knobs({{"users", {{"alice", {{"preferred_username", "<script>\"'&"}, {"roles", {"admin"}}}}}}});
  Client terminal = signedIn(curl("GET", "/api/status", {}));
  auto started = cli("start", terminal, "{}");
  ASSERT_EQ(started.status, 200) << started.body;
  std::string id, code, url;
  ASSERT_TRUE(RE2::FullMatch(started.body,
                             "\\{\"requestId\":\"([A-Z2-7]{26})\",\"code\":\"([A-Z2-7]{10})\",\"approvalUrl\":\"([^\"]*)\","
                             "\"expiresIn\":180,\"interval\":3\\}\n",
                             &id, &code, &url))
      << started.body;
  EXPECT_EQ(url, "https://192.0.2.10/api/auth/tavik/cli/approval?request=" + id);
  EXPECT_EQ(cli("start", terminal, "{}").status, 409);
  const std::string poll = "{\"requestId\":\"" + id + "\"}";
  // The first poll may come at once. The second falls inside the three-second interval and is told
  // to wait.
  EXPECT_EQ(cli("poll", terminal, poll).body, "{\"status\":\"pending\"}\n");
  auto early = cli("poll", terminal, poll);
  EXPECT_EQ(early.status, 429);
  EXPECT_NE(early.head.find("\r\nRetry-After: 3"), std::string::npos) << early.head;
  // Taken after the polls, so a wait counted from here covers the interval even if the refused
  // poll had restarted it.
  const auto accepted = std::chrono::steady_clock::now();

  // A browser without a Tavik session sees the sign-in link.
  const std::string approval = "/api/auth/tavik/cli/approval?request=" + id;
  auto out = fetch(approval);
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(out.header("Content-Type"), "text/html; charset=utf-8");
  auto outPage = readPage(tree, out.body);
  EXPECT_EQ(outPage["links"], json({"/api/auth/tavik/start?cli=" + id}));
  EXPECT_TRUE(outPage["scripts"].empty());
  EXPECT_TRUE(outPage["form"].is_null());

  // The browser sign-in for the terminal ends on the continue page.
  Flow f = begin("", "?cli=" + id);
  auto cont = finish(f);
  ASSERT_EQ(cont.status, 200) << cont.head;
  // no-referrer matters because this page's URL is the callback with code and state, which a
  // Referer header could otherwise carry on.
  EXPECT_EQ(cont.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(cont.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(cont.header("Cache-Control"), "no-store");
  EXPECT_EQ(cont.header("X-Content-Type-Options"), "nosniff");
  auto contPage = readPage(tree, cont.body);
  EXPECT_EQ(contPage["scripts"], json({cspNonce(cont)}));
  EXPECT_EQ(contPage["links"], json({approval}));
  Client browser{.token = cont.cookie("__Host-kiv-session").value_or(""), .csrf = ""};

  // Signed in, the page offers the form; the user name is only text.
  auto in = fetch(approval, {cookieHeader("", browser.token)});
  ASSERT_EQ(in.status, 200) << in.body;
  auto inPage = readPage(tree, in.body);
  const std::string nonce = cspNonce(in);
  EXPECT_FALSE(nonce.empty()) << in.head;
  EXPECT_NE(nonce, cspNonce(cont));
  // An unescaped user name would add a script element here or fail the strict parse. The text
  // check after it then finds the name as literal characters.
  EXPECT_EQ(inPage["scripts"], json({nonce}));
  EXPECT_NE(inPage["text"].get<std::string>().find("Tavik administrator: <script>\"'&"), std::string::npos)
      << inPage["text"];
  EXPECT_NE(inPage["text"].get<std::string>().find("Appliance: https://192.0.2.10"), std::string::npos);
  EXPECT_EQ(inPage["form"]["request"], id);
  EXPECT_EQ(inPage["form"]["buttons"], json({"approve", "deny"}));
  browser.csrf = inPage["form"]["csrf"].get<std::string>();

  // Capital "Approve" is no decision; the code is taken in lower case with spaces.
  auto word = cli("decision", browser, "{\"requestId\":\"" + id + "\",\"code\":\"" + code + "\",\"decision\":\"Approve\"}");
  EXPECT_EQ(word.status, 409) << word.body;
  // The code holds only A-Z and 2-7, so no negative char reaches tolower. The lower case and the
  // added spaces stand for a code typed by hand.
  std::string lower = code;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(ch));
  auto decided = cli("decision", browser, "{\"requestId\":\"" + id + "\",\"code\":\" " + lower + " \",\"decision\":\"approve\"}");
  EXPECT_EQ(decided.status, 200) << decided.body;
  EXPECT_EQ(decided.body, "{\"status\":\"approve\"}\n");
  EXPECT_EQ(fetch(approval, {cookieHeader("", browser.token)}).status, 410);  // approved: no page any more

  std::this_thread::sleep_until(accepted + std::chrono::milliseconds(3100));
  auto redeemed = cli("poll", terminal, poll);
  ASSERT_EQ(redeemed.status, 200) << redeemed.body;
  Client session = signedIn(redeemed);
  auto me = curl("GET", "/api/me", session);
  EXPECT_EQ(me.status, 200) << me.body;
  EXPECT_NE(me.body.find("\"backend\":\"tavik\""), std::string::npos);
  // The terminal's anonymous session is gone and the request with it.
  EXPECT_EQ(cli("poll", terminal, poll).status, 403);
  // The new session is accepted, so this 410 concerns the request alone: a redeemed request is
  // gone and cannot bring a second session.
  EXPECT_EQ(cli("poll", session, poll).status, 410);
  EXPECT_EQ(seen.find(kTavikSecret), std::string::npos);
}

TEST_F(TavikSignIn, TerminalRefusals) {
  Client terminal = signedIn(curl("GET", "/api/status", {}));
  auto started = cli("start", terminal, "{}");
  std::string id;
  ASSERT_TRUE(RE2::PartialMatch(started.body, "\"requestId\":\"([A-Z2-7]{26})\"", &id)) << started.body;
  // This copies the first id; when id is reassigned below, poll still names the first request,
  // whereas wrong() captures id by reference and follows it.
  const std::string poll = "{\"requestId\":\"" + id + "\"}";
  // Ten characters of the right alphabet, so the code is refused for its value and not its form.
  auto wrong = [&](const Client& c) {
    return cli("decision", c, "{\"requestId\":\"" + id + "\",\"code\":\"AAAAAAAAAA\",\"decision\":\"approve\"}");
  };

  // Another terminal and a local administrator are refused.
  Client other = signedIn(curl("GET", "/api/status", {}));
  EXPECT_EQ(cli("poll", other, poll).status, 403);
  EXPECT_EQ(cli("cancel", other, poll).body, "{\"error\":\"CLI sign-in belongs to a different terminal\"}\n");
  // This try is not counted: the Tavik browser below still gets its full five.
  EXPECT_EQ(wrong(admin).body, "{\"error\":\"Sign in with Tavik to approve a terminal\"}\n");

  // Five wrong codes end the request; each answers 403.
  Client browser = signIn();
  // Each wrong code is answered 403, the fifth included; only the sixth call finds the request
  // ended.
  for (int i = 0; i < 5; ++i) {
    auto a = wrong(browser);
    EXPECT_EQ(a.status, 403) << i;
    EXPECT_EQ(a.body, "{\"error\":\"Confirmation code does not match the terminal\"}\n");
  }
  EXPECT_EQ(wrong(browser).status, 410);
  EXPECT_EQ(cli("poll", terminal, poll).status, 410);

  // The approval page: another host, a repeated request, an unknown one.
  EXPECT_EQ(fetch("/api/auth/tavik/cli/approval?request=" + id).status, 410);
  auto again = cli("start", terminal, "{}");
  ASSERT_TRUE(RE2::PartialMatch(again.body, "\"requestId\":\"([A-Z2-7]{26})\"", &id)) << again.body;
  // Both values are the live id, and the next line shows it works when sent once, so the
  // repetition alone is refused.
  EXPECT_EQ(fetch("/api/auth/tavik/cli/approval?request=" + id + "&request=" + id).status, 410);
  EXPECT_EQ(fetch("/api/auth/tavik/cli/approval?request=" + id).status, 200);
  EXPECT_EQ(cli("cancel", terminal, "{\"requestId\":\"" + id + "\"}").body, "{\"status\":\"cancelled\"}\n");
  EXPECT_EQ(fetch("/api/auth/tavik/cli/approval?request=" + id).status, 410);

  // An approval whose browser signed out before the poll is void.
  auto third = cli("start", terminal, "{}");
  std::string code;
  ASSERT_TRUE(RE2::PartialMatch(third.body, "\"requestId\":\"([A-Z2-7]{26})\",\"code\":\"([A-Z2-7]{10})\"", &id, &code));
  EXPECT_EQ(cli("decision", browser, "{\"requestId\":\"" + id + "\",\"code\":\"" + code + "\",\"decision\":\"approve\"}")
                .status,
            200);
  // The approval depends on the browser's session, which is ended before the terminal has polled.
  // The failed poll also removes the request, hence 410 for the cancel.
  EXPECT_EQ(curl("POST", "/api/logout", browser).status, 200);
  auto expired = cli("poll", terminal, "{\"requestId\":\"" + id + "\"}");
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.body, "{\"error\":\"Tavik approval expired; start again\"}\n");
  EXPECT_EQ(cli("cancel", terminal, "{\"requestId\":\"" + id + "\"}").status, 410);
}

TEST_F(TavikSignIn, LocalAdministratorIsAnsweredWhileUserinfoIsHeld) {
  Client tavik = signIn();
  provider().knobs({{"holdUserinfo", 3}});
  const int before = provider().count("userinfo");
  // The lambda borrows tavik; the future of std::async waits in its destructor, so an early return
  // from a failed assertion still leaves the reference valid.
  auto held = std::async(std::launch::async, [&] { return curl("GET", "/api/me", tavik).status; });
  // Waits until the provider has received the call, and gives up after 500 rounds of at least 20
  // ms, or ten seconds. Without this the administrator's request could run before the other is
  // held.
  for (int i = 0; i < 500 && provider().count("userinfo") == before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(provider().count("userinfo"), before + 1);
  EXPECT_EQ(curl("GET", "/api/me", admin).status, 200);
  // A zero wait only asks for the state. If the held call had already finished, the
  // administrator's answer would prove nothing; the last line then shows that it ends normally.
  EXPECT_NE(held.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(held.get(), 200);
}

}  // namespace
}  // namespace kiv::management
