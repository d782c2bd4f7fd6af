#pragma once
// The standalone VRF and VLAN routing plan: its records with their fixed JSON
// member names, the activation request that carries it, its validation and the
// views of it that the routing engine asks.
//
// This code is pure and free of the daemon, so kiv-api links the same
// validation and both programs refuse the same plans with the same answers.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hostnetwork/netaddr.h"
#include "platform/error.h"
#include "platform/json.h"

namespace kiv::hostnetwork {

// A list member of the plan. JSON tells an absent or null list from []; the
// journal writes a list back as it came, so the plan keeps the two apart: an
// absent list iterates as empty and is written as null. A list that holds
// elements is never absent.
template <class T>
struct PlanList : std::vector<T> {
  PlanList() = default;
  PlanList(std::initializer_list<T> items) : std::vector<T>(items), present(true) {}
  explicit PlanList(std::vector<T> items) : std::vector<T>(std::move(items)), present(true) {}

  // [] rather than absent.
  static PlanList emptyList() {
    PlanList l;
    l.present = true;
    return l;
  }
  bool absent() const { return !present && this->empty(); }

  friend bool operator==(const PlanList& a, const PlanList& b) {
    return a.absent() == b.absent() &&
           static_cast<const std::vector<T>&>(a) == static_cast<const std::vector<T>&>(b);
  }

  bool present = false;
};

struct RoutingAddress {
  std::string interface;  // "interface": a port of the same VRF's interfaces
  std::string address;    // "address": IPv4 address with prefix length
  friend bool operator==(const RoutingAddress&, const RoutingAddress&) = default;
};

struct RoutingVRF {
  std::string name;                           // "name"
  std::uint32_t table = 0;                    // "table"
  PlanList<std::string> interfaces;           // "interfaces"
  PlanList<std::string> profileInterfaces;    // "profile_interfaces", left out when empty
  PlanList<RoutingAddress> addresses;         // "addresses"
  friend bool operator==(const RoutingVRF&, const RoutingVRF&) = default;
};

struct RoutingVLAN {
  std::string name;                   // "name"
  std::string parent;                 // "parent"
  std::int64_t id = 0;                // "id"
  std::string vrf;                    // "vrf": empty for the main table (a default VLAN)
  PlanList<std::string> addresses;    // "addresses"
  std::string ipv4Method;             // "ipv4_method", left out when empty
  bool dhcpDefaultRoute = false;      // "dhcp_default_route", left out when false
  std::uint32_t dhcpRouteMetric = 0;  // "dhcp_route_metric", left out when 0
  friend bool operator==(const RoutingVLAN&, const RoutingVLAN&) = default;
};

// An access VLAN, realised as the bridge "kivv<id>".
struct RoutingSwitchVLAN {
  std::string name;                  // "name"
  std::int64_t id = 0;               // "id"
  std::string vrf;                   // "vrf"
  PlanList<std::string> ports;       // "ports"
  PlanList<std::string> addresses;   // "addresses"
  friend bool operator==(const RoutingSwitchVLAN&, const RoutingSwitchVLAN&) = default;
};

struct RoutingPortMode {
  std::string interface;  // "interface"
  std::string mode;       // "mode": "layer3", "trunk" or "access"
  friend bool operator==(const RoutingPortMode&, const RoutingPortMode&) = default;
};

struct RoutingStaticRoute {
  std::string vrf;          // "vrf"
  std::string interface;    // "interface", left out when empty
  std::string destination;  // "destination"
  std::string nextHop;      // "next_hop"
  std::uint32_t metric = 0; // "metric"
  friend bool operator==(const RoutingStaticRoute&, const RoutingStaticRoute&) = default;
};

struct BGPAuthentication {
  std::string mode;      // "mode": "md5" or "tcp-ao"
  std::string keychain;  // "keychain"
  // "choose MD5 or TCP-AO and a valid keychain" unless the mode and keychain
  // name are acceptable (defined with the protocol rules).
  platform::Status Validate() const;
  friend bool operator==(const BGPAuthentication&, const BGPAuthentication&) = default;
};

struct BGPPrefixRule {
  std::string action;             // "action"
  std::string prefix;             // "prefix"
  std::optional<std::uint8_t> ge; // "ge", left out when absent (absent is not 0)
  std::optional<std::uint8_t> le; // "le", left out when absent
  friend bool operator==(const BGPPrefixRule&, const BGPPrefixRule&) = default;
};

struct BGPImportFilter {
  std::string defaultAction;      // "default_action"
  PlanList<BGPPrefixRule> rules;  // "rules"
  friend bool operator==(const BGPImportFilter&, const BGPImportFilter&) = default;
};

struct RoutingBGPNeighbor {
  std::string name;                                // "name", left out when empty
  std::uint8_t multihopTTL = 0;                    // "ebgp_multihop", left out when 0
  std::string sourceAddress;                       // "source_address", left out when empty
  std::optional<BGPAuthentication> authentication; // "authentication", left out when absent
  std::string address;                             // "address"
  std::uint32_t remoteAS = 0;                      // "remote_as"
  std::optional<BGPImportFilter> importFilter;     // "import_filter", left out when absent
  PlanList<std::string> importPrefixes;            // "import_prefixes"
  PlanList<std::string> exportPrefixes;            // "export_prefixes"
  std::uint32_t maximumPrefix = 0;                 // "maximum_prefix"
  friend bool operator==(const RoutingBGPNeighbor&, const RoutingBGPNeighbor&) = default;
};

struct RoutingBGP {
  std::string backend;                    // "backend", left out when empty
  std::string vrf;                        // "vrf"
  std::uint32_t localAS = 0;              // "local_as"
  std::string routerID;                   // "router_id"
  PlanList<std::string> networks;         // "networks"
  PlanList<RoutingBGPNeighbor> neighbors; // "neighbors"
  friend bool operator==(const RoutingBGP&, const RoutingBGP&) = default;
};

// A validation failure. With a field it names the offending member ("routing."
// and the draft's path, list indexes from 0) and the control answers add it as
// "field"; without one it is a plain error. Either way its text is the message.
struct RoutingValidationError {
  std::string field;
  std::string message;
  platform::Error error() const { return platform::Error(message); }
  friend bool operator==(const RoutingValidationError&, const RoutingValidationError&) = default;
};

using RoutingStatus = std::expected<void, RoutingValidationError>;

// A failure naming a member.
inline std::unexpected<RoutingValidationError> routingIssue(std::string field, std::string message) {
  return std::unexpected(RoutingValidationError{std::move(field), std::move(message)});
}
// A failure that names no member.
inline std::unexpected<RoutingValidationError> routingPlain(std::string message) {
  return std::unexpected(RoutingValidationError{{}, std::move(message)});
}

struct RoutingPlan {
  std::string management;                    // "management"
  std::string wan;                           // "wan"
  PlanList<std::string> managementCIDRs;     // "managementCIDRs"
  PlanList<RoutingVRF> vrfs;                 // "vrfs"
  PlanList<RoutingVLAN> vlans;               // "vlans"
  PlanList<RoutingSwitchVLAN> switchVLANs;   // "switch_vlans", left out when empty
  PlanList<RoutingPortMode> portModes;       // "port_modes", left out when empty
  PlanList<RoutingStaticRoute> staticRoutes; // "static_routes"
  PlanList<RoutingBGP> bgp;                  // "bgp"

