// The request gate: every request of the service passes here, in this order.
#include <strings.h>

#include <chrono>

#include "management/body.h"
#include "management/routes.h"
#include "management/server.h"
#include "management/tavik.h"
#include "platform/crypto.h"
#include "platform/url.h"

namespace kiv::management {

namespace {

using namespace std::chrono_literals;

// One window for the whole service, not one per client.
constexpr auto kRateWindow = 60s;
constexpr int kMaxRequests = 240;
constexpr int kMaxSignInAttempts = 10;

bool hasBody(const http::Request& r) {
  if (r.header("Transfer-Encoding")) return true;
  auto length = r.header("Content-Length");
  return length && *length != "0";
}

bool sameSession(const currentSession& a, const currentSession& b) {
  return a.key == b.key && a.session.CSRF == b.session.CSRF && a.session.Auth == b.session.Auth &&
         a.session.Principal == b.session.Principal && a.session.AccessToken == b.session.AccessToken;
}

int hostHeaders(const http::Request& r) {
  int n = 0;
  for (const auto& [name, value] : r.headers())
    if (name.size() == 4 && strncasecmp(name.data(), "host", 4) == 0) ++n;
  return n;
}

// The request as the routes see it: the path percent-decoded, and for an
// absolute-form target its authority as the Host, as HTTP/1.1 has an origin
// server take it.
class routedRequest final : public http::Request {
 public:
  routedRequest(http::Request& r, platform::RequestTarget t) : r_(r), t_(std::move(t)) {}
  std::string_view method() const override { return r_.method(); }
  std::string_view target() const override { return r_.target(); }
  std::string_view path() const override { return t_.path; }
  unsigned version() const override { return r_.version(); }
  std::optional<std::string> header(std::string_view name) const override {
    if (t_.host && name.size() == 4 && strncasecmp(name.data(), "host", 4) == 0) return t_.host;
    return r_.header(name);
  }
  std::vector<std::pair<std::string, std::string>> headers() const override { return r_.headers(); }
  const http::BodyRead& readBody(std::size_t limit) override { return r_.readBody(limit); }
  const platform::Context& context() const override { return r_.context(); }
  std::string remoteAddress() const override { return r_.remoteAddress(); }
  const http::TLSState* tls() const override { return r_.tls(); }

 private:
  http::Request& r_;
  platform::RequestTarget t_;
};

}  // namespace

bool countSignInAttempt(Server& s) { return ++s.authRequests <= kMaxSignInAttempts; }

void Server::ServeHTTP(http::Request& sent, http::Response& w) {
  w.setHeader("Content-Type", "application/json");
  w.setHeader("Cache-Control", "no-store");
  w.setHeader("X-Content-Type-Options", "nosniff");

  // The origin checks must never see an ambiguous host, nor routes a path that
  // reads one way escaped and another decoded. HTTP/1.1 makes a request without
  // a Host malformed, whatever its target; HTTP/1.0 has none to send.
  const int hosts = hostHeaders(sent);
  if (hosts > 1) return respondError(w, 400, "duplicate Host header");
  if (hosts == 0 && sent.version() >= 11) return respondError(w, 400, "missing Host header");
  auto target = platform::parseRequestTarget(sent.target());
  if (!target) return respondError(w, 400, "invalid request path");
  routedRequest r(sent, std::move(*target));

  // Host and Origin, before the lock: refusals here are not counted.
  auto origin = requestOrigin(r);
  if (!origin) return respondError(w, 403, "unrecognized management host");
  const std::string sentOrigin = r.header("Origin").value_or("");
  if (!sentOrigin.empty() && sentOrigin != *origin) return respondError(w, 403, "origin rejected");
  const bool changing = stateChanging(r.method());
  if (changing && sentOrigin != *origin) return respondError(w, 403, "exact origin required");

  std::unique_lock lock(mu);
  const Time t = now();
  if (t - window >= kRateWindow) {
    window = t;
    requests = 0;
    authRequests = 0;
  }
  if (++requests > kMaxRequests) {
    w.setHeader("Retry-After", "60");
    return respondError(w, 429, "request limit exceeded");
  }
  // No cleanup task: every request drops the expired sessions.
  std::erase_if(sessions, [&](const auto& kv) { return kv.second.Expires <= t; });
  currentSession cur = current(r);
  // A withdrawn administrator grant must end a Tavik session at its next
  // request. The provider is asked with mu released; whatever changed meanwhile
  // (settings, sign-out, expiry) voids the answer.
  if (cur.valid && cur.session.Auth && cur.session.Principal.Backend == "tavik" &&
      !skipsTavikRevalidation(r.path())) {
    const auto runtime = tavik;
    const currentSession before = cur;
    lock.unlock();
    const bool passed = validateTavik(runtime.get(), r.context(), before.session);
    lock.lock();
    cur = current(r);
    if (tavik != runtime || !passed || !cur.valid || cur.session.CSRF != before.session.CSRF) {
      sessions.erase(before.key);
      cur = currentSession{.key = before.key};
    }
  }

  if (openSignInRoutes(*this, r, w, cur)) return;
  if (r.method() == "GET" && r.path() == "/health") return health(w);

  const bool authenticated = cur.valid && cur.session.Auth;
  const bool status = r.method() == "GET" && r.path() == "/api/status";
  if (!status && !sessionRoute(r.method(), r.path()) && !authenticated)
    return respondError(w, 401, "authentication required");
  if (changing &&
      !(cur.valid && platform::constantTimeEqual(r.header("X-CSRF-Token").value_or(""), cur.session.CSRF)))
    return respondError(w, 403, "CSRF token required; refresh the page");
  if (signInAttempt(r.method(), r.path()) && !countSignInAttempt(*this)) {
    w.setHeader("Retry-After", "60");
    return respondError(w, 429, "authentication limit exceeded");
  }

  // A slow client must not hold the service: the body is read with mu released,
  // and the session must be the same one afterwards. decode gets the read back.
  if (changing && hasBody(r)) {
    const currentSession before = cur;
    lock.unlock();
    (void)r.readBody(bodyLimit(r.path()));
    lock.lock();
    cur = current(r);
    if (!cur.valid || !sameSession(before, cur))
      return respondError(w, 401, "authentication changed while reading request body");
  }

  dispatch(*this, r, w, cur);
}

}  // namespace kiv::management
