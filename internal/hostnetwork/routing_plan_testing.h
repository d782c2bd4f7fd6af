#pragma once
// Plans shared by the routing plan tests and the benchmark.

#include <string>

#include <fmt/format.h>

#include "hostnetwork/routing_plan.h"

namespace kiv::hostnetwork::testplans {

// A small valid plan: two VRFs with one port and one address each; the
// management network 192.168.100.0/24.
inline RoutingPlan basic() {
  RoutingPlan p;
  p.management = "mgmt0";
  p.wan = "wan0";
  p.managementCIDRs = {"192.168.100.0/24"};
  p.vrfs = {
      RoutingVRF{.name = "blue", .table = 100, .interfaces = {"eth1"},
                 .addresses = {{"eth1", "10.1.0.1/24"}}},
      RoutingVRF{.name = "red", .table = 200, .interfaces = {"eth2"},
                 .addresses = {{"eth2", "10.2.0.1/24"}}},
  };
  return p;
}

inline RoutingVLAN vlan(std::string name, std::string parent, std::int64_t id, std::string vrf,
                        PlanList<std::string> addresses = {}) {
  return RoutingVLAN{.name = std::move(name), .parent = std::move(parent), .id = id,
                     .vrf = std::move(vrf), .addresses = std::move(addresses)};
}

inline RoutingBGPNeighbor neighbor(std::string address, std::uint32_t remoteAS = 65001) {
  return RoutingBGPNeighbor{.address = std::move(address), .remoteAS = remoteAS, .maximumPrefix = 1000};
}

// A valid plan at the limits of every count: 32 management networks, 16 VRFs
// sharing 32 member ports, 32 addresses per VRF, 64 VLANs with 32 addresses
// each (half of them in the main table), 64 access VLANs with 32 addresses
// each, 32 port modes, 256 static routes and 16 BGP instances of 64
// neighbours. `prefixesPerList` sets the length of each neighbour's import,
// export and filter rule lists (at most 256 each).
inline RoutingPlan maximal(int prefixesPerList = 4) {
  RoutingPlan p;
  p.management = "mgmt0";
  p.wan = "wan0";
  for (int k = 0; k < 32; ++k) p.managementCIDRs.push_back(fmt::format("100.64.{}.0/24", k));
  for (int v = 0; v < 16; ++v) {
    RoutingVRF vrf{.name = fmt::format("vrf{}", v), .table = static_cast<std::uint32_t>(1000 + v)};
    vrf.interfaces = {fmt::format("eth{}", 2 * v), fmt::format("eth{}", 2 * v + 1)};
    for (int k = 0; k < 32; ++k) {
      vrf.addresses.push_back({fmt::format("eth{}", 2 * v + k % 2), fmt::format("10.{}.{}.1/24", v, k)});
    }
    p.vrfs.push_back(std::move(vrf));
  }
  for (int n = 0; n < 64; ++n) {
    // VLANs 0-31 in VRF n/2 (the first of each pair takes its address from
    // DHCP with the VRF's default route), 32-63 in the main table.
    RoutingVLAN v = vlan(fmt::format("vl{}", n), fmt::format("eth{}", n % 32), 100 + n,
                         n < 32 ? fmt::format("vrf{}", n / 2) : "");
    if (n < 32 && n % 2 == 0 && n / 2 < 8) {
      v.ipv4Method = "dhcp";
      v.dhcpDefaultRoute = true;
      v.addresses = PlanList<std::string>::emptyList();
    } else {
      for (int k = 0; k < 32; ++k) v.addresses.push_back(fmt::format("11.{}.{}.1/24", n, k));
    }
    p.vlans.push_back(std::move(v));
  }
  for (int n = 0; n < 64; ++n) {
    RoutingSwitchVLAN sw{.name = fmt::format("kivv{}", 2000 + n), .id = 2000 + n,
                         .vrf = fmt::format("vrf{}", n % 16)};
    sw.ports = PlanList<std::string>::emptyList();
    for (int k = 0; k < 32; ++k) sw.addresses.push_back(fmt::format("12.{}.{}.1/24", n, k));
    p.switchVLANs.push_back(std::move(sw));
  }
  for (int k = 0; k < 32; ++k) p.portModes.push_back({fmt::format("eth{}", k), "trunk"});
  for (int i = 0; i < 256; ++i) {
    const int v = i % 16;
    const int k = (i / 16) % 32;
    RoutingStaticRoute r{.vrf = fmt::format("vrf{}", v), .destination = fmt::format("20.{}.{}.0/24", v, i),
                         .nextHop = fmt::format("10.{}.{}.2", v, k), .metric = 100};
    if (i % 2 == 1) r.interface = fmt::format("eth{}", 2 * v + k % 2);
    // VRFs 8-15 have no DHCP default route: give each a static default.
    if (i / 16 == 15 && v >= 8) {
      r.destination = "0.0.0.0/0";
      r.interface = fmt::format("eth{}", 2 * v + k % 2);
    }
    p.staticRoutes.push_back(std::move(r));
  }
  for (int v = 0; v < 16; ++v) {
    RoutingBGP b{.backend = v % 2 == 0 ? "frr" : "bird", .vrf = fmt::format("vrf{}", v),
                 .localAS = 65000, .routerID = fmt::format("10.{}.0.1", v)};
    for (int k = 0; k < 16; ++k) b.networks.push_back(fmt::format("10.{}.{}.0/24", v, k));
    for (int j = 0; j < 64; ++j) {
      RoutingBGPNeighbor n = neighbor(fmt::format("10.{}.{}.{}", v, j % 32, 10 + j / 32), 65100 + j);
      n.name = fmt::format("peer {}", j);
      if (j % 4 == 0) n.sourceAddress = fmt::format("10.{}.{}.1", v, j % 32);
      if (v % 2 == 1) n.authentication = BGPAuthentication{"md5", "chain1"};
      BGPImportFilter f{.defaultAction = "deny"};
      for (int x = 0; x < prefixesPerList; ++x) {
        n.importPrefixes.push_back(fmt::format("30.{}.{}.0/24", x / 256, x % 256));
        n.exportPrefixes.push_back(fmt::format("31.{}.{}.0/24", x / 256, x % 256));
        f.rules.push_back({x % 3 == 0 ? "deny" : "permit", fmt::format("32.{}.{}.0/24", x / 256, x % 256),
                           std::uint8_t{24}, std::uint8_t{32}});
      }
      if (j % 2 == 0) n.importFilter = std::move(f);
      b.neighbors.push_back(std::move(n));
    }
    p.bgp.push_back(std::move(b));
  }
  return p;
}

}  // namespace kiv::hostnetwork::testplans
