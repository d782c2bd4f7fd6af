/*
 * Tests the server's identity handling: setup, login, logout, named administrators, the state file
 * and the owner digest. Requests go through ServeHTTP in process, and the tests also look at the
 * server's own sessions and state and at the file on disk. A client is a cookie with its CSRF
 * token, so a sign-in first takes both from an anonymous status request and then swaps them for
 * those of the new session. The fixture gives a test its own temporary tree, server and hand-moved
 * clock, and calling start() again on the same tree plays a restart.
 */
#include "management/identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "kivtest/tempdir.h"
#include "management/server_testing.h"
#include "management/tavik.h"
#include "management/tavik_testing.h"
#include "platform/files.h"
#include "platform/json.h"

namespace kiv::management {
namespace {

using namespace std::chrono_literals;
using testing::FakeRequest;
using testing::AcceptingCompiler;
using testing::FakeResponse;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr char kOrigin[] = "https://192.0.2.10";
constexpr char kHost[] = "192.0.2.10";
constexpr char kPassword[] = "correct horse battery";
// Compared with the answer byte for byte, so the en dashes have to arrive as plain UTF-8 and not
// as JSON escapes.
const std::string kRule =
    "username must be 3\u201364 letters, digits, dots, underscores or hyphens and start with a letter; "
    "password must be 12\u2013128 bytes";
const std::string kSalt = "00112233445566778899aabbccddeeff";
const std::string kHash(64, 'a');
const std::string kDraft = testing::kValidDraft;

// Makes an account in the loader's form without hashing a password; 600000 is the count setup
// stores, and the loader refuses 100000.
credential fakeCredential(std::string name) {
  return {.Username = std::move(name), .Salt = kSalt, .Hash = kHash, .Iterations = 600000};
}

std::string body(std::string_view username, std::string_view password) {
  return platform::json::encode(platform::json::Value{{"username", username}, {"password", password}});
}

// Holds what outlives a restart, the tree and the clock, next to the server that start() replaces.
// The tree is declared before the server, so the server is destroyed while its state directory
// still exists.
class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // The new server is built from the state directory while the old one, if there is one, still
  // stands, and then takes its place. When New fails, only start() returns early and server_ keeps
  // what it held.
  void start() {
    auto s = New(options());
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    // Read at each call, so adding to clock_ moves the server's time at once and no test has to
    // sleep.
    server_->now = [this] { return clock_; };
  }
  Options options() {
    Options o;
    o.Origin = kOrigin;
    o.StateDir = tree_.path("state");
    o.DefaultConfig = kDraft;
    o.Compiler = std::make_shared<AcceptingCompiler>();
    return o;
  }
  std::string statePath() { return tree_.path("state/state.json"); }

  struct Client {
    std::string cookie;
    std::string csrf;
  };

