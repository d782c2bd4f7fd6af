#include "hostnetwork/server.h"

#include <utility>

#include "hostnetwork/ip_read_memo.h"
#include "hostnetwork/patterns.h"
#include "hostnetwork/roles.h"
#include "hostnetwork/routing_plan.h"
#include "hostnetwork/task_limit.h"
#include "hostnetwork/tls_plan.h"

namespace kiv::hostnetwork {

using platform::Context;
using platform::Error;
namespace http = platform::http;
namespace json = platform::json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kOwnerHeader = "X-KIV-Network-Owner";
constexpr std::chrono::seconds kOperationDeadline = 90s;
// The least time a confirmation needs before the deadline.
constexpr std::chrono::seconds kConfirmMargin = 15s;

bool routingUnsettled(const routingState& state) {
  return state.transaction &&
         (state.transaction->status == "pending" || state.transaction->status == "rollback_failed");
}

bool pending(const std::optional<Transaction>& tx) { return tx && tx->status == "pending"; }

// The body of /network/confirm and /network/rollback.
struct completionRequest {
  std::string id;
};

platform::Status decodeValue(const json::Value& v, completionRequest& out,
                             const json::DecodeOptions& o) {
  return json::readObject(v, o, {json::member("id", out.id)});
}

// POST /network/configure: the change is prepared and journaled inside the
// request; it goes live in a task after the 202 has reached the administrator.
void configureRoute(Server& s, RouteCall& c) {
  Request request;
  if (!decode(c.res, c.req, request)) return;
  if (auto v = request.ValidateManagement(); !v) return fail(c.res, 400, v.error());
  auto blocked = s.tlsInterfaceBlocked(c.ctx, request.interface);
  if (!blocked || *blocked)
    return fail(c.res, 409,
                Error("This interface change affects active VPN devices; pause SSL VPN before "
                      "applying it"));
  if (routingUnsettled(*c.routing))
    return fail(c.res, 409, Error("finish routing activation before changing interfaces or roles"));
  if (auto f = s.interfaceFirewallSuspend(c.ctx); !f) return fail(c.res, 409, f.error());

  if (pending(*c.transaction))
    return fail(c.res, 409, Error("confirm or roll back the pending change"));
  // A port the routing engine took over changes only with its routing plan; a
  // profile-preserved member keeps its own profile and may be edited here.
  if (const auto& active = c.routing->active;
      active && active->plan.owns(request.interface) &&
      !contains(active->plan.profileMembers(), request.interface))
    return fail(c.res, 409,
                Error("edit this LAN port through its standalone routing draft and activation"));
  auto took = s.acquireMaintenance(MaintenanceHolder::interfaceChange);
  if (!took) return fail(c.res, 409, took.error());
  auto tx = s.prepare(c.ctx, c.owner, request);
  if (!tx) {
    if (*took) s.releaseMaintenance(MaintenanceHolder::interfaceChange);
    return fail(c.res, 409, tx.error());
  }
  // The locks stay with the transaction until it is confirmed, rolled back or expires.
  reply(c.res, 202, publicTransaction(*tx));
  (void)c.res.send();
  s.activateAfterReply(tx->id);
}

// POST /network/roles: the roles are checked and written inside the request;
// the maintenance locks it takes are given back only after the answer.
void rolesRoute(Server& s, RouteCall& c) {
  Roles next;
  if (!decode(c.res, c.req, next)) return;
  auto current = s.roles();
  if (!current) return fail(c.res, 503, Error("interface role state unavailable"));
  auto blocked = s.tlsBlocksRoleChange(*current, next);
  if (!blocked || *blocked)
    return fail(c.res, 409,
                Error("This interface change affects active VPN devices; pause SSL VPN before "
                      "applying it"));
  if (routingUnsettled(*c.routing))
    return fail(c.res, 409, Error("finish routing activation before changing interfaces or roles"));
  if (pending(*c.transaction)) return fail(c.res, 409, Error("finish the pending network change first"));
  auto took = s.acquireMaintenance(MaintenanceHolder::operation);
  if (!took) return fail(c.res, 409, took.error());
  if (auto saved = s.saveRoles(c.ctx, next); !saved) {
    fail(c.res, 409, saved.error());
  } else {
    reply(c.res, 200, json::Value{{"roles", toValue(next)}});
  }
  (void)c.res.send();
  if (*took) s.releaseMaintenance(MaintenanceHolder::operation);
}

void inventoryRoute(Server& s, RouteCall& c) { s.inventory(c.ctx, c.res, *c.transaction, c.owner, c.busy); }

void ethernetProfileRoute(Server& s, RouteCall& c) { s.ethernetProfileRoute(c.ctx, c.res, c.req, *c.transaction); }

void routingStatusRoute(Server& s, RouteCall& c) { s.routingStatus(c.res, c.req, c.owner); }

void routingRoute(Server& s, RouteCall& c) { s.routingRoute(c.ctx, c.res, c.req, c.owner, *c.transaction); }

// POST /network/confirm and /network/rollback: one completion at a time, run by
// a task after the 202.
void completionRoute(Server& s, RouteCall& c) {
  completionRequest body;
  if (!decode(c.res, c.req, body)) return;
  const auto& tx = *c.transaction;
  if (!pending(tx) || tx->id != body.id || tx->owner != c.owner)
    return fail(c.res, 409, Error("network change is no longer pending"));
  if (!s.finishing.empty()) return fail(c.res, 409, Error("network completion already queued"));
  const bool confirmIt = c.req.path() == "/network/confirm";
  if (confirmIt && (!tx->applied || !tx->expiresAt || *tx->expiresAt - s.now() < kConfirmMargin))
    return fail(c.res, 409, Error("change not ready or confirmation deadline too close"));
  s.finishing = tx->id;
  reply(c.res, 202, publicTransaction(tx));
  (void)c.res.send();
  s.finishAfterReply(tx->id, confirmIt);
}

RouteHandler diagnosticRoute(std::string kind) {
  return [kind](Server& s, RouteCall& c) { s.diagnosticRoute(c.res, c.req, kind); };
}

void packetTraceRoute(Server& s, RouteCall& c) { s.packetTraceRoute(c.res, c.req); }

void vpnProfilesRoute(Server& s, RouteCall& c) { s.vpnProfilesRoute(c.ctx, c.res, c.req); }

void vpnManagementAccessRoute(Server& s, RouteCall& c) { s.vpnManagementAccessRoute(c.ctx, c.res, c.req); }

void certificatesPrepareRoute(Server& s, RouteCall& c) { s.certificatesPrepareRoute(c.ctx, c.res, c.req); }

void remoteLoggingRoute(Server& s, RouteCall& c) { s.remoteLoggingRoute(c.ctx, c.res, c.req); }

void bgpKeysRoute(Server& s, RouteCall& c) { s.bgpKeysRoute(c.ctx, c.res, c.req); }

void inspectRoute(Server& s, RouteCall& c) { s.inspect(c.ctx, c.res, c.req); }

void interfaceFirewallRoute(Server& s, RouteCall& c) { s.interfaceFirewallRoute(c.ctx, c.res, c.req); }

void tlsSetupRoute(Server& s, RouteCall& c) { s.tlsSetupRoute(c.res, c.req); }

void tlsRoute(Server& s, RouteCall& c) { s.tlsRoute(c.ctx, c.res, c.req, c.owner, *c.transaction); }

// A route whose handler has not landed keeps its row here with an empty handler,
// so its lock, deadline and body limit are settled in one table; until it is
// served the request walks on and ends as an unknown operation.
const std::vector<Route>& routeTable() {
  using S = RouteStage;
  static const std::vector<Route> routes = {
      // The interface inventory only tries the daemon lock and reports it busy.
      {"GET", "/network", false, S::tried, 20s, 0, inventoryRoute},
      {"GET", "/network/routing", false, S::unlocked, 0s, 0, routingStatusRoute},
      // Diagnostics hold their own try-locks and set their own deadlines.
      {"POST", "/network/traceroute", false, S::unlocked, 0s, 16384, diagnosticRoute("traceroute")},
      {"POST", "/network/nslookup", false, S::unlocked, 0s, 16384, diagnosticRoute("nslookup")},
      {"POST", "/network/packet-trace", false, S::unlocked, 0s, 16384, packetTraceRoute},
      {"POST", "/network/ping", false, S::unlocked, 0s, 16384, diagnosticRoute("ping")},
      // Certificate preparation and the SSL VPN setup console pass the VPN
      // recovery guard; the console works under the request's own context.
      {"", "/network/certificates/prepare", false, S::beforeGuard, 90s, 131072, certificatesPrepareRoute},
      {"", "/network/tls/setup", false, S::beforeGuard, 0s, kTLSBodyLimit, tlsSetupRoute},
      {"", "/network/vpn-profiles/management-access", false, S::held, 90s, 16384, vpnManagementAccessRoute},
      {"", "/network/vpn-profiles", false, S::held, 90s, 0, vpnProfilesRoute},
      {"", "/network/vpn-profiles/apply", false, S::held, 90s, 262144, vpnProfilesRoute},
      {"", "/network/vpn-profiles/credentials", false, S::held, 90s, 0, vpnProfilesRoute},
      {"", "/network/vpn-profiles/credential", false, S::held, 90s, 524288, vpnProfilesRoute},
      {"", "/network/vpn-profiles/material", false, S::held, 90s, 524288, vpnProfilesRoute},
      {"", "/network/interface-firewall", false, S::held, 90s, 16384, interfaceFirewallRoute},
      {"", "/network/logging", false, S::held, 90s, 196608, remoteLoggingRoute},
      {"", "/network/logging/test", false, S::held, 90s, 16384, remoteLoggingRoute},
      {"", "/network/bgp-keys", false, S::held, 90s, 16384, bgpKeysRoute},
      {"", "/network/bgp-keys/edit", false, S::held, 90s, 16384, bgpKeysRoute},
      {"", "/network/inspect", false, S::held, 90s, 16384, inspectRoute},
      {"", "/network/ethernet-profile", false, S::afterTransaction, 90s, 16384, ethernetProfileRoute},
      {"", "/network/routing", true, S::afterTransaction, 90s, 131072, routingRoute},
      // The SSL VPN transaction calls start, verify and stop the gateway inside
      // the request.
      {"POST", "/network/tls/activate", false, S::afterTransaction, 900s, kTLSBodyLimit, tlsRoute},
      {"POST", "/network/tls/confirm", false, S::afterTransaction, 900s, kTLSBodyLimit, tlsRoute},
      {"POST", "/network/tls/rollback", false, S::afterTransaction, 900s, kTLSBodyLimit, tlsRoute},
      {"POST", "/network/tls/stop", false, S::afterTransaction, 900s, kTLSBodyLimit, tlsRoute},
      {"", "/network/tls", true, S::afterTransaction, 90s, kTLSBodyLimit, tlsRoute},
      {"POST", "/network/configure", false, S::afterRouting, 90s, 16384, configureRoute},
      {"POST", "/network/roles", false, S::afterRouting, 90s, 16384, rolesRoute},
      {"POST", "/network/confirm", false, S::afterRouting, 90s, 16384, completionRoute},
      {"POST", "/network/rollback", false, S::afterRouting, 90s, 16384, completionRoute},
  };
  return routes;
}

bool matches(const Route& r, std::string_view method, std::string_view path) {
  if (!r.method.empty() && r.method != method) return false;
  return r.prefix ? path.starts_with(r.path) : path == r.path;
}

const Route* served(std::span<const Route> routes, RouteStage stage, std::string_view method,
                    std::string_view path) {
  for (const auto& r : routes)
    if (r.stage == stage && r.handler && matches(r, method, path)) return &r;
  return nullptr;
}

// The deadline of a request that takes the daemon lock, fixed by the first row it
// matches whether served yet or not, so the journal steps before its handler
// already run under it.
std::chrono::seconds heldDeadline(std::span<const Route> routes, std::string_view method,
                                  std::string_view path) {
  for (const auto& r : routes)
    if (r.stage >= RouteStage::beforeGuard && matches(r, method, path)) return r.deadline;
  return kOperationDeadline;
}

// Sends the answer before the daemon lock is given back (declared after the lock,
// so it runs first), so nothing that waits for the lock overtakes the answer.
struct SendBeforeUnlock {
  http::Response& res;
  ~SendBeforeUnlock() { (void)res.send(); }
};

Runner effectiveRunner(const Server& s) { return s.Run ? s.Run : Runner(&Command); }

}  // namespace

