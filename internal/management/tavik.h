#pragma once
// The connection to the Tavik identity provider: the client built from the
// settings, the HTTP client through which every request to the provider goes
// (through the management VRF, pinned to the issuer's origin, never redirected,
// bounded in time and size), the provider discovery, the settings routes, and
// the browser sign-in (authorization code with PKCE) whose sessions are checked
// with the provider again on every request.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "management/server.h"
#include "management/tavik_settings.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/https_client.h"
#include "platform/json.h"
#include "platform/url.h"

namespace kiv::management {

inline constexpr std::size_t kTavikBodyLimit = 1048576;
inline constexpr std::size_t kTavikIssuerLimit = 2048;
inline constexpr std::size_t kTavikClientIDLimit = 256;
inline constexpr std::size_t kTavikSecretLimit = 4096;

// An exact https URL: scheme "https", a host, no user information, query,
// fragment or opaque part, and the text is the URL's canonical form.
platform::Result<platform::URL> secureURL(std::string_view text);

// Every request to the provider goes through here. Immutable; serves several
// requests at once.
class tavikClient {
 public:
  tavikClient(platform::https::Client base, std::string origin) : base_(std::move(base)), origin_(std::move(origin)) {}

  // Refuses, before any connection, a URL outside `origin` or with user
  // information ("Tavik endpoint origin rejected"); refuses a redirect ("Tavik
  // redirect rejected") and a body over 1 MiB ("Tavik response exceeds limit").
  platform::Result<platform::https::Response> send(const platform::Context& ctx,
                                                   const platform::https::Request& req) const;
  platform::Result<platform::https::Response> get(const platform::Context& ctx, const std::string& url) const {
    return send(ctx, {.url = url});
  }
  const std::string& origin() const { return origin_; }

 private:
  platform::https::Client base_;
  std::string origin_;  // the issuer's scheme, "://" and host as written
};

// The provider as its discovery document describes it.
struct tavikProvider {
  std::string Issuer;
  std::string AuthorizationEndpoint;
  std::string TokenEndpoint;
  std::string UserinfoEndpoint;
  std::string JWKSURI;
  std::vector<std::string> SigningAlgorithms;
  // The client through which the key set and the tokens are fetched.
  std::shared_ptr<const tavikClient> Client;
};

// The OAuth 2.0 client of the sign-ins; it authenticates with an HTTP Basic
// header at the token endpoint, never in the body.
struct tavikOAuthConfig {
  std::string ClientID;
  std::string ClientSecret;
  std::string RedirectURI;
  std::vector<std::string> Scopes;
  std::string AuthURL;
  std::string TokenURL;

  tavikOAuthConfig() = default;
  tavikOAuthConfig(const tavikOAuthConfig&) = default;
  tavikOAuthConfig(tavikOAuthConfig&&) = default;
  tavikOAuthConfig& operator=(const tavikOAuthConfig&) = default;
  tavikOAuthConfig& operator=(tavikOAuthConfig&&) = default;
  ~tavikOAuthConfig();  // wipes the client secret
};

struct tavikDiscovery {
  tavikProvider Provider;
  tavikOAuthConfig OAuth;
};

// What a browser sign-in yields: the provider's access token, the session's
// expiry and the Tavik principal.
struct tavikSignIn {
  std::string AccessToken;
  Time Expires{};
  management::Principal Principal;

  tavikSignIn() = default;
  tavikSignIn(const tavikSignIn&) = delete;
  tavikSignIn(tavikSignIn&&) = default;
  ~tavikSignIn();  // wipes the access token
};

// The claims read from the ID token and from the userinfo answer.
struct tavikClaims {
  std::string Subject;
  std::string Username;
  std::vector<std::string> Roles;
};

// An ID token's claims once its signature was verified, and its expiry.
struct tavikIDToken {
  platform::json::Value Claims;
  Time Expires{};
};

// The checks of a verified ID token's payload: a JSON object (no member twice)
// whose "iss" is the configured issuer, whose "aud" is or holds the client id,
// whose "exp" lies after `now` and whose "nbf", unless absent or null, does not. Times
// beyond the clock's years count as its ends. Else "ID token rejected".
platform::Result<tavikIDToken> tavikIDTokenClaims(std::string_view payload, const TavikConfig& c, Time now);

// A userinfo answer: a JSON object (no member twice) with a non-empty "sub" and
// "admin" among its "roles". Else "Tavik administrator grant required".
platform::Result<tavikClaims> tavikUserClaims(std::string_view body);

// The active client: never changed once built; a settings change makes another.
struct tavikRuntime {
  TavikConfig config;
  std::shared_ptr<const tavikClient> client;

  // Fetches the discovery document afresh (nothing is cached) and checks it.
  platform::Result<tavikDiscovery> provider(const platform::Context& ctx) const;
  // The code of a callback turned into a sign-in, all within 12 s: discovery,
  // the token request with the flow's PKCE verifier, the ID token checked
  // against the provider's key set and the flow's nonce, and the userinfo
  // answer. Its errors stay inside the service.
  platform::Result<tavikSignIn> exchange(const platform::Context& ctx, std::string_view code, const tavikFlow& flow,
                                         Time now) const;
  // The userinfo answer for the access token, which must grant "admin".
  platform::Result<tavikClaims> user(const platform::Context& ctx, const tavikProvider& p,
                                     std::string_view accessToken) const;
};

// A fresh discovery and a userinfo call with the session's access token, within
// 10 s: true when both succeed for the session's subject. False without a
// runtime. Changes no state, so it runs without the Server lock.
bool validateTavik(const tavikRuntime* runtime, const platform::Context& ctx, const session& s);

// Checks the configuration and builds the client; makes no request.
platform::Result<std::shared_ptr<const tavikRuntime>> newTavik(std::string_view origin, const TavikConfig& c);

// A step of New: the settings into `tavikSettings` and, when they are enabled, the
// client into `tavik`.
platform::Status loadTavik(Server& s);

// GET and PUT /api/access/tavik, POST /api/access/tavik/verify (RouteHandler).
bool tavikSettingsRoute(Server& s, http::Request& r, http::Response& w, currentSession& cur);

// Releases the Server lock that the gate holds for a call to the provider and
// takes it again on every way out.
class unlocked {
 public:
  explicit unlocked(std::mutex& m) : m_(m) { m_.unlock(); }
  ~unlocked() { m_.lock(); }
  unlocked(const unlocked&) = delete;
  unlocked& operator=(const unlocked&) = delete;

 private:
  std::mutex& m_;
};

inline constexpr std::string_view kTavikDenied = "/?tavik_error=denied";
inline constexpr std::string_view kTavikFlowCookie = "__Host-kiv-tavik";

// GET /api/auth/tavik/start and /api/auth/tavik/callback (RouteHandler, open).
bool tavikRoute(Server& s, http::Request& r, http::Response& w, currentSession& cur);

// An authenticated session for the Tavik principal that ends exactly at
// `expires`; it replaces the request's valid session and sets its cookie.
session newTavikSession(Server& s, http::Response& w, const http::Request& r, const std::string& accessToken,
                        Time expires, const Principal& principal);

// The browser session recorded in the flow still exists with the same CSRF
// token and is unexpired (always true when none was recorded).
bool tavikSessionUnchanged(const Server& s, const tavikFlow& flow);

// A 303 answer to `location` with no body.
void redirectTo(http::Response& w, std::string_view location);

}  // namespace kiv::management