  FakeResponse serve(FakeRequest r) {
    FakeResponse w;
    server_->ServeHTTP(r, w);
    return w;
  }
  FakeResponse get(std::string path, const Client& c = {}) {
    return serve(FakeRequest("GET", std::move(path), {{"Host", kHost}, {"Cookie", c.cookie}}));
  }
  FakeResponse send(std::string method, std::string path, const Client& c, std::string b = "{}") {
    // The length is taken here, before the return statement moves the body away.
    Headers h{{"Host", kHost}, {"Origin", kOrigin}, {"Cookie", c.cookie}, {"X-CSRF-Token", c.csrf},
              {"Content-Type", "application/json"}, {"Content-Length", std::to_string(b.size())}};
    return serve(FakeRequest(std::move(method), std::move(path), std::move(h), std::move(b)));
  }
  // Keeps the name=value part that a browser would send back: "__Host-kiv-session=abc; Path=/"
  // gives "__Host-kiv-session=abc".
  static std::string cookieOf(const FakeResponse& w) {
    auto c = w.header("Set-Cookie");
    return c.substr(0, c.find(';'));
  }
  // Sends no session cookie, so each call gets a session of its own, with the matching token from
  // the answer's JSON.
  Client anonymous() {
    auto w = get("/api/status");
    return {cookieOf(w), platform::json::parse(w.body)->at("csrfToken").get<std::string>()};
  }
  // Signs in through setup or login; the client of the new session.
  Client signIn(std::string path, std::string_view user, std::string_view password = kPassword) {
    auto w = send("POST", std::move(path), anonymous(), body(user, password));
    // EXPECT, as ASSERT cannot be used in a function that returns a value; the empty client
    // returned below then fails in the caller's next requests.
    EXPECT_EQ(w.status, 200) << w.body;
    if (w.status != 200) return {};
    return {cookieOf(w), platform::json::parse(w.body)->at("csrfToken").get<std::string>()};
  }
  // A Tavik administrator's session, made directly: the Tavik sign-in is not ours.
  Client tavikAdministrator(std::string issuer = "https://id.example", std::string subject = "user-7") {
    FakeResponse w;
    // The session is written into the server directly and its cookie into w; the token comes from
    // the returned session, as there is no answer body to parse.
    auto s = server_->newSessionPrincipal(w, FakeRequest("POST", "/x"), true, std::nullopt,
                                          {.Issuer = std::move(issuer), .Subject = std::move(subject),
                                           .Username = "alice", .Backend = "tavik", .Roles = {"admin"}});
    return {cookieOf(w), s.CSRF};
  }
  static void expectError(const FakeResponse& w, int status, const std::string& message) {
    EXPECT_EQ(w.status, status) << w.body;
    // The whole body must match, closing newline included. The message is pasted in without JSON
    // escaping, so it must hold no quote or backslash.
    EXPECT_EQ(w.body, "{\"error\":\"" + message + "\"}\n");
  }
  void writeState(const platform::json::Value& v, mode_t mode = 0600) {
    tree_.write("state/state.json", platform::json::encode(v), mode);
  }
  // Returned as JSON so that a test can break one member at a time. Revision 3 differs from the 1
  // that setup writes, which shows that a loaded state came from the file.
  platform::json::Value validState() {
    return toValue(diskState{.Format = 1, .Admin = fakeCredential("admin1"), .Administrators = {},
                             .Config = kDraft, .Revision = 3});
  }

  kivtest::TempTree tree_;
  std::unique_ptr<Server> server_;
  Time clock_ = Time{} + 1000000s;
};

TEST(Identity, UsernameAndPasswordRules) {
  // Both sides of each length limit: 2 letters fail and 3 pass, 64 pass and 65 fail. The rest try
  // the first character and the allowed set, where a non-ASCII letter is refused.
  const std::pair<std::string, bool> names[] = {
      {"ab", false}, {"1admin", false}, {"abc", true}, {"a" + std::string(63, 'b'), true},
      {"a" + std::string(64, 'b'), false}, {"a.b_c-d9", true}, {"ab c", false}, {"_abc", false},
      {"abç", false}, {"", false},
  };
  for (const auto& [n, ok] : names) EXPECT_EQ(validUsername(n), ok) << n;
  const std::pair<std::string, bool> passwords[] = {
      {std::string(11, 'x'), false}, {std::string(12, 'x'), true}, {std::string(128, 'x'), true},
      {std::string(129, 'x'), false}, {std::string(6 * 2, 'x'), true},
  };
  for (const auto& [p, ok] : passwords) EXPECT_EQ(validPassword(p), ok) << p.size();
  // This one passes whether bytes or characters are counted; the six-character text further down
  // tells the two apart.
  std::string twelveTwoByte;
  for (int i = 0; i < 12; ++i) twelveTwoByte += "\u00e9";  // 24 bytes, 12 characters
  EXPECT_TRUE(validPassword(twelveTwoByte));
  std::string sixTwoByte;
  for (int i = 0; i < 6; ++i) sixTwoByte += "\u00e9";  // 12 bytes pass: bytes are counted
  EXPECT_TRUE(validPassword(sixTwoByte));
}

TEST_F(IdentityTest, SetupRefusesBadInputWithTheRule) {
  for (const auto& b : {body("ab", kPassword), body("admin1", std::string(11, 'x')),
                        body("admin1", std::string(129, 'x')), body("1admin", kPassword)})
    expectError(send("POST", "/api/setup", anonymous(), b), 400, kRule);
  // The password is too short as well, yet the answer names the JSON: the unknown member is
  // refused before the rule is looked at.
  expectError(send("POST", "/api/setup", anonymous(), R"({"username":"admin1","password":"x","x":1})"), 400,
              "invalid JSON request");
  EXPECT_FALSE(server_->Initialized());
  EXPECT_EQ(::access(statePath().c_str(), F_OK), -1);
}

TEST_F(IdentityTest, SetupOnceThenLogin) {
  expectError(send("POST", "/api/login", anonymous(), body("admin1", kPassword)), 409, "initial setup is required");
  auto other = anonymous();
  auto caller = anonymous();
  auto w = send("POST", "/api/setup", caller, body("admin1", kPassword));
  ASSERT_EQ(w.status, 200) << w.body;
  auto answer = platform::json::parse(w.body);
  EXPECT_EQ(answer->at("username"), "admin1");
  Client admin{cookieOf(w), answer->at("csrfToken").get<std::string>()};
  // Every earlier session is gone, the caller's anonymous one too.
  EXPECT_EQ(server_->sessions.size(), 1u);
  EXPECT_FALSE(server_->current(FakeRequest("GET", "/", {{"Cookie", other.cookie}})).valid);
  EXPECT_FALSE(server_->current(FakeRequest("GET", "/", {{"Cookie", caller.cookie}})).valid);

  ASSERT_TRUE(server_->state.Admin);
  EXPECT_EQ(server_->state.Revision, 1);
  EXPECT_EQ(server_->state.Config, kDraft);
  EXPECT_EQ(server_->state.Admin->Iterations, 600000);
  // Hex text: 32 digits are 16 bytes of salt, 64 digits are a 32-byte hash.
  EXPECT_EQ(server_->state.Admin->Salt.size(), 32u);
  EXPECT_EQ(server_->state.Admin->Hash.size(), 64u);
  auto info = platform::lstatPath(statePath());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->perm(), 0600u);
  std::string saved = tree_.read("state/state.json");
  EXPECT_EQ(saved, platform::json::encode(toValue(server_->state)));
  // Fixes the member order on disk, with format first and revision last, and shows that config is
  // stored as the draft's own text.
  EXPECT_TRUE(saved.starts_with("{\"format\":1,\"admin\":{\"username\":\"admin1\",\"salt\":\""));
  EXPECT_TRUE(saved.ends_with(",\"config\":" + kDraft + ",\"revision\":1}"));

