#pragma once
// The interface change journal, transaction.json in the state directory: the
// whole state of one interface IPv4 change, enough for a restart at any point to
// end in a defined state. At most one record; a finished one stays until the
// next change replaces it.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hostnetwork/profile_policy_edit.h"
#include "hostnetwork/request.h"
#include "platform/error.h"
#include "platform/json.h"
#include "platform/timefmt.h"

namespace kiv::hostnetwork {

struct Server;

// A management file as it was before the change (its owner is always root).
struct fileBackup {
  std::string data;        // "data": standard base64 with padding
  std::uint32_t mode = 0;  // "mode": permission bits
  std::int64_t gid = 0;    // "gid"
  friend bool operator==(const fileBackup&, const fileBackup&) = default;
};

// The management address move that rides on an interface change.
struct Transition {
  std::string oldAddress;                     // "oldAddress"
  std::string newAddress;                     // "newAddress": empty until activation learns it
  std::string interface;                      // "interface"
  std::map<std::string, fileBackup> backups;  // "backups": absolute path → copy
  std::string zone;                           // "zone", left out when empty
  bool addedRule = false;                     // "addedRule", left out when false
  bool addedPermanent = false;                // "addedPermanent", left out when false
  bool hadOrigins = false;                    // "hadOrigins"
  friend bool operator==(const Transition&, const Transition&) = default;
};

struct Transaction {
  std::optional<profilePolicyEdit> profilePolicy;  // "profilePolicy", left out when none
  std::string id;                                 // "id": 32 random bytes, unpadded base64url
  std::string owner;                              // "owner", left out when empty
  std::string status;                             // "pending", "confirmed", "rolled_back"
  bool applied = false;                           // "applied"
  std::optional<platform::SystemTime> expiresAt;  // "expiresAt": none is the zero time
  Request request;                                // "request"
  std::vector<std::string> managementUrls;        // "managementUrls"
  std::string error;                              // "error", left out when empty
  std::string checkpoint;                         // "checkpoint", left out when empty
  std::string connectionUUID;                     // "connectionUUID", left out when empty
  std::optional<Transition> transition;           // "transition", left out when absent
  std::optional<Request> original;                // "original": null when absent
  bool originalIgnoreAutoDNS = false;             // "originalIgnoreAutoDNS"
  std::optional<bool> originalAutoconnect;        // left out when absent
  std::optional<bool> originalNeverDefault;       // left out when absent
  bool wasActive = false;                         // "wasActive"
  bool commitReady = false;                       // "commitReady", left out when false
  friend bool operator==(const Transaction&, const Transaction&) = default;
};

// The five management files a transition copies, in the order they are checked,
// and the optional sixth.
inline constexpr const char* kManagementIdentityPath = "/etc/kiv/identity/management.json";
inline constexpr const char* kIdentityCertificatePath = "/etc/kiv/identity/appliance.crt";
inline constexpr const char* kCertificatePath = "/etc/kiv/tls/appliance.crt";
inline constexpr const char* kAPIEnvPath = "/etc/kiv/api.env";
inline constexpr const char* kCaddyfilePath = "/etc/kiv/Caddyfile";
inline constexpr const char* kOriginsPath = "/etc/kiv/network-origins.json";
const std::vector<std::string>& transitionPaths();

// The rule every recorded management file meets: at most this many bytes, the
// owner may read it, group and others may not write it.
inline constexpr std::size_t kMaxRecoveryFile = 65536;
bool recoveryFileAllowed(std::size_t size, std::uint32_t mode);

// The rules a stored record passes before any code acts on it; the first
// failure wins.
platform::Status validateTransaction(const Transaction& tx);

// The file's bytes: compact JSON in member order, backups by sorted path, no
// trailing newline.
std::string encodeTransaction(const Transaction& tx);
platform::json::Value toValue(const Transaction& tx);
platform::Status decodeValue(const platform::json::Value& v, Transaction& out,
                             const platform::json::DecodeOptions& o);

// Replaces <StateDir>/transaction.json (mode 0600), creating the state directory
// when missing. Server::load reads it back.
platform::Status save(Server& server, const Transaction& tx);

// The client view: without the owner, the NetworkManager references, the file
// copies and the pre-change state; members sorted. Null without a record.
platform::json::Value publicTransaction(const std::optional<Transaction>& tx);

// The deadline of a journaled transaction: a transaction without one reads and
// writes the zero time.
inline constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";
platform::json::Member timeMember(std::string_view name, std::optional<platform::SystemTime>& field);
std::string journalTimeText(const std::optional<platform::SystemTime>& t);

// Creates `dir` and any missing parent with `mode`; an existing directory is kept.
platform::Status mkdirAll(const std::string& dir, mode_t mode);

}  // namespace kiv::hostnetwork
