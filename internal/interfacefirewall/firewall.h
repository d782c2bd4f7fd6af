#pragma once
// The interface firewall of kiv-network: named address objects and, per Layer 3
// interface, ordered permit and deny rules; their rules, the compiler into the
// nftables table kiv_interface_acl, and the reader of that table's counters.
// Pure: reads no file, runs nothing, opens no socket.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace kiv::interfacefirewall {

// A named address: a host, a network, or a group of other objects.
struct Object {
  std::string Name;                  // "name"
  std::string Type;                  // "type": "host", "network" or "group"
  std::string Value;                 // "value", left out when empty
  std::vector<std::string> Members;  // "members", left out when empty (groups only)
  friend bool operator==(const Object&, const Object&) = default;
};

struct Rule {
  std::string ID;                // "id", left out when empty
  std::optional<bool> Enabled;   // "enabled", left out when absent; absent counts as true
  std::string Description;       // "description", left out when empty; never compiled
  bool Logging = false;          // "logging", left out when false
  std::string LogLevel;          // "logLevel", left out when empty (taken as "info")
  std::string Name;              // "name"; never compiled
  std::string Action;            // "action": "permit" or "deny"
  std::string Protocol;          // "protocol": "any", "tcp", "udp" or "icmp"
  std::string Source;            // "source": address reference
  std::string Destination;       // "destination": address reference
  std::string SourcePorts;       // "sourcePorts", left out when empty
  std::string DestinationPorts;  // "destinationPorts", left out when empty
  friend bool operator==(const Rule&, const Rule&) = default;
};

struct Interface {
  std::string Name;         // "name"
  std::string DefaultRule;  // "defaultRule": "permit" or "deny"
  bool SSH = false;         // "ssh"
  std::vector<Rule> Rules;  // "rules", in evaluation order
  friend bool operator==(const Interface&, const Interface&) = default;
};

struct Config {
  std::int64_t Revision = 0;            // "revision"
  std::vector<Object> Objects;          // "objects"
  std::vector<Interface> Interfaces;    // "interfaces", in compilation order
  friend bool operator==(const Config&, const Config&) = default;
};

// One live counter of the compiled table.
struct Counter {
  std::string Interface;      // "interface"
  std::string RuleID;         // "ruleId", left out when empty
  std::int64_t Sequence = 0;  // "sequence": 1-based rule position; the default rule's is the count + 1
  bool Default = false;       // "default", left out when false
  std::string Packets;        // "packets", decimal
  std::string Bytes;          // "bytes", decimal
  friend bool operator==(const Counter&, const Counter&) = default;
};

platform::Status decodeValue(const platform::json::Value& v, Object& out, const platform::json::DecodeOptions& o);
platform::Status decodeValue(const platform::json::Value& v, Rule& out, const platform::json::DecodeOptions& o);
platform::Status decodeValue(const platform::json::Value& v, Interface& out, const platform::json::DecodeOptions& o);
platform::Status decodeValue(const platform::json::Value& v, Config& out, const platform::json::DecodeOptions& o);
platform::Status decodeValue(const platform::json::Value& v, Counter& out, const platform::json::DecodeOptions& o);
platform::json::Value toValue(const Object& o);
platform::json::Value toValue(const Rule& r);
platform::json::Value toValue(const Interface& i);
platform::json::Value toValue(const Config& c);
platform::json::Value toValue(const Counter& c);

// The name of the compiled table and its ownership marker.
inline constexpr std::string_view kTable = "kiv_interface_acl";
inline constexpr std::string_view kTableComment = "KIV interface firewall v1";

// "kiv-rule-" and the rule's id, or its 1-based position when it has none.
std::string RuleComment(std::size_t position, const Rule& rule);

// Validates the whole configuration and compiles it into the text of the
// table. `allowed` holds the interfaces that may be filtered; `management`
// names the interface that keeps its management access line (empty: none).
platform::Result<std::string> CompileProtected(const Config& config, const std::set<std::string>& allowed,
                                               std::string_view management);

// Gives every rule without an id 32 random lower-case hexadecimal digits.
platform::Status AssignRuleIDs(Config& config);

// The rules' and defaults' counters in `nft -j list table inet kiv_interface_acl`
// of the table compiled from `config`, in listing order.
platform::Result<std::vector<Counter>> ParseCounters(std::string_view listing, const Config& config);

}  // namespace kiv::interfacefirewall
