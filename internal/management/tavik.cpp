#include "management/tavik.h"

#include <fcntl.h>

#include <algorithm>
#include <mutex>

#include "management/body.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "servicecontext/dial.h"

namespace kiv::management {

using namespace std::chrono_literals;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

constexpr std::string_view kInsecureURL = "Tavik URLs require exact HTTPS URLs without credentials, query or fragment";
constexpr std::string_view kBadCredentials =
    "Tavik config requires confidential client credentials and exact KIV callback";
constexpr std::string_view kDiscoveryPath = "/.well-known/openid-configuration";
// Far more than any bundle of CA certificates.
constexpr std::size_t kCAFileLimit = 16 << 20;

// The statuses that would make a client follow the Location header.
bool redirect(const platform::https::Response& r) {
  const int s = r.status;
  return (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && !r.header("Location").value_or("").empty();
}

Result<std::string> readCAFile(const std::string& path) {
  // Links are followed: the path is the operator's choice, often a link into the
  // system's certificate directory.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail("cannot load Tavik CA file");
  auto bytes = platform::readBounded(fd.get(), kCAFileLimit);
  if (!bytes) return fail("cannot load Tavik CA file");
  return bytes;
}

// Every name lookup and connection to the provider goes through the management
// VRF that the service routing context names at the time of the request.
Result<platform::https::Route> managementRoute(const platform::Context& ctx, std::string_view host) {
  auto dialer = servicecontext::ManagementDialer();
  if (!dialer) return fail(dialer.error());
  auto addresses = dialer->resolve(ctx, "ip", host);
  if (!addresses) return fail(addresses.error());
  return platform::https::Route{std::move(*addresses), [vrf = dialer->vrf()](int fd) -> Status {
                                  if (vrf.empty()) return {};
                                  return servicecontext::bindControl(fd, vrf);
                                }};
}

// The discovery document's members that the sign-ins use.
struct discoveryDocument {
  std::string AuthorizationEndpoint, TokenEndpoint, UserinfoEndpoint, JWKSURI;
  std::vector<std::string> Algorithms;
};

Status decodeValue(const json::Value& v, discoveryDocument& d, const json::DecodeOptions& o) {
  return json::readObject(
      v, o,
      {json::member("authorization_endpoint", d.AuthorizationEndpoint), json::member("token_endpoint", d.TokenEndpoint),
       json::member("userinfo_endpoint", d.UserinfoEndpoint), json::member("jwks_uri", d.JWKSURI),
       json::member("id_token_signing_alg_values_supported", d.Algorithms)});
}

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

bool hasRole(const Principal& p, std::string_view role) { return std::ranges::find(p.Roles, role) != p.Roles.end(); }

json::Value settingsView(const Server& s, bool editable) {
  const TavikConfig& c = s.tavikSettings.Config;
  // A record: members in the order of its fields; never the secret nor the CA path.
  return json::Value{{"enabled", s.tavik != nullptr},
                     {"issuer", c.Issuer},
                     {"clientId", c.ClientID},
                     {"redirectUri", s.options.Origin + std::string(kTavikCallbackPath)},
                     {"secretConfigured", !c.ClientSecret.empty()},
                     {"caConfigured", !c.CAFile.empty()},
                     {"editable", editable}};
}

struct settingsRequest {
  bool Enabled = false;
  std::string Issuer;
  std::string ClientID;
  std::string ClientSecret;

  settingsRequest() = default;
  settingsRequest(const settingsRequest&) = delete;
  settingsRequest& operator=(const settingsRequest&) = delete;
  ~settingsRequest() { platform::wipe(ClientSecret); }
};

Status decodeValue(const json::Value& v, settingsRequest& r, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("enabled", r.Enabled), json::member("issuer", r.Issuer),
                           json::member("clientId", r.ClientID), json::member("clientSecret", r.ClientSecret)});
}

