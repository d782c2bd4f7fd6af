#pragma once
// The IPv4 edit of a profile-preserved VRF member through the interface change
// transaction: the record it keeps in transaction.json, so that the routing
// journal's policy digests follow a confirmed edit and come back with a
// rolled-back one, while any other change of the profile still counts as drift.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace kiv::hostnetwork {

// A member's routing journal entry before the edit, in one routing record.
struct profilePolicyBaseline {
  std::int64_t revision = 0;  // "revision": the record's revision
  std::string configDigest;   // "configDigest": the record's configuration digest
  std::string policyDigest;   // "policyDigest": the member's digest in that record
  bool active = false;        // "active"
  bool up = false;            // "up"
  friend bool operator==(const profilePolicyBaseline&, const profilePolicyBaseline&) = default;
};

struct profilePolicyEdit {
  std::string stableDigest;                   // "stableDigest": before the edit, edit keys blanked
  std::string newDigest;                      // "newDigest", left out while empty
  std::vector<profilePolicyBaseline> before;  // "before": one per record holding the member
  friend bool operator==(const profilePolicyEdit&, const profilePolicyEdit&) = default;
};

// The settings an interface edit may change.
const std::vector<std::string>& profileEditKeys();

// The policy digest with the values of the edit keys blanked.
std::string profileStableDigest(const std::vector<std::string>& policy);

// Well-formed digests, 1 to 3 baselines, each of its own routing record.
platform::Status validateProfilePolicyEdit(const std::optional<profilePolicyEdit>& edit);

platform::Status decodeValue(const platform::json::Value& v, profilePolicyBaseline& out,
                             const platform::json::DecodeOptions& o);
platform::Status decodeValue(const platform::json::Value& v, profilePolicyEdit& out,
                             const platform::json::DecodeOptions& o);
platform::json::Value toValue(const profilePolicyBaseline& b);
platform::json::Value toValue(const profilePolicyEdit& e);

}  // namespace kiv::hostnetwork
