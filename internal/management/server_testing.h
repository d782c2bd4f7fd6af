/*
 * Implements the platform's request and response interfaces on plain strings and vectors. A test
 * fills a FakeRequest, hands it to server code together with a FakeResponse, and then reads the
 * recorded status, headers and body from public fields. The request reads its body once and keeps
 * the outcome, while the response records calls without enforcing an order. The remaining pieces
 * feed Options: a draft, a compiler that accepts everything and one that runs a script from the
 * source tree.
 */
#pragma once
// Requests and answers held in memory, for tests and benchmarks that drive the
// gate without a socket, and a start-up draft and renderer that New accepts.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "management/renderer.h"
#include "management/server.h"
#include "platform/http_server.h"
#include "kivtest/paths.h"

namespace kiv::management::testing {

class FakeRequest : public platform::http::Request {
 public:
  FakeRequest(std::string method, std::string path, std::vector<std::pair<std::string, std::string>> headers = {},
              std::string body = {})
      : method_(std::move(method)), path_(std::move(path)), headers_(std::move(headers)), body_(std::move(body)) {}

  std::string_view method() const override { return method_; }
  // Target and path are the same string, so a query given to the constructor shows up in both.
  std::string_view target() const override { return path_; }
  std::string_view path() const override { return path_; }
  unsigned version() const override { return httpVersion; }
  // The name matches in any letter case and the first entry wins; repeated headers can be seen
  // through headers() only.
  std::optional<std::string> header(std::string_view name) const override {
    for (const auto& [k, v] : headers_)
      if (equalFold(k, name)) return v;
    return std::nullopt;
  }
  std::vector<std::pair<std::string, std::string>> headers() const override { return headers_; }
  // The first call fixes the outcome and later calls return the same object whatever their limit.
  // With a body of 10 bytes and a limit of 4, the result is 4 bytes with exceeded set, and a
  // second call with a limit of 100 still returns those 4. bodyReads therefore never passes 1
  // unless onRead itself reads the body.
  const platform::http::BodyRead& readBody(std::size_t limit) override {
    if (read_) return read_.value();
    ++bodyReads;
    platform::http::BodyRead b;
    if (readError) {
      b.error = *readError;
      // A deadline error counts as a timeout as well as an error; other errors leave timedOut
      // alone.
      b.timedOut = readError->is(platform::kDeadlineExceeded);
    } else {
      b.bytes = body_.substr(0, limit);
      // A body of exactly the limit is not exceeded.
      b.exceeded = body_.size() > limit;
    }
    // The hook runs once the bytes or the error are chosen but before the caller gets them. It can
    // change server state in the middle of a request, but setting readError in it comes too late
    // for this read.
    if (onRead) onRead();
    read_ = std::move(b);
    return read_.value();
  }
  const platform::Context& context() const override { return ctx_; }
  std::string remoteAddress() const override { return "127.0.0.1:40000"; }

  void addHeader(std::string name, std::string value) { headers_.emplace_back(std::move(name), std::move(value)); }
  void setContext(platform::Context ctx) { ctx_ = std::move(ctx); }

  unsigned httpVersion = 11;                  // 10 × major + minor
  std::optional<platform::Error> readError;  // the body read fails with this
  std::function<void()> onRead;               // runs while the body is read
  int bodyReads = 0;

 private:
  // The casts matter because std::tolower is undefined for negative values, which a plain char
  // above 0x7f can give.
  static bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  }

  std::string method_, path_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  // Empty until the first readBody, which then answers later calls from here.
  std::optional<platform::http::BodyRead> read_;
  platform::Context ctx_ = platform::Context::background();
};

class FakeResponse : public platform::http::Response {
 public:
  // Replaces entries with exactly this spelling and appends the new one at the end. Unlike the
  // lookup in FakeRequest, letter case counts here and in values().
  void setHeader(std::string name, std::string value) override {
    std::erase_if(headers, [&](const auto& h) { return h.first == name; });
    headers.emplace_back(std::move(name), std::move(value));
  }
  // Keeps earlier entries of the same name, so several Set-Cookie headers can stand side by side.
  void addHeader(std::string name, std::string value) override {
    headers.emplace_back(std::move(name), std::move(value));
  }
  void setStatus(int s) override { status = s; }
  void write(std::string_view bytes) override { body.append(bytes); }
  // Only sets the flag; the recorded fields stay as they are and can still be changed afterwards.
  platform::Status send() override {
    sentFlag = true;
    return {};
  }
  bool sent() const override { return sentFlag; }
  void closeAfter() override { closed = true; }

  // The values set under a name, in order.
  std::vector<std::string> values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers)
      if (k == name) out.push_back(v);
    return out;
  }
  // The first value, or an empty string when there is none. Use values() to tell an absent header
  // from an empty one.
  std::string header(std::string_view name) const {
    auto v = values(name);
    return v.empty() ? std::string() : v.front();
  }

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool closed = false;
  bool sentFlag = false;
};

// The smallest draft that passes the draft schema.
inline const std::string kValidDraft =
    R"({"name":"lab","management":{},"wan":{},"vpn":{},"routing":{},"tls":{}})";

// For tests whose subject is not the draft: every draft renders to nothing and passes.
class AcceptingCompiler : public Compiler {
 public:
  platform::Result<std::map<std::string, std::string>> Render(const platform::Context&, std::string_view) override {
    return std::map<std::string, std::string>{};
  }
  platform::Status Validate(const platform::Context&, std::string_view) override { return {}; }
};

// The renderer's stand-in run by python3, working in `workDir`.
inline std::shared_ptr<PythonCompiler> standinCompiler(std::string workDir) {
  auto c = std::make_shared<PythonCompiler>();
  // The macro is set at compile time, so the script is found through the source tree and not
  // through the work directory.
  c->Script = std::string(KIV_SOURCE_DIR) + "/standins/kivctl.py";
  c->TempDir = std::move(workDir);
  return c;
}

}  // namespace kiv::management::testing