  auto meAnswer = get("/api/me", admin);
  EXPECT_EQ(meAnswer.status, 200);
  EXPECT_EQ(meAnswer.body, "{\"username\":\"admin1\",\"issuer\":\"https://192.0.2.10\",\"sub\":\"admin1\","
                           "\"backend\":\"local\",\"roles\":[\"admin\"],\"csrfToken\":\"" +
                               admin.csrf + "\",\"powerControl\":false,\"updateControl\":false,"
                                            "\"networkControl\":false}\n");

  expectError(send("POST", "/api/setup", anonymous(), body("admin1", kPassword)), 409,
              "initial setup is already complete");

  struct Case {
    std::string user, password;
    int status;
  };
  const Case cases[] = {
      {"admin1", kPassword, 200},
      {"Admin1", kPassword, 401},  // exact comparison
      {"admin1", "wrong password!", 401},
      {"nobody", kPassword, 401},
  };
  for (const auto& c : cases) {
    auto l = send("POST", "/api/login", anonymous(), body(c.user, c.password));
    EXPECT_EQ(l.status, c.status) << c.user << " " << l.body;
    // A wrong password and an unknown name get the same text, so the answer does not tell which
    // names exist.
    if (c.status == 401) {
      EXPECT_EQ(l.body, "{\"error\":\"invalid username or password\"}\n");
    }
    clock_ += 61s;  // a new window for the sign-in limit
  }
}

TEST_F(IdentityTest, LogoutEndsTheSession) {
  auto admin = signIn("/api/setup", "admin1");
  // The refused body must leave the session alive, since the next request signs out with the same
  // cookie and token.
  expectError(send("POST", "/api/logout", admin, R"({"x":1})"), 400, "invalid JSON request");
  auto w = send("POST", "/api/logout", admin);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"ok\":true}\n");
  EXPECT_TRUE(w.header("Set-Cookie").starts_with("__Host-kiv-session=; Path=/; Max-Age=0;")) << w.header("Set-Cookie");
  expectError(get("/api/me", admin), 401, "authentication required");
  expectError(send("POST", "/api/logout", admin), 401, "authentication required");
}

TEST_F(IdentityTest, RestartKeepsTheStateAndDropsSessions) {
  auto admin = signIn("/api/setup", "admin1");
  // Builds a second server on the same directory: the account comes from the file, while sessions
  // live in memory only.
  start();
  EXPECT_TRUE(server_->Initialized());
  EXPECT_TRUE(server_->sessions.empty());
  expectError(get("/api/me", admin), 401, "authentication required");
  signIn("/api/login", "admin1");
}

