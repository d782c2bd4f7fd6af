// The Tavik client: the URL rule, the checks of newTavik, the HTTP client's
// bounds and the provider discovery against a local TLS responder.
#include "management/tavik.h"

#include <gtest/gtest.h>

#include "kivtest/tempdir.h"
#include "management/server_testing.h"
#include "management/tavik_testing.h"

namespace kiv::management {
namespace {

using testing::discoveryDocument;
using testing::DiscoveryResponder;

constexpr char kOrigin[] = "https://192.0.2.10";
constexpr char kCallback[] = "https://192.0.2.10/api/auth/tavik/callback";
// The two messages tell which group of checks refused: this one is for the form of a URL, the next
// for the client's id, secret and callback. The tests compare them whole.
constexpr char kInsecure[] = "Tavik URLs require exact HTTPS URLs without credentials, query or fragment";
constexpr char kCredentials[] = "Tavik config requires confidential client credentials and exact KIV callback";
constexpr char kDiscoveryPath[] = "/.well-known/openid-configuration";

// The rule works on the text as written, so a URL is either taken unchanged or refused; nothing is
// normalized.
TEST(SecureURLTest, OnlyExactHTTPSURLsPass) {
  for (std::string ok : {"https://idp.example", "https://idp.example/realms/kiv", "https://idp.example:8443",
                         "https://[2001:db8::1]:443/x", "https://idp.example/", "https://h/a%20b"}) {
    auto u = secureURL(ok);
    ASSERT_TRUE(u) << ok;
    // The text must come back byte for byte: the default port 443, the final slash and the "%20"
    // all stay.
    EXPECT_EQ(u->text(), ok);
  }
  // An upper-case scheme is refused although URL schemes are otherwise case-insensitive, and a
  // bare "?" counts as a query even with nothing after it. Raw spaces and bytes beyond ASCII are
  // refused too.
  for (std::string bad :
       {"HTTPS://idp.example", "Https://idp.example", "http://idp.example", "https://user@idp.example",
        "https://user:pw@idp.example", "https://idp.example?x=1", "https://idp.example?", "https://idp.example#top",
        "https://idp.example/a b", "https://idp.example/\xc3\xa9", "https://", "https:///x", "https:idp.example",
        "idp.example", "", "https://idp example"}) {
    auto u = secureURL(bad);
    ASSERT_FALSE(u) << bad;
    EXPECT_EQ(u.error().message(), kInsecure) << bad;
  }
}

// A configuration that passes every check, so a test that changes one member knows which check it
// meets.
TavikConfig config(std::string issuer = "https://idp.example/realms/kiv") {
  TavikConfig c;
  c.Issuer = std::move(issuer);
  c.ClientID = "kiv";
  c.ClientSecret = "s3cret";
  c.RedirectURI = kCallback;
  return c;
}

// Where two members are wrong, the message shows which check came first: with an insecure issuer
// and an empty client id, the issuer's is reported.
TEST(NewTavikTest, ChecksTheConfigurationInOrder) {
  kivtest::TempTree tree;
  struct Case {
    std::string name;
    std::function<void(TavikConfig&)> change;
    // The defaults let the accepted cases leave out both the origin and the message.
    std::string origin = kOrigin;
    std::string message;  // empty: accepted
  };
  // The lengths are tested on both sides: 256 and 4096 bytes pass, 257 and 4097 do not. An issuer
  // with a final slash is a good URL by secureURL, so it is refused with the second message. The
  // plain HTTP case changes origin and callback together, so they still match and the scheme is
  // what is refused.
  const Case cases[] = {
      {"valid", [](TavikConfig&) {}},
      {"limits", [](TavikConfig& c) { c.ClientID = std::string(256, 'i'), c.ClientSecret = std::string(4096, 's'); }},
      {"issuer ends with /", [](TavikConfig& c) { c.Issuer += "/"; }, kOrigin, kCredentials},
      {"insecure issuer wins over the rest", [](TavikConfig& c) { c.Issuer = "HTTPS://idp.example", c.ClientID = ""; },
       kOrigin, kInsecure},
      {"no client id", [](TavikConfig& c) { c.ClientID = ""; }, kOrigin, kCredentials},
      {"long client id", [](TavikConfig& c) { c.ClientID = std::string(257, 'i'); }, kOrigin, kCredentials},
      {"no secret", [](TavikConfig& c) { c.ClientSecret = ""; }, kOrigin, kCredentials},
      {"long secret", [](TavikConfig& c) { c.ClientSecret = std::string(4097, 's'); }, kOrigin, kCredentials},
      {"other callback", [](TavikConfig& c) { c.RedirectURI = "https://192.0.2.10/callback"; }, kOrigin, kCredentials},
      {"plain HTTP origin", [](TavikConfig& c) { c.RedirectURI = "http://127.0.0.1:8080/api/auth/tavik/callback"; },
       "http://127.0.0.1:8080", kInsecure},
      {"missing CA file", [&](TavikConfig& c) { c.CAFile = tree.path("missing.pem"); }, kOrigin,
       "cannot load Tavik CA file"},
      {"CA file without a certificate", [&](TavikConfig& c) { c.CAFile = tree.write("empty.pem", "not PEM\n"); },
       kOrigin, "cannot load Tavik CA file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so one change does not carry over into the next.
    TavikConfig cfg = config();
    c.change(cfg);
    auto runtime = newTavik(c.origin, cfg);
    if (c.message.empty()) {
      ASSERT_TRUE(runtime) << runtime.error().message();
      EXPECT_EQ((*runtime)->config.ClientSecret, cfg.ClientSecret);
      // The client is bound to scheme, host and port; the issuer's path is not part of its origin.
      EXPECT_EQ((*runtime)->client->origin(), "https://idp.example");
    } else {
      ASSERT_FALSE(runtime);
      EXPECT_EQ(runtime.error().message(), c.message);
    }
  }
}

// The provider against a responder whose certificate the CA file names.
class ProviderTest : public ::testing::Test {
 protected:
  // The responder presents the first certificate; the second exists to be the wrong one to trust.
  // The issuer can be built here because the responder knows its port as soon as it is
  // constructed.
  void SetUp() override {
    tls_ = testing::selfSignedFiles(tree_, "idp");
    other_ = testing::selfSignedFiles(tree_, "other");
    responder_ = std::make_unique<DiscoveryResponder>(tls_);
    responder_->start();
    issuer_ = responder_->origin() + "/realms/kiv";
  }
  // Builds a new runtime, and with it a new client, at each call. Without an argument it trusts
  // the responder's own certificate. EXPECT is used because ASSERT cannot stand in a function that
  // returns a value.
  std::shared_ptr<const tavikRuntime> runtime(std::string caFile = "") {
    TavikConfig c = config(issuer_);
    c.CAFile = caFile.empty() ? tls_.certPath : caFile;
    auto r = newTavik(kOrigin, c);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : nullptr;
  }
  // Puts an answer where discovery looks: the issuer's path followed by the well-known path. A
  // second call replaces the first answer, so the tables below can reuse one responder.
  void serveDiscovery(std::string body, int status = 200,
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    responder_->set("/realms/kiv" + std::string(kDiscoveryPath), {status, std::move(headers), std::move(body)});
  }
  platform::Result<tavikDiscovery> discover() { return runtime()->provider(platform::Context::background()); }

  kivtest::TempTree tree_;
  testing::TLSFiles tls_, other_;
  std::unique_ptr<DiscoveryResponder> responder_;
  std::string issuer_;
};

TEST_F(ProviderTest, DiscoversTheProviderAndItsClient) {
  // The endpoints lie below another base than the issuer itself, so the addresses checked next
  // must come from the document and cannot be made up from the issuer.
  serveDiscovery(discoveryDocument(issuer_, issuer_ + "/protocol"));
  auto d = discover();
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Provider.Issuer, issuer_);
  EXPECT_EQ(d->Provider.AuthorizationEndpoint, issuer_ + "/protocol/authorize");
  EXPECT_EQ(d->Provider.TokenEndpoint, issuer_ + "/protocol/token");
  EXPECT_EQ(d->Provider.UserinfoEndpoint, issuer_ + "/protocol/userinfo");
  EXPECT_EQ(d->Provider.JWKSURI, issuer_ + "/protocol/jwks");
  EXPECT_EQ(d->Provider.SigningAlgorithms, std::vector<std::string>{"ES384"});
  // The discovery hands on a client for the later requests to the provider.
  ASSERT_NE(d->Provider.Client, nullptr);
  EXPECT_EQ(d->OAuth.ClientID, "kiv");
  EXPECT_EQ(d->OAuth.ClientSecret, "s3cret");
  EXPECT_EQ(d->OAuth.RedirectURI, kCallback);
  EXPECT_EQ(d->OAuth.Scopes, (std::vector<std::string>{"openid", "profile", "email"}));
  EXPECT_EQ(d->OAuth.AuthURL, issuer_ + "/protocol/authorize");
  EXPECT_EQ(d->OAuth.TokenURL, issuer_ + "/protocol/token");

  // Nothing is cached: each call asks again.
  ASSERT_TRUE(discover());
  // One request for each of the two discoveries: the endpoints are read from the document and not
  // fetched.
  EXPECT_EQ(responder_->requests(), 2);
}

TEST_F(ProviderTest, RefusesDocumentsThatDoNotFit) {
  // The last colon stands before the port, so this gives ":8443" for an origin that ends in
  // ":8443", ready to be put behind another host.
  const std::string port = responder_->origin().substr(responder_->origin().rfind(':'));
  // Both helpers start from a document that would be accepted and change a single member, so the
  // refusal can be put down to that member.
  auto without = [&](std::string member) {
    auto v = *platform::json::parse(discoveryDocument(issuer_, issuer_));
    v.erase(member);
    return platform::json::encode(v);
  };
  auto with = [&](std::string member, platform::json::Value value) {
    auto v = *platform::json::parse(discoveryDocument(issuer_, issuer_));
    v[member] = std::move(value);
    return platform::json::encode(v);
  };
  struct Case {
    std::string name;
    std::string body;
    std::string message;
  };
  // The issuer is compared as text, so one more slash is a mismatch. An endpoint must share
  // scheme, host and port with the issuer: the rows change one of these at a time, and the last
  // keeps all three but adds a query.
  const Case cases[] = {
      {"other issuer", discoveryDocument(issuer_ + "/", issuer_),
       "issuer did not match the issuer returned by provider, expected \"" + issuer_ + "\" got \"" + issuer_ + "/\""},
      {"not JSON", "<html>", "failed to decode provider discovery object"},
      {"endpoint of the wrong type", with("token_endpoint", 7), "invalid discovery"},
      {"algorithms of the wrong type", with("id_token_signing_alg_values_supported", "ES384"), "invalid discovery"},
      {"no userinfo endpoint", without("userinfo_endpoint"), "discovery endpoint rejected"},
      {"no key set", without("jwks_uri"), "discovery endpoint rejected"},
      {"endpoint on another host", with("token_endpoint", "https://127.0.0.2" + port + "/token"),
       "discovery endpoint rejected"},
      {"endpoint without the issuer's port", with("jwks_uri", "https://127.0.0.1/jwks"), "discovery endpoint rejected"},
      {"endpoint over http", with("authorization_endpoint", "http://127.0.0.1" + port + "/a"),
       "discovery endpoint rejected"},
      {"endpoint with a query", with("userinfo_endpoint", issuer_ + "/userinfo?x"), "discovery endpoint rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serveDiscovery(c.body);
    auto d = discover();
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), c.message);
  }
}

// Each refusal has a message of its own, so a redirect, a body that is too long and an error
// status can be told apart.
TEST_F(ProviderTest, TheClientKeepsItsBounds) {
  struct Case {
    std::string name;
    DiscoveryResponder::Answer answer;
    std::string message;  // empty: a platform error, whatever its words
  };
  const std::string doc = discoveryDocument(issuer_, issuer_);
  // The redirects are refused whether they stay on the issuer's host or leave it. The long body is
  // a good document padded with spaces to one byte over the limit, so its size is the only thing
  // wrong with it.
  const Case cases[] = {
      {"redirect", {302, {{"Location", issuer_ + "/elsewhere"}}, ""}, "Tavik redirect rejected"},
      {"permanent redirect", {308, {{"Location", "https://idp.example/"}}, ""}, "Tavik redirect rejected"},
      {"body over 1 MiB",
       {200, {}, doc + std::string(kTavikBodyLimit + 1 - doc.size(), ' ')},
       "Tavik response exceeds limit"},
      {"error status", {500, {}, "down"}, "discovery answered HTTP 500: down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serveDiscovery(c.answer.body, c.answer.status, c.answer.headers);
    auto d = discover();
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), c.message);
  }
  // A body of exactly 1 MiB is whole.
  serveDiscovery(doc + std::string(kTavikBodyLimit - doc.size(), ' '));
  // The padding is one space shorter than in the refused case, and the document is accepted: the
  // limit itself is still allowed.
  EXPECT_TRUE(discover());
}

