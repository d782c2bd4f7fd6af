// Inspection, remote logging and BGP key routes against a scripted kiv-network:
// the checks made before anything is sent and the bounds on what comes back.
#include <gtest/gtest.h>

#include "management/admin_testing.h"
#include "management/bgp_keys.h"
#include "management/inspect.h"
#include "management/network_testing.h"

namespace kiv::management {
namespace {

using ForwardedRoutesTest = testing::NetworkAdminTest;

// A JSON text of exactly n bytes.
std::string jsonText(std::size_t n) { return "\"" + std::string(n - 2, 'x') + "\""; }

TEST_F(ForwardedRoutesTest, InspectionIsCheckedBeforeItIsSentAndBoundedAfter) {
  expectError(serve("GET", "/api/routing/inspect"), 405, "POST required");
  expectError(serve("POST", "/api/routing/inspect", R"({"kind":"everything"})"), 400, "unsupported inspection kind");
  expectError(serve("POST", "/api/routing/inspect", R"({"kind":"vrfs","vrf":"blue"})"), 400,
              "this inspection does not accept a VRF");
  expectError(serve("POST", "/api/routing/inspect", R"({"kind":"vrfs","extra":1})"), 400, "invalid JSON request");
  EXPECT_TRUE(network_->calls().empty());

  network_->answer(200, jsonText(kInspectionAnswerLimit));
  auto largest = serve("POST", "/api/routing/inspect", R"({"prefix":"10.1.0.0/16","vrf":"blue","kind":"bgp"})");
  EXPECT_EQ(largest.status, 200);
  EXPECT_EQ(largest.body.size(), kInspectionAnswerLimit);
  ASSERT_EQ(network_->calls().size(), 1u);
  EXPECT_EQ(network_->calls()[0].operation, "/inspect");
  EXPECT_EQ(network_->calls()[0].body, R"({"kind":"bgp","vrf":"blue","prefix":"10.1.0.0/16"})");
  EXPECT_FALSE(network_->calls()[0].lockHeld);

  network_->answer(200, jsonText(kInspectionAnswerLimit + 1));
  expectError(serve("POST", "/api/routing/inspect", R"({"kind":"interfaces"})"), 503,
              "invalid live inspection helper response");
}

TEST_F(ForwardedRoutesTest, LoggingChecksTheSettingsAndForwardsWhatWasGiven) {
  expectError(serve("GET", "/api/logging/test"), 405, "Unsupported logging operation");
  expectError(serve("PUT", "/api/logging", "{}"), 405, "Unsupported logging operation");
  expectError(serve("DELETE", "/api/logging/test"), 405, "Unsupported logging operation");

  const std::string config =
      R"({"serverName":"","severity":6,"vrf":"","transport":"udp","port":514,"host":"10.0.0.5","enabled":true})";
  network_->answer(200, R"({"revision":4})");
  auto saved = serve("POST", "/api/logging", R"({"config":)" + config + R"(,"revision":3})");
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, R"({"revision":4})");

  expectError(serve("POST", "/api/logging", R"({"revision":3,"config":{"transport":"syslog","port":514}})"), 422,
              "Choose UDP, TCP or TLS syslog");
  expectError(serve("POST", "/api/logging",
                    R"({"revision":3,"config":)" + config +
                        R"(,"material":{"ca":"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",)"
                        R"("certificate":"","privateKey":""}})"),
              422, "Upload a PEM CA certificate bundle");
  expectError(serve("POST", "/api/logging/test", R"({"revision":3,"config":{}})"), 400, "invalid JSON request");
  EXPECT_EQ(serve("POST", "/api/logging/test", R"({"revision":3})").status, 200);
  EXPECT_EQ(serve("GET", "/api/logging").status, 200);

