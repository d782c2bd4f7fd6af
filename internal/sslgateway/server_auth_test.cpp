/*
 * Runs the sign-in exchange against a real Server with fake requests, responses and accounts, and
 * compares statuses, headers and often whole bodies. Each test calls build first, since the server
 * pointer is empty until then; password tests then fetch a challenge, put it into a reply and
 * inspect the ticket. Expiry and full tables are produced by editing the server's maps under its
 * mutex, not by waiting or by sending thousands of requests. The certificate fixture adds a client
 * certificate and a verifier that can be told to refuse.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/crypto.h"
#include "platform/encoding.h"
#include "sslgateway/gateway_testing.h"

namespace kiv::sslgateway {
namespace {

using namespace std::chrono_literals;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::QueueDevice;
using testing::TestAccounts;

SystemTime now() { return SystemTime(std::chrono::system_clock::now()); }

// The first %s takes the challenge and the second the option list. The result is compared with the
// whole body, so a change to the document in authenticate must be repeated here.
constexpr std::string_view kAuthRequest =
    "<config-auth type=\"auth-request\"><auth-method>username-password</auth-method><opaque>"
    "<kiv-challenge>%s</kiv-challenge></opaque><auth id=\"main\"><form><select name=\"group_list\">%s"
    "</select><input name=\"username\" type=\"text\"/><input name=\"password\" type=\"password\"/>"
    "</form></auth></config-auth>";

// The second search starts at the beginning again and finds the remaining %s only because a
// contains none. The format needs both marks, since replace throws when find returns npos.
std::string fill(std::string_view format, const std::string& a, const std::string& b) {
  std::string out(format);
  out.replace(out.find("%s"), 2, a);
  out.replace(out.find("%s"), 2, b);
  return out;
}

// The values go in unescaped, so a "&" or "<" in a user name or password would change the document
// itself.
std::string reply(const std::string& challenge, const std::string& user, const std::string& password) {
  return "<config-auth type=\"auth-reply\"><opaque><kiv-challenge>" + challenge +
         "</kiv-challenge></opaque><auth><username>" + user + "</username><password>" + password +
         "</password></auth></config-auth>";
}

class ExchangeTest : public ::testing::Test {
 protected:
  // The server gets whatever accounts_ points to at this moment, so a test that wants other
  // accounts must assign them before calling build.
  void build(Config c = testing::gatewayConfig()) {
    auto s = New(accounts_, std::make_shared<QueueDevice>(), std::move(c));
    ASSERT_TRUE(s) << s.error().message();
    server_ = *s;
  }
  FakeResponse serve(FakeRequest& r) {
    FakeResponse w;
    server_->ServeHTTP(w, r);
    return w;
  }
  // Posts without an explicit remote share one address and so one rate window: a test has 20 of
  // them before the answer turns to 429.
  FakeResponse post(const std::string& body, const std::string& remote = "198.51.100.7:40000") {
    FakeRequest r("POST", "/", body);
    r.remote = remote;
    return serve(r);
  }
  // "<kiv-challenge>" is 15 characters long and the token after it 64 hex digits. A refused "init"
  // yields an empty string. Every call spends one request of the address's window.
  std::string challenge(const std::string& remote = "198.51.100.7:40000") {
    auto w = post("<config-auth type=\"init\"/>", remote);
    auto at = w.body.find("<kiv-challenge>");
    return at == std::string::npos ? std::string() : w.body.substr(at + 15, 64);
  }
  // Compares the whole body, newline included, so an answer that reveals more than the fixed
  // sentence fails the test.
  static void expectError(const FakeResponse& w, int status, const std::string& sentence) {
    EXPECT_EQ(w.status, status) << w.body;
    EXPECT_EQ(w.body, sentence + "\n");
    EXPECT_EQ(w.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.get("Cache-Control"), "no-store");
  }

  // Shared with the server, so changes made to it after build apply to the next request.
  std::shared_ptr<TestAccounts> accounts_ = std::make_shared<TestAccounts>();
  std::shared_ptr<Server> server_;
};

// Versions are the TLS wire numbers: 0x0304 is TLS 1.3, 0x0303 is 1.2 and 0x0302 is 1.1. Each row
// departs from a valid request in one respect, so its status can be traced to that.
TEST_F(ExchangeTest, TLSAndRouting) {
  build();
  struct Case {
    const char* name;
    std::string method, path, remote;
    int version;
    bool tls;
    int status;
    const char* sentence;
  };
  const Case cases[] = {
      {"plain HTTP", "POST", "/", "198.51.100.7:1", 0x0304, false, 403, "TLS required"},
      {"TLS 1.1", "POST", "/", "198.51.100.7:1", 0x0302, true, 403, "TLS required"},
      {"no client address", "POST", "/", "", 0x0304, true, 403, "TLS required"},
      {"GET /", "GET", "/", "198.51.100.7:1", 0x0304, true, 404, "404 page not found"},
      {"POST elsewhere", "POST", "/auth", "198.51.100.7:1", 0x0304, true, 404, "404 page not found"},
      {"CONNECT elsewhere", "CONNECT", "/", "198.51.100.7:1", 0x0304, true, 404, "404 page not found"},
  };
  for (const auto& tc : cases) {
    FakeRequest r(tc.method, tc.path, "<config-auth type=\"init\"/>");
    r.remote = tc.remote;
    r.withTLS = tc.tls;
    r.tlsState.version = tc.version;
    SCOPED_TRACE(tc.name);
    expectError(serve(r), tc.status, tc.sentence);
  }
  // TLS 1.2 is enough.
  FakeRequest r("POST", "/", "<config-auth type=\"init\"/>");
  r.tlsState.version = 0x0303;
  EXPECT_EQ(serve(r).status, 200);
}

// The XML declaration, the line breaks around the element and a matching group must not disturb
// the answer.
TEST_F(ExchangeTest, InitAnswersTheAuthRequestDocument) {
  build();
  auto w = post("<?xml version=\"1.0\"?>\n<config-auth type=\"init\"><group-select>KIV</group-select></config-auth>\n");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.get("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_EQ(w.get("Cache-Control"), "no-store");
  auto at = w.body.find("<kiv-challenge>");
  ASSERT_NE(at, std::string::npos);
  std::string c = w.body.substr(at + 15, 64);
  EXPECT_EQ(c.find_first_not_of("0123456789abcdef"), std::string::npos) << c;
  EXPECT_EQ(w.body, fill(kAuthRequest, c, "<option>KIV</option>"));
  // Requests lock mu themselves, so the tables are examined only after the last post of the test.
  std::lock_guard l(*server_->mu);
  ASSERT_TRUE(server_->challenges->contains(c));
  // The port is dropped: a reply may come over a new connection from the same address.
  EXPECT_EQ(server_->challenges->at(c).peer, "198.51.100.7");
}

TEST_F(ExchangeTest, OptionListNamesTheProfiles) {
  Config c = testing::gatewayConfig();
  c.ProfileName = "staff";
  build(c);
  auto w = post("<config-auth type=\"init\"/>");
  EXPECT_NE(w.body.find("<option>staff</option></select>"), std::string::npos) << w.body;
  // Read anew for each "init", so the running server picks up the list. The names hold all five
  // characters that escapeHTML replaces.
  server_->cfg.profileNames = {"staff", "R&D <\"lab\">", "it's"};
  w = post("<config-auth type=\"init\"/>");
  EXPECT_NE(w.body.find("<option>staff</option><option>R&amp;D &lt;&#34;lab&#34;&gt;</option>"
                        "<option>it&#39;s</option></select>"),
            std::string::npos)
      << w.body;
}

// An empty group is accepted like a missing one. "KIV" is only the fallback for a profile without
// a name, so it fails once the name is "staff", and the comparison is case-sensitive.
TEST_F(ExchangeTest, GroupSelectMustNameThisProfile) {
  Config c = testing::gatewayConfig();
  c.ProfileName = "staff";
  build(c);
  const char* init = "<config-auth type=\"init\"><group-select>%s</group-select></config-auth>";
  auto with = [&](const std::string& g) {
    std::string body = init;
    body.replace(body.find("%s"), 2, g);
    return post(body);
  };
  EXPECT_EQ(with("staff").status, 200);
  EXPECT_EQ(with("").status, 200);
  expectError(with("KIV"), 401, "Authentication failed");
  expectError(with("Staff"), 401, "Authentication failed");
}

TEST_F(ExchangeTest, PasswordExchangeIssuesASingleUseTicket) {
  build();
  std::string c = challenge();
  // Taken before the request, so the expiry must lie between before + 30 s and the later now() +
  // 30 s. The lower bound below leaves one second of slack.
  auto before = now();
  auto w = post(reply(c, "alice", accounts_->password));
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.get("Content-Type"), "application/xml; charset=utf-8");
  auto at = w.body.find("<session-token>");
  ASSERT_NE(at, std::string::npos);
  std::string ticket = w.body.substr(at + 15, 64);
  EXPECT_EQ(w.body, "<config-auth type=\"complete\"><session-token>" + ticket + "</session-token></config-auth>");
  EXPECT_EQ(w.get("Set-Cookie"), "webvpn=" + ticket + "; Path=/; Max-Age=30; HttpOnly; Secure; SameSite=Strict");
  std::lock_guard l(*server_->mu);
  ASSERT_TRUE(server_->tickets.contains(ticket));
  // A reference into the map, usable because the lock is held until the test ends.
  const grant& g = server_->tickets.at(ticket);
  EXPECT_EQ(g.user, "alice");
  EXPECT_EQ(g.revision, 7u);
  EXPECT_EQ(g.peer, "198.51.100.7");
  // Password mode never fills in the fingerprint, even though the field is part of the same grant.
  EXPECT_EQ(g.cert, "");
  EXPECT_GE(g.expires, before + 29s);
  EXPECT_LE(g.expires, now() + 30s);
  EXPECT_FALSE(server_->challenges->contains(c));
}

// The first reply comes from another address and fails, but it still removes the challenge, so the
// second one fails although its address and password are right.
TEST_F(ExchangeTest, ChallengeServesOneReplyFromItsOwnAddress) {
  build();
  std::string c = challenge();
  expectError(post(reply(c, "alice", accounts_->password), "203.0.113.9:1"), 401, "Authentication failed");
  expectError(post(reply(c, "alice", accounts_->password)), 401, "Authentication failed");

  // A wrong password spends the challenge too.
  c = challenge();
  // Within the length limits, so this reply gets as far as the password check and is refused
  // there.
  expectError(post(reply(c, "alice", "wrong password!")), 401, "Authentication failed");
  expectError(post(reply(c, "alice", accounts_->password)), 401, "Authentication failed");

  // 31 s after "init".
  c = challenge();
  {
    std::lock_guard l(*server_->mu);
    (*server_->challenges)[c].expires = now() - 1s;
  }
  // With its expiry moved into the past, the challenge is dropped by prune at the start of this
  // request and is no longer found.
  expectError(post(reply(c, "alice", accounts_->password)), 401, "Authentication failed");
  EXPECT_EQ(post(reply(challenge(), "alice", accounts_->password)).status, 200);
}

// The three pairs are a user name one byte too long, an empty password and a password one byte too
// long. Each gets a fresh challenge, so only the limit can be the cause of the 401.
TEST_F(ExchangeTest, CredentialLimitsFailWithoutAskingTheAccounts) {
  build();
  for (auto [user, password] : {std::pair{std::string(129, 'a'), accounts_->password},
                                std::pair{std::string("alice"), std::string()},
                                std::pair{std::string("alice"), std::string(129, 'p')}}) {
    expectError(post(reply(challenge(), user, password)), 401, "Authentication failed");
  }
  EXPECT_EQ(accounts_->verifyCalls, 0);
  // At the limits the accounts are asked.
  accounts_->user = std::string(128, 'a');
  accounts_->password = std::string(128, 'p');
  EXPECT_EQ(post(reply(challenge(), accounts_->user, accounts_->password)).status, 200);
  // Exactly one call: the three refused replies above added none, and this one was not checked
  // twice.
  EXPECT_EQ(accounts_->verifyCalls, 1);
}

// These documents are well-formed, so they pass decoding and fail with 401, not 400. The type is
// compared with its case.
TEST_F(ExchangeTest, OtherTypesFail) {
  build();
  for (const char* body : {"<config-auth/>", "<config-auth type=\"logout\"/>", "<config-auth type=\"INIT\"/>"}) {
    expectError(post(body), 401, "Authentication failed");
  }
}

TEST_F(ExchangeTest, MalformedRequestsGetTheFixedAnswer) {
  build();
  const std::string valid = "<config-auth type=\"init\"/>";
  struct Case {
    const char* name;
    std::string body;
  };
  // The valid document is 26 bytes, so the first row adds 16359 spaces to reach 16385. The
  // accepted row further down has one space fewer, which leaves the size limit as the only
  // difference. In the row with a declared entity the document type itself is allowed there; the
  // reference fails because declarations are not used.
  const Case bad[] = {
      {"over 16384 bytes", valid + std::string(16385 - valid.size(), ' ')},
      {"second element", valid + "<config-auth type=\"init\"/>"},
      {"other root", "<config type=\"init\"/>"},
      {"not closed", "<config-auth type=\"init\">"},
      {"mismatched tags", "<config-auth type=\"init\"><opaque></auth></config-auth>"},
      {"empty", ""},
      {"text only", "init"},
      {"invalid UTF-8", "<config-auth type=\"init\">\xff</config-auth>"},
      {"document type after the element", valid + "<!DOCTYPE x>"},
      {"undefined entity", "<config-auth type=\"init\"><group-select>&nope;</group-select></config-auth>"},
      {"entity declared in a document type",
       "<!DOCTYPE config-auth [<!ENTITY nope \"x\">]><config-auth type=\"init\">&nope;</config-auth>"},
      {"undefined entity in an attribute", "<config-auth type=\"&nope;\"/>"},
      {"reference without its semicolon", "<config-auth type=\"init\">&amp</config-auth>"},
      {"reference to no character", "<config-auth type=\"init\">&#0;</config-auth>"},
      {"reference beyond Unicode", "<config-auth type=\"init\">&#x110000;</config-auth>"},
  };
  for (const auto& tc : bad) {
    SCOPED_TRACE(tc.name);
    FakeRequest r("POST", "/", tc.body);
    r.remote = std::string("198.51.100.") + std::to_string(&tc - bad) + ":1";  // stay inside the rate limit
    expectError(serve(r), 400, "Invalid authentication request");
  }
  // "in&#105;&#x74;" decodes to "init" and "&#x4B;I&#86;" to "KIV", so that row succeeds only if
  // references are resolved both in attributes and in text. In CDATA and comments "&nope;" is
  // plain text and must pass.
  const Case good[] = {
      {"exactly 16384 bytes", valid + std::string(16384 - valid.size(), ' ')},
      {"text, comment and instruction after it", valid + "trailing <!-- c --><?pi x?>"},
      {"declaration and comment before it", "<?xml version=\"1.0\"?><!-- c -->" + valid},
      {"predefined entities and character references",
       "<config-auth type=\"in&#105;&#x74;\"><group-select>&#x4B;I&#86;</group-select>"
       "<x a=\"&quot;&apos;\">&amp;&lt;&gt;</x></config-auth>"},
      {"entity-like text in CDATA and comments", "<config-auth type=\"init\"><![CDATA[&nope;]]><!-- &nope; --></config-auth>"},
  };
  for (const auto& tc : good) {
    SCOPED_TRACE(tc.name);
    FakeRequest r("POST", "/", tc.body);
    // One address serves for all rows, as five requests stay well under the 20 of a window.
    r.remote = "192.0.2.77:1";
    EXPECT_EQ(serve(r).status, 200);
  }
}

// Odd rounds send junk, which is answered with 400, and even ones a valid "init". Both kinds
// count, so the 21st post is refused although half of the earlier ones failed.
TEST_F(ExchangeTest, RateWindowCountsEveryPost) {
  build();
  for (int i = 0; i < 20; ++i) EXPECT_NE(post(i % 2 ? "junk" : "<config-auth type=\"init\"/>").status, 429) << i;
  expectError(post("<config-auth type=\"init\"/>"), 429, "Authentication unavailable");
  EXPECT_EQ(post("<config-auth type=\"init\"/>", "203.0.113.1:5").status, 200);  // another address
  {
    std::lock_guard l(*server_->mu);
    (*server_->attempts)["198.51.100.7"].expires = now() - 1ms;  // the window's 60 s are over
  }
  // The outdated entry is pruned first, so this request opens a new window with a count of 1.
  EXPECT_EQ(post("<config-auth type=\"init\"/>").status, 200);
}

TEST_F(ExchangeTest, FullAttemptTableRefusesNewAddressesOnly) {
  build();
  EXPECT_EQ(post("<config-auth type=\"init\"/>").status, 200);
  {
    std::lock_guard l(*server_->mu);
    for (int i = 0; server_->attempts->size() < 4096; ++i) {
      (*server_->attempts)["10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256)] =
          attempt{1, now() + 60s};
    }
  }
  expectError(post("<config-auth type=\"init\"/>", "203.0.113.1:5"), 429, "Authentication unavailable");
  EXPECT_EQ(post("<config-auth type=\"init\"/>").status, 200);
}

TEST_F(ExchangeTest, FullTablesAndClosedProfile) {
  build();
  {
    std::lock_guard l(*server_->mu);
    // The expiry is needed: entries without one would be pruned at the start of the next request
    // and the table would not be full.
    for (int i = 0; i < 1024; ++i) (*server_->challenges)["c" + std::to_string(i)] = grant{.expires = now() + 30s};
  }
  expectError(post("<config-auth type=\"init\"/>"), 503, "Authentication unavailable");
  std::string c;
  {
    std::lock_guard l(*server_->mu);
    server_->challenges->clear();
    for (int i = 0; i < 1024; ++i) server_->tickets["t" + std::to_string(i)] = grant{.expires = now() + 30s};
  }
  // The password is right here, so the exchange gets as far as issue, which finds the ticket table
  // full.
  expectError(post(reply(challenge(), "alice", accounts_->password)), 503, "Authentication unavailable");
  {
    std::lock_guard l(*server_->mu);
    server_->tickets.clear();
  }
  // Fetched before Close, since a closed profile answers every post with 429 before it looks at
  // the body.
  c = challenge();
  ASSERT_TRUE(server_->Close());
  expectError(post(reply(c, "alice", accounts_->password)), 429, "Authentication unavailable");
  FakeResponse w;
  // Called directly because authenticate turns a closed profile away earlier. The ticket table was
  // emptied above, so the 503 comes from the closed test in issue.
  server_->issue(w, grant{.user = "alice"});
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.body, "Authentication unavailable\n");
}

// Offers both ways of checking a password and counts the calls that carry a context. It can cancel
// the request in the middle of a check and still return the result of that check.
class CancelableAccounts : public TestAccounts, public ContextAuthenticator {
 public:
  std::optional<std::uint64_t> VerifyPasswordContext(const platform::Context& ctx, std::string_view u,
                                                     std::string_view p) override {
    ++contextCalls;
    if (cancelDuringCheck) ctx.cancel();
    return VerifyPassword(u, p);
  }
  int contextCalls = 0;
  bool cancelDuringCheck = false;
};

TEST_F(ExchangeTest, ContextCheckIsPreferredAndACanceledRequestFails) {
  auto a = std::make_shared<CancelableAccounts>();
  // Must precede build, which hands the accounts to the server.
  accounts_ = a;
  build();
  EXPECT_EQ(post(reply(challenge(), "alice", a->password)).status, 200);
  EXPECT_EQ(a->contextCalls, 1);
  a->cancelDuringCheck = true;
  // The password is correct, so the refusal comes from the canceled context tested after the
  // check.
  expectError(post(reply(challenge(), "alice", a->password)), 401, "Authentication failed");
}

// Certificate profiles: the TLS layer's verified chain names the client.
class CertificateExchangeTest : public ExchangeTest {
 protected:
  // The fingerprint is computed as the server does it, hex of the SHA-256 of the DER bytes, so it
  // can serve as a key in CertificateUsers.
  void SetUp() override {
    client_ = testing::makeCert("alice", false, 3600);
    fp_ = platform::hexEncode(platform::sha256(client_.der));
  }
  Config certificateConfig(bool caPolicy) {
    Config c = testing::gatewayConfig();
    c.AuthMode = "certificate";
    // Two hours lie beyond both the certificate's 3600 s and the ticket's 30 s, so this deadline
    // does not shorten any ticket in these tests.
    c.CertificateDeadline = now() + 7200s;
    // Records the connection state it is given and refuses on demand, so a test can see what the
    // server passed and can switch the outcome between requests.
    c.CertificateVerifier = [this](const ConnectionState& s) -> platform::Status {
      seen_ = s;
      if (refuse_) return std::unexpected(errTLS());
      return {};
    };
    if (caPolicy) {
      c.CertificatePolicy = "ca";
    } else {
      c.CertificateUsers = std::map<std::string, std::string>{{fp_, "alice"}};
    }
    return c;
  }
  // The certificate is presented in either case; verified decides only whether a chain goes with
  // it. Without a chain fingerprint returns an empty string, and the exchange fails.
  FakeResponse init(bool verified = true, const std::string& type = "init") {
    FakeRequest r("POST", "/", "<config-auth type=\"" + type + "\"/>");
    r.tlsState.peerCertificates = {client_.der};
    if (verified) r.tlsState.verifiedChains = {{client_.der}};
    return serve(r);
  }
  // Returns a copy made under the lock, and nullopt unless there is exactly one ticket, so a
  // surplus ticket fails the test too.
  std::optional<grant> onlyTicket() {
    std::lock_guard l(*server_->mu);
    if (server_->tickets.size() != 1) return std::nullopt;
    return server_->tickets.begin()->second;
  }

  testing::TestCert client_;
  std::string fp_;
  std::optional<ConnectionState> seen_;
  bool refuse_ = false;
};

TEST_F(CertificateExchangeTest, MappedActiveAccountGetsATicket) {
  build(certificateConfig(false));
  auto w = init();
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_NE(w.get("Set-Cookie").find("; Path=/; Max-Age=30; HttpOnly; Secure; SameSite=Strict"), std::string::npos);
  auto g = onlyTicket();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->user, "alice");
  EXPECT_EQ(g->revision, 7u);
  EXPECT_EQ(g->cert, fp_);
  ASSERT_TRUE(seen_);
  EXPECT_EQ(seen_->peerCertificates, std::vector<std::string>{client_.der});
}

// The wrong type, the missing chain, the inactive account and the unmapped certificate share one
// sentence, so the client can't tell them apart. The verifier's refusal has a sentence of its own,
// which authenticate does not produce.
TEST_F(CertificateExchangeTest, RefusalsAllLookAlike) {
  build(certificateConfig(false));
  expectError(init(true, "auth-reply"), 401, "Authentication failed");
  expectError(init(false), 401, "Authentication failed");
  accounts_->set(std::nullopt);
  expectError(init(), 401, "Authentication failed");
  // Makes the account active again, so the next refusal is due to the mapping alone.
  accounts_->set(7);
  server_->cfg.CertificateUsers = std::map<std::string, std::string>{{std::string(64, 'b'), "alice"}};
  expectError(init(), 401, "Authentication failed");
  refuse_ = true;
  expectError(init(), 401, "Client certificate authentication required");
}

TEST_F(CertificateExchangeTest, CAPolicyNamesTheCertificate) {
  build(certificateConfig(true));
  ASSERT_EQ(init().status, 200);
  auto g = onlyTicket();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->user, "certificate:" + fp_);
  // No account is asked under this policy, so the revision stays 0 where the mapped case has 7.
  EXPECT_EQ(g->revision, 0u);
}

// The certificate lasts 10 s, less than the ticket's 30, so its end must become that of the
// ticket. The certificate and its fingerprint are replaced before build; the bound of 11 s leaves
// a second of margin.
TEST_F(CertificateExchangeTest, TicketEndsWithTheCertificate) {
  client_ = testing::makeCert("alice", false, 10);
  fp_ = platform::hexEncode(platform::sha256(client_.der));
  build(certificateConfig(true));
  ASSERT_EQ(init().status, 200);
  auto g = onlyTicket();
  ASSERT_TRUE(g);
  EXPECT_LE(g->expires, now() + 11s);
}

// The checks of CONNECT before the connection changes hands.
TEST_F(ExchangeTest, ConnectChecksTheTicketAgainstTheConnection) {
  build();
  // Each call costs two posts, one for the challenge and one for the reply. The three calls for
  // the same address make six, within its window.
  auto ticketFor = [&](const std::string& remote) {
    std::string c = challenge(remote);
    auto w = post(reply(c, "alice", accounts_->password), remote);
    return w.body.substr(w.body.find("<session-token>") + 15, 64);
  };
  auto connect = [&](const std::string& ticket, const std::string& remote, bool withCert) {
    FakeRequest r("CONNECT", "/CSCOSSLC/tunnel");
    r.remote = remote;
    // The ticket stands behind another cookie, so the server has to pick it out by name.
    r.headerList = {{"Cookie", "other=1; webvpn=" + ticket},
                    {"X-CSTP-Version", "1"},
                    {"X-CSTP-Address-Type", "IPv4"}};
    if (withCert) {
      auto cert = testing::makeCert("bob", false);
      r.tlsState.peerCertificates = {cert.der};
      r.tlsState.verifiedChains = {{cert.der}};
    }
    return serve(r);
  };
  expectError(connect(ticketFor("198.51.100.7:1"), "203.0.113.9:1", false), 401, "Authentication required");
  // The address matches here, but the connection presents a certificate and the ticket was issued
  // without one. The changed port is not the cause, as the last attempt uses yet another port and
  // gets past this check.
  expectError(connect(ticketFor("198.51.100.7:1"), "198.51.100.7:2", true), 401, "Authentication required");
  expectError(connect(std::string(64, 'f'), "198.51.100.7:1", false), 401, "Authentication required");

  // The answer here cannot hand the connection over: the tunnel is refused and
  // leaves nothing behind.
  std::string t = ticketFor("198.51.100.7:1");
  // The 503 shows that the ticket was accepted: the three refusals above end with 401 before the
  // transport matters.
  expectError(connect(t, "198.51.100.7:3", false), 503, "Tunnel transport unavailable");
  std::lock_guard l(*server_->mu);
  EXPECT_TRUE(server_->sessions->empty());
  // The ticket is spent although no tunnel came about, so the client has to sign in again.
  EXPECT_FALSE(server_->tickets.contains(t));
}

}  // namespace
}  // namespace kiv::sslgateway