TEST_F(IdentityTest, StateFileChecksAtStart) {
  // Each message stands for one stage of loading: the file's type, mode and size, then its JSON,
  // then the values of the main state, then the named accounts.
  const std::string nonprivate = "invalid or nonprivate state file";
  const std::string invalid = "invalid state; refusing to reset identity";
  const std::string identity = "invalid identity state; refusing to reset identity";
  const std::string named = "invalid named administrator state";
  using V = platform::json::Value;
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string error;  // empty: starts
  };
  auto with = [&](std::function<void(V&)> edit, mode_t mode = 0600) {
    // Copies edit and the mode, because the returned function runs long after with() has ended.
    return [=, this] {
      V v = validState();
      edit(v);
      writeState(v, mode);
    };
  };
  auto administrators = [](std::vector<credential> list) {
    return [list](V& v) {
      v["administrators"] = V::array();
      for (const auto& c : list) v["administrators"].push_back(toValue(c));
    };
  };
  std::vector<credential> full, tooMany;
  // Indexes 0 to 30 fill full with 31 accounts and index 31 goes to tooMany, which then takes
  // those 31 as well and holds 32, one over the limit.
  for (int i = 0; i < 32; ++i) (i < 31 ? full : tooMany).push_back(fakeCredential("op" + std::to_string(i)));
  tooMany.insert(tooMany.end(), full.begin(), full.end());
  // Modes count only by their group and other bits, so 0400 starts and 0604 does not. The
  // oversized file is all spaces, yet it is refused as a file and not as bad JSON, so the size
  // check comes before decoding.
  const Case cases[] = {
      {"valid", with([](V&) {}), ""},
      {"mode 0400", with([](V&) {}, 0400), ""},
      {"mode 0640", with([](V&) {}, 0640), nonprivate},
      {"mode 0604", with([](V&) {}, 0604), nonprivate},
      {"symbolic link",
       [&] {
         // The link leads to a valid state, so it is refused for being a link and not for what it
         // holds.
         auto target = tree_.write("elsewhere.json", platform::json::encode(validState()));
         ASSERT_EQ(::symlink(target.c_str(), statePath().c_str()), 0);
       },
       nonprivate},
      {"directory", [&] { tree_.mkdir("state/state.json"); }, nonprivate},
      {"too large", [&] { tree_.write("state/state.json", std::string(266241, ' ')); }, nonprivate},
      {"unknown member", with([](V& v) { v["extra"] = 1; }), invalid},
      {"not JSON", [&] { tree_.write("state/state.json", "{\"format\":1"); }, invalid},
      {"duplicate member",
       [&] { tree_.write("state/state.json", R"({"format":1,"format":1})"); }, invalid},
      {"revision 0", with([](V& v) { v["revision"] = 0; }), identity},
      {"revision missing", with([](V& v) { v.erase("revision"); }), identity},
      {"format 2", with([](V& v) { v["format"] = 2; }), identity},
      {"no administrator", with([](V& v) { v["admin"] = nullptr; }), identity},
      {"bad username", with([](V& v) { v["admin"]["username"] = "1admin"; }), identity},
      {"iterations", with([](V& v) { v["admin"]["iterations"] = 100000; }), identity},
      {"short salt", with([](V& v) { v["admin"]["salt"] = "0011"; }), identity},
      {"upper-case hash", with([](V& v) { v["admin"]["hash"] = std::string(64, 'A'); }), ""},
      {"hash not hex", with([](V& v) { v["admin"]["hash"] = std::string(64, 'g'); }), identity},
      {"named administrators", with(administrators(full)), ""},
      {"32 named", with(administrators(tooMany)), "administrator capacity exceeded"},
      {"named equals bootstrap ignoring case", with(administrators({fakeCredential("ADMIN1")})), named},
      {"named twice", with(administrators({fakeCredential("op"), fakeCredential("Op")})), named},
      {"named with short hash",
       with(administrators({credential{.Username = "op", .Salt = kSalt, .Hash = "00", .Iterations = 600000}})),
       named},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // A case may leave a file, a link or a directory at the state path, so each one starts from an
    // empty directory.
    std::filesystem::remove_all(tree_.path("state"), ec);
    tree_.mkdir("state");
    c.make();
    auto s = New(options());
    if (c.error.empty()) {
      ASSERT_TRUE(s) << c.name << ": " << s.error().message();
      EXPECT_TRUE((*s)->Initialized()) << c.name;
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().message(), c.error) << c.name;
    }
  }
}

