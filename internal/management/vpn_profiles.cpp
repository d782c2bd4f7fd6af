#include "management/vpn_profiles.h"

#include <re2/re2.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "management/body.h"
#include "management/config.h"
#include "management/identity.h"
#include "management/network.h"
#include "management/server.h"
#include "management/vpn_files.h"
#include "platform/crypto.h"

namespace kiv::management {

using platform::Status;

namespace {

constexpr std::string_view kStatusPath = "/api/vpn/profiles/status";
constexpr std::string_view kApplyPath = "/api/vpn/profiles/apply";
constexpr std::string_view kMaterialPath = "/api/vpn/profiles/material";
constexpr std::string_view kCredentialsPath = "/api/vpn/profiles/credentials";

constexpr char kRuntimeUnavailable[] = "IKEv2 runtime is unavailable on this appliance";
constexpr char kProvisioningUnavailable[] = "VPN credential provisioning is unavailable";
constexpr char kRuntimeFailed[] = "VPN request could not complete; refresh VPN status before retrying";
constexpr char kProvisioningFailed[] = "VPN credential request did not complete; inspect its status before retrying";

struct revisionBody {
  std::int64_t Revision = 0;
};
Status decodeValue(const json::Value& v, revisionBody& out, const json::DecodeOptions& o) {
  return json::readObject(v, o, {json::member("revision", out.Revision)});
}

struct emptyBody {};
Status decodeValue(const json::Value& v, emptyBody&, const json::DecodeOptions& o) {
  return json::readObject(v, o, {});
}

struct credentialBody {
  std::string Reference, Secret;
  ~credentialBody() { platform::wipe(Secret); }
};
Status decodeValue(const json::Value& v, credentialBody& out, const json::DecodeOptions& o) {
  return json::readObject(v, o, {json::member("reference", out.Reference), json::member("secret", out.Secret)});
}

// Texts that may hold a private key, cleared when they go.
struct secretTexts {
  std::map<std::string, std::string> members;
  ~secretTexts() {
    for (auto& [k, v] : members) platform::wipe(v);
  }
};
Status decodeValue(const json::Value& v, secretTexts& out, const json::DecodeOptions& o) {
  using json::decodeValue;
  return decodeValue(v, out.members, o);
}

struct wipedText {
  std::string text;
  ~wipedText() { platform::wipe(text); }
};

platform::SystemTime nowOf(const Server& s) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(s.now());
}

// One call with `mu` released until the answer is written: relayed, or the
// route's own 503. `examine` may rewrite a 200 answer; it reads nothing of the
// server.
using Examine = std::function<void(http::Response&, const NetworkReply&)>;
void forward(Server& s, http::Request& r, http::Response& w, std::string_view operation, std::string body,
             std::string_view failed, const Examine& examine = {}) {
  const std::string owner = sessionOwner(s, r);
  std::shared_ptr<NetworkController> client = s.options.NetworkControl;
  UnlockedServer unlocked(s);
  auto reply = client->Request(r.context(), operation, owner, body);
  platform::wipe(body);
  if (!reply) return respondError(w, 503, failed);
  if (examine && reply->status == 200) return examine(w, *reply);
  relay(w, *reply);
}

// A configured profile as the status completes it: its texts, "" where the
// draft has none, so an added row holds texts as a reported one does.
struct configuredProfile {
  std::string id, name, kind, remoteAddress;
  bool enabled = false;
};

// The configured profiles the status completes, from the saved draft.
std::vector<configuredProfile> catalogue(const Server& s) {
  std::vector<configuredProfile> out;
  auto draft = json::parse(s.state.Config);
  if (!draft || !draft->is_object()) return out;
  const auto list = draft->find("vpn_profiles");
  if (list == draft->end() || !list->is_array()) return out;
  for (const auto& p : *list) {
    if (!p.is_object()) continue;
    auto text = [&p](const char* name) {
      const auto m = p.find(name);
      return m != p.end() && m->is_string() ? m->get<std::string>() : std::string();
    };
    const auto enabled = p.find("enabled");
    out.push_back({text("id"), text("name"), text("kind"), text("remote_address"),
                   enabled != p.end() && enabled->is_boolean() && enabled->get<bool>()});
  }
  return out;
}

// The observation with a row for every configured profile it does not report.
void completeStatus(http::Response& w, const NetworkReply& reply, const std::vector<configuredProfile>& configured) {
  auto observed = json::parse(reply.body);
  if (!observed || !observed->is_object()) return respondError(w, 503, "Invalid VPN observation");
  json::Value rows = json::Value::array();
  if (auto n = observed->find("neighbors"); n != observed->end() && n->is_array() &&
                                              std::all_of(n->begin(), n->end(), [](const auto& e) { return e.is_object(); }))
    rows = *n;
  std::vector<std::string> reported;
  for (const auto& row : rows)
    if (auto id = row.find("profileId"); id != row.end() && id->is_string()) reported.push_back(id->get<std::string>());
  for (const auto& p : configured) {
    // A profile without an id is never the one a row reports.
    if (!p.id.empty() && std::find(reported.begin(), reported.end(), p.id) != reported.end()) continue;
    rows.push_back(json::Value{{"profileId", p.id},
                               {"name", p.name},
                               {"kind", p.kind},
                               {"peer", p.remoteAddress},
                               {"state", p.enabled ? "Not applied" : "Disabled"},
                               {"establishedSeconds", 0},
                               {"children", 0},
                               {"bytesIn", 0},
                               {"bytesOut", 0},
                               {"ppk", "Not negotiated"}});
  }
  (*observed)["neighbors"] = std::move(rows);
  w.setStatus(200);
  w.write(json::encode(*observed, {.finalNewline = true}));
}

void status(Server& s, http::Request& r, http::Response& w) {
  const auto configured = catalogue(s);
  forward(s, r, w, "/vpn-profiles", "", kRuntimeFailed,
          [&configured](http::Response& out, const NetworkReply& reply) { completeStatus(out, reply, configured); });
}

void apply(Server& s, http::Request& r, http::Response& w) {
  revisionBody body;
  if (!decode(w, r, body)) return;
  if (body.Revision != s.state.Revision)
    return respondError(w, 409, "The configuration changed; reload before saving VPN profiles");
  if (!requireNetworkIdle(s, w, r)) return;
  const std::string draft = s.state.Config;
  if (auto shape = validateShape(draft); !shape) return respondError(w, 422, shape.error().message());
  if (auto valid = s.options.Compiler->Validate(r.context(), draft); !valid)
    return respondError(w, 422, valid.error().message());
  // The draft goes as it was saved, its numbers as written.
  forward(s, r, w, "/vpn-profiles/apply", "{\"config\":" + draft + ",\"revision\":" + std::to_string(s.state.Revision) + "}",
          kRuntimeFailed);
}

bool completeSet(const vpnSetCheck& check) { return check.match == true && check.certErr.empty() && check.crlErr.empty(); }

void material(Server& s, http::Request& r, http::Response& w) {
  if (!requireNetworkIdle(s, w, r)) return;
  emptyBody body;
  if (!decode(w, r, body)) return;
  const auto& files = s.certificates.VPNFiles;
  if (!completeSet(vpnSetValidation(files, nowOf(s))))
    return respondError(w, 422, "Upload a complete matching certificate, private key, CA certificate and current CRL "
                                "under VPN Certificates");
  json::Value sent = json::Value::object();
  for (const auto& k : vpnFileKinds) {
    const auto f = files.find(std::string(k.kind));
    if (f == files.end()) return respondError(w, 422, "A complete VPN certificate set is required");
    sent[std::string(k.kind)] = f->second.PEM;
  }
  wipedText text{json::encode(sent)};
  platform::wipe(sent[std::string("private_key")].get_ref<std::string&>());
  forward(s, r, w, "/vpn-profiles/material", text.text, kProvisioningFailed);
}

void certificateSet(Server& s, http::Request& r, http::Response& w) {
  if (!requireNetworkIdle(s, w, r)) return;
  secretTexts body;
  if (!decode(w, r, body)) return;
  static const RE2 reference("cert-[a-f0-9]{32}");
  auto& m = body.members;
  if (m.size() != 5 || !m.contains("reference") || !RE2::FullMatch(m["reference"], reference))
    return respondError(w, 422, "Choose a complete certificate set");
  std::map<std::string, vpnFileRecord> set;
  for (const auto& k : vpnFileKinds) {
    const std::string kind(k.kind);
    auto text = normalizeVPNFile(kind, m.contains(kind) ? m[kind] : std::string(), nowOf(s), true);
    if (!text) return respondError(w, 422, "Invalid " + kind + ": " + text.error().message());
    platform::wipe(m[kind]);
    m[kind] = *text;
    set[kind] = vpnFileRecord{std::move(*text), kind, s.now()};
  }
  const bool complete = completeSet(vpnSetValidation(set, nowOf(s)));
  platform::wipe(set["private_key"].PEM);
  if (!complete)
    return respondError(w, 422,
                        "Choose a matching gateway certificate and private key, its CA certificate and a current CRL");
  json::Value sent = json::Value::object();
  for (const auto& [k, v] : m) sent[k] = v;
  wipedText text{json::encode(sent)};
  platform::wipe(sent[std::string("private_key")].get_ref<std::string&>());
  forward(s, r, w, "/vpn-profiles/material", text.text, kProvisioningFailed);
}

void setCredential(Server& s, http::Request& r, http::Response& w) {
  if (!requireNetworkIdle(s, w, r)) return;
  credentialBody body;
  if (!decode(w, r, body)) return;
  static const RE2 reference("[A-Za-z0-9][A-Za-z0-9_.-]{0,62}");
  if (!RE2::FullMatch(body.Reference, reference) || body.Secret.size() < 32 || body.Secret.size() > 128)
    return respondError(w, 422, "Enter a credential reference and a PSK containing 32 through 128 characters");
  if (!std::all_of(body.Secret.begin(), body.Secret.end(), [](char c) { return c >= 33 && c <= 126; }))
    return respondError(w, 422, "PSKs must contain printable non-space ASCII characters");
  wipedText text{json::encode(json::Value{{"reference", body.Reference}, {"secret", body.Secret}})};
  forward(s, r, w, "/vpn-profiles/credential", text.text, kProvisioningFailed);
}

}  // namespace

