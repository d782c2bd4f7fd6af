#pragma once
// What of a VLAN stays on the host when one routing record replaces another:
// a VLAN kept unchanged is neither deleted by the removal nor rebuilt by the
// apply, so its traffic and its DHCP lease carry on.

#include <string_view>

namespace kiv::hostnetwork {

struct routingRecord;

// Whether the VLAN `name` stays unchanged from `from` to `to` (either may be
// absent): same route protocol identity, management, WAN and management
// networks, the same VLAN in its VRF's table, the same parent baseline and
// profile entries, and the same VRFs and static routes around its parent.
bool routingVLANRetained(const routingRecord* from, const routingRecord* to, std::string_view name);

}  // namespace kiv::hostnetwork
