#include "management/objects.h"

#include <algorithm>
#include <map>
#include <vector>

#include "platform/crypto.h"
#include "platform/encoding.h"

namespace kiv::management {

using platform::fail;
using platform::Result;

namespace {

json::Value sorted(const json::Value& v) {
  if (v.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& e : v) out.push_back(sorted(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<std::string> names;
  for (const auto& [k, e] : v.items()) names.push_back(k);
  std::sort(names.begin(), names.end());
  json::Value out = json::Value::object();
  for (const auto& n : names) out[n] = sorted(v.at(n));
  return out;
}

json::Value* member(json::Value& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

bool nonEmptyString(const json::Value* v) { return v && v->is_string() && !v->get_ref<const std::string&>().empty(); }

// The profiles of the tls section, or none.
json::Value* profiles(json::Value& doc) {
  json::Value* tls = member(doc, "tls");
  json::Value* list = tls ? member(*tls, "profiles") : nullptr;
  return list && list->is_array() ? list : nullptr;
}

}  // namespace

std::string canonicalJSON(const json::Value& v) { return json::encode(sorted(v)); }

Result<std::string> resolveVPNPoolReferences(std::string_view draft) {
  auto parsed = uniqueJSON(draft);
  if (!parsed) return std::unexpected(parsed.error());
  json::Value& doc = *parsed;
  if (!doc.is_object()) return fail("invalid configuration");

  std::map<std::string, const json::Value*> pools;
  json::Value* objects = member(doc, "objects");
  json::Value* poolList = objects ? member(*objects, "vpn_pools") : nullptr;
  if (poolList && poolList->is_array()) {
    for (const auto& pool : *poolList) {
      if (!pool.is_object()) return fail("invalid VPN pool object");
      auto id = pool.find("id");
      if (id == pool.end() || !nonEmptyString(&*id)) return fail("VPN pool objects require unique IDs");
      if (!pools.emplace(id->get<std::string>(), &pool).second) return fail("VPN pool objects require unique IDs");
    }
  }

  bool changed = false;
  json::Value* list = profiles(doc);
  if (list) {
    for (auto& profile : *list) {
      if (!profile.is_object()) return fail("invalid SSL profile");
      json::Value* ref = member(profile, "pool_ref");
      if (!nonEmptyString(ref)) continue;
      auto pool = pools.find(ref->get<std::string>());
      if (pool == pools.end()) return fail("SSL profile references a missing VPN pool object");
      json::Value* gateway = member(profile, "gateway");
      if (!gateway || !gateway->is_object()) return fail("invalid SSL profile gateway");
      const json::Value& p = *pool->second;
      for (const char* m : {"pool_start", "pool_end", "probe_address"}) {
        auto it = p.find(m);
        if (it == p.end() || !it->is_string()) return fail("VPN pool allocation is incomplete");
      }
      (*gateway)["pool_start"] = p.at("pool_start");
      (*gateway)["pool_end"] = p.at("pool_end");
      // The pool's probe address must stay reachable through the tunnel.
      const std::string host = p.at("probe_address").get<std::string>() + "/32";
      json::Value allowed = json::Value::array();
      if (json::Value* a = member(*gateway, "allowed_networks"); a && a->is_array()) allowed = *a;
      bool present = std::any_of(allowed.begin(), allowed.end(),
                                 [&](const json::Value& e) { return e.is_string() && e.get_ref<const std::string&>() == host; });
      if (!present) allowed.push_back(host);
      (*gateway)["allowed_networks"] = std::move(allowed);
      // Last: a new member may copy the profile's others elsewhere, the gateway among them.
      profile["probe_address"] = p.at("probe_address");
      changed = true;
    }
  }
  if (!changed) return std::string(draft);

  // The tls section follows the profile that leads: the first enabled one.
  json::Value* lead = &list->front();
  for (auto& profile : *list) {
    if (json::Value* e = member(profile, "enabled"); e && e->is_boolean() && e->get<bool>()) {
      lead = &profile;
      break;
    }
  }
  if (nonEmptyString(member(*lead, "pool_ref"))) {
    // Copies first: members added to tls may copy its profiles elsewhere.
    json::Value probe = (*lead)["probe_address"];
    json::Value gateway = (*lead)["gateway"];
    json::Value& tls = doc["tls"];
    tls["probe_address"] = std::move(probe);
    tls["gateway"] = std::move(gateway);
  }
  return canonicalJSON(doc);
}

Result<std::string> tlsConfigurationPolicyDigest(std::string_view draft) {
  auto resolved = resolveVPNPoolReferences(draft);
  if (!resolved) return std::unexpected(resolved.error());
  auto parsed = uniqueJSON(*resolved);
  if (!parsed) return std::unexpected(parsed.error());
  json::Value& doc = *parsed;
  if (json::Value* list = profiles(doc))
    for (auto& profile : *list)
      if (profile.is_object()) profile.erase("pool_ref");

  auto section = [&](std::string_view name) -> json::Value {
    json::Value* v = member(doc, name);
    return v ? *v : json::Value(nullptr);
  };
  json::Value ipsecPool = nullptr;
  if (json::Value* vpn = member(doc, "vpn"))
    if (json::Value* pool = member(*vpn, "pool_network")) ipsecPool = *pool;
  json::Value tls = section("tls");
  if (!tls.is_object()) tls = nullptr;
  json::Value record{{"ipsecPool", ipsecPool}, {"management", section("management")}, {"tls", tls}, {"wan", section("wan")}};
  return platform::hexEncode(platform::sha256(canonicalJSON(record)));
}

}  // namespace kiv::management
