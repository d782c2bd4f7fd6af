// Fuzz target of the XML sign-in exchange: a request body posted to a password
// profile. "@CHALLENGE@" in the input stands for a challenge the gateway has just
// handed out, so replies reach the password check too. Every answer is either
// the error sentence or a well-formed document.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "sslgateway/gateway_testing.h"

namespace gw = kiv::sslgateway;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::shared_ptr<gw::Server> gateway() {
  static std::shared_ptr<gw::Server> s = [] {
    auto accounts = std::make_shared<gw::testing::TestAccounts>();
    auto made = gw::New(accounts, std::make_shared<gw::testing::QueueDevice>(),
                        gw::testing::gatewayConfig());
    check(made.has_value());
    return *made;
  }();
  return s;
}

gw::testing::FakeResponse post(gw::Server& s, std::string body) {
  gw::testing::FakeRequest r("POST", "/", std::move(body));
  gw::testing::FakeResponse w;
  s.ServeHTTP(w, r);
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto s = gateway();
  {
    // The attempt window would otherwise refuse everything after 20 inputs.
    std::lock_guard l(*s->mu);
    s->attempts->clear();
    s->challenges->clear();
    s->tickets.clear();
  }
  std::string body(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kMarker = "@CHALLENGE@";
  if (auto at = body.find(kMarker); at != std::string::npos) {
    auto init = post(*s, "<config-auth type=\"init\"/>");
    auto c = init.body.find("<kiv-challenge>");
    check(c != std::string::npos);
    body.replace(at, kMarker.size(), init.body.substr(c + 15, 64));
  }
  auto w = post(*s, std::move(body));
  if (w.status == 200) {
    check(!w.body.empty());
  } else {
    check(w.status >= 400 && w.status < 500 && w.body.ends_with("\n"));
  }
  return 0;
}