  // The first failure of the structural, switching and protocol rules, in
  // that order; structural failures all read "unsupported standalone VRF/VLAN plan".
  RoutingStatus Validate() const;

  // Data ports, each once: VRF interfaces, then VLAN parents and port-mode
  // interfaces that are not profile-preserved members, and access ports between them.
  std::vector<std::string> physical() const;
  // The VRF a name belongs to: through a switch VLAN, a VRF's (profile)
  // interfaces or a VLAN, in that order; empty when none.
  std::string memberVRF(std::string_view name) const;
  // A switch VLAN's name, a data port or a profile-preserved member.
  bool owns(std::string_view name) const;
  std::vector<std::string> profileMembers() const;
  // The switch VLAN whose ports hold the port; empty when none.
  std::string switchMaster(std::string_view port) const;
  // 254 for the empty name (the main table), the named VRF's table, else 0.
  std::uint32_t table(std::string_view vrf) const;

  friend bool operator==(const RoutingPlan&, const RoutingPlan&) = default;
};

// The plan's connected addresses (VRF, VLAN and access VLAN addresses, each
// kind flattened in plan order), parsed once per validation and shared by its
// rules. An entry that is no IPv4 prefix is empty.
struct ParsedAddresses {
  explicit ParsedAddresses(const RoutingPlan& plan);
  std::vector<std::optional<Prefix4>> vrf;
  std::vector<std::optional<Prefix4>> vlan;
  std::vector<std::optional<Prefix4>> access;
};

struct RoutingOwnership {
  std::int64_t schemaVersion = 0;  // "schemaVersion"
  std::string authority;           // "authority"
  std::string ownerID;             // "ownerId"
  std::int64_t revision = 0;       // "revision"
  friend bool operator==(const RoutingOwnership&, const RoutingOwnership&) = default;
};

struct RoutingRequest {
  std::int64_t revision = 0;   // "revision"
  std::string configDigest;    // "configDigest"
  std::string renderDigest;    // "renderDigest"
  RoutingOwnership ownership;  // "ownership"
  RoutingPlan plan;            // "plan"

