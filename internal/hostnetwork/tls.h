#pragma once
// The SSL VPN journal, tls.json in the state directory: the active SSL VPN
// record tree with everything needed to verify, undo and re-apply it, the last
// activation or stop, and the recovery failure mark. Also its client views and
// the gateway runtime file's record rendered from a record tree. The records and
// their checks are pure; reading, writing and the unit query are Server's
// (tls.cpp).

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hostnetwork/tls_firewall.h"
#include "hostnetwork/tls_plan.h"
#include "platform/error.h"
#include "platform/json.h"
#include "platform/timefmt.h"
#include "sslvpnruntime/runtime.h"

namespace kiv::hostnetwork {

// One SSL VPN profile as journaled; the top-level record stands for the tree.
// The request's members stand at the top level of its JSON.
struct tlsRecord : TLSRequest {
  std::vector<tlsRecord> profiles;           // "profiles", left out when empty
  std::optional<std::int64_t> sharedWith;    // "shared_with", left out when absent
  std::vector<std::string> managementIngress;  // "managementIngress", left out when empty
  bool vrfFirewall = false;                  // "vrfFirewall", left out when false
  bool vrfZonePreexisting = false;           // "vrfZonePreexisting", left out when false
  std::uint8_t routeProtocol = 0;            // "routeProtocol", left out when 0 (which means 186)
  std::uint32_t table = 0;                   // "table"
  std::vector<tlsRule> firewall;             // "firewall", null when none
  std::map<std::string, std::string> materials;  // "materials": path → SHA-256, null when empty
  // Where the decoded "profiles" list held a null (never written): validation
  // refuses the record when its walk reaches that child.
  std::size_t nullChild = static_cast<std::size_t>(-1);

  // Deep equality: the same JSON form.
  friend bool operator==(const tlsRecord& a, const tlsRecord& b);
};

struct tlsTransaction {
  std::string id;      // "id": 32 random bytes, unpadded base64url
  std::string owner;   // "owner"
  std::string status;  // "pending", "confirmed", "rolled_back", "rollback_failed"
  bool applied = false;                           // "applied"
  std::optional<platform::SystemTime> expiresAt;  // "expiresAt": none is the zero time
  tlsRecord request;                              // "request"
  bool stop = false;                              // "stop", left out when false
  std::string error;                              // "error", left out when empty
  friend bool operator==(const tlsTransaction&, const tlsTransaction&) = default;
};

struct tlsState {
  std::int64_t format = 1;                    // "format"
  std::optional<tlsRecord> active;            // "active", left out when none
  std::optional<tlsTransaction> transaction;  // "transaction", left out when none
  std::string recoveryError;                  // "recoveryError", left out when empty
  friend bool operator==(const tlsState&, const tlsState&) = default;
};

// The read and write limits of the journal file.
inline constexpr std::size_t kTLSJournalReadLimit = 16777216;
inline constexpr std::size_t kTLSJournalWriteLimit = 1024000;

// The checks of a journaled record tree, first failure returned; the firewall
// rule texts are normalised in place. None is valid.
platform::Status validateTLSRecord(tlsRecord* record);

// The journal's bytes decoded strictly and checked, as tlsLoad reads them.
platform::Result<tlsState> decodeTLSState(std::string_view bytes);
// The file's bytes: compact JSON, the two top-level rule lists in the older
// family-first order. Leaves `state` alone.
std::string encodeTLSState(const tlsState& state);

// Whether a transaction's status leaves work unsettled.
bool tlsUnsettled(const tlsTransaction& tx);
// The records of a tree that own their packet device, in tree order.
std::vector<const tlsRecord*> tlsPoolOwners(const tlsRecord& root);

// Client views: JSON null for none.
platform::json::Value tlsSummary(const tlsRecord* record);
platform::json::Value tlsPublic(const tlsTransaction* tx);

// The runtime file's record for a record tree. Pure; the same tree always
// encodes to the same bytes.
sslvpnruntime::TLSRuntime tlsRuntimeFor(const tlsRecord& root);

platform::Status decodeValue(const platform::json::Value& v, tlsRecord& out,
                             const platform::json::DecodeOptions& o);
platform::Status decodeValue(const platform::json::Value& v, tlsTransaction& out,
                             const platform::json::DecodeOptions& o);
platform::Status decodeValue(const platform::json::Value& v, tlsState& out,
                             const platform::json::DecodeOptions& o);
platform::json::Value toValue(const tlsRecord& r);
platform::json::Value toValue(const tlsTransaction& t);
platform::json::Value toValue(const tlsState& s);

}  // namespace kiv::hostnetwork
