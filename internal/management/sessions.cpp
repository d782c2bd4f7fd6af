/*
 * Creates sessions, hands their tokens out as cookies and finds them again on later requests. A
 * new session is stored in the server's map under the digest of its token; current() takes the
 * cookie from a request, hashes it the same way and looks it up. Both ways of creating a session
 * end in newSessionPrincipal, which first drops the valid session the request came with. No
 * function here locks the map, so ordering concurrent calls is left to the caller.
 */
#include "management/sessions.h"

#include <strings.h>

#include <cstdlib>

#include "management/server.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/log.h"

namespace kiv::management {

platform::json::Value toValue(const Principal& p) {
  return {{"issuer", p.Issuer},
          {"sub", p.Subject},
          {"username", p.Username},
          {"backend", p.Backend},
          {"roles", p.Roles}};
}

std::string newToken() {
  // 17 bytes give 28 base32 characters; the first 26 carry 130 random bits.
  auto bytes = platform::randomBytes(17);
  if (!bytes) {
    platform::logLine(bytes.error().message());
    std::abort();
  }
  // 17 bytes are 136 bits, or 27 full characters and one spare bit, so the cut removes the
  // characters that are not fully random.
  return platform::base32Encode(*bytes, false).substr(0, 26);
}

std::string sessionKey(std::string_view token) {
  return platform::hexEncode(platform::sha256(token));
}

namespace {

bool validCookieValueByte(unsigned char b) {
  // Accepts printable ASCII and the space. Control characters, DEL and bytes from 0x80 up are
  // refused.
  return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\';
}

}  // namespace

std::optional<std::string> findCookie(const std::vector<std::pair<std::string, std::string>>& headers,
                                      std::string_view name) {
  for (auto& value : platform::http::cookieValues(headers, name)) {
    bool ok = true;
    for (unsigned char c : value) ok = ok && validCookieValueByte(c);
    // A malformed value is skipped as if the cookie were not there.
    if (ok) return std::move(value);
  }
  return std::nullopt;
}

std::string_view Server::cookieName() const {
  // Browsers accept the __Host- prefix only with Secure, Path=/ and no Domain. Development mode
  // sends no Secure attribute and so needs the plain name.
  return options.DevHTTP ? kDevSessionCookie : kSessionCookie;
}

// Zero or negative seconds give Max-Age=0, which makes the browser delete the cookie.
void Server::setCookie(http::Response& w, std::string_view value, std::int64_t seconds) const {
  std::string c = fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly", cookieName(), value,
                              seconds < 0 ? 0 : seconds);
  if (!options.DevHTTP) c += "; Secure";
  c += "; SameSite=Strict";
  w.addHeader("Set-Cookie", std::move(c));
}

// Without a usable cookie everything stays empty, and with an unknown token only the key is set.
// An expired session is still copied out, with valid false, and stays in the map.
currentSession Server::current(const http::Request& r) const {
  auto token = findCookie(r.headers(), cookieName());
  if (!token) return {};
  currentSession cur;
  cur.key = sessionKey(*token);
  if (auto it = sessions.find(cur.key); it != sessions.end()) {
    cur.session = it->second;
    // The comparison is strict, so a session is already invalid at the instant of Expires.
    cur.valid = now() < it->second.Expires;
  }
  return cur;
}

session Server::newSessionPrincipal(http::Response& w, const http::Request& r, bool authenticated,
                                    std::optional<Time::duration> lifetime, const Principal& principal,
                                    std::string* key) {
  // Never promote a token issued before sign-in: the new session replaces it.
  if (auto cur = current(r); cur.valid) sessions.erase(cur.key);
  std::string token = newToken();
  // A given lifetime overrides both defaults, whether or not the session is authenticated.
  Time::duration life = lifetime.value_or(authenticated ? kAuthenticatedLifetime : kAnonymousLifetime);
  session s{.Principal = principal, .AccessToken = {}, .CSRF = newToken(), .Auth = authenticated,
            .Expires = now() + life};
  sessions[sessionKey(token)] = s;
  if (key) *key = sessionKey(token);
  // The cast drops fractions, so a lifetime of 10.7 s gives Max-Age=10 and the cookie goes no
  // later than the stored session.
  setCookie(w, token, std::chrono::duration_cast<std::chrono::seconds>(life).count());
  return s;
}

session Server::newSession(http::Response& w, const http::Request& r, bool authenticated,
                           std::optional<Time::duration> lifetime) {
  Principal p;
  // Without a local admin the principal stays empty, even though the session is still marked as
  // authenticated.
  if (authenticated && state.Admin) {
    p = {.Issuer = options.Origin, .Subject = state.Admin->Username, .Username = state.Admin->Username,
         .Backend = "local", .Roles = {"admin"}};
  }
  return newSessionPrincipal(w, r, authenticated, lifetime, p);
}

}  // namespace kiv::management