bool vpnProfilesPrivateRoute(Server& s, http::Request& r, http::Response& w, currentSession&) {
  const std::string_view method = r.method(), path = r.path();
  const bool known = (method == "POST" && (path == kMaterialPath || path == kCertificateSetPath)) ||
                     ((method == "GET" || method == "POST") && path == kCredentialsPath);
  if (!known) return false;
  if (!s.options.NetworkControl) {
    respondError(w, 503, kProvisioningUnavailable);
    return true;
  }
  if (path == kMaterialPath)
    material(s, r, w);
  else if (path == kCertificateSetPath)
    certificateSet(s, r, w);
  else if (method == "GET")
    forward(s, r, w, "/vpn-profiles/credentials", "", kProvisioningFailed);
  else
    setCredential(s, r, w);
  return true;
}

bool vpnProfilesRoute(Server& s, http::Request& r, http::Response& w, currentSession& cur) {
  if (vpnProfilesPrivateRoute(s, r, w, cur)) return true;
  const std::string_view method = r.method(), path = r.path();
  const bool isStatus = method == "GET" && path == kStatusPath;
  const bool isApply = method == "POST" && path == kApplyPath;
  if (!isStatus && !isApply) return false;
  if (!s.options.NetworkControl) {
    respondError(w, 503, kRuntimeUnavailable);
    return true;
  }
  if (isStatus)
    status(s, r, w);
  else
    apply(s, r, w);
  return true;
}

}  // namespace kiv::management
