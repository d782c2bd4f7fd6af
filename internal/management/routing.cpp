// Routing activation from the saved draft. An administrator never sends a plan:
// the activation body is built from the draft saved on the appliance alone,
// checked as kiv-network will check it, and only then sent.
#include "management/routing.h"

#include <vector>

#include "hostnetwork/routing_plan.h"
#include "management/body.h"
#include "management/config.h"
#include "management/identity.h"
#include "management/network.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/json.h"

namespace kiv::management {

using platform::Result;

namespace {

constexpr char kUnavailable[] = "standalone routing helper is unavailable";
constexpr char kFailed[] = "standalone routing helper is unavailable; inspect kiv-network.service";
constexpr char kTimedOut[] = "Routing checks took too long. Refresh routing status before retrying this change.";
constexpr char kInvalidDraft[] = "invalid routing draft";
constexpr char kPolicyOrNAT[] =
    "standalone activation supports VRFs, VLANs, static routes and BGP; PBR and NAT require operator-managed "
    "activation";
constexpr std::uint32_t kDefaultMaximumPrefix = 100;
constexpr std::uint32_t kDefaultDHCPRouteMetric = 100;

std::unexpected<RoutingRefusal> refuse(std::string error, std::string field = {}) {
  return std::unexpected(RoutingRefusal{422, std::move(error), std::move(field)});
}

// The members of the draft that activation reads, each kept as the JSON value
// the draft holds (null when absent), and the two that are only checked.
struct routingView {
  json::Value management, managementCIDRs, wan;
  json::Value vrfs, vlans, switchVLANs, portModes, staticRoutes, bgp;
  std::vector<json::Value> pbr;
  bool nat = false;
};

// Plain decoding: members the view does not name are ignored, at every level;
// a named member of the wrong kind fails.
constexpr json::DecodeOptions kViewDecode{.refuseUnknown = false};

platform::Status readView(const json::Value& doc, routingView& v) {
  using json::member;
  return json::readObject(
      doc, kViewDecode,
      {{"management",
        [&v](const json::Value& s, const json::DecodeOptions& o) {
          return json::readObject(s, o, {member("interface", v.management), member("allowed_cidrs", v.managementCIDRs)});
        }},
       {"wan",
        [&v](const json::Value& s, const json::DecodeOptions& o) {
          return json::readObject(s, o, {member("interface", v.wan)});
        }},
       {"routing", [&v](const json::Value& s, const json::DecodeOptions& o) {
          return json::readObject(s, o,
                                  {member("vrfs", v.vrfs), member("vlans", v.vlans), member("switch_vlans", v.switchVLANs),
                                   member("port_modes", v.portModes), member("static_routes", v.staticRoutes),
                                   member("bgp", v.bgp), member("pbr", v.pbr), member("nat", v.nat)});
        }}});
}

// The plan the view describes, read by the routing engine's own decoder, so
// absent lists stay absent and every member keeps the engine's types and ranges.
Result<hostnetwork::RoutingPlan> viewPlan(routingView& v) {
  json::Value p = json::Value::object();
  auto put = [&p](const char* name, json::Value& value) {
    if (!value.is_null()) p[name] = std::move(value);
  };
  put("management", v.management);
  put("wan", v.wan);
  put("managementCIDRs", v.managementCIDRs);
  put("vrfs", v.vrfs);
  put("vlans", v.vlans);
  put("switch_vlans", v.switchVLANs);
  put("port_modes", v.portModes);
  put("static_routes", v.staticRoutes);
  put("bgp", v.bgp);
  hostnetwork::RoutingPlan plan;
  KIV_TRY(hostnetwork::decodeValue(p, plan, kViewDecode));
  return plan;
}

// The only values activation fills in; nothing else of the draft is changed.
void applyDefaults(hostnetwork::RoutingPlan& plan) {
  for (auto& b : plan.bgp)
    for (auto& n : b.neighbors)
      if (n.maximumPrefix == 0) n.maximumPrefix = kDefaultMaximumPrefix;
  for (auto& vlan : plan.vlans)
    if (vlan.dhcpDefaultRoute && vlan.dhcpRouteMetric == 0) vlan.dhcpRouteMetric = kDefaultDHCPRouteMetric;
}

// The activation request: the reviewed revision, the two choices and the word.
struct activationRequest {
  RoutingChoices choices;
  std::string confirmation;
};

platform::Status decodeValue(const json::Value& v, activationRequest& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("revision", out.choices.revision),
                           json::member("commitImmediately", out.choices.commitImmediately),
                           json::member("restartTLS", out.choices.restartTLS),
                           json::member("confirmation", out.confirmation)});
}

// The confirm and rollback request.
struct transactionRequest {
  std::string id, confirmation;
};

platform::Status decodeValue(const json::Value& v, transactionRequest& out, const json::DecodeOptions& o) {
  return json::readObject(v, o, {json::member("id", out.id), json::member("confirmation", out.confirmation)});
}