std::span<const Route> controlRoutes() { return routeTable(); }

void Server::ServeHTTP(http::Request& req, http::Response& res) {
  dispatch(*this, controlRoutes(), req, res);
}

void dispatch(Server& server, std::span<const Route> routes, http::Request& req,
              http::Response& res) {
  auto header = req.header(kOwnerHeader);
  if (!header || !ownerPattern().matches(*header))
    return fail(res, 403, Error("authenticated network owner required"));
  const std::string& owner = *header;
  const std::string_view method = req.method();
  const std::string_view path = req.path();

  if (const Route* r = served(routes, RouteStage::tried, method, path)) {
    std::unique_lock lock(server.mu, std::try_to_lock);
    SendBeforeUnlock sendFirst{res};
    Context ctx = req.context().withTimeout(r->deadline);
    // Without the lock the journal is only read: settling it is the holder's job.
    auto tx = server.load();
    if (!tx || (lock.owns_lock() && !server.refresh(ctx, *tx)))
      return fail(res, 503, Error("network recovery state unavailable"));
    RouteCall call{ctx, req, res, owner, r->bodyLimit, !lock.owns_lock(), &*tx};
    return r->handler(server, call);
  }
  if (const Route* r = served(routes, RouteStage::unlocked, method, path)) {
    RouteCall call{req.context(), req, res, owner, r->bodyLimit};
    return r->handler(server, call);
  }

  std::unique_lock lock(server.mu);
  SendBeforeUnlock sendFirst{res};
  const auto deadline = heldDeadline(routes, method, path);
  // A held request changes the host in steps, as a task does: a step that runs
  // out of this limit says so.
  Context ctx = deadline.count() == 0 ? req.context() : withTaskLimit(req.context(), deadline);

  if (const Route* r = served(routes, RouteStage::beforeGuard, method, path)) {
    RouteCall call{ctx, req, res, owner, r->bodyLimit};
    return r->handler(server, call);
  }
  if (method == "POST" && path != "/network/vpn-profiles/apply" && server.vpnProfilesPending())
    return fail(res, 409,
                Error("VPN recovery is pending; refresh VPN status before changing the network"));
  if (const Route* r = served(routes, RouteStage::held, method, path)) {
    RouteCall call{ctx, req, res, owner, r->bodyLimit};
    return r->handler(server, call);
  }

  auto tx = server.load();
  if (!tx || !server.refresh(ctx, *tx))
    return fail(res, 503, Error("network recovery state unavailable"));
  if (const Route* r = served(routes, RouteStage::afterTransaction, method, path)) {
    RouteCall call{ctx, req, res, owner, r->bodyLimit, false, &*tx};
    return r->handler(server, call);
  }

  auto routing = server.routingRead(true);
  if (!routing) return fail(res, 503, Error("routing recovery state unavailable"));
  if (const Route* r = served(routes, RouteStage::afterRouting, method, path)) {
    RouteCall call{ctx, req, res, owner, r->bodyLimit, false, &*tx, &*routing};
    return r->handler(server, call);
  }
  fail(res, 404, Error("unknown network operation"));
}

