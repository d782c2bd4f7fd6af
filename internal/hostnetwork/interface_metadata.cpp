/*
 * Copies what the active routing record says of one interface into that interface's JSON inventory
 * entry. The fixed members come first, then passes over the plan's switch VLANs, port modes and
 * VRFs, where a later pass may overwrite what an earlier one set. Nothing is cleared, so members
 * already in the entry stay unless this code sets them.
 */
#include "hostnetwork/interface_metadata.h"

#include <algorithm>

namespace kiv::hostnetwork {

namespace json = platform::json;

namespace {

bool listed(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

void routingInterfaceMetadata(json::Value& entry, const std::string& name, const routingRecord& active) {
  const RoutingPlan& plan = active.plan;
  entry["configurationSource"] = "routing";
  entry["routingRevision"] = active.revision;
  entry["editable"] = false;
  entry["roleEligible"] = false;
  // The first switch VLAN that matches ends the search, whether the name is its bridge or one of
  // its ports.
  for (const auto& sw : plan.switchVLANs) {
    if (sw.name == name) {
      entry["interfaceKind"] = "bridge";
      entry["vrf"] = sw.vrf;
      entry["routingAddresses"] = json::Value(static_cast<const std::vector<std::string>&>(sw.addresses));
      break;
    }
    if (listed(sw.ports, name)) {
      entry["interfaceMode"] = "access";
      entry["accessVLAN"] = sw.id;
      break;
    }
  }
  // No break: the last mode listed for a port wins, also over the "access" set above.
  for (const auto& mode : plan.portModes)
    if (mode.interface == name) entry["interfaceMode"] = mode.mode;
  for (const auto& vrf : plan.vrfs) {
    // Tested before the plain interfaces, so a name in both lists is "preserved" and gets no
    // routing addresses.
    if (listed(vrf.profileInterfaces, name)) {
      entry["vrf"] = vrf.name;
      entry["preserveProfile"] = true;
      entry["method"] = "preserved";
      break;
    }
    if (listed(vrf.interfaces, name)) {
      json::Value addresses = json::Value::array();
      for (const auto& a : vrf.addresses)
        if (a.interface == name) addresses.push_back(a.address);
      entry["vrf"] = vrf.name;
      entry["routingAddresses"] = std::move(addresses);
      entry["method"] = "static";
      break;
    }
  }
}

}  // namespace kiv::hostnetwork
