#pragma once
// The connection to the Tavik identity provider: the client built from the
// settings, the HTTP client through which every request to the provider goes
// (through the management VRF, pinned to the issuer's origin, never redirected,
// bounded in time and size), the provider discovery, and the settings routes.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "management/server.h"
#include "management/tavik_settings.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/https_client.h"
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

// The active client: never changed once built; a settings change makes another.
struct tavikRuntime {
  TavikConfig config;
  std::shared_ptr<const tavikClient> client;

  // Fetches the discovery document afresh (nothing is cached) and checks it.
  platform::Result<tavikDiscovery> provider(const platform::Context& ctx) const;
};

// Checks the configuration and builds the client; makes no request.
platform::Result<std::shared_ptr<const tavikRuntime>> newTavik(std::string_view origin, const TavikConfig& c);

// A step of New: the settings into `tavikSettings` and, when they are enabled, the
// client into `tavik`.
platform::Status loadTavik(Server& s);

// GET and PUT /api/access/tavik, POST /api/access/tavik/verify (RouteHandler).
bool tavikSettingsRoute(Server& s, http::Request& r, http::Response& w, currentSession& cur);

}  // namespace kiv::management
