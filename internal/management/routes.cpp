#include "management/routes.h"

#include <array>

#include "management/bgp_keys.h"
#include "management/body.h"
#include "management/certificate_routes.h"
#include "management/cli.h"
#include "management/config_routes.h"
#include "management/identity.h"
#include "management/inspect.h"
#include "management/network.h"
#include "management/power.h"
#include "management/remote_logging.h"
#include "management/routing.h"
#include "management/tavik.h"
#include "management/tavik_cli.h"
#include "management/tls_activation.h"
#include "management/updates.h"
#include "management/vpn_profiles.h"

namespace kiv::management {

namespace {

struct Route {
  std::string_view method;
  std::string_view path;
  RouteHandler handler;  // none yet: the route ends at 404 "API route not found"
};

bool notFound(http::Response& w) {
  respondError(w, 404, "API route not found");
  return true;
}

// Answers the route that matches exactly; false when none does.
template <std::size_t N>
bool offer(const std::array<Route, N>& table, Server& s, http::Request& r, http::Response& w,
           currentSession& cur) {
  for (const auto& route : table) {
    if (route.method != r.method() || route.path != r.path()) continue;
    return route.handler ? route.handler(s, r, w, cur) : notFound(w);
  }
  return false;
}

// Open: the browser sign-in (start and callback) and the terminal approval page.
const std::array<Route, 3> kOpenSignInRoutes{{
    {"GET", "/api/auth/tavik/start", tavikRoute},
    {"GET", "/api/auth/tavik/callback", tavikRoute},
    {"GET", "/api/auth/tavik/cli/approval", tavikCLIPage},
}};

// Any session with its CSRF token.
const std::array<Route, 5> kSessionRoutes{{
    {"POST", "/api/setup", authenticate},
    {"POST", "/api/login", authenticate},
    {"POST", "/api/auth/tavik/cli/start", tavikCLIRoute},
    {"POST", "/api/auth/tavik/cli/poll", tavikCLIRoute},
    {"POST", "/api/auth/tavik/cli/cancel", tavikCLIRoute},
}};

// Handlers of an authenticated request that claim their own paths, offered in
// this order: Tavik settings (/api/access/tavik), administrators
// (/api/administrators), certificates (/api/certificates), network (/api/network,
// /api/system/management-access), remote logging (/api/logging), BGP keys and
// route inspection (/api/routing/bgp-keys, /api/routing/inspect), IKEv2 VPN
// profiles (/api/vpn/profiles), SSL VPN activation (/api/vpn/tls), routing
// activation (/api/routing). The network handler comes before the BGP key,
// inspection, VPN and routing handlers, so its guard against a second network
// transaction covers every POST under /api/routing/ too.
const std::array<RouteHandler, 10> kResourceHandlers{tavikSettingsRoute, administratorsRoute, certificateRoute,
                                                     networkRoute,        remoteLoggingRoute,  bgpKeysRoute,
                                                     inspectRoute,        vpnProfilesRoute,    tlsActivationRoute,
                                                     routingRoute};

// The routes answered inline for an authenticated session, chosen by the exact
// method and path.
const std::array<Route, 10> kAdminRoutes{{
    {"GET", "/api/me", me},
    {"POST", "/api/logout", logout},
    {"GET", "/api/config", getConfig},
    {"PUT", "/api/config", putConfig},
    {"POST", "/api/render", renderConfig},
    {"POST", "/api/cli/edit", editCLI},
    {"POST", "/api/auth/tavik/cli/decision", tavikCLIRoute},
    {"POST", "/api/system/power", systemPower},
    {"GET", "/api/system/updates", getUpdates},
    {"POST", "/api/system/updates", requestUpdate},
}};

bool apiStatus(Server& s, http::Request& r, http::Response& w, currentSession& cur) {
  std::string csrf = cur.session.CSRF;
  if (!cur.valid) {
    if (s.sessions.size() >= kSessionCapacity) {
      respondError(w, 503, "session capacity reached");
      return true;
    }
    csrf = s.newSession(w, r, false, std::nullopt).CSRF;
  }
  const bool cliEditor = dynamic_cast<CLIEditor*>(s.options.Compiler.get()) != nullptr;
  json::Value capabilities{{"liveApply", false},
                           {"tlsVPN", true},
                           {"standaloneRouting", s.options.NetworkControl != nullptr},
                           {"routingCLI", cliEditor}};
  json::Value external = nullptr;
  if (s.tavik)
    external = json::Value{{"type", "OIDC"}, {"domain", secureURL(s.tavik->config.Issuer).value().hostname}};
  respond(w, 200,
          json::Value{{"initialized", s.state.Admin.has_value()},
                      {"tavikEnabled", s.tavik != nullptr},
                      {"externalIdentity", std::move(external)},
                      {"product", "Kivora"},
                      {"version", kVersion},
                      {"capabilities", std::move(capabilities)},
                      {"csrfToken", csrf}});
  return true;
}

}  // namespace

bool stateChanging(std::string_view method) { return method != "GET" && method != "HEAD"; }

bool skipsTavikRevalidation(std::string_view path) {
  for (std::string_view p : {"/health", "/api/status", "/api/login", "/api/setup", "/api/logout",
                             "/api/auth/tavik/start", "/api/auth/tavik/callback"})
    if (p == path) return true;
  return false;
}

bool sessionRoute(std::string_view method, std::string_view path) {
  for (const auto& route : kSessionRoutes)
    if (route.method == method && route.path == path) return true;
  return false;
}

bool signInAttempt(std::string_view method, std::string_view path) {
  return method == "POST" && (path == "/api/setup" || path == "/api/login");
}

bool openSignInRoutes(Server& s, http::Request& r, http::Response& w, currentSession& cur) {
  return offer(kOpenSignInRoutes, s, r, w, cur);
}

void health(http::Response& w) { respond(w, 200, json::Value{{"status", "ok"}, {"version", kVersion}}); }

void dispatch(Server& s, http::Request& r, http::Response& w, currentSession& cur) {
  if (r.method() == "GET" && r.path() == "/api/status") {
    apiStatus(s, r, w, cur);
    return;
  }
  if (offer(kSessionRoutes, s, r, w, cur)) return;
  if (!(cur.valid && cur.session.Auth)) {
    respondError(w, 401, "authentication required");
    return;
  }
  for (RouteHandler h : kResourceHandlers)
    if (h(s, r, w, cur)) return;
  if (offer(kAdminRoutes, s, r, w, cur)) return;
  notFound(w);
}

}  // namespace kiv::management
