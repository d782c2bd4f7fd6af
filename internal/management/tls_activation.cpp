// SSL VPN activation from the saved draft. The administrator never sends a
// gateway configuration: the transaction request is built from the draft saved
// on the appliance alone, checked with the rules kiv-network applies, and only
// then sent. The setup console is forwarded as it is; its members are
// kiv-network's business.
#include "management/tls_activation.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "management/body.h"
#include "management/config.h"
#include "management/config_json.h"
#include "management/identity.h"
#include "management/network.h"
#include "management/objects.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/json.h"

namespace kiv::management {

namespace {

constexpr char kSetupUnavailable[] = "SSL VPN setup is unavailable";
constexpr char kSetupFailed[] = "SSL VPN setup could not complete; refresh its status before retrying";
constexpr char kLifecycleUnavailable[] = "TLS lifecycle helper unavailable";
constexpr char kLifecycleFailed[] = "TLS lifecycle helper unavailable; inspect kiv-network.service";
constexpr char kApplying[] = "SSL VPN changes are still applying; your edits can be saved after this operation";
constexpr char kDisabled[] = "enable and review the TLS draft before activation";
constexpr char kNoProfile[] = "enable an SSL profile before activation";

// Plain decoding: members the view does not name are ignored, at every level;
// a named member of the wrong kind fails.
constexpr json::DecodeOptions kViewDecode{.refuseUnknown = false};

// One element of "tls" → "profiles".
struct sslProfile {
  std::int64_t id = 0;
  std::string name;
  bool enabled = false;
  std::string identityStore, insideInterface, vrf, probeAddress;
  sslgateway::Config gateway;
};

platform::Status decodeValue(const json::Value& v, sslProfile& out, const json::DecodeOptions& o) {
  using json::member;
  return json::readObject(v, o,
                          {member("id", out.id), member("name", out.name), member("enabled", out.enabled),
                           member("identity_store", out.identityStore),
                           member("inside_interface", out.insideInterface), member("vrf", out.vrf),
                           member("probe_address", out.probeAddress), member("gateway", out.gateway)});
}

// The members of the draft that activation reads.
struct tlsView {
  std::string management, wan, ipsecPool;
  std::optional<std::vector<std::string>> managementCIDRs;
  std::optional<bool> allowVPNHTTPS;
  bool enabled = false, allowManagementNetworks = false, allowManagementWeb = false;
  std::string vrf, probeAddress;
  sslvpnruntime::TLSRuntime runtime;
  std::vector<sslProfile> profiles;
};

// The runtime members of the "tls" section. "profiles" there is the SSL
// profile list, never the runtime's own list, so it is left out before the
// section is read as a runtime.
platform::Status readRuntime(const json::Value& tls, sslvpnruntime::TLSRuntime& out) {
  json::Value members = tls;
  members.erase("profiles");
  return sslvpnruntime::decodeValue(members, out, kViewDecode);
}

platform::Status readView(const json::Value& doc, tlsView& v) {
  using json::member;
  return json::readObject(
      doc, kViewDecode,
      {{"management",
        [&v](const json::Value& s, const json::DecodeOptions& o) {
          return json::readObject(s, o,
                                  {member("interface", v.management), member("allowed_cidrs", v.managementCIDRs),
                                   member("allow_vpn_https", v.allowVPNHTTPS)});
        }},
       {"wan",
        [&v](const json::Value& s, const json::DecodeOptions& o) {
          return json::readObject(s, o, {member("interface", v.wan)});
        }},
       {"vpn",
        [&v](const json::Value& s, const json::DecodeOptions& o) {
          return json::readObject(s, o, {member("pool_network", v.ipsecPool)});
        }},
       {"tls", [&v](const json::Value& s, const json::DecodeOptions& o) -> platform::Status {
          KIV_TRY(json::readObject(
              s, o,
              {member("enabled", v.enabled), member("allow_management_networks", v.allowManagementNetworks),
               member("allow_management_web", v.allowManagementWeb), member("vrf", v.vrf),
               member("probe_address", v.probeAddress), member("profiles", v.profiles)}));
          return readRuntime(s, v.runtime);
        }}});
}

// The plan of the whole "tls" section; profile plans are copies of it.
hostnetwork::TLSPlan basePlan(const tlsView& v) {
  // A "management" setting, when the draft has one, decides over the section's own.
  const bool web = v.allowVPNHTTPS.value_or(v.allowManagementWeb);
  hostnetwork::TLSPlan p;
  p.allowInsidePing = true;
  p.allowManagementWeb = web;
  p.allowManagementNetworks = v.allowManagementNetworks || web;
  p.management = v.management;
  p.wan = v.wan;
  p.managementCIDRs = v.managementCIDRs;
  p.ipsecPool = v.ipsecPool;
  p.vrf = v.vrf;
  p.probeAddress = v.probeAddress;
  p.runtime = v.runtime;
  p.runtime.Profiles.clear();
  return p;
}

hostnetwork::TLSPlan profilePlan(const hostnetwork::TLSPlan& base, const sslProfile& profile) {
  hostnetwork::TLSPlan p = base;
  p.profileID = profile.id;
  p.name = profile.name;
  p.insideInterface = profile.insideInterface;
  p.vrf = profile.vrf;
  p.probeAddress = profile.probeAddress;
  auto& r = p.runtime;
  r.TunInterface = "kivtls" + std::to_string(profile.id);
  r.Gateway = profile.gateway;
  r.IdentityStore = profile.identityStore;
  // Certificate profiles trust the console's client CA alone, whatever the
  // section names; password profiles carry no client trust at all.
  const bool certificate = profile.gateway.AuthMode == "certificate";
  r.ClientCA = certificate ? std::string(kConsoleClientCA) : std::string();
  r.CRL = certificate ? std::string(kConsoleClientCRL) : std::string();
  return p;
}

// The activation and stop request.
struct revisionRequest {
  std::int64_t revision = 0;
  std::string confirmation;
};

platform::Status decodeValue(const json::Value& v, revisionRequest& out, const json::DecodeOptions& o) {
  return json::readObject(v, o, {json::member("revision", out.revision), json::member("confirmation", out.confirmation)});
}

// The confirm and rollback request.
struct transactionRequest {
  std::string id, confirmation;
};

platform::Status decodeValue(const json::Value& v, transactionRequest& out, const json::DecodeOptions& o) {
  return json::readObject(v, o, {json::member("id", out.id), json::member("confirmation", out.confirmation)});
}

std::string hexSHA256(std::string_view bytes) { return platform::hexEncode(platform::sha256(bytes)); }

// The digests of the active SSL VPN, or none when the status does not carry
// them in the expected form.
struct activeDigests {
  std::string config, policy;
};

std::optional<activeDigests> readActive(const jsonNode& status) {
  const jsonNode* active = status.find("active");
  if (!active) return std::nullopt;
  activeDigests d;
  if (active->kind == jsonNode::Kind::Null) return d;
  if (!active->isObject()) return std::nullopt;
  for (auto [name, field] : {std::pair{"configDigest", &d.config}, std::pair{"policyDigest", &d.policy}}) {
    const jsonNode* m = active->find(name);
    if (!m || m->kind == jsonNode::Kind::Null) continue;
    if (!m->isString()) return std::nullopt;
    *field = m->text;
  }
  return d;
}

// ---- routes ----

bool setup(Server& s, http::Request& r, http::Response& w) {
  if (!s.options.NetworkControl) {
    respondError(w, 503, kSetupUnavailable);
    return true;
  }
  std::string body;
  if (r.method() == "POST") {
    // A pending interface change is answered before the body is even read.
    if (!requireNetworkIdle(s, w, r)) return true;
    std::map<std::string, std::string> request;
    if (!decode(w, r, request)) return true;
    json::Value object = json::Value::object();
    for (const auto& [name, text] : request) object[name] = text;
    body = canonicalJSON(object);
  }
  auto reply = releasedCall(s, r, "/tls/setup", std::move(body));
  if (!reply) {
    respondError(w, 503, kSetupFailed);
    return true;
  }
  w.setHeader("Content-Type", "application/json");
  relay(w, *reply);
  return true;
}

// The body of the activation, or false after the refusal was answered.
std::optional<std::string> activationBody(Server& s, http::Request& r, http::Response& w) {
  revisionRequest request;
  if (!decode(w, r, request)) return std::nullopt;
  if (request.confirmation != "activate") {
    respondError(w, 400, "explicit TLS activation confirmation required");
    return std::nullopt;
  }
  if (request.revision != s.state.Revision) {
    respondError(w, 409, "draft revision changed; review the current revision before activation");
    return std::nullopt;
  }
  if (!requireMaintenanceIdle(s, w)) return std::nullopt;
  // Built from this snapshot alone, taken while `mu` is held.
  const std::string draft = s.state.Config;
  auto body = checkTLSDraft(*s.options.Compiler, r.context(), draft, request.revision);
  if (!body) {
    respondError(w, 422, body.error());
    return std::nullopt;
  }
  return std::move(*body);
}

std::optional<std::string> stopBody(http::Request& r, http::Response& w) {
  revisionRequest request;
  if (!decode(w, r, request)) return std::nullopt;
  if (request.confirmation != "stop" || request.revision < 1) {
    respondError(w, 400, "explicit TLS stop and active revision required");
    return std::nullopt;
  }
  return json::encode(json::Value{{"revision", request.revision}});
}

std::optional<std::string> settleBody(http::Request& r, http::Response& w, std::string_view word) {
  transactionRequest request;
  if (!decode(w, r, request)) return std::nullopt;
  if (request.confirmation != word || request.id.empty()) {
    respondError(w, 400, "explicit TLS confirmation and transaction ID required");
    return std::nullopt;
  }
  return json::encode(json::Value{{"id", request.id}});
}

bool lifecycle(Server& s, http::Request& r, http::Response& w, std::string_view action) {
  if (!s.options.NetworkControl) {
    respondError(w, 503, kLifecycleUnavailable);
    return true;
  }
  if (action.empty()) {
    auto reply = readOnlyNetworkRequest(s, r.context(), "/tls", sessionOwner(s, r), "");
    if (!reply) {
      respondError(w, 503, kLifecycleFailed);
      return true;
    }
    // `mu` is held again: the draft compared is the one saved now.
    if (reply->status == 200) reply->body = tlsStatusWithMatch(reply->body, s.state.Config);
    relay(w, *reply);
    return true;
  }
  if (s.networkApplying) {
    respondError(w, 409, kApplying);
    return true;
  }
  std::optional<std::string> body;
  if (action == "activate")
    body = activationBody(s, r, w);
  else if (action == "stop")
    body = stopBody(r, w);
  else
    body = settleBody(r, w, action);
  if (!body) return true;
  const std::string operation = "/tls/" + std::string(action);
  auto reply = mutatingNetworkRequest(s, r, operation, sessionOwner(s, r), *body);
  if (!reply) {
    respondError(w, 503, kLifecycleFailed);
    return true;
  }
  relay(w, *reply);
  return true;
}

}  // namespace

std::expected<hostnetwork::TLSRequest, std::string> tlsActivationRequest(std::string_view draft,
                                                                         std::int64_t revision) {
  auto resolved = resolveVPNPoolReferences(draft);
  if (!resolved) return std::unexpected(resolved.error().message());
  auto doc = json::parse(*resolved);
  tlsView view;
  if (!doc || !doc->is_object() || !readView(*doc, view) || !view.enabled) return std::unexpected(kDisabled);
  auto policy = tlsConfigurationPolicyDigest(draft);
  if (!policy) return std::unexpected(policy.error().message());

  hostnetwork::TLSRequest request{
      .policyDigest = std::move(*policy), .revision = revision, .configDigest = hexSHA256(draft), .plan = {}};
  const hostnetwork::TLSPlan base = basePlan(view);
  if (view.profiles.empty()) {
    request.plan = base;
  } else {
    std::vector<hostnetwork::TLSPlan> plans;
    for (const auto& profile : view.profiles)
      if (profile.enabled) plans.push_back(profilePlan(base, profile));
    if (plans.empty()) return std::unexpected(kNoProfile);
    request.plan = std::move(plans.front());
    request.plan.profiles.assign(std::make_move_iterator(plans.begin() + 1), std::make_move_iterator(plans.end()));
  }
  if (auto valid = request.Validate(); !valid) return std::unexpected(valid.error().message());
  return request;
}

std::expected<std::string, std::string> checkTLSDraft(Compiler& compiler, const platform::Context& ctx,
                                                      std::string_view draft, std::int64_t revision) {
  if (auto shape = validateShape(draft); !shape) return std::unexpected(shape.error().message());
  if (auto valid = compiler.Validate(ctx, draft); !valid) return std::unexpected(valid.error().message());
  auto request = tlsActivationRequest(draft, revision);
  if (!request) return std::unexpected(std::move(request.error()));
  std::string body = json::encode(hostnetwork::toValue(*request));
  // kiv-network reads no more of the body: anything larger could only be
  // refused there, as a body it cannot read.
  if (body.size() > hostnetwork::kTLSBodyLimit)
    return std::unexpected("SSL VPN configuration is too large to activate: its request would be " +
                           std::to_string(body.size()) + " bytes, above the limit of " +
                           std::to_string(hostnetwork::kTLSBodyLimit) + " bytes");
  return body;
}

std::string tlsStatusWithMatch(std::string_view answer, std::string_view draft) {
  auto status = uniqueJSON(answer);
  if (!status || !status->isObject()) return std::string(answer);
  auto active = readActive(*status);
  if (!active) return std::string(answer);
  bool matches = false;
  if (!active->config.empty() && active->config == hexSHA256(draft)) {
    matches = true;
  } else if (auto policy = tlsConfigurationPolicyDigest(draft); policy) {
    // An edit outside the SSL VPN policy leaves the active gateway current.
    matches = !active->policy.empty() && active->policy == *policy;
  }
  jsonNode flag;
  flag.kind = jsonNode::Kind::Boolean;
  flag.boolean = matches;
  status->set("matchesSavedConfiguration", std::move(flag));
  return canonicalJSON(*status);
}

bool tlsActivationRoute(Server& s, http::Request& r, http::Response& w, currentSession&) {
  const std::string_view method = r.method(), path = r.path();
  if (path == "/api/vpn/tls/setup" && (method == "GET" || method == "POST")) return setup(s, r, w);
  if (method == "GET" && path == "/api/vpn/tls/activation") return lifecycle(s, r, w, {});
  if (method != "POST") return false;
  for (std::string_view action : {"activate", "confirm", "rollback", "stop"})
    if (path.starts_with("/api/vpn/tls/") && path.substr(13) == action) return lifecycle(s, r, w, action);
  return false;
}

}  // namespace kiv::management