  // "invalid routing revision, digest or ownership", else the plan's validation.
  RoutingStatus Validate() const;
  friend bool operator==(const RoutingRequest&, const RoutingRequest&) = default;
};

// The body of an activation on the control socket: the routing request's
// members at the top level, then the two choices, each written only when
// true. kiv-api writes it and kiv-network reads it through this one layout.
struct RoutingActivation {
  RoutingRequest request;
  bool commitImmediately = false;  // "commitImmediately"
  bool restartTLS = false;         // "restartTLS"
  friend bool operator==(const RoutingActivation&, const RoutingActivation&) = default;
};

bool contains(const std::vector<std::string>& list, std::string_view name);

// JSON form. Decoding refuses undeclared members (unless the options say
// otherwise) and numbers outside their width.
platform::Status decodeValue(const platform::json::Value& v, RoutingAddress& out, const platform::json::DecodeOptions& o);
platform::Status decodeValue(const platform::json::Value& v, RoutingVRF& out, const platform::json::DecodeOptions& o);
platform::Status decodeValue(const platform::json::Value& v, RoutingVLAN& out, const platform::json::DecodeOptions& o);
platform::Status decodeValue(const platform::json::Value& v, RoutingSwitchVLAN& out, const platform::json::DecodeOptions& o);
platform::Status decodeValue(const platform::json::Value& v, RoutingPortMode& out, const platform::json::DecodeOptions& o);
platform::Status decodeValue(const platform::json::Value& v, RoutingStaticRoute& out, const platform::json::DecodeOptions& o);
platform::Status decodeValue(const platform::json::Value& v, BGPAuthentication& out, const platform::json::DecodeOptions& o);
platform::Status decodeValue(const platform::json::Value& v, BGPPrefixRule& out, const platform::json::DecodeOptions& o);
platform::Status decodeValue(const platform::json::Value& v, BGPImportFilter& out, const platform::json::DecodeOptions& o);
platform::Status decodeValue(const platform::json::Value& v, RoutingBGPNeighbor& out, const platform::json::DecodeOptions& o);
platform::Status decodeValue(const platform::json::Value& v, RoutingBGP& out, const platform::json::DecodeOptions& o);
platform::Status decodeValue(const platform::json::Value& v, RoutingPlan& out, const platform::json::DecodeOptions& o);
platform::Status decodeValue(const platform::json::Value& v, RoutingOwnership& out, const platform::json::DecodeOptions& o);
platform::Status decodeValue(const platform::json::Value& v, RoutingRequest& out, const platform::json::DecodeOptions& o);
platform::Status decodeValue(const platform::json::Value& v, RoutingActivation& out, const platform::json::DecodeOptions& o);

platform::json::Value toValue(const RoutingAddress& a);
platform::json::Value toValue(const RoutingVRF& v);
platform::json::Value toValue(const RoutingVLAN& v);
platform::json::Value toValue(const RoutingSwitchVLAN& v);
platform::json::Value toValue(const RoutingPortMode& m);
platform::json::Value toValue(const RoutingStaticRoute& r);
platform::json::Value toValue(const BGPAuthentication& a);
platform::json::Value toValue(const BGPPrefixRule& r);
platform::json::Value toValue(const BGPImportFilter& f);
platform::json::Value toValue(const RoutingBGPNeighbor& n);
platform::json::Value toValue(const RoutingBGP& b);
platform::json::Value toValue(const RoutingPlan& p);
platform::json::Value toValue(const RoutingOwnership& o);
platform::json::Value toValue(const RoutingRequest& r);
platform::json::Value toValue(const RoutingActivation& a);

}  // namespace kiv::hostnetwork
