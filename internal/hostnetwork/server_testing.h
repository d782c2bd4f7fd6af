/*
 * serve() passes one request through Server::ServeHTTP and returns the recorder that collected the
 * answer. The request is fixed when it is constructed and knows a single header, the network
 * owner. The recorder exposes status, headers, body and the number of sends as plain fields, which
 * a test reads after the call.
 */
#pragma once
// A control-socket request and answer held in memory, for driving the
// dispatcher and its routes without a socket.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hostnetwork/server.h"
#include "platform/http_server.h"

namespace kiv::hostnetwork::testhttp {

namespace http = platform::http;

class FakeRequest final : public http::Request {
 public:
  // The default owner is 64 letters 'a'; pass std::nullopt to leave the owner header out.
  FakeRequest(std::string method, std::string path, std::optional<std::string> owner = std::string(64, 'a'),
              std::string body = "")
      : method_(std::move(method)), path_(std::move(path)), owner_(std::move(owner)), body_(std::move(body)) {}

  std::string_view method() const override { return method_; }
  std::string_view target() const override { return path_; }
  std::string_view path() const override { return path_; }
  std::optional<std::string> header(std::string_view name) const override {
    if (name == "X-KIV-Network-Owner") return owner_;
    return std::nullopt;
  }
  std::vector<std::pair<std::string, std::string>> headers() const override { return {}; }
  const http::BodyRead& readBody(std::size_t limit) override {
    // The first read fixes the result: a later call gets the same bytes whatever limit it passes.
    // With limit 4 and the body "abcde" the bytes are "abcd" and exceeded is true.
    if (!read_) {
      read_ = true;
      read_body_.bytes = body_.substr(0, limit);
      read_body_.exceeded = body_.size() > limit;
    }
    return read_body_;
  }
  const platform::Context& context() const override { return ctx_; }
  std::string remoteAddress() const override { return {}; }

 private:
  std::string method_, path_;
  std::optional<std::string> owner_;
  std::string body_;
  bool read_ = false;
  http::BodyRead read_body_;
  platform::Context ctx_ = platform::Context::background();
};

class FakeResponse final : public http::Response {
 public:
  void setHeader(std::string name, std::string value) override { headers[name] = value; }
  void setStatus(int s) override { status = s; }
  // As a real answer: what is written after it was sent never reaches the client.
  void write(std::string_view bytes) override {
    if (sends == 0) body += bytes;
  }
  platform::Status send() override {
    // Counted rather than flagged, so a test can tell an answer sent twice from one sent once.
    ++sends;
    return {};
  }
  bool sent() const override { return sends > 0; }
  void closeAfter() override {}

  int status = 200;
  std::map<std::string, std::string> headers;
  std::string body;
  int sends = 0;
};

inline FakeResponse serve(Server& s, FakeRequest req) {
  FakeResponse res;
  s.ServeHTTP(req, res);
  return res;
}

}  // namespace kiv::hostnetwork::testhttp