TEST_F(ProviderTest, TrustIsTheSystemsAndTheCAFile) {
  serveDiscovery(discoveryDocument(issuer_, issuer_));
  // Trusts a certificate made the same way but not the one the responder presents, so the failure
  // is one of trust and not of the address.
  auto d = runtime(other_.certPath)->provider(platform::Context::background());
  ASSERT_FALSE(d);
  // The message is searched and not compared whole, because the words come from the TLS and HTTP
  // libraries.
  EXPECT_NE(d.error().message().find("SSL certificate problem"), std::string::npos) << d.error().message();
  // The handshake fails before an HTTP request is sent, so the responder has counted none.
  EXPECT_EQ(responder_->requests(), 0);
  // Both certificates in one file: every one counts.
  auto both = tree_.write("both.pem", other_.cert + tls_.cert);
  EXPECT_TRUE(runtime(both)->provider(platform::Context::background()));
}

// The client itself holds to the issuer's origin, apart from the checks that discovery makes on
// the endpoints.
TEST_F(ProviderTest, RequestsOutsideTheIssuersOriginMakeNoConnection) {
  auto client = runtime()->client;
  const std::string host = responder_->origin().substr(std::string("https://").size());
  for (std::string url : std::vector<std::string>{
           "https://127.0.0.2:" + host.substr(host.find(':') + 1) + "/x", "https://localhost/x",
           "http://" + host + "/x", "https://user@" + host + "/x", "https://u:p@" + host + "/x", "not a url at all"}) {
    auto answer = client->get(platform::Context::background(), url);
    ASSERT_FALSE(answer) << url;
    EXPECT_EQ(answer.error().message(), "Tavik endpoint origin rejected") << url;
  }
  // Several of the refused URLs point at this responder's own host and port, and none of them
  // reached it.
  EXPECT_EQ(responder_->requests(), 0);
  responder_->set("/x", {200, {}, "ok"});
  // A query is allowed here, unlike in a configured URL. The responder looks up the path alone, so
  // "/x?q=1" finds the answer for "/x".
  auto same = client->get(platform::Context::background(), responder_->origin() + "/x?q=1");
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->body, "ok");
}


