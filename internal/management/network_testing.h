#pragma once
// Stand-ins for kiv-network in tests: a scripted control socket that records what
// it got (for the client and for kiv-api run as a program), a scripted
// NetworkController held in memory, and the route tests' fixture that uses it.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "management/admin_testing.h"
#include "management/network.h"
#include "platform/http_server.h"

namespace kiv::management::testing {

// One request as the scripted socket received it.
struct Received {
  std::string method, target, owner, contentType, body;
};

// An HTTP server on a Unix socket answering with `answer` (200 "{}" unless set).
class ScriptedSocket {
 public:
  struct Answer {
    int status = 200;
    std::string body = "{}";
  };
  using Script = std::function<Answer(const Received&)>;

  explicit ScriptedSocket(std::string path, Script script = {}) : script_(std::move(script)) {
    auto l = platform::http::listenUnix(path);
    if (!l) throw std::runtime_error(l.error().message());
    server_ = std::make_unique<platform::http::Server>(
        [this](platform::http::Request& r, platform::http::Response& w) { serve(r, w); },
        platform::http::Limits{});
    serving_ = std::async(std::launch::async,
                          [this, fd = std::move(*l)]() mutable { return server_->serve(std::move(fd)); });
  }
  ~ScriptedSocket() {
    server_->shutdown(std::chrono::seconds(1));
    serving_.get();
  }

  void script(Script s) {
    std::lock_guard l(mu_);
    script_ = std::move(s);
  }
  std::vector<Received> received() {
    std::lock_guard l(mu_);
    return received_;
  }

 private:
  void serve(platform::http::Request& r, platform::http::Response& w) {
    Received got{std::string(r.method()), std::string(r.target()), r.header("X-KIV-Network-Owner").value_or(""),
                 r.header("Content-Type").value_or(""), r.readBody(1 << 20).bytes};
    Script s;
    {
      std::lock_guard l(mu_);
      received_.push_back(got);
      s = script_;
    }
    Answer a = s ? s(got) : Answer{};
    w.setHeader("Content-Type", "application/json");
    w.setStatus(a.status);
    w.write(a.body);
  }

  std::mutex mu_;
  Script script_;
  std::vector<Received> received_;
  std::unique_ptr<platform::http::Server> server_;
  std::future<platform::Status> serving_;
};

// A NetworkController that answers from a script and records every call,
// including whether the server lock was held meanwhile.
class FakeNetwork : public NetworkController {
 public:
  struct Call {
    std::string operation, owner, body;
    bool lockHeld = false;
  };
  using Script = std::function<platform::Result<NetworkReply>(const Call&)>;

  explicit FakeNetwork(Server& s) : s_(s) {}

  platform::Result<NetworkReply> Request(const platform::Context&, std::string_view operation, std::string_view owner,
                                         std::string_view body) override {
    Call c{std::string(operation), std::string(owner), std::string(body), false};
    // Asked from another thread: the caller's thread may own `mu`.
    c.lockHeld = std::async(std::launch::async, [this] {
                   if (!s_.mu.try_lock()) return true;
                   s_.mu.unlock();
                   return false;
                 }).get();
    Script script;
    {
      std::lock_guard l(mu_);
      calls_.push_back(c);
      script = script_;
    }
    if (onCall) onCall(c);
    if (script) return script(c);
    return NetworkReply{200, "{}"};
  }

  void script(Script s) {
    std::lock_guard l(mu_);
    script_ = std::move(s);
  }
  // Every call answers `status` with `body`.
  void answer(int status, std::string body) {
    script([status, body](const Call&) { return platform::Result<NetworkReply>(NetworkReply{status, body}); });
  }
  void failWith(std::string message) {
    script([message](const Call&) -> platform::Result<NetworkReply> { return platform::fail(message); });
  }
  std::vector<Call> calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

  // Runs inside every call, after it was recorded (a test holds a call open here).
  std::function<void(const Call&)> onCall;

 private:
  Server& s_;
  std::mutex mu_;
  Script script_;
  std::vector<Call> calls_;
};

// AdminTest on the renderer that accepts every draft, its kiv-network the
// FakeNetwork `network_`. A fixture that sets up more calls this first.
class NetworkAdminTest : public AdminTest {
 protected:
  void SetUp() override {
    acceptingRenderer_ = true;
    AdminTest::SetUp();
    network_ = std::make_shared<FakeNetwork>(*server_);
    server_->options.NetworkControl = network_;
  }

  std::shared_ptr<FakeNetwork> network_;
};

}  // namespace kiv::management::testing
