#pragma once
// DHCP VLANs: the NetworkManager profile the system keeps for each, the rules
// a lease must pass before it is recorded or routed through, and the checks
// of the journaled DHCP entries. The reads of NetworkManager and the lease
// default route are methods of Server (routing_dhcp.cpp); this is the pure part.

#include <set>
#include <string>
#include <vector>

#include "hostnetwork/routing_journal.h"
#include "hostnetwork/routing_links.h"
#include "hostnetwork/routing_plan.h"
#include "platform/error.h"

namespace kiv::hostnetwork {

// Another connection than the system's own runs on a DHCP VLAN's device.
// Callers test for it (the lease watch stops there), so it stays one kind.
inline constexpr platform::ErrorKind errRoutingDHCPOwnership{"DHCP device has an unrelated active connection"};

// The 24 NetworkManager properties of a DHCP VLAN profile, in the order both
// the creation and the guard use.
const std::vector<std::string>& dhcpProfileKeys();
// Their values for the VLAN under `record`, index-aligned with the keys; they
// depend on the record alone, never on the host.
std::vector<std::string> dhcpProfileValues(const routingRecord& record, const RoutingVLAN& vlan);

// The rules a lease on `vlan` must pass against `plan`, first failure
// returned; touches nothing on the host.
platform::Status validateLease(const RoutingPlan& plan, const RoutingVLAN& vlan, const routingDHCPLease& lease);

// The DHCP entries of a journaled record: one well-formed, unshared profile
// UUID per DHCP VLAN and no other entry, readiness backed by a lease, and every
// recorded lease passing the lease rules.
platform::Status validateDHCP(const routingRecord& record);

// Whether a route of `table` is one a DHCP lease of the records brings: the
// lease default route, or the kernel's connected, local and broadcast routes
// of the current or previous lease of a journaled DHCP VLAN of that table.
// Absent records are skipped.
bool routingDHCPOwned(const routingRouteEntry& route, std::uint32_t table,
                      const std::vector<const routingRecord*>& records);

// nmcli's answers: the white-space separated words, and the one-value-per-line
// form (every carriage return removed, one final line feed dropped, split at
// line feeds).
std::vector<std::string> nmcliWords(std::string_view s);
std::vector<std::string> nmcliLines(std::string_view text);

// Which connection a device runs, as NetworkManager reports it.
struct routingDHCPIdentity {
  std::string uuid;   // "" or "--" when none
  std::string state;  // the numeric device state, "100" when activated
};

// A lease as read from the device, and whether it can be relied on.
struct routingDHCPReading {
  routingDHCPLease lease;
  bool ready = false;
};

}  // namespace kiv::hostnetwork