void reply(http::Response& res, int status, const json::Value& value) {
  res.setHeader("Content-Type", "application/json");
  res.setStatus(status);
  json::EncodeOptions o;
  o.finalNewline = true;
  res.write(json::encode(value, o));
}

void fail(http::Response& res, int status, const Error& err) {
  reply(res, status, json::Value{{"error", err.message()}});
}

void fail(http::Response& res, int status, const RoutingValidationError& err) {
  json::Value v{{"error", err.message}};
  if (!err.field.empty()) v["field"] = err.field;
  reply(res, status, v);
}

bool decodeBody(http::Response& res, http::Request& req, const BodyFill& fill) {
  return decodeBodyWithin(res, req, kRequestBodyLimit, "invalid network request", fill);
}

bool tlsBodyDecode(http::Response& res, http::Request& req, const BodyFill& fill) {
  return decodeBodyWithin(res, req, kTLSBodyLimit, "invalid SSL VPN request", fill);
}

bool decodeBodyWithin(http::Response& res, http::Request& req, std::size_t limit, std::string_view invalid,
                      const BodyFill& fill) {
  const auto& body = req.readBody(limit);
  if (body.error) {
    fail(res, 400, Error(std::string(invalid)));
    return false;
  }
  json::ParseOptions p;
  p.invalidUTF8 = json::InvalidUTF8::Replace;
  auto v = json::parse(body.bytes, p, body.exceeded);
  if (!v) {
    fail(res, 400, Error(v.error().is(json::kTrailing) ? "one JSON object required" : std::string(invalid)));
    return false;
  }
  json::DecodeOptions d;
  d.refuseUnknown = true;
  if (!fill(*v, d)) {
    fail(res, 400, Error(std::string(invalid)));
    return false;
  }
  return true;
}

