#include "management/config_routes.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kivtest/tempdir.h"
#include "management/objects.h"
#include "management/renderer.h"
#include "management/server_testing.h"
#include "platform/crypto.h"
#include "platform/encoding.h"

namespace kiv::management {
namespace {

using testing::FakeRequest;
using testing::FakeResponse;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr char kOrigin[] = "https://192.0.2.10";
constexpr char kHost[] = "192.0.2.10";
const std::string kDefault = R"({"name":"lab","management":{},"wan":{},"vpn":{},"routing":{},"tls":{}})";

class ConfigRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto compiler = std::make_shared<PythonCompiler>();
    compiler->Script = std::string(KIV_SOURCE_DIR) + "/standins/kivctl.py";
    compiler->TempDir = tree_.mkdir("work");
    Options o;
    o.Origin = kOrigin;
    o.StateDir = tree_.path("state");
    o.DefaultConfig = kDefault;
    o.Compiler = compiler;
    auto s = New(std::move(o));
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    FakeResponse w;
    auto session = server_->newSessionPrincipal(w, FakeRequest("POST", "/api/login"), true, std::nullopt,
                                                {.Issuer = kOrigin, .Subject = "admin1", .Username = "admin1",
                                                 .Backend = "local", .Roles = {"admin"}});
    auto c = w.header("Set-Cookie");
    cookie_ = c.substr(0, c.find(';'));
    csrf_ = session.CSRF;
  }
  void TearDown() override { ::unsetenv("KIVCTL_STANDIN"); }

  FakeResponse serve(std::string method, std::string path, std::string body = {}) {
    Headers h{{"Host", kHost}, {"Cookie", cookie_}, {"X-CSRF-Token", csrf_}};
    if (method != "GET") {
      h.emplace_back("Origin", kOrigin);
      h.emplace_back("Content-Type", "application/json");
      h.emplace_back("Content-Length", std::to_string(body.size()));
    }
    FakeRequest r(std::move(method), std::move(path), std::move(h), std::move(body));
    FakeResponse w;
    server_->ServeHTTP(r, w);
    return w;
  }
  FakeResponse put(const std::string& config, std::int64_t revision) {
    return serve("PUT", "/api/config", R"({"config":)" + config + R"(,"revision":)" + std::to_string(revision) + "}");
  }
  static void expectError(const FakeResponse& w, int status, const std::string& message) {
    EXPECT_EQ(w.status, status) << w.body;
    EXPECT_EQ(w.body, "{\"error\":\"" + message + "\"}\n");
  }
  std::string getBody() {
    auto w = serve("GET", "/api/config");
    EXPECT_EQ(w.status, 200);
    return w.body;
  }

  kivtest::TempTree tree_;
  std::unique_ptr<Server> server_;
  std::string cookie_, csrf_;
};

TEST_F(ConfigRoutesTest, GetAnswersTheDraftInForce) {
  EXPECT_EQ(getBody(), R"({"config":)" + kDefault + R"(,"revision":0})" + "\n");
}

TEST_F(ConfigRoutesTest, PutRefusals) {
  // A stale revision is refused before the draft is looked at.
  expectError(put("null", 3), 409, "draft changed; reload before saving");
  expectError(put(R"({"name":"lab"})", 0), 400, "configuration is missing required sections");
  std::string missingPool = kDefault;
  missingPool.replace(missingPool.find(R"("tls":{})"), 8, R"("tls":{"profiles":[{"pool_ref":"A","gateway":{}}]})");
  expectError(put(missingPool, 0), 400, "SSL profile references a missing VPN pool object");
  ::setenv("KIVCTL_STANDIN", "fail", 1);
  expectError(put(kDefault, 0), 400, std::string(kCompilerFailed));
  expectError(serve("PUT", "/api/config", R"({"config":{},"revision":0,"x":1})"), 400, "invalid JSON request");
  EXPECT_EQ(::access(tree_.path("state/state.json").c_str(), F_OK), -1);
  EXPECT_EQ(getBody(), R"({"config":)" + kDefault + R"(,"revision":0})" + "\n");
}

TEST_F(ConfigRoutesTest, PutResolvesPoolsAndCountsTheRevision) {
  const std::string draft =
      R"({"name":"lab","management":{"interface":"eth1"},"wan":{"interface":"eth0"},"vpn":{"pool_network":"10.1.0.0/24"},)"
      R"("routing":{},"tls":{"profiles":[{"pool_ref":"A","enabled":true,"gateway":{}}]},)"
      R"("objects":{"vpn_pools":[{"id":"A","pool_start":"10.8.0.10","pool_end":"10.8.0.99","probe_address":"10.8.0.1"}]}})";
  auto w = put(draft, 0);
  ASSERT_EQ(w.status, 200) << w.body;
  auto answer = uniqueJSON(w.body);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["revision"], 1);
  const auto& config = (*answer)["config"];
  EXPECT_EQ(config["tls"]["profiles"][0]["gateway"]["pool_start"], "10.8.0.10");
  EXPECT_EQ(config["tls"]["probe_address"], "10.8.0.1");

  const std::string gw = R"({"allowed_networks":["10.8.0.1/32"],"pool_end":"10.8.0.99","pool_start":"10.8.0.10"})";
  const std::string record = R"({"ipsecPool":"10.1.0.0/24","management":{"interface":"eth1"},)"
                             R"("tls":{"gateway":)" + gw + R"(,"probe_address":"10.8.0.1","profiles":[{"enabled":true,"gateway":)" +
                             gw + R"(,"probe_address":"10.8.0.1"}]},"wan":{"interface":"eth0"}})";
  auto digest = tlsConfigurationPolicyDigest(json::encode(config));
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, platform::hexEncode(platform::sha256(record)));

  EXPECT_EQ(getBody(), w.body);
  expectError(put(kDefault, 0), 409, "draft changed; reload before saving");
}

TEST_F(ConfigRoutesTest, ADraftTooLargeToSaveChangesNothing) {
  // Within the request body limit, but every '<' takes six bytes in state.json.
  std::string cidrs;
  for (int i = 0; i < 200; ++i) cidrs += (i ? "," : "") + ("\"" + std::string(1000, '<') + "\"");
  std::string big = kDefault;
  big.replace(big.find(R"("management":{})"), 15, R"("management":{"allowed_cidrs":[)" + cidrs + "]}");
  expectError(put(big, 0), 500, "could not save draft");
  EXPECT_EQ(::access(tree_.path("state/state.json").c_str(), F_OK), -1);
  EXPECT_EQ(getBody(), R"({"config":)" + kDefault + R"(,"revision":0})" + "\n");
}

TEST_F(ConfigRoutesTest, RenderAnswersTheFiles) {
  auto w = serve("POST", "/api/render", "{}");
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.body, R"({"files":{"draft.json":)" + json::encode(kDefault) + R"(,"kiv.conf":"name lab\n"},"revision":0})" + "\n");
  ::setenv("KIVCTL_STANDIN", "empty-dir", 1);
  expectError(serve("POST", "/api/render", "{}"), 422, "empty compiler output");
  expectError(serve("POST", "/api/render", R"({"x":1})"), 400, "invalid JSON request");
}

}  // namespace
}  // namespace kiv::management