void verify(Server& s, http::Request& r, http::Response& w) {
  auto runtime = s.tavik;
  if (!runtime) return respondError(w, 409, "Enable and save Tavik before checking connectivity");
  Result<tavikDiscovery> found = [&] {
    unlocked release(s.mu);
    return runtime->provider(r.context());
  }();
  if (s.tavik != runtime) return respondError(w, 409, "Tavik settings changed; check again");
  if (!found)
    return respondError(w, 502,
                        "Tavik discovery or TLS validation failed; check issuer and appliance trust configuration");
  respond(w, 200,
          json::Value{{"message",
                       "Tavik discovery and TLS validated. Client credentials and administrator sign-in must be "
                       "verified by signing in with Tavik."}});
}

void put(Server& s, http::Request& r, http::Response& w, const currentSession& cur) {
  if (cur.session.Principal.Backend != "local")
    return respondError(w, 403, "Sign in with the local recovery administrator to change Tavik settings");
  settingsRequest body;
  if (!decode(w, r, body)) return;
  tavikSettings next = s.tavikSettings;
  next.Enabled = body.Enabled;
  next.Config.Issuer = body.Issuer;
  next.Config.ClientID = body.ClientID;
  next.Config.RedirectURI = s.options.Origin + std::string(kTavikCallbackPath);
  if (!body.ClientSecret.empty()) next.Config.ClientSecret = body.ClientSecret;
  if (next.Config.Issuer.size() > kTavikIssuerLimit || next.Config.ClientID.size() > kTavikClientIDLimit ||
      next.Config.ClientSecret.size() > kTavikSecretLimit)
    return respondError(w, 400, "Tavik settings exceed allowed lengths");
  std::shared_ptr<const tavikRuntime> runtime;
  if (next.Enabled) {
    auto built = newTavik(s.options.Origin, next.Config);
    if (!built) return respondError(w, 400, built.error().message());
    runtime = std::move(*built);
  }
  if (auto saved = persistTavikSettings(s.options.StateDir, next); !saved) {
    // The file's own limit: its members may still be within theirs when most of
    // them are escaped in JSON.
    if (saved.error().message() == "Tavik settings exceed allowed lengths")
      return respondError(w, 400, saved.error().message());
    return respondError(w, 500, "cannot save private Tavik settings");
  }
  s.tavikSettings = std::move(next);
  s.tavik = std::move(runtime);
  std::erase_if(s.sessions, [](const auto& kv) { return kv.second.Principal.Backend == "tavik"; });
  respond(w, 200, settingsView(s, true));
}

}  // namespace

tavikOAuthConfig::~tavikOAuthConfig() { platform::wipe(ClientSecret); }

Result<platform::URL> secureURL(std::string_view text) {
  auto u = platform::parseURL(text);
  if (!u || u->scheme != "https" || u->host.empty() || u->userinfo || u->query || u->fragment || !u->opaque.empty() ||
      u->text() != text)
    return fail(std::string(kInsecureURL));
  return u;
}

Result<platform::https::Response> tavikClient::send(const platform::Context& ctx,
                                                    const platform::https::Request& req) const {
  auto u = platform::parseURL(req.url);
  if (!u || u->userinfo || u->scheme + "://" + u->host != origin_) return fail("Tavik endpoint origin rejected");
  auto answer = base_.send(ctx, req);
  if (!answer) {
    if (answer.error().is(platform::https::kBodyTooLarge)) return fail("Tavik response exceeds limit");
    return answer;
  }
  if (redirect(*answer)) return fail("Tavik redirect rejected");
  return answer;
}