// Every outside command passes here, so a task's steps can name the one its
// time ran out at.
platform::CommandResult Server::command(const Context& ctx, const std::string& program,
                                        const std::vector<std::string>& args) {
  platform::CommandResult r;
  if (program == kIPCommand) {
    r = runIP(ctx, effectiveRunner(*this), args);
  } else {
    r = Run ? Run(ctx, program, args) : Command(ctx, program, args);
  }
  taskLimitNote(ctx, program, args, r);
  return r;
}

platform::CommandResult Server::nm(const Context& ctx, const std::vector<std::string>& args) {
  auto r = runNM(ctx, effectiveRunner(*this), args);
  taskLimitNote(ctx, kNmcli, args, r);
  return r;
}

platform::CommandResult Server::bus(const Context& ctx, const std::string& method,
                                    const std::string& signature,
                                    const std::vector<std::string>& args) {
  auto viaCommand = [this](const Context& c, const std::string& program, const std::vector<std::string>& a) {
    return command(c, program, a);
  };
  return runBus(ctx, viaCommand, method, signature, args);
}

platform::SystemTime Server::now() const {
  return Now ? Now() : platform::SystemTime(std::chrono::system_clock::now());
}

// ---- Background tasks ----

BackgroundTasks::~BackgroundTasks() {
  ctx_.cancel();
  std::lock_guard held(mu_);
  for (auto& t : tasks_) t.thread.join();
}

void BackgroundTasks::start(std::function<void(const Context&)> body) {
  std::lock_guard held(mu_);
  std::erase_if(tasks_, [](Task& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({std::thread([body = std::move(body), ctx = ctx_, done] {
                      body(ctx);
                      done->store(true);
                    }),
                    done});
}

}  // namespace kiv::hostnetwork