void respondRefusal(http::Response& w, const RoutingRefusal& f) {
  if (f.field.empty()) return respondError(w, f.status, f.error);
  respond(w, f.status, json::Value{{"error", f.error}, {"field", f.field}});
}

// kiv-network's answer as it came; for a failed call only the route's own
// sentence, since a time-out may still leave a change applied later.
void answer(http::Response& w, const Result<NetworkReply>& reply) {
  if (reply) return relay(w, *reply);
  if (reply.error().is(platform::kDeadlineExceeded)) return respondError(w, 504, kTimedOut);
  respondError(w, 503, kFailed);
}

void activate(Server& s, http::Request& r, http::Response& w) {
  activationRequest request;
  if (!decode(w, r, request)) return;
  if (request.confirmation != "activate")
    return respondError(w, 400, "explicit routing activation confirmation required");
  if (request.choices.revision != s.state.Revision)
    return respondError(w, 409, "draft revision changed; review the current revision before activation");
  if (!requireMaintenanceIdle(s, w)) return;
  // The body is built from this snapshot alone, taken while `mu` is held.
  const std::string draft = s.state.Config;
  auto body = checkRoutingDraft(*s.options.Compiler, r.context(), draft, request.choices);
  if (!body) return respondRefusal(w, body.error());
  answer(w, mutatingNetworkRequest(s, r, "/routing/activate", sessionOwner(s, r), *body));
}

void settle(Server& s, http::Request& r, http::Response& w, std::string_view word) {
  transactionRequest request;
  if (!decode(w, r, request)) return;
  if (request.confirmation != word || request.id.empty())
    return respondError(w, 400, "explicit routing confirmation and transaction ID required");
  const std::string operation = "/routing/" + std::string(word);
  answer(w, mutatingNetworkRequest(s, r, operation, sessionOwner(s, r), json::encode(json::Value{{"id", request.id}})));
}

}  // namespace

std::string routingConfigDigest(std::string_view draft) { return platform::hexEncode(platform::sha256(draft)); }

std::string routingRenderDigest(const std::map<std::string, std::string>& files) {
  // std::map keeps its names in byte order, whatever order the renderer listed them in.
  json::Value set = json::Value::object();
  for (const auto& [name, text] : files) set[name] = text;
  return platform::hexEncode(platform::sha256(json::encode(set)));
}

std::expected<std::string, RoutingRefusal> routingActivationBody(std::string_view draft,
                                                                 const std::map<std::string, std::string>& files,
                                                                 const RoutingChoices& choices) {
  auto doc = json::parse(draft);
  if (!doc) return refuse(kInvalidDraft);
  routingView view;
  if (!readView(*doc, view)) return refuse(kInvalidDraft);
  auto plan = viewPlan(view);
  if (!plan) return refuse(kInvalidDraft);
  if (!view.pbr.empty() || view.nat) return refuse(kPolicyOrNAT);
  applyDefaults(*plan);

  hostnetwork::RoutingActivation activation{
      .request = {.revision = choices.revision,
                  .configDigest = routingConfigDigest(draft),
                  .renderDigest = routingRenderDigest(files),
                  .ownership = {.schemaVersion = 1, .authority = "standalone", .ownerID = "local",
                                .revision = choices.revision},
                  .plan = std::move(*plan)},
      .commitImmediately = choices.commitImmediately,
      .restartTLS = choices.restartTLS};
  if (auto valid = activation.request.plan.Validate(); !valid)
    return refuse(valid.error().message, valid.error().field);
  return json::encode(hostnetwork::toValue(activation));
}

std::expected<std::string, RoutingRefusal> checkRoutingDraft(Compiler& compiler, const platform::Context& ctx,
                                                             std::string_view draft, const RoutingChoices& choices) {
  if (auto shape = validateShape(draft); !shape) return refuse(shape.error().message());
  if (auto valid = compiler.Validate(ctx, draft); !valid) return refuse(valid.error().message());
  auto files = compiler.Render(ctx, draft);
  if (!files) return refuse(files.error().message());
  return routingActivationBody(draft, *files, choices);
}

bool routingRoute(Server& s, http::Request& r, http::Response& w, currentSession&) {
  const std::string_view method = r.method(), path = r.path();
  const bool status = method == "GET" && path == "/api/routing/activation";
  const bool post = method == "POST" && (path == "/api/routing/activate" || path == "/api/routing/confirm" ||
                                         path == "/api/routing/rollback");
  if (!status && !post) return false;
  if (!s.options.NetworkControl) {
    respondError(w, 503, kUnavailable);
    return true;
  }
  if (status) {
    answer(w, readOnlyNetworkRequest(s, r.context(), "/routing", sessionOwner(s, r), ""));
  } else if (path == "/api/routing/activate") {
    activate(s, r, w);
  } else {
    settle(s, r, w, path == "/api/routing/confirm" ? "confirm" : "rollback");
  }
  return true;
}

}  // namespace kiv::management
