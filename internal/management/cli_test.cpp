#include "management/cli.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kivtest/tempdir.h"
#include "management/renderer.h"
#include "management/server_testing.h"

namespace kiv::management {
namespace {

using testing::FakeRequest;
using testing::FakeResponse;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr char kOrigin[] = "https://192.0.2.10";
constexpr char kHost[] = "192.0.2.10";
const std::string kDraft = R"({"name":"lab","management":{},"wan":{},"vpn":{},"routing":{},"tls":{}})";

// A renderer without the terminal editor.
class RenderOnly final : public Compiler {
 public:
  platform::Result<std::map<std::string, std::string>> Render(const platform::Context&, std::string_view) override {
    return std::map<std::string, std::string>{};
  }
  platform::Status Validate(const platform::Context&, std::string_view) override { return {}; }
};

class CLIEditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    compiler_ = std::make_shared<PythonCompiler>();
    compiler_->Script = std::string(KIV_SOURCE_DIR) + "/standins/kivctl.py";
    compiler_->TempDir = tree_.mkdir("work");
    ::setenv("KIVCTL_STANDIN_RECORD", tree_.path("record").c_str(), 1);
    Options o;
    o.Origin = kOrigin;
    o.StateDir = tree_.path("state");
    o.DefaultConfig = kDraft;
    o.Compiler = compiler_;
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
  void TearDown() override {
    ::unsetenv("KIVCTL_STANDIN");
    ::unsetenv("KIVCTL_STANDIN_RECORD");
  }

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
  FakeResponse edit(const std::string& command, const std::string& config = kDraft) {
    std::remove(tree_.path("record").c_str());
    return serve("POST", "/api/cli/edit", R"({"command":)" + json::encode(command) + R"(,"config":)" + config + "}");
  }
  bool reached() { return ::access(tree_.path("record").c_str(), F_OK) == 0; }
  static void expectError(const FakeResponse& w, int status, std::string_view message) {
    EXPECT_EQ(w.status, status) << w.body;
    EXPECT_EQ(w.body, "{\"error\":\"" + std::string(message) + "\"}\n");
  }

  kivtest::TempTree tree_;
  std::shared_ptr<PythonCompiler> compiler_;
  std::unique_ptr<Server> server_;
  std::string cookie_, csrf_;
};

TEST_F(CLIEditTest, RoundTripSavesNothing) {
  auto w = edit("set name lab2");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.body, R"({"config":{"name":"lab2","management":{},"wan":{},"vpn":{},"routing":{},"tls":{}},)"
                    R"("state":{"level":"top"},"prompt":"kiv# ","output":"","dirty":true,"pendingNics":[]})"
                    "\n");
  // Without network and state the renderer sees only the command and the candidate.
  EXPECT_EQ(tree_.read("record"), R"({"command":"set name lab2","config":)" + kDraft + "}");
  auto saved = serve("GET", "/api/config");
  EXPECT_EQ(saved.body, R"({"config":)" + kDraft + R"(,"revision":0})" + "\n");
}

TEST_F(CLIEditTest, InputChecksStartNothing) {
  std::string withKey = kDraft;
  withKey.replace(withKey.find(R"("wan":{})"), 8, R"("wan":{"address":"-----BEGIN"})");
  const std::string invalid = "invalid CLI command or candidate configuration";
  expectError(edit(std::string(4097, 'a')), 400, invalid);
  expectError(edit("set name\nx"), 400, invalid);
  expectError(edit("set\rname"), 400, invalid);
  expectError(edit("?", withKey), 400, invalid);
  expectError(edit("?", "null"), 400, invalid);
  EXPECT_FALSE(reached());
  // 4096 bytes are passed on; the stand-in refuses an unknown command.
  expectError(edit(std::string(4096, 'a')), 400, kCLIRefused);
  EXPECT_TRUE(reached());
}

TEST_F(CLIEditTest, ARefusalHasTheFixedWording) {
  ::setenv("KIVCTL_STANDIN", "cli-error", 1);
  expectError(edit("?"), 400, kCLIRefused);
}

TEST_F(CLIEditTest, BadAnswersMakeTheParserUnavailable) {
  for (const char* mode : {"cli-long-prompt", "cli-no-pending", "cli-extra", "cli-bad-config", "cli-trailing",
                           "cli-flood", "cli-exit2"}) {
    ::setenv("KIVCTL_STANDIN", mode, 1);
    expectError(edit("?"), 503, "CLI parser is unavailable");
  }
  ::setenv("KIVCTL_STANDIN", "cli-state-null", 1);
  auto w = edit("?");
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_NE(w.body.find(R"("state":null)"), std::string::npos) << w.body;
  // The stand-in sleeps a minute; the interpreter alone needs a few seconds here.
  compiler_->Timeout = std::chrono::seconds(6);
  ::setenv("KIVCTL_STANDIN", "sleep", 1);
  auto start = std::chrono::steady_clock::now();
  expectError(edit("?"), 503, "CLI parser is unavailable");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

TEST_F(CLIEditTest, NoEditorConfigured) {
  server_->options.Compiler = std::make_shared<RenderOnly>();
  expectError(edit("?"), 503, "CLI parser is unavailable");
}

TEST(CLIOutput, RefusesWritesBeyondItsLimit) {
  cliOutput out;
  ASSERT_TRUE(out.Write(std::string(kCLIOutputLimit - 1, 'a')));
  ASSERT_TRUE(out.Write("b"));
  auto r = out.Write("c");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "CLI output exceeds limits");
  EXPECT_EQ(out.bytes().size(), kCLIOutputLimit);
}

}  // namespace
}  // namespace kiv::management