TEST_F(IdentityTest, StateWithoutConfigKeepsTheDefaultDraft) {
  auto v = validState();
  // Only the draft falls back to DefaultConfig; the account and revision 3 still come from the
  // file.
  v.erase("config");
  writeState(v);
  start();
  EXPECT_EQ(server_->state.Config, kDraft);
  EXPECT_EQ(server_->state.Revision, 3);
  EXPECT_EQ(server_->state.Admin->Username, "admin1");
}

TEST_F(IdentityTest, SaveRefusesWhatTheLoaderWouldNot) {
  auto admin = signIn("/api/setup", "admin1");
  const std::string before = tree_.read("state/state.json");
  diskState big = server_->state;
  // A JSON string whose text alone is as long as the file limit, so the encoded state must exceed
  // it.
  big.Config = "\"" + std::string(kStateFileLimit, 'x') + "\"";
  EXPECT_FALSE(save(*server_, big));
  EXPECT_EQ(tree_.read("state/state.json"), before);
  // A failed save of an administrator answers and changes nothing.
  server_->state.Config = big.Config;
  expectError(send("POST", "/api/administrators", admin, body("operator1", kPassword)), 500,
              "could not persist identity");
  // The oversized draft now sits in the live state, so the handler's own save fails; the account
  // must then be missing in memory as well as on disk.
  EXPECT_TRUE(server_->state.Administrators.empty());
  EXPECT_EQ(tree_.read("state/state.json"), before);
}

TEST_F(IdentityTest, Administrators) {
  auto admin = signIn("/api/setup", "admin1");
  const std::string rule = "valid username and a 12\u2013128 byte password required";
  expectError(send("POST", "/api/administrators", admin, body("ab", kPassword)), 400, rule);
  expectError(send("POST", "/api/administrators", admin, body("operator1", "short")), 400, rule);
  auto created = send("POST", "/api/administrators", admin, body("operator1", kPassword));
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.body, "{\"username\":\"operator1\"}\n");
  // Names are compared ignoring case when an account is created, for named accounts and the
  // bootstrap one alike, although login wants the exact spelling.
  expectError(send("POST", "/api/administrators", admin, body("Operator1", kPassword)), 409,
              "administrator already exists");
  expectError(send("POST", "/api/administrators", admin, body("ADMIN1", kPassword)), 409,
              "administrator already exists");
  EXPECT_EQ(get("/api/administrators", admin).body, "{\"administrators\":[\"admin1\",\"operator1\"]}\n");
  EXPECT_EQ(server_->state.Revision, 1);

  // Revision and draft untouched, the file holds the new list.
  start();
  ASSERT_EQ(server_->state.Administrators.size(), 1u);
  EXPECT_EQ(server_->state.Administrators[0].Username, "operator1");
  admin = signIn("/api/login", "admin1");
  clock_ += 61s;
  auto op = signIn("/api/login", "operator1");
  EXPECT_EQ(get("/api/administrators", op).status, 200);

  expectError(send("DELETE", "/api/administrators/admin1", op), 409, "bootstrap administrator cannot be removed");
  // Removal compares the exact name, so ADMIN1 is neither the bootstrap account nor a named one.
  expectError(send("DELETE", "/api/administrators/ADMIN1", op), 404, "administrator not found");
  // With the slash the name is empty and not found; without it the path is the collection, which
  // has no DELETE.
  expectError(send("DELETE", "/api/administrators/", op), 404, "administrator not found");
  expectError(send("DELETE", "/api/administrators", op), 405, "unsupported administrator operation");
  expectError(send("PUT", "/api/administrators", op), 405, "unsupported administrator operation");
  expectError(get("/api/administrators/operator1", op), 405, "unsupported administrator operation");

  auto removed = send("DELETE", "/api/administrators/operator1", admin);
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, "{\"removed\":true}\n");
  // Removal also ends the removed account's open session, while the session that asked for it goes
  // on.
  expectError(get("/api/me", op), 401, "authentication required");
  EXPECT_EQ(get("/api/me", admin).status, 200);
  expectError(send("DELETE", "/api/administrators/operator1", admin), 404, "administrator not found");
  EXPECT_EQ(get("/api/administrators", admin).body, "{\"administrators\":[\"admin1\"]}\n");
}

