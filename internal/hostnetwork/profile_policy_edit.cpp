// The policy edit record of a VRF member and the two steps the interface
// change transaction runs with it.
#include "hostnetwork/profile_policy_edit.h"

#include <algorithm>
#include <map>
#include <set>

#include "hostnetwork/patterns.h"
#include "hostnetwork/routing_membership.h"
#include "hostnetwork/routing_route_protocol.h"
#include "hostnetwork/server.h"

namespace kiv::hostnetwork {

namespace json = platform::json;
using platform::Context;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

// Names a routing record by revision and configuration digest together, because two records in one
// journal can share a revision. Revision 3 with a digest of 64 e's gives "3/eee...", which differs
// from revision 3 with another digest.
std::string recordKey(std::int64_t revision, const std::string& configDigest) {
  return std::to_string(revision) + "/" + configDigest;
}

// Both edit steps refuse to run in these two states. Another status, such as "confirmed", counts
// as settled, and the records of that transaction are then captured and rewritten along with the
// active one.
bool unsettled(const routingState& state) {
  return state.transaction &&
         (state.transaction->status == "pending" || state.transaction->status == "rollback_failed");
}

// The member of a record for the interface when it is this profile's.
routingProfileMember* memberOf(routingRecord& r, const std::string& interface, const std::string& uuid) {
  // Null covers both a missing entry and an entry that belongs to another profile. The result
  // points into the record, so a write through it changes the state that is saved later.
  auto it = r.profiles.find(interface);
  return it != r.profiles.end() && it->second.uuid == uuid ? &it->second : nullptr;
}

// Every record of the journal, each once, to be rewritten in place.
std::vector<routingRecord*> considered(routingState& state) {
  std::vector<routingRecord*> out;
  // The records belong to the non-const state passed in, which is what makes writing through these
  // pointers allowed. They must not outlive that state.
  for (const routingRecord* r : routingProtocolRecords(state).first) out.push_back(const_cast<routingRecord*>(r));
  return out;
}

}  // namespace

// Callers take begin() and end() from separate calls, which works because each call returns the
// same static vector.
const std::vector<std::string>& profileEditKeys() {
  static const std::vector<std::string> keys = {"connection.autoconnect", "ipv4.method",
                                                "ipv4.addresses",         "ipv4.gateway",
                                                "ipv4.dns",               "ipv4.ignore-auto-dns",
                                                "ipv4.never-default"};
  return keys;
}

std::string profileStableDigest(const std::vector<std::string>& policy) {
  std::vector<std::string> values = policy;
  const auto& keys = membershipPolicyKeys();
  for (std::size_t i = 0; i < keys.size() && i < values.size(); ++i) {
    if (std::find(profileEditKeys().begin(), profileEditKeys().end(), keys[i]) != profileEditKeys().end())
      values[i].clear();
  }
  return membershipDigest(values);
}

// An absent edit is valid, as is an empty newDigest, which means that no forward update has
// recorded its result yet.
Status validateProfilePolicyEdit(const std::optional<profilePolicyEdit>& edit) {
  if (!edit) return {};
  if (!ownerPattern().matches(edit->stableDigest) ||
      (!edit->newDigest.empty() && !ownerPattern().matches(edit->newDigest)) || edit->before.empty() ||
      edit->before.size() > 3)
    return fail("invalid VRF profile policy recovery");
  std::set<std::string> keys;
  for (const auto& b : edit->before) {
    // A repeated record key is refused because updateProfilePolicy looks baselines up by that key,
    // and a second one would silently replace the first.
    if (b.revision <= 0 || !ownerPattern().matches(b.configDigest) || !ownerPattern().matches(b.policyDigest) ||
        !keys.insert(recordKey(b.revision, b.configDigest)).second)
      return fail("invalid VRF profile policy baseline");
  }
  return {};
}

Status decodeValue(const json::Value& v, profilePolicyBaseline& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("revision", out.revision), json::member("configDigest", out.configDigest),
                           json::member("policyDigest", out.policyDigest), json::member("active", out.active),
                           json::member("up", out.up)});
}

Status decodeValue(const json::Value& v, profilePolicyEdit& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("stableDigest", out.stableDigest),
                           json::member("newDigest", out.newDigest), json::member("before", out.before)});
}

json::Value toValue(const profilePolicyBaseline& b) {
  return json::Value{{"revision", b.revision},
                     {"configDigest", b.configDigest},
                     {"policyDigest", b.policyDigest},
                     {"active", b.active},
                     {"up", b.up}};
}

json::Value toValue(const profilePolicyEdit& e) {
  json::Value v = json::Value::object();
  v["stableDigest"] = e.stableDigest;
  if (!e.newDigest.empty()) v["newDigest"] = e.newDigest;
  json::Value before = json::Value::array();
  for (const auto& b : e.before) before.push_back(toValue(b));
  v["before"] = std::move(before);
  return v;
}