// The claims of a verified ID token, with the clock at 1,700,000,000 s.
TEST(IDTokenClaimsTest, IssuerAudienceAndTimes) {
  // A fixed clock lets the expected ends be written exactly, down to the half second.
  const Time now{std::chrono::seconds(1700000000)};
  // Opens the object and ends with a comma, so a row adds its times and the closing brace.
  const std::string head = R"({"iss":"https://idp.example/realms/kiv","aud":"kiv",)";
  struct Case {
    std::string payload;
    std::optional<Time> expires;  // nullopt: refused
  };
  // The end is exclusive and the start inclusive: "exp" equal to the clock is refused, "nbf" equal
  // to it passes, and one millisecond later is refused, so there is no leeway. Fractions are kept:
  // 1700000000.5 ends 500 ms after the clock. The audience may be a text or a list that contains
  // the client id, and a repeated member is refused even when both values agree.
  const Case cases[] = {
      {head + R"("exp":1700000060})", now + std::chrono::seconds(60)},
      {head + R"("exp":1700000000.5})", now + std::chrono::milliseconds(500)},
      {head + R"("exp":1700000000})", std::nullopt},  // expired at this instant
      {head + R"("exp":-1})", std::nullopt},
      {head + R"("exp":0})", std::nullopt},
      {head + R"("exp":"1700000060"})", std::nullopt},
      {head + R"("iat":1699999990})", std::nullopt},  // no "exp"
      // Past the clock's years: its last instant, never a wrap into the past.
      {head + R"("exp":9.3e9})", Time::max()},
      {head + R"("exp":100000000000})", Time::max()},
      {head + R"("exp":1e300})", Time::max()},
      {head + R"("exp":1700000060,"nbf":1700000000})", now + std::chrono::seconds(60)},
      {head + R"("exp":1700000060,"nbf":-1e300})", now + std::chrono::seconds(60)},
      {head + R"("exp":1700000060,"nbf":1700000000.001})", std::nullopt},
      {head + R"("exp":1700000060,"nbf":1700000600})", std::nullopt},
      {head + R"("exp":1700000060,"nbf":1e300})", std::nullopt},
      {head + R"("exp":1700000060,"nbf":"0"})", std::nullopt},
      {head + R"("exp":1700000060,"nbf":null})", now + std::chrono::seconds(60)},  // as if absent
      {R"({"iss":"https://idp.example/realms/kiv","aud":["x","kiv"],"exp":1700000060})",
       now + std::chrono::seconds(60)},
      {R"({"iss":"https://idp.example/realms/kiv","aud":["x"],"exp":1700000060})", std::nullopt},
      {R"({"iss":"https://idp.example/realms/kiv/","aud":"kiv","exp":1700000060})", std::nullopt},
      {head + R"("exp":1700000060,"exp":1700000060})", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& c : cases) {
    // The claims are checked against the default issuer and the client id "kiv" of config().
    auto got = tavikIDTokenClaims(c.payload, config(), now);
    if (c.expires) {
      ASSERT_TRUE(got) << c.payload << ": " << got.error().message();
      EXPECT_EQ(got->Expires, *c.expires) << c.payload;
    } else {
      ASSERT_FALSE(got) << c.payload;
      // All refusals share one message, so the payload is printed to show which row failed.
      EXPECT_EQ(got.error().message(), "ID token rejected") << c.payload;
    }
  }
}

}  // namespace
}  // namespace kiv::management
