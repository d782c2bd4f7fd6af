// The Tavik client settings through the real program: curl against kiv-api,
// a discovery responder over TLS made by the test, and a restart.
#include "management/program_testing.h"
#include "management/tavik_testing.h"
#include "platform/json.h"

namespace kiv::management {
namespace {

using namespace testing;

// The two secrets differ, so the search at the end of the first test tells which of them showed
// up.
constexpr char kFallbackSecret[] = "fallback-client-secret-7f3a";
constexpr char kNewSecret[] = "replaced-client-secret-91c2";
constexpr char kVerified[] =
    "{\"message\":\"Tavik discovery and TLS validated. Client credentials and administrator sign-in must be verified "
    "by signing in with Tavik.\"}\n";
constexpr char kDiscoveryFailed[] =
    "{\"error\":\"Tavik discovery or TLS validation failed; check issuer and appliance trust configuration\"}\n";

TEST(TavikProgram, SettingsVerifyAndRestart) {
  kivtest::TempTree tree;
  const TLSFiles idp = selfSignedFiles(tree, "idp"), other = selfSignedFiles(tree, "other");
  DiscoveryResponder responder(idp);
  // One responder plays three providers, told apart by the path in the issuer.
  const std::string good = responder.origin() + "/good", wrong = responder.origin() + "/wrong",
                    moved = responder.origin() + "/moved";
  const std::string path = "/.well-known/openid-configuration";
  // The good answer is built from the issuer it is served under. The one under /wrong is built
  // from good as its first argument, so it does not match the issuer that leads to it.
  responder.set("/good" + path, {200, {}, discoveryDocument(good, good)});
  responder.set("/wrong" + path, {200, {}, discoveryDocument(good, wrong)});
  responder.set("/moved" + path, {302, {{"Location", good + path}}, ""});
  // In a process of its own: the test forks kiv-api and should have no threads then.
  responder.startProcess();

  // The CA file is named only by the fallback file; what it holds is read when
  // the client is built (at start and at every PUT).
  const std::string ca = tree.write("ca.pem", idp.cert);
  Env env = programEnv(tree);
  // This file alone brings the secret and the CA path in; the PUT bodies below carry no caFile.
  // The redirectUri has to be the exact callback, as the second test shows.
  env["KIV_TAVIK_CONFIG"] = tree.write(
      "tavik-fallback.json",
      platform::json::encode(platform::json::Value{{"issuer", good},
                                                   {"clientId", "kiv-appliance"},
                                                   {"clientSecret", kFallbackSecret},
                                                   {"redirectUri", std::string(kOrigin) + "/api/auth/tavik/callback"},
                                                   {"caFile", ca}}));
  std::string seen;  // every answer, to look for the secrets
  // Keeps the header block as well as the body, since a secret could show up in either. Requests
  // that setUpAdministrator makes do not pass through here and are not collected.
  auto call = [&](const std::string& method, const std::string& p, const Client& c, const std::string& body = "") {
    auto a = curl(method, p, c, body);
    seen += a.head + a.body;
    return a;
  };
  // An empty secret stands for the stored one, so most calls below change the issuer alone.
  auto settings = [&](const std::string& issuer, const std::string& secret) {
    return platform::json::encode(platform::json::Value{
        {"enabled", true}, {"issuer", issuer}, {"clientId", "kiv-appliance"}, {"clientSecret", secret}});
  };
  // The whole answer as text, so an extra member or another order fails the comparison too. Of the
  // secret and the CA file it tells only that they are set.
  auto view = [&](const std::string& issuer) {
    return "{\"enabled\":true,\"issuer\":\"" + issuer +
           "\",\"clientId\":\"kiv-appliance\",\"redirectUri\":\"https://192.0.2.10/api/auth/tavik/callback\","
           "\"secretConfigured\":true,\"caConfigured\":true,\"editable\":true}\n";
  };

  // Lives outside both blocks, because each Api is gone at the end of its block.
  std::string logs;
  {
    Api api(tree, env);
    ASSERT_TRUE(serving()) << api.err();
    Client admin = setUpAdministrator();
    auto status = call("GET", "/api/status", admin);
    // No PUT has been made yet: the fallback file by itself turns Tavik on.
    EXPECT_NE(status.body.find("\"tavikEnabled\":true"), std::string::npos) << status.body;
    EXPECT_NE(status.body.find("\"externalIdentity\":{\"type\":\"OIDC\",\"domain\":\"127.0.0.1\"}"), std::string::npos)
        << status.body;

    auto shown = call("GET", "/api/access/tavik", admin);
    EXPECT_EQ(shown.status, 200);
    EXPECT_EQ(shown.body, view(good));
    auto verified = call("POST", "/api/access/tavik/verify", admin);
    EXPECT_EQ(verified.status, 200) << verified.body;
    EXPECT_EQ(verified.body, kVerified);

    // A wrong issuer, a redirect: both stored, both fail the check.
    for (const auto& issuer : {wrong, moved}) {
      SCOPED_TRACE(issuer);
      // Saving does not depend on what the provider answers, so the PUT gives 200 for an issuer
      // that the verify after it refuses.
      auto put = call("PUT", "/api/access/tavik", admin, settings(issuer, ""));
      EXPECT_EQ(put.status, 200) << put.body;
      EXPECT_EQ(put.body, view(issuer));
      auto failed = call("POST", "/api/access/tavik/verify", admin);
      EXPECT_EQ(failed.status, 502);
      EXPECT_EQ(failed.body, kDiscoveryFailed);
    }

    // A certificate the CA file does not vouch for.
    tree.write("ca.pem", other.cert);
    // The issuer returns to good here, so the certificate is the one thing left that can fail. The
    // PUT is needed for the new ca.pem to be read at all.
    EXPECT_EQ(call("PUT", "/api/access/tavik", admin, settings(good, "")).status, 200);
    auto untrusted = call("POST", "/api/access/tavik/verify", admin);
    EXPECT_EQ(untrusted.status, 502);
    EXPECT_EQ(untrusted.body, kDiscoveryFailed);

    tree.write("ca.pem", idp.cert);
    EXPECT_EQ(call("PUT", "/api/access/tavik", admin, settings(good, kNewSecret)).body, view(good));
    EXPECT_EQ(call("POST", "/api/access/tavik/verify", admin).body, kVerified);
    logs += api.out() + api.err();
  }
  // Shows that the secret did reach the server, without which its absence from answers and logs
  // would prove nothing.
  EXPECT_NE(slurp("/var/lib/kiv/tavik.json").find(kNewSecret), std::string::npos)
      << "the secret is stored for the sign-ins";

  // After a restart tavik.json decides, not the fallback file.
  {
    Api api(tree, env);
    ASSERT_TRUE(serving()) << api.err();
    // Signs in anew: the status answer to an empty client gives the client that sends the login,
    // and the login answer gives the administrator.
    auto login = call("POST", "/api/login", signedIn(call("GET", "/api/status", {})), credentials("admin1"));
    ASSERT_EQ(login.status, 200) << login.body;
    Client admin = signedIn(login);
    EXPECT_EQ(call("GET", "/api/access/tavik", admin).body, view(good));
    EXPECT_EQ(call("POST", "/api/access/tavik/verify", admin).body, kVerified);
    logs += api.out() + api.err();
  }
  // Both collections span the two runs, so a secret printed while loading tavik.json at the second
  // start would be found as well.
  for (const char* secret : {kFallbackSecret, kNewSecret}) {
    EXPECT_EQ(seen.find(secret), std::string::npos) << secret;
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
  }
}

TEST(TavikProgram, EnabledSettingsThatFailStopTheStart) {
  kivtest::TempTree tree;
  Env env = programEnv(tree);
  // Host and credentials are filled in; the path /elsewhere is what breaks the exact callback
  // rule.
  env["KIV_TAVIK_CONFIG"] =
      tree.write("tavik-fallback.json",
                 platform::json::encode(platform::json::Value{{"issuer", "https://idp.example"},
                                                              {"clientId", "kiv"},
                                                              {"clientSecret", kFallbackSecret},
                                                              {"redirectUri", "https://192.0.2.10/elsewhere"}}));
  Api api(tree, env);
  EXPECT_EQ(api.wait(), 1);
  // Compared from the space before the message on, so whatever the log line puts in front of it
  // does not matter.
  EXPECT_TRUE(api.err().ends_with(" Tavik config requires confidential client credentials and exact KIV callback\n"))
      << api.err();
  EXPECT_EQ(api.err().find(kFallbackSecret), std::string::npos);
}

}  // namespace
}  // namespace kiv::management
