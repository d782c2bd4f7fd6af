// GET and PUT /api/access/tavik and POST /api/access/tavik/verify through the
// gate, with a local discovery responder behind the Tavik client.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kivtest/tempdir.h"
#include "management/server_testing.h"
#include "management/tavik.h"
#include "management/tavik_testing.h"
#include "platform/json.h"

namespace kiv::management {
namespace {

using testing::DiscoveryResponder;
using testing::FakeRequest;
using testing::FakeResponse;
using Headers = std::vector<std::pair<std::string, std::string>>;
namespace json = platform::json;

constexpr char kOrigin[] = "https://192.0.2.10";
constexpr char kHost[] = "192.0.2.10";
// Equals kOrigin plus the callback path, which is what loading tavik.json puts in the redirect URI
// whatever the file says.
constexpr char kCallback[] = "https://192.0.2.10/api/auth/tavik/callback";
constexpr char kDiscoveryPath[] = "/.well-known/openid-configuration";
constexpr char kSecret[] = "fallback-secret-41";
constexpr char kVerified[] =
    "{\"message\":\"Tavik discovery and TLS validated. Client credentials and administrator sign-in must be verified "
    "by signing in with Tavik.\"}\n";
// The bare message, unlike kVerified: expectError adds the JSON around it and the newline.
constexpr char kDiscoveryFailed[] =
    "Tavik discovery or TLS validation failed; check issuer and appliance trust configuration";

// Runs a Server in the test's own process against a discovery responder that speaks TLS. SetUp
// prepares the provider, the fallback file and an empty state directory; each test then calls
// start, makes sessions directly in the server and sends requests with them. Calling start again
// after server_.reset() is a restart, because the state directory stays.
class TavikRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tls_ = testing::selfSignedFiles(tree_, "idp");
    responder_ = std::make_unique<DiscoveryResponder>(tls_);
    // Goes through the member, so a test can put its hook in after the responder has started. The
    // check is needed because calling an empty std::function throws.
    responder_->onRequest = [this] {
      if (duringDiscovery_) duringDiscovery_();
    };
    responder_->start();
    // The issuer has a path of its own, so discovery is asked at
    // /realms/kiv/.well-known/openid-configuration and not at the root of the host.
    issuer_ = responder_->origin() + "/realms/kiv";
    responder_->set("/realms/kiv" + std::string(kDiscoveryPath),
                    {200, {}, testing::discoveryDocument(issuer_, issuer_)});
    // Every request of a Tavik session is checked with the provider first.
    responder_->set("/realms/kiv/userinfo", {200, {}, "{\"sub\":\"tavik-user\",\"roles\":[\"admin\"]}"});
    // The CA file comes only from a file: the fallback configuration here.
    fallback_ = tree_.write("fallback.json", json::encode(json::Value{{"issuer", issuer_},
                                                                      {"clientId", "kiv"},
                                                                      {"clientSecret", kSecret},
                                                                      {"redirectUri", kCallback},
                                                                      {"caFile", tls_.certPath}}));
    // Without a tavik.json in it, the first start takes the fallback file, or disabled settings
    // when there is none.
    tree_.mkdir("state");
  }
  // An empty fallback means that no file is configured. Failure to build the server is reported
  // here with its error message.
  void start(std::string fallback = "") {
    Options o;
    o.Origin = kOrigin;
    o.StateDir = tree_.path("state");
    o.DefaultConfig = testing::kValidDraft;
    o.Compiler = std::make_shared<testing::AcceptingCompiler>();
    o.TavikConfigPath = std::move(fallback);
    auto s = New(std::move(o));
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
  }

