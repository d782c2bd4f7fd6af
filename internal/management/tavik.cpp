/*
 * Signs administrators in through an OpenID Connect provider and manages the settings for it.
 * newTavik checks a configuration and builds a runtime bound to the issuer's origin; the Server
 * keeps the current one in s.tavik, where null means switched off. A browser sign-in begins in
 * start, which stores a flow and redirects to the provider, and ends in callback, which takes the
 * flow out, exchanges the code and creates a session. The handlers release the server's lock
 * around provider calls, so they hold their own pointer to the runtime and afterwards compare it
 * with s.tavik; replaced settings void the result.
 */
#include "management/tavik.h"

#include <fcntl.h>
#include <strings.h>

#include <algorithm>
#include <mutex>

#include "management/body.h"
#include "management/routes.h"
#include "management/tavik_cli.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/files.h"
#include "platform/jose.h"
#include "platform/log.h"
#include "platform/timefmt.h"
#include "platform/url.h"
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
  // A redirect status without a Location header is not counted here. It passes as an ordinary
  // answer, and the callers then refuse it for not being 200.
  return (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && !r.header("Location").value_or("").empty();
}

// Both failures give the same message, which newTavik passes on unchanged and put shows to the
// administrator with status 400.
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
  // The VRF name is captured by value because the callback outlives the local dialer. An empty
  // name means that the socket is left unbound.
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

bool hasRole(const Principal& p, std::string_view role) { return std::ranges::find(p.Roles, role) != p.Roles.end(); }

// "enabled" reports whether a runtime exists, not the stored flag. The redirect URI is built from
// the current origin, so it can be shown before any configuration has been saved.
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

// Copying is deleted so that the received secret can't multiply along with the struct; the
// destructor wipes the one it holds.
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
  // This copy keeps the runtime alive while the lock is released, even if put replaces it
  // meanwhile.
  auto runtime = s.tavik;
  if (!runtime) return respondError(w, 409, "Enable and save Tavik before checking connectivity");
  Result<tavikDiscovery> found = [&] {
    // The release lasts only for the lambda's scope, so the lock is held again before s.tavik is
    // read below.
    unlocked release(s.mu);
    return runtime->provider(r.context());
  }();
  // Comparing pointers is enough: the old runtime is still held here, so a new one can't have the
  // same address. Saving identical settings also builds a new runtime and therefore gives 409.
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
  // All changes go into a copy, so a refusal further down leaves the running settings as they
  // were. The CA file isn't part of the request and is carried over from the current settings.
  tavikSettings next = s.tavikSettings;
  next.Enabled = body.Enabled;
  next.Config.Issuer = body.Issuer;
  next.Config.ClientID = body.ClientID;
  next.Config.RedirectURI = s.options.Origin + std::string(kTavikCallbackPath);
  // An empty secret keeps the stored one. Clients never receive the secret from settingsView, so
  // they have nothing to send back when only another field changes.
  if (!body.ClientSecret.empty()) next.Config.ClientSecret = body.ClientSecret;
  // Checked here as well as in newTavik, because disabled settings never reach newTavik.
  if (next.Config.Issuer.size() > kTavikIssuerLimit || next.Config.ClientID.size() > kTavikClientIDLimit ||
      next.Config.ClientSecret.size() > kTavikSecretLimit)
    return respondError(w, 400, "Tavik settings exceed allowed lengths");
  std::shared_ptr<const tavikRuntime> runtime;
  // Disabled settings may be incomplete: they are saved without being validated, and the null
  // runtime turns the sign-in off.
  if (next.Enabled) {
    auto built = newTavik(s.options.Origin, next.Config);
    if (!built) return respondError(w, 400, built.error().message());
    runtime = std::move(*built);
  }
  // The file is written before anything in memory changes. If that fails, the old runtime, flows
  // and sessions carry on.
  if (auto saved = persistTavikSettings(s.options.StateDir, next); !saved) {
    // The file's own limit: its members may still be within theirs when most of
    // them are escaped in JSON.
    if (saved.error().message() == "Tavik settings exceed allowed lengths")
      return respondError(w, 400, saved.error().message());
    return respondError(w, 500, "cannot save private Tavik settings");
  }
  s.tavikSettings = std::move(next);
  s.tavik = std::move(runtime);
  // Pending flows, CLI requests and provider sessions belong to the previous settings and end with
  // them, even when the new values are the same. Local sessions stay, among them the caller's own.
  s.tavikFlows.clear();
  s.tavikCLI.clear();
  std::erase_if(s.sessions, [](const auto& kv) { return kv.second.Principal.Backend == "tavik"; });
  respond(w, 200, settingsView(s, true));
}

}  // namespace

