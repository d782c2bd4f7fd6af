/*
 * Each function parses a JSON draft into a tree of its own and hands back text or an error.
 * Resolving takes three steps: index the pool objects by id, copy a pool's values into each
 * profile that names it, then copy the leading profile's values up into the tls section. The
 * digest starts from the resolved text, so it follows the values a pool supplies and not the
 * pool's id.
 */
#include "management/objects.h"

#include <algorithm>
#include <map>
#include <vector>

#include "management/config_json.h"
#include "platform/crypto.h"
#include "platform/encoding.h"

namespace kiv::management {

using platform::fail;
using platform::Result;

namespace {

bool nonEmptyString(const jsonNode* v) { return v && v->isString() && !v->text.empty(); }

// The profiles of the tls section, or none.
jsonNode* profiles(jsonNode& doc) {
  jsonNode* tls = doc.find("tls");
  jsonNode* list = tls ? tls->find("profiles") : nullptr;
  return list && list->isList() ? list : nullptr;
}

}  // namespace

Result<std::string> resolveVPNPoolReferences(std::string_view draft) {
  auto parsed = uniqueJSON(draft);
  if (!parsed) return std::unexpected(parsed.error());
  jsonNode& doc = *parsed;
  if (!doc.isObject()) return fail("invalid configuration");

  // The values point into doc, so the objects section must stay unchanged while the map is in use;
  // the profile loop writes only inside tls.
  std::map<std::string, const jsonNode*> pools;
  jsonNode* objects = doc.find("objects");
  jsonNode* poolList = objects ? objects->find("vpn_pools") : nullptr;
  if (poolList && poolList->isList()) {
    for (const auto& pool : poolList->list) {
      if (!pool.isObject()) return fail("invalid VPN pool object");
      const jsonNode* id = pool.find("id");
      // emplace reports false for an id already in the map, so a missing, empty or repeated id
      // fails here even when no profile uses the pool.
      if (!nonEmptyString(id) || !pools.emplace(id->text, &pool).second)
        return fail("VPN pool objects require unique IDs");
    }
  }

  bool changed = false;
  jsonNode* list = profiles(doc);
  if (list) {
    for (auto& profile : list->list) {
      if (!profile.isObject()) return fail("invalid SSL profile");
      const jsonNode* ref = profile.find("pool_ref");
      if (!nonEmptyString(ref)) continue;
      auto pool = pools.find(ref->text);
      if (pool == pools.end()) return fail("SSL profile references a missing VPN pool object");
      jsonNode* gateway = profile.find("gateway");
      if (!gateway || !gateway->isObject()) return fail("invalid SSL profile gateway");
      const jsonNode& p = *pool->second;
      // All three members are checked before the first write, which is what lets the lines below
      // dereference find without a test.
      for (const char* m : {"pool_start", "pool_end", "probe_address"})
        if (const jsonNode* v = p.find(m); !v || !v->isString()) return fail("VPN pool allocation is incomplete");
      gateway->set("pool_start", *p.find("pool_start"));
      gateway->set("pool_end", *p.find("pool_end"));
      // The pool's probe address must stay reachable through the tunnel.
      const std::string host = p.find("probe_address")->text + "/32";
      jsonNode allowed;
      allowed.kind = jsonNode::Kind::List;
      if (const jsonNode* a = gateway->find("allowed_networks"); a && a->isList()) allowed = *a;
      bool present = std::any_of(allowed.list.begin(), allowed.list.end(),
                                 [&](const jsonNode& e) { return e.isString(host); });
      if (!present) allowed.list.push_back(jsonNode::string(host));
      gateway->set("allowed_networks", std::move(allowed));
      profile.set("probe_address", *p.find("probe_address"));
      changed = true;
    }
  }
  // From here on list is non-null and has an element, because changed is set only inside its loop;
  // front() below relies on that.
  if (!changed) return std::string(draft);

  // The tls section follows the profile that leads: the first enabled one.
  const jsonNode* lead = &list->list.front();
  for (const auto& profile : list->list) {
    if (const jsonNode* e = profile.find("enabled"); e && e->kind == jsonNode::Kind::Boolean && e->boolean) {
      lead = &profile;
      break;
    }
  }
  // A leading profile without a reference leaves the tls section's own values alone, even if
  // another profile was resolved.
  if (nonEmptyString(lead->find("pool_ref"))) {
    // Copies first: setting members of tls may move its profiles.
    jsonNode probe = lead->find("probe_address") ? *lead->find("probe_address") : jsonNode{};
    // The gateway exists: the loop above refused any referring profile without one.
    jsonNode gateway = *lead->find("gateway");
    jsonNode* tls = doc.find("tls");
    tls->set("probe_address", std::move(probe));
    tls->set("gateway", std::move(gateway));
  }
  return canonicalJSON(doc);
}

Result<std::string> tlsConfigurationPolicyDigest(std::string_view draft) {
  auto resolved = resolveVPNPoolReferences(draft);
  if (!resolved) return std::unexpected(resolved.error());
  auto parsed = uniqueJSON(*resolved);
  if (!parsed) return std::unexpected(parsed.error());
  jsonNode& doc = *parsed;
  // The pool's values are already written in, so dropping the reference makes two pools with equal
  // values give equal digests.
  if (jsonNode* list = profiles(doc))
    for (auto& profile : list->list)
      if (profile.isObject()) profile.erase("pool_ref");

  // A missing section becomes a default node, encoded as null, so the record has the same four
  // members for every draft.
  auto section = [&](std::string_view name) {
    const jsonNode* v = doc.find(name);
    return v ? *v : jsonNode{};
  };
  jsonNode ipsecPool;
  if (const jsonNode* vpn = doc.find("vpn"))
    if (const jsonNode* pool = vpn->find("pool_network")) ipsecPool = *pool;
  jsonNode tls = section("tls");
  if (!tls.isObject()) tls = jsonNode{};
  jsonNode record = jsonNode::object();
  record.set("ipsecPool", std::move(ipsecPool));
  record.set("management", section("management"));
  record.set("tls", std::move(tls));
  record.set("wan", section("wan"));
  return platform::hexEncode(platform::sha256(canonicalJSON(record)));
}

}  // namespace kiv::management