Result<tavikDiscovery> tavikRuntime::provider(const platform::Context& ctx) const {
  const std::string& issuer = config.Issuer;
  auto answer = client->get(ctx, issuer + std::string(kDiscoveryPath));
  if (!answer) return fail(answer.error());
  if (answer->status != 200)
    return fail("discovery answered HTTP " + std::to_string(answer->status) + ": " + answer->body.substr(0, 256));
  auto doc = json::parse(answer->body);
  if (!doc || !doc->is_object()) return fail("failed to decode provider discovery object");
  std::string claimed;
  if (auto it = doc->find("issuer"); it != doc->end() && it->is_string()) claimed = it->get<std::string>();
  if (claimed != issuer)
    return fail("issuer did not match the issuer returned by provider, expected \"" + issuer + "\" got \"" + claimed +
                "\"");
  discoveryDocument d;
  if (!decodeValue(*doc, d, {.refuseUnknown = false})) return fail("invalid discovery");
  const std::string issuerHost = secureURL(issuer).value().host;
  for (const std::string* endpoint : {&d.AuthorizationEndpoint, &d.TokenEndpoint, &d.UserinfoEndpoint, &d.JWKSURI}) {
    auto u = secureURL(*endpoint);
    if (!u || u->host != issuerHost) return fail("discovery endpoint rejected");
  }
  tavikDiscovery out;
  out.Provider = {issuer,    d.AuthorizationEndpoint, d.TokenEndpoint, d.UserinfoEndpoint,
                  d.JWKSURI, std::move(d.Algorithms), client};
  out.OAuth.ClientID = config.ClientID;
  out.OAuth.ClientSecret = config.ClientSecret;
  out.OAuth.RedirectURI = config.RedirectURI;
  out.OAuth.Scopes = {"openid", "profile", "email"};
  out.OAuth.AuthURL = d.AuthorizationEndpoint;
  out.OAuth.TokenURL = d.TokenEndpoint;
  return out;
}

Result<std::shared_ptr<const tavikRuntime>> newTavik(std::string_view origin, const TavikConfig& c) {
  auto issuer = secureURL(c.Issuer);
  if (!issuer) return fail(issuer.error());
  if (c.Issuer.ends_with("/") || c.ClientID.empty() || c.ClientID.size() > kTavikClientIDLimit ||
      c.ClientSecret.empty() || c.ClientSecret.size() > kTavikSecretLimit ||
      c.RedirectURI != std::string(origin) + std::string(kTavikCallbackPath))
    return fail(std::string(kBadCredentials));
  KIV_TRY(secureURL(c.RedirectURI));

  platform::https::Options o;
  o.systemRoots = true;
  if (!c.CAFile.empty()) {
    auto pem = readCAFile(c.CAFile);
    if (!pem) return fail(pem.error());
    o.caPEM = std::move(*pem);
  }
  o.route = managementRoute;
  o.timeout = 8s;
  o.handshake = 10s;
  o.headerTimeout = 5s;
  o.maxHeaderBytes = kTavikFileLimit;
  o.maxBodyBytes = kTavikBodyLimit;
  auto base = platform::https::Client::make(std::move(o));
  if (!base) return fail("cannot load Tavik CA file");

  auto runtime = std::make_shared<tavikRuntime>();
  runtime->config = c;
  runtime->client = std::make_shared<const tavikClient>(std::move(*base), issuer->scheme + "://" + issuer->host);
  return std::shared_ptr<const tavikRuntime>(std::move(runtime));
}

Status loadTavik(Server& s) {
  const Options& o = s.options;
  auto settings = loadTavikSettings(o.StateDir, o.Tavik.get(), o.TavikConfigPath, o.Origin);
  if (!settings) return fail(settings.error());
  s.tavikSettings = std::move(*settings);
  if (!s.tavikSettings.Enabled) return {};
  auto runtime = newTavik(o.Origin, s.tavikSettings.Config);
  if (!runtime) return fail(runtime.error());
  s.tavik = std::move(*runtime);
  return {};
}

bool tavikSettingsRoute(Server& s, http::Request& r, http::Response& w, currentSession& cur) {
  const bool settings = r.path() == "/api/access/tavik";
  const bool check = r.path() == "/api/access/tavik/verify";
  if (!settings && !check) return false;
  if (!hasRole(cur.session.Principal, "admin")) {
    respondError(w, 403, "administrator required");
    return true;
  }
  const bool editable = cur.session.Principal.Backend == "local";
  if (settings && r.method() == "GET") {
    respond(w, 200, settingsView(s, editable));
  } else if (check && r.method() == "POST") {
    verify(s, r, w);
  } else if (settings && r.method() == "PUT") {
    put(s, r, w, cur);
  } else {
    respondError(w, 405, "method not allowed");
  }
  return true;
}

}  // namespace kiv::management