// provider copies the client secret into a new object on each call, so each of these has to clear
// its own copy.
tavikOAuthConfig::~tavikOAuthConfig() { platform::wipe(ClientSecret); }

// Besides checking the parts, it requires the parsed URL to print back exactly as given. A
// spelling that the parser would change is refused, which lets other code compare and join these
// URLs as plain text.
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
  // origin_ is the issuer's scheme and host. A request for another origin fails before anything is
  // sent, so the client secret and access tokens go out to that origin alone.
  if (!u || u->userinfo || u->scheme + "://" + u->host != origin_) return fail("Tavik endpoint origin rejected");
  auto answer = base_.send(ctx, req);
  if (!answer) {
    if (answer.error().is(platform::https::kBodyTooLarge)) return fail("Tavik response exceeds limit");
    return answer;
  }
  // A redirect is an error rather than a next hop, since its target would not have passed the
  // origin check above.
  if (redirect(*answer)) return fail("Tavik redirect rejected");
  return answer;
}

// Discovery is fetched anew on each call and nothing is cached, so connectivity checks, sign-in
// starts, code exchanges and session checks each pay for one request.
Result<tavikDiscovery> tavikRuntime::provider(const platform::Context& ctx) const {
  const std::string& issuer = config.Issuer;
  // newTavik refuses an issuer that ends in a slash, so the join never doubles it.
  auto answer = client->get(ctx, issuer + std::string(kDiscoveryPath));
  if (!answer) return fail(answer.error());
  if (answer->status != 200)
    return fail("discovery answered HTTP " + std::to_string(answer->status) + ": " + answer->body.substr(0, 256));
  auto doc = json::parse(answer->body);
  if (!doc || !doc->is_object()) return fail("failed to decode provider discovery object");
  std::string claimed;
  if (auto it = doc->find("issuer"); it != doc->end() && it->is_string()) claimed = it->get<std::string>();
  // A missing or non-text issuer leaves `claimed` empty, which can't match because newTavik
  // accepts no empty issuer. The comparison is exact, without any normalising.
  if (claimed != issuer)
    return fail("issuer did not match the issuer returned by provider, expected \"" + issuer + "\" got \"" + claimed +
                "\"");
  discoveryDocument d;
  // Providers publish many more members than the five read here, so unknown ones must be accepted.
  if (!decodeValue(*doc, d, {.refuseUnknown = false})) return fail("invalid discovery");
  // value() can't fail here: newTavik already accepted this same text.
  const std::string issuerHost = secureURL(issuer).value().host;
  // All four endpoints must be on the issuer's host. One that is missing stays empty and is
  // refused by secureURL, so a provider without a userinfo endpoint can't be used.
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

// Doesn't fetch the discovery document, so an unreachable provider still yields a runtime; the
// verify route is what tests the connection. An unreadable CA file does fail here.
Result<std::shared_ptr<const tavikRuntime>> newTavik(std::string_view origin, const TavikConfig& c) {
  auto issuer = secureURL(c.Issuer);
  if (!issuer) return fail(issuer.error());
  if (c.Issuer.ends_with("/") || c.ClientID.empty() || c.ClientID.size() > kTavikClientIDLimit ||
      c.ClientSecret.empty() || c.ClientSecret.size() > kTavikSecretLimit ||
      c.RedirectURI != std::string(origin) + std::string(kTavikCallbackPath))
    return fail(std::string(kBadCredentials));
  // The redirect URI equals the origin plus a fixed path by now, so this check is in effect one on
  // the origin: a plain http origin is refused here.
  KIV_TRY(secureURL(c.RedirectURI));

  platform::https::Options o;
  // The system's roots stay switched on even when a CA file is given.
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
  // Handed out as pointer to const: requests use it while the server's lock is released, so it
  // must not change once built. New settings get a new runtime.
  return std::shared_ptr<const tavikRuntime>(std::move(runtime));
}

// Disabled settings succeed and leave s.tavik null. Enabled settings that newTavik refuses are an
// error for the caller, and s.tavikSettings has already been replaced by then.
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

// Returns true once it has written an answer and false for a path that isn't its own. Any
// administrator may view the settings and run the check; saving them is left to local sign-ins,
// which put enforces.
bool tavikSettingsRoute(Server& s, http::Request& r, http::Response& w, currentSession& cur) {
  const bool settings = r.path() == "/api/access/tavik";
  const bool check = r.path() == "/api/access/tavik/verify";
  if (!settings && !check) return false;
  // The role is tested before the method, so other users get 403 for these paths even with a
  // method that would give 405.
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

// ---- Browser sign-in ----

namespace {

// setFlowCookie repeats this lifetime as a literal 180 for the browser; change the two together.
constexpr auto kFlowLifetime = 180s;
constexpr auto kSessionLimit = 300s;
// One deadline for the whole exchange, which makes up to four requests: discovery, token, key set
// and userinfo.
constexpr auto kExchangeLimit = 12s;
constexpr auto kRevalidationLimit = 10s;
constexpr std::size_t kAccessTokenLimit = 8192;
constexpr std::size_t kIDTokenLimit = 32768;
constexpr std::size_t kCodeLimit = 8192;
constexpr std::size_t kUsernameLimit = 256;
constexpr std::string_view kStartPath = "/api/auth/tavik/start";

// Reads both ID token and userinfo claims, so the two are held to the same names.
Status decodeValue(const json::Value& v, tavikClaims& c, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("sub", c.Subject), json::member("preferred_username", c.Username),
                           json::member("roles", c.Roles)});
}

bool grantsAdmin(const tavikClaims& c) { return std::ranges::find(c.Roles, "admin") != c.Roles.end(); }

// RFC 6749 section 2.3.1: both halves form-encoded before they are joined.
std::string basicAuthorization(const tavikOAuthConfig& o) {
  // Escaping keeps the separator unique: a colon inside the client ID becomes %3A, so the first
  // colon in the pair is the one added here.
  std::string pair = platform::queryEscape(o.ClientID) + ":" + platform::queryEscape(o.ClientSecret);
  std::string header = "Basic " + platform::base64Encode(pair);
  platform::wipe(pair);
  return header;
}

// A positive number of seconds, integral or not.
std::optional<double> positiveSeconds(const json::Value& answer, const char* name) {
  auto it = answer.find(name);
  if (it == answer.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  // Written as a negated comparison so that a NaN fails along with zero and negative numbers.
  if (!(v > 0)) return std::nullopt;
  return v;
}

// The ID token's verified claims: signature by a key of the provider's set
// (RS256 or ES256 only), then the claims' own checks.
Result<tavikIDToken> verifiedIDToken(const platform::Context& ctx, const tavikProvider& p, const TavikConfig& c,
                                     std::string_view token, Time now) {
  // The key set is fetched for each sign-in, so keys that the provider has rotated in are found
  // without a restart.
  auto set = p.Client->get(ctx, p.JWKSURI);
  if (!set || set->status != 200) return fail("ID token rejected");
  auto keys = platform::jose::parseJWKS(set->body);
  if (!keys) return fail("ID token rejected");
  auto payload = platform::jose::verifyCompact(
      token, *keys, {platform::jose::Algorithm::RS256, platform::jose::Algorithm::ES256});
  if (!payload) return fail("ID token rejected");
  // Claims are read only from a payload whose signature has been verified.
  return tavikIDTokenClaims(*payload, c, now);
}

bool validUsername(std::string_view name) {
  // The explicit length 3 brings the NUL into the set; without it the literal would end before
  // that character. An empty name passes, and exchange puts the subject in its place before
  // calling this.
  return name.size() <= kUsernameLimit && name.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void setFlowCookie(http::Response& w, std::string_view value, bool keep) {
  // Max-Age=0 makes the browser drop the cookie. SameSite must stay Lax: the callback is a
  // navigation coming from the provider's site, and Strict would withhold the cookie there.
  w.addHeader("Set-Cookie", fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; Secure; SameSite=Lax", kTavikFlowCookie,
                                        value, keep ? 180 : 0));
}

// The one value of `name` in the query; none when absent or repeated.
std::optional<std::string> single(const platform::QueryPairs& q, std::string_view name) {
  auto values = platform::queryValues(q, name);
  if (values.size() != 1) return std::nullopt;
  return values.front();
}

std::string queryOf(const http::Request& r) {
  const std::string_view t = r.target();
  const auto at = t.find('?');
  return at == std::string_view::npos ? std::string() : std::string(t.substr(at + 1));
}

// Encodes 32 random bytes as 43 characters, the shortest verifier that PKCE allows. Without random
// bytes the process stops, since a predictable verifier would prove nothing.
std::string pkceVerifier() {
  auto bytes = platform::randomBytes(32);
  if (!bytes) {
    platform::logLine(bytes.error().message());
    std::abort();
  }
  std::string v = platform::base64URLEncode(*bytes);
  platform::wipe(*bytes);
  return v;
}

void start(Server& s, http::Request& r, http::Response& w, const std::shared_ptr<const tavikRuntime>& runtime) {
  const std::string target(r.target());
  // The provider returns the browser to the configured origin, so a flow cookie set under another
  // host name would not come back. A bare request is sent on to the right host; one with a query
  // is refused, not forwarded.
  if (r.header("Host").value_or("") != s.host) {
    if (target.find('?') != std::string::npos)
      return respondError(w, 400, "Start Tavik sign-in on the canonical management origin");
    return redirectTo(w, s.options.Origin + std::string(kStartPath));
  }
  const Time t = s.now();
  std::string cli;
  auto q = platform::parseQuery(queryOf(r));
  if (!q) return respondError(w, 400, "CLI sign-in request is unavailable");
  // "cli=" with an empty value counts as an ordinary browser sign-in. Otherwise the parameter must
  // occur once and name a request that is unexpired and not yet approved.
  if (auto values = platform::queryValues(*q, "cli"); !values.empty() && !values.front().empty()) {
    auto it = s.tavikCLI.find(values.front());
    if (values.size() != 1 || it == s.tavikCLI.end() || it->second.Expires <= t || !it->second.Approver.empty())
      return respondError(w, 400, "CLI sign-in request is unavailable");
    cli = values.front();
  }
  // tavikRoute has just dropped the expired flows, so only live ones count towards the capacity.
  if (s.tavikFlows.size() >= kTavikFlowCapacity) return respondError(w, 503, "login capacity reached");

  // The browser gets this token while the map is keyed by what sessionKey derives from it. Of the
  // flow's own values, State comes back in the callback's query, Nonce in the ID token, and
  // Verifier goes out with the token request.
  const std::string cookie = newToken();
  const std::string key = sessionKey(cookie);
  tavikFlow flow;
  flow.State = newToken();
  flow.Nonce = newToken();
  flow.Verifier = pkceVerifier();
  flow.Expires = t + kFlowLifetime;
  flow.CLIRequest = cli;
  // Remembering the current session lets callback replace it, and lets both handlers deny the
  // sign-in if it has ended or changed meanwhile.
  if (currentSession cur = s.current(r); cur.valid) {
    flow.SessionKey = cur.key;
    flow.SessionCSRF = cur.session.CSRF;
  }
  // Stored before the lock is released, so that concurrent starts count it towards the capacity.
  // The local copy is used from here on, because the map may change while discovery runs.
  s.tavikFlows[key] = flow;

  Result<tavikDiscovery> found = [&] {
    unlocked release(s.mu);
    return runtime->provider(r.context());
  }();
  // Settings, time and session may all have moved on during discovery. Erasing the flow frees its
  // place at once, and does no harm if put has already cleared the map.
  if (s.tavik != runtime || !found || s.now() >= flow.Expires || !tavikSessionUnchanged(s, flow)) {
    s.tavikFlows.erase(key);
    return redirectTo(w, kTavikDenied);
  }
  const tavikOAuthConfig& o = found->OAuth;
  std::string scopes;
  for (const auto& scope : o.Scopes) scopes += (scopes.empty() ? "" : " ") + scope;
  // Appending "?" works because provider accepts no endpoint that already has a query. The browser
  // carries only the verifier's SHA-256 hash; the verifier itself stays here until exchange sends
  // it to the token endpoint.
  std::string url = o.AuthURL + "?response_type=code&client_id=" + platform::queryEscape(o.ClientID) +
                    "&redirect_uri=" + platform::queryEscape(o.RedirectURI) +
                    "&scope=" + platform::queryEscape(scopes) + "&state=" + platform::queryEscape(flow.State) +
                    "&nonce=" + platform::queryEscape(flow.Nonce) +
                    "&code_challenge=" + platform::base64URLEncode(platform::sha256(flow.Verifier)) +
                    "&code_challenge_method=S256";
  setFlowCookie(w, cookie, true);
  redirectTo(w, url);
}

void callback(Server& s, http::Request& r, http::Response& w, const std::shared_ptr<const tavikRuntime>& runtime) {
  // A flow serves one callback, whatever its outcome.
  std::optional<tavikFlow> flow;
  if (auto cookie = findCookie(r.headers(), kTavikFlowCookie)) {
    if (auto it = s.tavikFlows.find(sessionKey(*cookie)); it != s.tavikFlows.end()) {
      flow = it->second;
      // The flow leaves the map before any check and before the lock is released, so a repeated
      // callback that arrives during the exchange finds nothing to use.
      s.tavikFlows.erase(it);
    }
  }
  // Set before the first return, so that denied sign-ins clear the cookie too.
  setFlowCookie(w, "", false);
  if (!flow || s.now() >= flow->Expires) return redirectTo(w, kTavikDenied);
  auto q = platform::parseQuery(queryOf(r));
  if (!q) return redirectTo(w, kTavikDenied);
  auto state = single(*q, "state");
  auto code = single(*q, "code");
  auto errors = platform::queryValues(*q, "error");
  // State and code must each occur exactly once. A non-empty error parameter denies the sign-in
  // even when a code comes with it.
  if (!state || !platform::constantTimeEqual(*state, flow->State) || !code || code->empty() ||
      code->size() > kCodeLimit || (!errors.empty() && !errors.front().empty()))
    return redirectTo(w, kTavikDenied);

  Result<tavikSignIn> signIn = [&] {
    unlocked release(s.mu);
    return runtime->exchange(r.context(), *code, *flow, std::chrono::system_clock::now());
  }();
  platform::wipe(*code);
  const Time t = s.now();
  // Everything that could change while the lock was released is tested again, including room for
  // another session, since others may have signed in meanwhile.
  if (s.tavik != runtime || !signIn || t >= signIn->Expires || t >= flow->Expires || !tavikSessionUnchanged(s, *flow) ||
      s.sessions.size() >= kSessionCapacity)
    return redirectTo(w, kTavikDenied);
  // The CLI request may have expired or been approved during the exchange. This is settled before
  // the old session is erased, so a denial leaves the browser's existing session in place.
  if (!flow->CLIRequest.empty()) {
    pruneTavikCLI(s);
    auto it = s.tavikCLI.find(flow->CLIRequest);
    if (it == s.tavikCLI.end() || !it->second.Approver.empty()) return redirectTo(w, kTavikDenied);
  }
  // The earlier session is ended rather than upgraded, and the new one gets its own key.
  if (!flow->SessionKey.empty()) s.sessions.erase(flow->SessionKey);
  newTavikSession(s, w, r, signIn->AccessToken, signIn->Expires, signIn->Principal);
  if (flow->CLIRequest.empty()) return redirectTo(w, "/");
  tavikCLIContinue(s, w, flow->CLIRequest);
}

}  // namespace

tavikFlow::~tavikFlow() { platform::wipe(Verifier); }

// Checks issuer, audience and times only. The caller must have verified the signature, and
// exchange still compares the nonce and role. Duplicate members are refused, so no claim can have
// two readings.
Result<tavikIDToken> tavikIDTokenClaims(std::string_view payload, const TavikConfig& c, Time now) {
  auto v = json::parse(payload, {.maxDepth = 16, .refuseDuplicates = true});
  if (!v || !v->is_object()) return fail("ID token rejected");
  auto iss = v->find("iss");
  if (iss == v->end() || !iss->is_string() || iss->get<std::string>() != c.Issuer) return fail("ID token rejected");
  auto aud = v->find("aud");
  bool audience = false;
  if (aud != v->end() && aud->is_string()) audience = aud->get<std::string>() == c.ClientID;
  // With an array, one entry equal to the client ID is enough, and entries that aren't text are
  // passed over.
  if (aud != v->end() && aud->is_array())
    for (const auto& a : *aud) audience = audience || (a.is_string() && a.get<std::string>() == c.ClientID);
  if (!audience) return fail("ID token rejected");
  // Times are the provider's to choose: any number lands in the clock's range,
  // a far one at its end.
  auto exp = positiveSeconds(*v, "exp");
  if (!exp) return fail("ID token rejected");
  const Time expires = platform::secondsTime(*exp);
  // The end is exclusive and the start below inclusive. With `now` at second 1000, exp 1000 is
  // refused and 1001 accepted, while nbf 1000 is accepted and 1001 refused.
  if (expires <= now) return fail("ID token rejected");
  // A token is no more valid before its start than after its end; the start
  // gets the same allowance for the clocks' difference as the end: none.
  if (auto nbf = v->find("nbf"); nbf != v->end() && !nbf->is_null()) {
    if (!nbf->is_number() || platform::secondsTime(nbf->get<double>()) > now) return fail("ID token rejected");
  }
  return tavikIDToken{std::move(*v), expires};
}

Result<tavikClaims> tavikUserClaims(std::string_view body) {
  auto v = json::parse(body, {.maxDepth = 16, .refuseDuplicates = true});
  tavikClaims c;
  // Userinfo has to carry the admin role itself. validateTavik comes through here as well, so a
  // session fails its next check once the provider withdraws the role.
  if (!v || !v->is_object() || !decodeValue(*v, c, {.refuseUnknown = false}) || c.Subject.empty() ||
      !grantsAdmin(c))
    return fail("Tavik administrator grant required");
  return c;
}

tavikSignIn::~tavikSignIn() { platform::wipe(AccessToken); }

void redirectTo(http::Response& w, std::string_view location) {
  // Status 303 has the browser fetch the new location with GET.
  w.setHeader("Location", std::string(location));
  w.setStatus(303);
}

Result<tavikClaims> tavikRuntime::user(const platform::Context& ctx, const tavikProvider& p,
                                       std::string_view accessToken) const {
  std::string bearer = "Bearer " + std::string(accessToken);
  auto answer = p.Client->send(ctx, {.url = p.UserinfoEndpoint,
                                     .headers = {{"Authorization", bearer}, {"Accept", "application/json"}}});
  platform::wipe(bearer);
  if (!answer) return fail(answer.error());
  if (answer->status != 200) return fail("userinfo answered HTTP " + std::to_string(answer->status));
  return tavikUserClaims(answer->body);
}

// Trades the code for tokens and succeeds only if the ID token, its nonce and the userinfo answer
// all fit together. `now` is the caller's clock reading; time spent since then is measured on the
// steady clock, which clock adjustments don't touch.
Result<tavikSignIn> tavikRuntime::exchange(const platform::Context& parent, std::string_view code,
                                           const tavikFlow& flow, Time now) const {
  const auto started = std::chrono::steady_clock::now();
  const platform::Context ctx = parent.withTimeout(kExchangeLimit);
  auto found = provider(ctx);
  if (!found) return fail(found.error());
  const tavikOAuthConfig& o = found->OAuth;

  platform::https::Request req{.method = "POST", .url = o.TokenURL};
  req.headers = {{"Authorization", basicAuthorization(o)},
                 {"Content-Type", "application/x-www-form-urlencoded"},
                 {"Accept", "application/json"}};
  // The redirect URI must repeat the one sent by start, and the verifier must hash to the
  // challenge sent there, or the provider refuses the code.
  req.body = "grant_type=authorization_code&code=" + platform::queryEscape(code) +
             "&redirect_uri=" + platform::queryEscape(o.RedirectURI) +
             "&code_verifier=" + platform::queryEscape(flow.Verifier);
  auto answer = found->Provider.Client->send(ctx, req);
  platform::wipe(req.body);
  // Wiped before the answer is looked at, so failures are covered too. front() relies on
  // Authorization being first in the list above.
  platform::wipe(req.headers.front().second);
  if (!answer) return fail(answer.error());
  if (answer->status != 200) return fail("token endpoint answered HTTP " + std::to_string(answer->status));
  auto tokens = json::parse(answer->body, {.maxDepth = 16, .refuseDuplicates = true});
  platform::wipe(answer->body);
  if (!tokens || !tokens->is_object()) return fail("invalid token answer");
  auto text = [&](const char* name) -> std::optional<std::string> {
    auto it = tokens->find(name);
    if (it == tokens->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };

  tavikSignIn out;
  auto access = text("access_token");
  auto type = text("token_type");
  // The type is compared without regard to case, so "bearer" is accepted as well.
  if (!access || access->empty() || access->size() > kAccessTokenLimit || !type || strcasecmp(type->c_str(), "Bearer") != 0)
    return fail("access token rejected");
  out.AccessToken = std::move(*access);
  auto idToken = text("id_token");
  if (!idToken || idToken->size() > kIDTokenLimit) return fail("ID token required");
  // The provider stamps the token's times after `now` was read: a token valid
  // "from now on" is judged at its arrival, not at the exchange's start.
  const Time arrived = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                 std::chrono::steady_clock::now() - started);
  // If `now` was second 1000 and the requests took 3 seconds, the token is judged at 1003, so a
  // start time of 1002 is accepted.
  auto verified = verifiedIDToken(ctx, found->Provider, config, *idToken, arrived);
  if (!verified) return fail(verified.error());
  const json::Value& claims = verified->Claims;
  auto nonce = claims.find("nonce");
  // The nonce ties the token to this flow; a valid token issued for another sign-in is refused.
  if (nonce == claims.end() || !nonce->is_string() || nonce->get<std::string>() != flow.Nonce)
    return fail("ID token rejected");
  tavikClaims id;
  if (!decodeValue(claims, id, {.refuseUnknown = false}) || id.Subject.empty() || !grantsAdmin(id))
    return fail("administrator ID token required");
  auto info = user(ctx, found->Provider, out.AccessToken);
  // Both answers must name the same subject; otherwise the username and role could come from
  // someone else's account.
  if (!info || info->Subject != id.Subject) return fail("userinfo rejected");

  out.Expires = std::min(verified->Expires, now + kSessionLimit);
  auto lifetime = positiveSeconds(*tokens, "expires_in");
  if (!lifetime) return fail("access token expiry required");
  // The earliest of three ends wins: the ID token's, 300 seconds, and the access token's. With 600
  // seconds left on the ID token, expires_in 120 gives 120 and 3600 gives 300. The saturating
  // calls keep a huge expires_in from overflowing.
  out.Expires = std::min(out.Expires, platform::saturatingAdd(now, platform::saturatingSeconds(*lifetime)));
  const std::string& name = info->Username.empty() ? id.Subject : info->Username;
  if (!validUsername(name)) return fail("invalid provider username");
  // The role list is fixed, so other roles that the provider sends are dropped.
  out.Principal = {.Issuer = config.Issuer, .Subject = id.Subject, .Username = name, .Backend = "tavik",
                   .Roles = {"admin"}};
  return out;
}

// Repeats discovery and the userinfo request for an existing session, under one deadline for both.
// False covers a lost role, a different subject and an unreachable provider alike, so the caller
// can't tell an outage from a withdrawn grant.
bool validateTavik(const tavikRuntime* runtime, const platform::Context& parent, const session& s) {
  if (!runtime) return false;
  const platform::Context ctx = parent.withTimeout(kRevalidationLimit);
  auto found = runtime->provider(ctx);
  if (!found) return false;
  auto info = runtime->user(ctx, found->Provider, s.AccessToken);
  return info && info->Subject == s.Principal.Subject;
}

session newTavikSession(Server& s, http::Response& w, const http::Request& r, const std::string& accessToken,
                        Time expires, const Principal& principal) {
  std::string key;
  s.newSessionPrincipal(w, r, true, expires - s.now(), principal, &key);
  session& made = s.sessions[key];
  made.AccessToken = accessToken;
  // Set again as the exact instant, because the lifetime passed above was worked out from a
  // separate clock reading.
  made.Expires = expires;
  return made;
}

// A flow that began without a session always passes, even if the browser has gained one since.
// Otherwise the same session must still exist, unexpired and with the same CSRF value.
bool tavikSessionUnchanged(const Server& s, const tavikFlow& flow) {
  if (flow.SessionKey.empty()) return true;
  auto it = s.sessions.find(flow.SessionKey);
  return it != s.sessions.end() && it->second.CSRF == flow.SessionCSRF && s.now() < it->second.Expires;
}

bool tavikRoute(Server& s, http::Request& r, http::Response& w, currentSession&) {
  const bool isStart = r.path() == kStartPath;
  if (r.method() != "GET" || (!isStart && r.path() != kTavikCallbackPath)) return false;
  // Held for the whole request, because the handlers keep using it while the lock is released.
  auto runtime = s.tavik;
  if (!runtime || !s.state.Admin) {
    respondError(w, 409, "Tavik login requires configured provider and initialized local recovery administrator");
    return true;
  }
  // Start and callback both count, so one complete sign-in uses two attempts.
  if (!countSignInAttempt(s)) {
    respondError(w, 429, "authentication limit exceeded");
    return true;
  }
  const Time t = s.now();
  // Has to run before start measures the capacity, or abandoned sign-ins would go on filling it.
  std::erase_if(s.tavikFlows, [&](const auto& kv) { return kv.second.Expires <= t; });
  if (isStart)
    start(s, r, w, runtime);
  else
    callback(s, r, w, runtime);
  return true;
}

}  // namespace kiv::management
