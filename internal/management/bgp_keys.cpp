#include "management/bgp_keys.h"

#include "hostnetwork/bgp_keys.h"
#include "management/body.h"
#include "management/identity.h"
#include "management/network.h"
#include "platform/crypto.h"

namespace kiv::management {

namespace {

// Whether `name` folds to `word` (lower-case ASCII). Of the letters of "secret"
// and "password", only s has a fold partner outside ASCII: U+017F, ſ.
bool foldsTo(std::string_view name, std::string_view word) {
  std::size_t i = 0;
  for (char want : word) {
    if (i >= name.size()) return false;
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      if (static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c) != want) return false;
      ++i;
    } else if (want == 's' && c == 0xC5 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) == 0xBF) {
      i += 2;
    } else {
      return false;
    }
  }
  return i == name.size();
}

// The keys of a BGP key edit: the secret is cleared with the request.
struct clearedRequest {
  hostnetwork::BGPKeyRequest request;
  ~clearedRequest() {
    if (request.Key) platform::wipe(request.Key->Secret);
  }
};

}  // namespace

bool containsSecretField(const json::Value& v) {
  if (v.is_array()) {
    for (const auto& e : v)
      if (containsSecretField(e)) return true;
    return false;
  }
  if (!v.is_object()) return false;
  for (const auto& [name, e] : v.items())
    if (foldsTo(name, "secret") || foldsTo(name, "password") || containsSecretField(e)) return true;
  return false;
}

bool bgpKeysRoute(Server& s, http::Request& r, http::Response& w, currentSession&) {
  if (r.path() != "/api/routing/bgp-keys") return false;
  if (!s.options.NetworkControl) {
    respondError(w, 503, "BGP key management is unavailable");
    return true;
  }
  std::string operation, body;
  if (r.method() == "POST") {
    clearedRequest edit;
    if (!decode(w, r, edit.request)) return true;
    json::Value v = hostnetwork::toValue(edit.request);
    body = json::encode(v);
    if (edit.request.Key && !edit.request.Key->Secret.empty())
      platform::wipe(v["key"]["secret"].get_ref<std::string&>());
    operation = "/bgp-keys/edit";
  } else if (r.method() == "GET") {
    operation = "/bgp-keys";
  } else {
    respondError(w, 405, "GET or POST required");
    return true;
  }
  // `mu` stays held: no other request of kiv-api runs while a key changes.
  auto reply = s.options.NetworkControl->Request(r.context(), operation, sessionOwner(s, r), body);
  platform::wipe(body);
  if (!reply || reply->body.size() > kBGPKeyAnswerLimit) {
    respondError(w, 503, "BGP key helper is unavailable");
    return true;
  }
  auto doc = json::parse(reply->body, {.invalidUTF8 = json::InvalidUTF8::Replace});
  if (!doc || containsSecretField(*doc)) {
    respondError(w, 503, "Invalid BGP key helper response");
    return true;
  }
  relay(w, *reply);
  return true;
}

}  // namespace kiv::management