TEST_F(IdentityTest, AdministratorCapacityAndCallers) {
  auto admin = signIn("/api/setup", "admin1");
  for (int i = 0; i < 31; ++i) server_->state.Administrators.push_back(fakeCredential("op" + std::to_string(i)));
  // With the list full, the order of checks shows: a bad name still gets 400, but op3, which
  // exists already, gets the capacity answer, so capacity comes before the duplicate check.
  expectError(send("POST", "/api/administrators", admin, body("ab", kPassword)), 400,
              "valid username and a 12\u2013128 byte password required");
  expectError(send("POST", "/api/administrators", admin, body("op3", kPassword)), 409,
              "administrator capacity reached");
  expectError(send("POST", "/api/administrators", admin, body("fresh1", kPassword)), 409,
              "administrator capacity reached");

  // Every request of a Tavik session is checked with the provider first: a
  // responder that grants the session's subject "admin" stands in for it.
  const auto tls = testing::selfSignedFiles(tree_, "idp");
  testing::DiscoveryResponder provider(tls);
  provider.set("/.well-known/openid-configuration",
               {200, {}, testing::discoveryDocument(provider.origin(), provider.origin())});
  provider.set("/userinfo", {200, {}, "{\"sub\":\"user-7\",\"roles\":[\"admin\"]}"});
  provider.start();
  TavikConfig config;
  config.Issuer = provider.origin();
  config.ClientID = "kiv";
  config.ClientSecret = "secret";
  config.RedirectURI = std::string(kOrigin) + "/api/auth/tavik/callback";
  config.CAFile = tls.certPath;
  auto runtime = newTavik(kOrigin, config);
  ASSERT_TRUE(runtime) << runtime.error().message();
  server_->tavik = *runtime;
  // The provider confirms the admin role, so the refusal rests on the backend alone: these routes
  // want a local account.
  expectError(get("/api/administrators", tavikAdministrator()), 403, "local administrator required");
  expectError(send("DELETE", "/api/administrators/op1", tavikAdministrator()), 403, "local administrator required");
  // A local session whose administrator no longer exists.
  FakeResponse w;
  auto gone = server_->newSessionPrincipal(w, FakeRequest("POST", "/x"), true, std::nullopt,
                                           {.Issuer = kOrigin, .Subject = "ghost", .Username = "ghost",
                                            .Backend = "local", .Roles = {"admin"}});
  // 403 and not 401: the session is valid, but its name matches no account.
  expectError(get("/api/administrators", {cookieOf(w), gone.CSRF}), 403, "local administrator required");
}

TEST_F(IdentityTest, OwnerDigest) {
  server_->state.Admin = fakeCredential("admin1");
  server_->state.Administrators = {fakeCredential("operator1")};
  auto ownerOf = [&](const Client& c) {
    return sessionOwner(*server_, FakeRequest("POST", "/api/network", {{"Cookie", c.cookie}}));
  };
  auto local = [&](std::string name) {
    FakeResponse w;
    server_->newSessionPrincipal(w, FakeRequest("POST", "/x"), true, std::nullopt,
                                 {.Issuer = kOrigin, .Subject = name, .Username = name, .Backend = "local",
                                  .Roles = {"admin"}});
    return Client{cookieOf(w), ""};
  };
  // SHA-256 of "admin1:<salt>" and of "tavik\0<issuer>\0<subject>", computed by sha256sum.
  const std::string localOwner = "1b6d13f370a6e869b5506a72967a58e1b7cd76b630af8b3c2c8e6770a0253785";
  // Local accounts, and a request with no session at all, share the digest made from the bootstrap
  // account's name and salt.
  EXPECT_EQ(ownerOf(local("admin1")), localOwner);
  EXPECT_EQ(ownerOf(local("operator1")), localOwner);
  EXPECT_EQ(ownerOf(Client{}), localOwner);
  EXPECT_EQ(ownerOf(tavikAdministrator("https://id.example", "user-7")),
            "7b14b33a1353751a315b41cac4591f5f8141459d62108502d039880420c56bd2");
  // A second session of the same subject gives the same digest, so it follows the identity and not
  // the session.
  EXPECT_EQ(ownerOf(tavikAdministrator("https://id.example", "user-7")),
            "7b14b33a1353751a315b41cac4591f5f8141459d62108502d039880420c56bd2");
  // The same subject at another issuer is another owner.
  EXPECT_EQ(ownerOf(tavikAdministrator("https://id2.example", "user-7")),
            "746e846ec46d903cecac465a9fbafb40ba09f97816c22493dd8fb86ef7ca678a");
}

}  // namespace
}  // namespace kiv::management