  auto calls = network_->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].operation, "/logging");
  EXPECT_EQ(calls[0].body,
            R"({"revision":3,"config":{"enabled":true,"host":"10.0.0.5","port":514,"transport":"udp","vrf":"",)"
            R"("severity":6,"serverName":""}})");
  EXPECT_EQ(calls[1].operation, "/logging/test");
  EXPECT_EQ(calls[1].body, R"({"revision":3})");
  EXPECT_EQ(calls[2].operation, "/logging");
  EXPECT_EQ(calls[2].body, "");
  for (const auto& c : calls) EXPECT_FALSE(c.lockHeld);
}

TEST(ContainsSecretFieldTest, FindsWholeNamesInAnyCaseAtAnyDepth) {
  struct Case {
    const char* json;
    bool secret;
  };
  const Case cases[] = {
      {R"({"chains":[{"keys":[{"id":1,"Secret":"x"}]}]})", true},
      {R"({"a":{"b":[{"c":{"PASSWORD":null}}]}})", true},
      {R"([[{"secret":1}]])", true},
      {"{\"\xC5\xBF" "ecret\":\"x\"}", true},  // ſecret folds to secret
      {"{\"pa\xC5\xBF\xC5\xBF" "word\":\"x\"}", true},
      {R"({"secretName":"x","passwords":1,"mysecret":2})", false},
      {R"({"note":"secret","list":["password"]})", false},
      {R"({"secre":1,"passwor":2})", false},
      {"{\"\xC3\x9F" "ecret\":1}", false},  // ß is not s
      {R"("secret")", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    auto v = platform::json::parse(c.json);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(containsSecretField(*v), c.secret) << c.json;
  }
}

TEST_F(ForwardedRoutesTest, BGPKeysKeepTheLockAndNeverRelayASecret) {
  const std::string listing = R"({"chains":[{"name":"peers","mode":"md5","keys":[{"id":1}]}],"generation":2})";
  network_->answer(200, listing);
  auto list = serve("GET", "/api/routing/bgp-keys");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, listing);

  auto edit = serve("POST", "/api/routing/bgp-keys",
                    R"({"key":{"secret":"topsecret","algorithm":"md5","preferred":true,"id":1},)"
                    R"("chain":"peers","generation":2,"operation":"add","mode":"md5"})");
  EXPECT_EQ(edit.status, 200);
  EXPECT_EQ(edit.body.find("topsecret"), std::string::npos);

  auto calls = network_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].operation, "/bgp-keys");
  EXPECT_EQ(calls[0].body, "");
  EXPECT_EQ(calls[1].operation, "/bgp-keys/edit");
  EXPECT_EQ(calls[1].body,
            R"({"operation":"add","generation":2,"chain":"peers","mode":"md5","key":{"id":1,"sendId":0,)"
            R"("receiveId":0,"algorithm":"md5","preferred":true,"deprecated":false,"secret":"topsecret"}})");
  for (const auto& c : calls) EXPECT_TRUE(c.lockHeld);

  expectError(serve("DELETE", "/api/routing/bgp-keys"), 405, "GET or POST required");
  expectError(serve("POST", "/api/routing/bgp-keys", R"({"operation":"add","key":{"password":"x"}})"), 400,
              "invalid JSON request");
  expectError(serve("POST", "/api/routing/bgp-keys/edit", "{}"), 404, "API route not found");
  EXPECT_EQ(network_->calls().size(), 2u);

  network_->answer(200, R"({"chains":[{"keys":[{"id":1,"Secret":"leaked"}]}]})");
  auto leaked = serve("GET", "/api/routing/bgp-keys");
  expectError(leaked, 503, "Invalid BGP key helper response");
  network_->answer(200, jsonText(kBGPKeyAnswerLimit + 1));
  expectError(serve("GET", "/api/routing/bgp-keys"), 503, "BGP key helper is unavailable");
  network_->answer(200, jsonText(kBGPKeyAnswerLimit));
  EXPECT_EQ(serve("GET", "/api/routing/bgp-keys").status, 200);
}

}  // namespace
}  // namespace kiv::management