// Captures what the journal says about the member before its profile is edited. No value means
// that routing has no say over this interface and the edit needs no record, while an error means
// that the edit must not start. The caller carries the result in its transaction to
// updateProfilePolicy.
Result<std::optional<profilePolicyEdit>> Server::prepareProfilePolicyEdit(const Context& ctx,
                                                                          const std::string& interface,
                                                                          const std::string& uuid) {
  auto state = routingRead(true);
  if (!state) return std::unexpected(state.error());
  // This comes before the check for an unsettled transaction, so a pending routing change does not
  // hold up edits of interfaces outside the active plan.
  if (!state->active || !state->active->plan.owns(interface)) return std::nullopt;
  if (unsettled(*state)) return fail("finish the pending routing change first");
  routingRecord& active = *state->active;
  const auto members = active.plan.profileMembers();
  const routingProfileMember* m = memberOf(active, interface, uuid);
  // An owned interface that is a data port, or whose recorded profile has another UUID, is refused
  // here.
  if (!m || std::find(members.begin(), members.end(), interface) == members.end())
    return fail("edit this routed interface through its routing configuration");
  auto got = routingMembershipGuard(*this, ctx, interface, {&active}, *m);
  if (!got) return std::unexpected(got.error());
  // Passing the guard is not enough. A profile taken out of its VRF, with no controller and route
  // table 0, gets through the guard and is stopped by this comparison.
  if (*got != membershipTarget(active, interface))
    return fail("restore this interface's VRF membership before editing IP settings");
  auto policy = membershipPolicy(*this, ctx, uuid);
  if (!policy) return std::unexpected(policy.error());

  profilePolicyEdit edit;
  edit.stableDigest = profileStableDigest(*policy);
  std::set<std::string> taken;
  for (routingRecord* r : considered(*state)) {
    const routingProfileMember* rm = memberOf(*r, interface, uuid);
    // Records with the same revision and configuration digest share one baseline, since validation
    // refuses repeated keys.
    if (!rm || !taken.insert(recordKey(r->revision, r->configDigest)).second) continue;
    edit.before.push_back({r->revision, r->configDigest, rm->policyDigest, rm->active, rm->up});
  }
  KIV_TRY(validateProfilePolicyEdit(edit));
  return edit;
}

// Brings the member's entries in the routing journal in line with the profile: forward after an
// edit, or back to the baselines with restore. Either direction can be repeated, because an entry
// may hold its old digest or the new one. The checks come before the entries are touched, so a
// refusal leaves the routing journal as it was.
Status Server::updateProfilePolicy(const Context& ctx, Transaction& tx, bool restore) {
  if (!tx.profilePolicy) return {};
  KIV_TRY(validateProfilePolicyEdit(tx.profilePolicy));
  // A reference into the transaction, so that the newDigest set below is part of what save writes.
  profilePolicyEdit& edit = *tx.profilePolicy;
  auto state = routingRead(true);
  if (!state) return std::unexpected(state.error());
  if (unsettled(*state) || !state->active) return fail("VRF profile routing baseline is unavailable");
  const std::string& interface = tx.request.interface;
  const std::string& uuid = tx.connectionUUID;
  routingRecord& active = *state->active;
  if (!memberOf(active, interface, uuid)) return fail("VRF profile identity changed during the interface edit");
  std::map<std::string, const profilePolicyBaseline*> baselines;
  // The pointers lead into edit.before, which must not grow or shrink while this map is in use.
  for (const auto& b : edit.before) baselines[recordKey(b.revision, b.configDigest)] = &b;
  // An edit prepared at revision 1 is refused once revision 7 is active, and this holds for
  // restore too.
  if (!baselines.contains(recordKey(active.revision, active.configDigest)))
    return fail("routing revision changed during the interface edit");

  // Only the forward direction reads the profile. Restore works from the recorded baselines alone.
  if (!restore) {
    auto policy = membershipPolicy(*this, ctx, uuid);
    if (!policy) return std::unexpected(policy.error());
    if (profileStableDigest(*policy) != edit.stableDigest)
      return fail("unrelated profile policy changed during the interface edit");
    auto values = membershipRead(*this, ctx, uuid, membershipKeys());
    if (!values) return std::unexpected(values.error());
    // The controller fields need their own check, because a changed route table does not show in
    // the stable digest.
    if (routingProfileFields{(*values)[0], (*values)[1], (*values)[2], (*values)[3]} !=
        membershipTarget(active, interface))
      return fail("VRF profile controller changed during the interface edit");
    const std::string digest = membershipDigest(*policy);
    // A digest recorded by an earlier attempt must still describe the profile. If it does not, the
    // profile was changed again in between.
    if (!edit.newDigest.empty() && edit.newDigest != digest)
      return fail("saved profile policy changed during recovery");
    // Kept before the routing journal changes, so an update cut short between
    // the two writes is recognised and finished by the next attempt.
    edit.newDigest = digest;
    KIV_TRY(save(*this, tx));
  }

  // This pass only checks, so that one bad record stops the update before another is altered. With
  // baseline 1111 and new digest 2222, an entry holding either passes, the second being one
  // already moved, while ffff is refused.
  for (routingRecord* r : considered(*state)) {
    routingProfileMember* m = memberOf(*r, interface, uuid);
    if (!m) continue;
    auto b = baselines.find(recordKey(r->revision, r->configDigest));
    if (b == baselines.end() ||
        (m->policyDigest != b->second->policyDigest && m->policyDigest != edit.newDigest))
      return fail("VRF profile recovery record changed");
  }
  for (routingRecord* r : considered(*state)) {
    routingProfileMember* m = memberOf(*r, interface, uuid);
    if (!m) continue;
    // The lookup cannot fail, as the pass above found a baseline for each of these records.
    const profilePolicyBaseline& b = *baselines.at(recordKey(r->revision, r->configDigest));
    if (restore) {
      m->policyDigest = b.policyDigest;
      m->active = b.active;
      m->up = b.up;
    } else {
      m->policyDigest = edit.newDigest;
      // A confirmed edit records the member as active and up whatever the baseline said. The
      // baseline keeps the old flags for restore.
      m->active = true;
      m->up = true;
    }
  }
  // The records go out in one save, so the active record and those of the transaction change
  // together.
  return routingSave(*state);
}

}  // namespace kiv::hostnetwork