  struct Client {
    std::string cookie;
    std::string csrf;
  };
  // Makes a session without a login. The backend decides whether it counts as local or Tavik, and
  // the subject for "tavik" becomes "tavik-user", the same sub the responder's userinfo answer
  // gives. That match matters because Tavik sessions are checked with the provider on their
  // requests.
  Client session(std::string backend, std::vector<std::string> roles = {"admin"}) {
    FakeResponse w;
    auto s = server_->newSessionPrincipal(w, FakeRequest("POST", "/x"), true, std::nullopt,
                                          {.Issuer = "i",
                                           .Subject = backend + "-user",
                                           .Username = "alice",
                                           .Backend = backend,
                                           .Roles = std::move(roles)});
    // Keeps the name=value part alone: "a=b; Path=/" would become "a=b", the form a Cookie header
    // needs.
    auto c = w.header("Set-Cookie");
    return {c.substr(0, c.find(';')), s.CSRF};
  }
  // Sends one request through ServeHTTP and so through the gate. Methods other than GET and HEAD
  // also get the origin, the CSRF token and the body headers, so that a refusal seen by a test
  // comes from the route and not from a missing header. The length is taken before the body is
  // moved into the request.
  FakeResponse send(std::string method, std::string path, const Client& c, std::string body = "") {
    Headers h{{"Host", kHost}, {"Cookie", c.cookie}};
    if (method != "GET" && method != "HEAD") {
      h.insert(h.end(), {{"Origin", kOrigin},
                         {"X-CSRF-Token", c.csrf},
                         {"Content-Type", "application/json"},
                         {"Content-Length", std::to_string(body.size())}});
    }
    FakeRequest r(std::move(method), std::move(path), std::move(h), std::move(body));
    FakeResponse w;
    server_->ServeHTTP(r, w);
    return w;
  }
  FakeResponse put(const Client& c, json::Value body) {
    return send("PUT", "/api/access/tavik", c, json::encode(body));
  }
  FakeResponse verify(const Client& c) { return send("POST", "/api/access/tavik/verify", c); }
  // The message goes into the JSON as it is, so it must not hold characters that JSON would
  // escape.
  static void expectError(const FakeResponse& w, int status, const std::string& message) {
    EXPECT_EQ(w.status, status) << w.body;
    EXPECT_EQ(w.body, "{\"error\":\"" + message + "\"}\n");
  }
  // Builds the expected answer as text. The secret counts as configured in every use, since each
  // test has one stored by then; ca is false just where the server started without the fallback
  // file.
  std::string view(bool enabled, const std::string& issuer, bool editable, bool ca = true) {
    // Members in the order of the record's fields.
    return "{\"enabled\":" + std::string(enabled ? "true" : "false") + ",\"issuer\":\"" + issuer +
           "\",\"clientId\":\"kiv\",\"redirectUri\":\"" + kCallback +
           "\",\"secretConfigured\":true,\"caConfigured\":" + (ca ? "true" : "false") +
           ",\"editable\":" + (editable ? "true" : "false") + "}\n";
  }
  // Leaves out redirectUri and caFile, which a PUT does not set. With the default empty secret the
  // server keeps the one it has.
  json::Value settings(bool enabled, std::string issuer, std::string secret = "") {
    return {{"enabled", enabled}, {"issuer", issuer}, {"clientId", "kiv"}, {"clientSecret", secret}};
  }

  kivtest::TempTree tree_;
  testing::TLSFiles tls_;
  std::unique_ptr<DiscoveryResponder> responder_;
  std::function<void()> duringDiscovery_;
  std::string issuer_, fallback_;
  // Declared last and so destroyed first, while the responder and the files it was started with
  // still exist.
  std::unique_ptr<Server> server_;
};

TEST_F(TavikRoutesTest, AdministratorsSeeTheSettingsAndNeverTheSecret) {
  start(fallback_);
  auto local = session("local"), tavik = session("tavik");
  auto w = send("GET", "/api/access/tavik", local);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, view(true, issuer_, true));
  // The same settings, except that a Tavik administrator is told they are not editable.
  EXPECT_EQ(send("GET", "/api/access/tavik", tavik).body, view(true, issuer_, false));
  EXPECT_EQ(w.body.find(kSecret), std::string::npos);
  // The path of the CA file stays hidden too; caConfigured is all that tells of it.
  EXPECT_EQ(w.body.find(tls_.certPath), std::string::npos);

  auto status = send("GET", "/api/status", local);
  auto v = *json::parse(status.body);
  EXPECT_EQ(v["tavikEnabled"], true);
  EXPECT_EQ(json::encode(v["externalIdentity"]), R"({"type":"OIDC","domain":"127.0.0.1"})");

  // The role is refused on reading as well as on changing and checking.
  auto viewer = session("local", {"viewer"});
  for (auto [method, path] :
       {std::pair{"GET", "/api/access/tavik"}, {"PUT", "/api/access/tavik"}, {"POST", "/api/access/tavik/verify"}})
    expectError(send(method, path, viewer, "{}"), 403, "administrator required");
  // Known paths with a method they do not take give 405, HEAD included although GET is served; the
  // unknown path below gives 404.
  for (auto [method, path] : {std::pair{"DELETE", "/api/access/tavik"},
                              {"GET", "/api/access/tavik/verify"},
                              {"POST", "/api/access/tavik"},
                              {"HEAD", "/api/access/tavik"}})
    expectError(send(method, path, local), 405, "method not allowed");
  expectError(send("GET", "/api/access/tavik/other", local), 404, "API route not found");
}

