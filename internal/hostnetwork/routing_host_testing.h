#pragma once
// The routing record that the host apply and removal tests put on a host, on
// the fake runner, in the sandbox and in the VM guest.

#include <string>

#include <fmt/format.h>

#include "hostnetwork/routing_journal_testing.h"

namespace kiv::hostnetwork::testrecords {

// Two VRFs (blue on table 100 with eth1, red on 200 with eth2), a VLAN vlan5 on
// eth3 in blue, an access VLAN bridge kivv20 in red with ports eth4 and eth5,
// an address on each, and a static route in blue through 10.1.0.9.
inline routingRecord hostRecord() {
  RoutingPlan p = testplans::basic();
  p.vlans = {testplans::vlan("vlan5", "eth3", 5, "blue", {"10.5.0.1/24"})};
  p.switchVLANs = {RoutingSwitchVLAN{.name = "kivv20", .id = 20, .vrf = "red", .ports = {"eth4", "eth5"},
                                     .addresses = {"10.20.0.1/24"}}};
  p.portModes = {{"eth4", "access"}, {"eth5", "access"}};
  p.staticRoutes = {RoutingStaticRoute{.vrf = "blue", .destination = "198.51.100.0/24",
                                       .nextHop = "10.1.0.9", .metric = 10}};
  return record(std::move(p));
}

}  // namespace kiv::hostnetwork::testrecords
