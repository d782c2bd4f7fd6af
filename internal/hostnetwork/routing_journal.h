#pragma once
// The routing journal, routing.json in the state directory: the committed
// routing record, the last routing activation with the record it would
// replace, and the recovery failure mark. It is the routing engine's only
// memory across restarts; every routing operation, start-up recovery and each
// reconciliation pass read it afresh (Server::routingRead) and write it back
// whole (Server::routingSave). Also the two client views of its records.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hostnetwork/routing_membership.h"
#include "hostnetwork/routing_plan.h"
#include "hostnetwork/tls.h"
#include "platform/error.h"
#include "platform/json.h"
#include "platform/timefmt.h"

namespace kiv::hostnetwork {

// A DHCP lease as journaled.
struct routingDHCPLease {
  std::string address;  // "address": address with prefix length
  std::string gateway;  // "gateway"
  friend bool operator==(const routingDHCPLease&, const routingDHCPLease&) = default;
};

// The owned NetworkManager profile of a DHCP VLAN and its lease.
struct routingDHCPProfile {
  std::string uuid;                          // "uuid"
  bool ready = false;                        // "ready", left out when false
  routingDHCPLease lease;                    // "lease"
  std::optional<routingDHCPLease> previous;  // "previous", left out when none
  friend bool operator==(const routingDHCPProfile&, const routingDHCPProfile&) = default;
};

// A runtime firewalld rule admitting a BGP peer.
struct routingFirewallRule {
  std::string zone;          // "zone"
  std::string source;        // "source"
  std::string destination;   // "destination"
  bool preexisting = false;  // "preexisting"
  friend bool operator==(const routingFirewallRule&, const routingFirewallRule&) = default;
};

// A runtime firewalld rule admitting management sources while management is
// inside a VRF.
struct routingManagementFirewallRule {
  std::string zone;          // "zone"
  std::string source;        // "source"
  std::string address;       // "address"
  std::uint16_t port = 0;    // "port"
  bool preexisting = false;  // "preexisting"
  friend bool operator==(const routingManagementFirewallRule&,
                         const routingManagementFirewallRule&) = default;
};

// A routing request with what the engine learned and took over while
// preparing it. The request's members stand at the top level of its JSON.
struct routingRecord : RoutingRequest {
  std::map<std::string, routingBaseline> baselines;          // "baselines", always written
  std::map<std::string, routingProfileMember> profiles;      // "profiles", left out when empty
  std::map<std::string, routingController> controllers;      // "controllers", left out when empty
  std::vector<routingManagementFirewallRule> managementFirewall;  // left out when empty
  std::vector<routingFirewallRule> firewall;                 // "firewall", left out when empty
  std::map<std::string, routingDHCPProfile> dhcp;            // "dhcp", left out when empty
  std::uint8_t routeProtocol = 0;       // "routeProtocol", left out when 0 (which means 196)
  bool routeProtocolMigration = false;  // "routeProtocolMigration", left out when false
  friend bool operator==(const routingRecord&, const routingRecord&) = default;
};

struct routingTransaction {
  // The SSL VPN records before and after the change, in the SSL VPN journal's
  // record form.
  std::optional<tlsRecord> tlsBefore;                // "tlsBefore", left out when none
  std::optional<tlsRecord> tlsAfter;                 // "tlsAfter", left out when none
  bool commitImmediately = false;                    // left out when false
  std::map<std::string, std::string> allowUnreadyDHCP;  // VLAN → profile UUID, left out when empty
  bool noNetworkChange = false;                      // left out when false
  std::string id;                                    // "id": 32 random bytes, unpadded base64url
  std::string owner;                                 // "owner"
  std::string status;  // "pending", "confirmed", "rolled_back", "rollback_failed"
  bool applied = false;                           // "applied"
  std::optional<platform::SystemTime> expiresAt;  // "expiresAt": none is the zero time
  routingRecord request;                          // "request"
  std::optional<routingRecord> previous;          // "previous", left out when none
  std::string error;                              // "error", left out when empty
  friend bool operator==(const routingTransaction&, const routingTransaction&) = default;
};

struct routingState {
  std::string recoveryError;                      // "recoveryError", left out when empty
  std::int64_t format = 0;                        // "format": 1..5, set on every write
  std::optional<routingRecord> active;            // "active", left out when none
  std::optional<routingTransaction> transaction;  // "transaction", left out when none
  friend bool operator==(const routingState&, const routingState&) = default;
};

// The read and write limits of the journal file.
inline constexpr std::size_t kRoutingJournalReadLimit = 262144;
inline constexpr std::size_t kRoutingJournalWriteLimit = 256000;

// The journal format a state is written with: 5 once an SSL VPN baseline was
// journaled, 4 once BIRD or extended neighbours were, 3 once management or WAN
// moved into a VRF or unready DHCP was allowed, and these never go back; else
// 2 while a plan has a VLAN in the main table, else 1.
std::int64_t routingStateFormat(const routingState& state);

// The checks of a journaled record, first failure returned; `production` adds
// the refusal of management inside a VRF without its firewall rules.
platform::Status validateRoutingRecord(const routingRecord& record, bool production);

// The file's bytes: compact JSON, map members in key order.
std::string encodeRoutingState(const routingState& state);

// Client views: a record's identity, scope and DHCP leases; a transaction adds
// its id, status, applied flag, deadline and error. JSON null for none.
platform::json::Value routingSummary(const routingRecord* record);
platform::json::Value routingPublic(const routingTransaction* tx);

platform::Status decodeValue(const platform::json::Value& v, routingDHCPLease& out,
                             const platform::json::DecodeOptions& o);
platform::Status decodeValue(const platform::json::Value& v, routingDHCPProfile& out,
                             const platform::json::DecodeOptions& o);
platform::Status decodeValue(const platform::json::Value& v, routingFirewallRule& out,
                             const platform::json::DecodeOptions& o);
platform::Status decodeValue(const platform::json::Value& v, routingManagementFirewallRule& out,
                             const platform::json::DecodeOptions& o);
platform::Status decodeValue(const platform::json::Value& v, routingRecord& out,
                             const platform::json::DecodeOptions& o);
platform::Status decodeValue(const platform::json::Value& v, routingTransaction& out,
                             const platform::json::DecodeOptions& o);
platform::Status decodeValue(const platform::json::Value& v, routingState& out,
                             const platform::json::DecodeOptions& o);
platform::json::Value toValue(const routingRecord& r);
platform::json::Value toValue(const routingTransaction& t);
platform::json::Value toValue(const routingState& s);

}  // namespace kiv::hostnetwork
