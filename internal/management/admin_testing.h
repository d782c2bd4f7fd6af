#pragma once
// A started Server on the renderer's stand-in with one signed-in administrator,
// and that administrator's requests through the gate, for route tests.

#include <stdlib.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kivtest/tempdir.h"
#include "management/renderer.h"
#include "management/server_testing.h"

namespace kiv::management::testing {

class AdminTest : public ::testing::Test {
 protected:
  static constexpr char kOrigin[] = "https://192.0.2.10";
  static constexpr char kHost[] = "192.0.2.10";

  void SetUp() override {
    compiler_ = standinCompiler(tree_.mkdir("work"));
    Options o;
    o.Origin = kOrigin;
    o.StateDir = tree_.path("state");
    o.DefaultConfig = kValidDraft;
    o.Compiler = acceptingRenderer_ ? std::shared_ptr<Compiler>(std::make_shared<AcceptingCompiler>()) : compiler_;
    auto s = New(std::move(o));
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    signIn();
  }
  void TearDown() override {
    ::unsetenv("KIVCTL_STANDIN");
    ::unsetenv("KIVCTL_STANDIN_RECORD");
  }

  // A session of the administrator on the current server.
  void signIn() {
    FakeResponse w;
    auto session = server_->newSessionPrincipal(w, FakeRequest("POST", "/api/login"), true, std::nullopt,
                                                {.Issuer = kOrigin, .Subject = "admin1", .Username = "admin1",
                                                 .Backend = "local", .Roles = {"admin"}});
    auto c = w.header("Set-Cookie");
    cookie_ = c.substr(0, c.find(';'));
    csrf_ = session.CSRF;
  }

  // One request of the signed-in administrator.
  FakeRequest request(std::string method, std::string path, std::string body = {}) const {
    std::vector<std::pair<std::string, std::string>> h{{"Host", kHost}, {"Cookie", cookie_}, {"X-CSRF-Token", csrf_}};
    if (method != "GET") {
      h.emplace_back("Origin", kOrigin);
      h.emplace_back("Content-Type", "application/json");
      h.emplace_back("Content-Length", std::to_string(body.size()));
    }
    return FakeRequest(std::move(method), std::move(path), std::move(h), std::move(body));
  }
  // That request answered in memory.
  FakeResponse serve(std::string method, std::string path, std::string body = {}) {
    FakeRequest r = request(std::move(method), std::move(path), std::move(body));
    return serve(r);
  }
  FakeResponse serve(FakeRequest& r) {
    FakeResponse w;
    server_->ServeHTTP(r, w);
    return w;
  }
  static void expectError(const FakeResponse& w, int status, std::string_view message) {
    EXPECT_EQ(w.status, status) << w.body;
    EXPECT_EQ(w.body, "{\"error\":\"" + std::string(message) + "\"}\n");
  }

  kivtest::TempTree tree_;
  std::shared_ptr<PythonCompiler> compiler_;
  // Set before SetUp by tests that render nothing: the server then starts
  // without running the renderer's stand-in.
  bool acceptingRenderer_ = false;
  std::unique_ptr<Server> server_;
  std::string cookie_, csrf_;
};

}  // namespace kiv::management::testing
