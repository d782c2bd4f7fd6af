#pragma once
// Interface roles: the management interface the appliance was installed on,
// one WAN interface and one to eight LAN interfaces, kept in
// /etc/kiv/network-roles.json; the rules on which interfaces may take a role,
// and the blocks that keep a role change from pulling an interface out from
// under an active SSL VPN or routing configuration.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hostnetwork/routing_journal.h"
#include "platform/error.h"
#include "platform/json.h"

namespace kiv::hostnetwork {

inline constexpr char kRolesPath[] = "/etc/kiv/network-roles.json";

struct Roles {
  std::string managementInterface;         // "managementInterface"
  std::string wanInterface;                // "wanInterface"
  std::vector<std::string> lanInterfaces;  // "lanInterfaces", in the administrator's order
  friend bool operator==(const Roles&, const Roles&) = default;
};

// The role rules against the installed management interface and the
// interfaces that may take a role; the first failure wins.
platform::Status validateRoles(const Roles& roles, std::string_view installed,
                               const std::set<std::string>& eligible);

// With an active routing record, management and WAN keep the plan's bindings
// and every data port of the plan stays a LAN interface.
platform::Status validateRoutingRoles(const Roles& roles, const routingRecord* active);

platform::Status decodeValue(const platform::json::Value& v, Roles& out,
                             const platform::json::DecodeOptions& o);
platform::json::Value toValue(const Roles& r);

}  // namespace kiv::hostnetwork
