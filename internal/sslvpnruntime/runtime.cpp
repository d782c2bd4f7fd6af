// The runtime file's record and its byte-exact encoding. kiv-network compares the
// file on disk with a fresh rendering by digest, so the same record must always
// give the same bytes.
#include "sslvpnruntime/runtime.h"

namespace kiv::sslvpnruntime {

namespace json = platform::json;
using platform::Status;
using sslgateway::Config;

// Assignment order is part of the format: it follows the struct's declared order, and moving a
// line would change the bytes and so the digest for an unchanged record. The six authentication
// members are written only when set, so a profile with just a device and a gateway yields two
// keys, tun_interface and gateway.
json::Value toValue(const TLSRuntimeProfile& p) {
  json::Value v = json::Value::object();
  if (!p.AuthBackend.empty()) v["auth_backend"] = p.AuthBackend;
  if (!p.IdentityStore.empty()) v["identity_store"] = p.IdentityStore;
  if (p.Radius) v["radius"] = radiusauth::toValue(*p.Radius);
  if (!p.UserStore.empty()) v["user_store"] = p.UserStore;
  if (!p.ClientCA.empty()) v["client_ca"] = p.ClientCA;
  if (!p.CRL.empty()) v["crl"] = p.CRL;
  v["tun_interface"] = p.TunInterface;
  v["gateway"] = toValue(p.Gateway);
  return v;
}

// Only identity_store, radius and profiles may be missing here. The rest are written even when
// empty: an empty CRL gives "crl":"" at this level but no key inside a profile.
json::Value toValue(const TLSRuntime& r) {
  json::Value v = json::Value::object();
  if (!r.IdentityStore.empty()) v["identity_store"] = r.IdentityStore;
  if (r.Radius) v["radius"] = radiusauth::toValue(*r.Radius);
  // An empty list leaves the key out instead of writing an empty array.
  if (!r.Profiles.empty()) {
    json::Value list = json::Value::array();
    // Vector order becomes file order, so the same profiles in another sequence encode
    // differently.
    for (const auto& p : r.Profiles) list.push_back(toValue(p));
    v["profiles"] = std::move(list);
  }
  v["auth_backend"] = r.AuthBackend;
  v["listen"] = r.Listen;
  v["certificate"] = r.Certificate;
  v["private_key"] = r.PrivateKey;
  v["client_ca"] = r.ClientCA;
  v["crl"] = r.CRL;
  v["user_store"] = r.UserStore;
  v["tun_interface"] = r.TunInterface;
  v["gateway"] = toValue(r.Gateway);
  return v;
}

// Each key is tied to the field it fills, and must be spelled as in toValue for a record to
// survive the round trip. The caller's options are passed on unchanged.
Status decodeValue(const json::Value& v, TLSRuntimeProfile& p, const json::DecodeOptions& o) {
  return json::readObject(
      v, o,
      {json::member("auth_backend", p.AuthBackend), json::member("identity_store", p.IdentityStore),
       json::member("radius", p.Radius), json::member("user_store", p.UserStore),
       json::member("client_ca", p.ClientCA), json::member("crl", p.CRL),
       json::member("tun_interface", p.TunInterface), json::member("gateway", p.Gateway)});
}

// A member added to TLSRuntime has to be added both here and in toValue, at its declared position
// there.
Status decodeValue(const json::Value& v, TLSRuntime& r, const json::DecodeOptions& o) {
  return json::readObject(
      v, o,
      {json::member("identity_store", r.IdentityStore), json::member("radius", r.Radius),
       json::member("profiles", r.Profiles), json::member("auth_backend", r.AuthBackend),
       json::member("listen", r.Listen), json::member("certificate", r.Certificate),
       json::member("private_key", r.PrivateKey), json::member("client_ca", r.ClientCA),
       json::member("crl", r.CRL), json::member("user_store", r.UserStore),
       json::member("tun_interface", r.TunInterface), json::member("gateway", r.Gateway)});
}

// Key order and omissions are settled in toValue; json::encode only turns that tree into text.
std::string encodeRuntime(const TLSRuntime& r) { return json::encode(toValue(r)); }

}  // namespace kiv::sslvpnruntime