TEST_F(TavikRoutesTest, VerifyChecksDiscoveryAndTrust) {
  // Neither tavik.json nor a fallback file is there, so Tavik starts out disabled and there is
  // nothing to verify.
  start();
  auto local = session("local");
  expectError(verify(local), 409, "Enable and save Tavik before checking connectivity");

  // Disabled settings are saved unchecked; the CA file of the fallback is not
  // there, so the certificate is not trusted.
  auto w = put(local, settings(true, issuer_, "a-secret"));
  ASSERT_EQ(w.status, 200) << w.body;
  // The secret had to be sent this time, as none was stored to keep. The CA shows as not
  // configured.
  EXPECT_EQ(w.body, view(true, issuer_, true, false));
  expectError(verify(local), 502, kDiscoveryFailed);
  // The connection ends at the certificate, before a request is sent. The count also shows that
  // the PUT did not ask the provider.
  EXPECT_EQ(responder_->requests(), 0);

  // The old server goes before the new one opens the same state directory, and its sessions go
  // with it, hence the new session below.
  server_.reset();
  start(fallback_);
  // tavik.json exists now and wins over the fallback file: still no CA.
  expectError(verify(local = session("local")), 502, kDiscoveryFailed);
}

TEST_F(TavikRoutesTest, VerifyAgainstTheResponder) {
  start(fallback_);
  auto local = session("local"), tavik = session("tavik");
  auto ok = verify(local);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, kVerified);
  EXPECT_EQ(verify(tavik).body, kVerified) << "any administrator may check";

  const std::string path = "/realms/kiv" + std::string(kDiscoveryPath);
  // Three answers that must fail alike: the first and the last each change one argument of the
  // good discovery document, the middle one is a redirect.
  const DiscoveryResponder::Answer failures[] = {
      {200, {}, testing::discoveryDocument(issuer_ + "/other", issuer_)},
      {302, {{"Location", issuer_ + "/moved"}}, ""},
      {200, {}, testing::discoveryDocument(issuer_, "https://127.0.0.2:1")},
  };
  for (const auto& a : failures) {
    // Replaces the answer without a PUT or a restart, so the check has to fetch the document anew
    // each time.
    responder_->set(path, a);
    expectError(verify(local), 502, kDiscoveryFailed);
  }

  // A PUT while the provider is asked: the check no longer counts.
  responder_->set(path, {200, {}, testing::discoveryDocument(issuer_, issuer_)});
  // Cleared before the nested PUT is sent, so the hook acts on one request and later checks run
  // undisturbed.
  bool once = true;
  duringDiscovery_ = [&] {
    if (!std::exchange(once, false)) return;
    // Runs while verify still waits for its answer, so a PUT must be able to finish during a
    // check. The values are the ones already stored: saving them is enough to make the running
    // check stale.
    EXPECT_EQ(put(local, settings(true, issuer_)).status, 200);
  };
  expectError(verify(local), 409, "Tavik settings changed; check again");
  // The hook is still in place but spent, so this check gets its ordinary answer.
  EXPECT_EQ(verify(local).body, kVerified);
}

