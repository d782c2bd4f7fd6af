#pragma once
// What the interface inventory says of an interface the active routing record
// owns: its revision, its access VLAN or port mode, its VRF and the addresses
// the plan gives it.

#include <string>

#include "hostnetwork/routing_journal.h"
#include "platform/json.h"

namespace kiv::hostnetwork {

// Adds the routing members of `name`, which `active`'s plan owns, to `entry`.
void routingInterfaceMetadata(platform::json::Value& entry, const std::string& name,
                              const routingRecord& active);

}  // namespace kiv::hostnetwork
