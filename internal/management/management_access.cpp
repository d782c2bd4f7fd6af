// The management access route: which setting of the saved draft governs HTTPS
// management over the VPN, and its forwarding to kiv-network.
#include "management/management_access.h"

#include <optional>

#include "management/body.h"
#include "management/network.h"

namespace kiv::management {

namespace {

struct managementAccessRequest {
  std::int64_t revision = 0;
};

platform::Status decodeValue(const json::Value& v, managementAccessRequest& out, const json::DecodeOptions& o) {
  return json::readObject(v, o, {json::member("revision", out.revision)});
}

// A boolean member of a section of the draft: nullopt when absent or null (as
// an ordinary reading leaves the field unset), an error when the section or the
// member has another type.
platform::Result<std::optional<bool>> draftFlag(const json::Value& draft, const char* section, const char* name) {
  auto sec = draft.find(section);
  if (sec == draft.end() || sec->is_null()) return std::nullopt;
  if (!sec->is_object()) return platform::fail("section is not an object");
  auto flag = sec->find(name);
  if (flag == sec->end() || flag->is_null()) return std::nullopt;
  if (!flag->is_boolean()) return platform::fail("member is not a boolean");
  return flag->get<bool>();
}

// management.allow_vpn_https when the draft has it, else tls.allow_management_web
// (false when absent); nullopt when the draft cannot be read that way.
std::optional<bool> managementAccessSetting(std::string_view config) {
  auto draft = json::parse(config, {.invalidUTF8 = json::InvalidUTF8::Replace});
  if (!draft || !draft->is_object()) return std::nullopt;
  auto vpnHTTPS = draftFlag(*draft, "management", "allow_vpn_https");
  auto managementWeb = draftFlag(*draft, "tls", "allow_management_web");
  if (!vpnHTTPS || !managementWeb) return std::nullopt;
  if (*vpnHTTPS) return **vpnHTTPS;
  return managementWeb->value_or(false);
}

}  // namespace

bool systemManagementAccessRoute(Server& s, http::Response& w, http::Request& r) {
  if (r.path() != "/api/system/management-access" || r.method() != "POST") return false;
  managementAccessRequest body;
  if (!decode(w, r, body)) return true;
  if (body.revision != s.state.Revision) {
    respondError(w, 409, "Configuration changed; reload System Settings before applying management access");
    return true;
  }
  if (!requireNetworkIdle(s, w, r)) return true;
  if (!s.options.NetworkControl) {
    respondError(w, 503, "Management access helper unavailable");
    return true;
  }
  auto enabled = managementAccessSetting(s.state.Config);
  if (!enabled) {
    respondError(w, 422, "Invalid management access setting");
    return true;
  }
  auto reply = releasedCall(s, r, "/vpn-profiles/management-access", json::encode(json::Value{{"enabled", *enabled}}));
  if (!reply) {
    respondError(w, 503, "Management permissions did not finish applying; retry System Settings");
    return true;
  }
  relay(w, *reply);
  return true;
}

}  // namespace kiv::management