TEST_F(TavikRoutesTest, PutStoresReloadsAndEndsTavikSessions) {
  start(fallback_);
  auto local = session("local"), tavik = session("tavik");
  // The responder has no answer for this issuer. The PUT is accepted all the same, as saving does
  // not ask the provider.
  const std::string other = issuer_ + "2";

  // An empty secret keeps the stored one; the CA file stays.
  auto w = put(local, settings(true, other));
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.body, view(true, other, true));
  const std::string file = tree_.path("state/tavik.json");
  struct stat st {};
  // Looks at the path itself, so a symbolic link in its place would not pass for the file.
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  // The mask takes in the special bits too: the mode must be exactly 0600. Loading refuses a file
  // with any bit for group or others.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The secret and the CA path were not in the PUT; they came from the fallback configuration and
  // are now written to tavik.json.
  EXPECT_EQ(tree_.read("state/tavik.json"), json::encode(json::Value{{"enabled", true},
                                                                     {"issuer", other},
                                                                     {"clientId", "kiv"},
                                                                     {"clientSecret", kSecret},
                                                                     {"redirectUri", kCallback},
                                                                     {"caFile", tls_.certPath}}));
  expectError(send("GET", "/api/access/tavik", tavik), 401, "authentication required");
  EXPECT_EQ(send("GET", "/api/access/tavik", local).status, 200) << "local sessions stay";

  // Also a PUT that changes nothing ends the Tavik sessions.
  tavik = session("tavik");
  EXPECT_EQ(put(local, settings(true, other)).status, 200);
  expectError(send("GET", "/api/access/tavik", tavik), 401, "authentication required");

  // Disabled, with an issuer newTavik would refuse: saved, lengths still checked.
  w = put(local, settings(false, "http://not exact/", "new-secret"));
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.body, view(false, "http://not exact/", true));
  EXPECT_NE(tree_.read("state/tavik.json").find("\"clientSecret\":\"new-secret\""), std::string::npos);

  // A restart reads tavik.json, not the fallback file.
  server_.reset();
  start(fallback_);
  local = session("local");
  // The fallback file would give an enabled view with issuer_, so this answer can come from
  // tavik.json alone.
  EXPECT_EQ(send("GET", "/api/access/tavik", local).body, view(false, "http://not exact/", true));
  expectError(verify(local), 409, "Enable and save Tavik before checking connectivity");
  // Sent without a secret, so "new-secret" is kept. The CA path has come through the disabled
  // state and the restart as well, or the check below would not trust the responder.
  w = put(local, settings(true, issuer_));
  EXPECT_EQ(w.body, view(true, issuer_, true));
  EXPECT_EQ(verify(local).body, kVerified);
}

TEST_F(TavikRoutesTest, RefusedPutsChangeNothing) {
  start(fallback_);
  auto local = session("local"), tavik = session("tavik");
  const std::string before = view(true, issuer_, true);
  // Neither value is too long by itself: 2048 and 4096 are one less than the lengths refused in
  // the cases. Escaped, they take 2048 * 6 + 4096 * 6 = 36864 bytes, and it is the size of the
  // encoded file that is refused.
  const std::string escaped(2048, '<');  // six bytes each in the file
  struct Case {
    std::string name;
    json::Value body;
    int status;
    std::string message;
    std::function<void()> prepare = [] {};
  };
  // The length cases are disabled settings, so no URL or credential rule can refuse them first.
  // The unwritable case comes last because its directory stays at the place of tavik.json, where a
  // file cannot be renamed over it.
  const Case cases[] = {
      {"long issuer", settings(false, std::string(2049, 'i')), 400, "Tavik settings exceed allowed lengths"},
      {"long client id",
       {{"enabled", false}, {"issuer", ""}, {"clientId", std::string(257, 'c')}},
       400,
       "Tavik settings exceed allowed lengths"},
      {"long secret", settings(false, "", std::string(4097, 's')), 400, "Tavik settings exceed allowed lengths"},
      {"file over its limit", settings(false, escaped, std::string(4096, '<')), 400,
       "Tavik settings exceed allowed lengths"},
      {"caFile member",
       {{"enabled", true}, {"issuer", issuer_}, {"caFile", "/etc/ssl/certs/x.pem"}},
       400,
       "invalid JSON request"},
      {"insecure issuer", settings(true, issuer_ + "?x=1"), 400,
       "Tavik URLs require exact HTTPS URLs without credentials, query or fragment"},
      {"issuer ending in /", settings(true, issuer_ + "/"), 400,
       "Tavik config requires confidential client credentials and exact KIV callback"},
      {"unwritable", settings(true, issuer_), 500, "cannot save private Tavik settings",
       [&] { tree_.mkdir("state/tavik.json"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    // A PUT that went through would change the view or end the Tavik session, so the two requests
    // after this one catch a refusal that was only half done.
    expectError(put(local, c.body), c.status, c.message);
    EXPECT_EQ(send("GET", "/api/access/tavik", local).body, before);
    EXPECT_EQ(send("GET", "/api/access/tavik", tavik).status, 200) << "the Tavik session stays";
  }
  // The client in use still works after the failed save, though no settings file could be written.
  EXPECT_EQ(verify(local).body, kVerified);

  // The body is acceptable and saving it would now give 500, so the 403 shows that the session is
  // refused before anything is written.
  expectError(put(tavik, settings(true, issuer_)), 403,
              "Sign in with the local recovery administrator to change Tavik settings");
}

}  // namespace
}  // namespace kiv::management
