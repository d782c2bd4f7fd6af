#pragma once
// What of a VLAN stays on the host when one routing record replaces another:
// a VLAN kept unchanged is neither deleted by the removal nor rebuilt by the
// apply, so its traffic and its DHCP lease carry on. Also the allowance that
// lets a pending change be confirmed while a kept DHCP VLAN that was unready
// before is still unready, and the readiness of a record. Saving and rollback
// of the DHCP state are methods of Server (routing_dhcp_preserve.cpp).

#include <string_view>

#include "platform/error.h"

namespace kiv::hostnetwork {

struct routingRecord;
struct routingTransaction;
struct routingState;

// The most VLANs an allowance may name.
inline constexpr std::size_t kDHCPAllowanceLimit = 64;

// Whether the VLAN `name` stays unchanged from `from` to `to` (either may be
// absent): same route protocol identity, management, WAN and management
// networks, the same VLAN in its VRF's table, the same parent baseline and
// profile entries, and the same VRFs and static routes around its parent.
bool routingVLANRetained(const routingRecord* from, const routingRecord* to, std::string_view name);

// Whether the VLAN `name` keeps its DHCP profile from `from` to `to`: the VLAN
// is retained, is a DHCP VLAN in both, and both records name the same
// well-formed profile UUID with the same 24 profile values.
bool routingDHCPRetained(const routingRecord* from, const routingRecord* to, std::string_view name);

// The transaction's allowance (none or absent passes): on a pending
// transaction with a previous record, at most 64 entries, each an unready
// retained DHCP VLAN with the same UUID on both sides.
platform::Status routingDHCPAllowanceValid(const routingTransaction* tx);

// Whether every DHCP entry of `record` is ready or allowed to stay unready by
// the state's pending transaction, whose request `record` must be (the same
// object, not an equal one).
bool routingDHCPReady(const routingState& state, const routingRecord& record);

}  // namespace kiv::hostnetwork
