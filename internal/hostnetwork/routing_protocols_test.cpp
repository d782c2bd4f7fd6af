/*
 * Checks the static route and BGP rules of a routing plan and the address helpers that go with
 * them. The rule tests are tables: a case names an edit of a plan, the expected message and the
 * field it is reported on, and an empty message stands for a plan that must be accepted. Messages
 * count entries from 1 while field paths count from 0. Some cases carry two faults on purpose,
 * which fixes the order in which the rules run, since only the first failure is returned. The
 * remaining tests call the rules or helpers directly on small plans and compare results.
 */
#include "hostnetwork/routing_protocols.h"

#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hostnetwork/routing_plan_testing.h"
#include "hostnetwork/routing_validate_testing.h"

namespace kiv::hostnetwork {
namespace {

using testplans::neighbor;
using testplans::runCases;
using testplans::vlan;

RoutingStaticRoute route(std::string vrf, std::string destination, std::string nextHop, std::uint32_t metric = 10,
                         std::string interface = "") {
  return RoutingStaticRoute{.vrf = std::move(vrf), .interface = std::move(interface),
                            .destination = std::move(destination), .nextHop = std::move(nextHop), .metric = metric};
}

RoutingBGP instance(std::string vrf = "blue", std::string backend = "") {
  return RoutingBGP{.backend = std::move(backend), .vrf = std::move(vrf), .localAS = 65000,
                    .routerID = "10.1.0.1", .neighbors = {neighbor("10.1.0.2")}};
}

// One text covers each reason for refusing a next hop, so a case shows which rule it tests only
// through its edit. The number n counts from 1: route 1 here goes with the path static_routes[0].
std::string nextHopMessage(int n, const std::string& vrf, const std::string& hop) {
  return fmt::format("Static route {} in VRF {}: next hop {} must be directly connected on the selected interface "
                     "and outside management networks.",
                     n, vrf, hop);
}

// Each limit is tried at its last accepted size and one above. The 17 BGP instances are left
// default-constructed, without a VRF or neighbors, and the count is still what gets reported, so
// the limit is checked before any instance is looked at.
TEST(RoutingProtocolsTest, Counts) {
  auto vrfs16 = [](RoutingPlan& p) {
    for (int i = 2; i < 16; ++i) {
      p.vrfs.push_back(RoutingVRF{.name = fmt::format("x{}", i), .table = static_cast<std::uint32_t>(1000 + i),
                                  .interfaces = {fmt::format("p{}", i)},
                                  .addresses = {{fmt::format("p{}", i), fmt::format("10.50.{}.1/24", i)}}});
    }
  };
  runCases({
      {"256 static routes", [](RoutingPlan& p) {
         // The third octet runs from 0 to 255, so the 256 destinations differ and can share the
         // default metric without being duplicates.
         for (int i = 0; i < 256; ++i) p.staticRoutes.push_back(route("blue", fmt::format("20.0.{}.0/24", i), "10.1.0.2"));
       }, ""},
      {"257 static routes", [](RoutingPlan& p) {
         for (int i = 0; i < 257; ++i) p.staticRoutes.push_back(route("blue", fmt::format("20.0.{}.0/24", i % 256), "10.1.0.2", 1 + i));
       }, "At most 256 static routes are supported.", "routing.static_routes"},
      {"16 BGP instances", [&](RoutingPlan& p) {
         vrfs16(p);
         for (const auto& v : p.vrfs) {
           RoutingBGP b = instance(v.name);
           b.routerID = b.neighbors[0].address = v.addresses[0].address.substr(0, v.addresses[0].address.size() - 3);
           b.neighbors[0].address.back() = '2';
           p.bgp.push_back(b);
         }
       }, ""},
      {"17 BGP instances", [](RoutingPlan& p) { for (int i = 0; i < 17; ++i) p.bgp.push_back(RoutingBGP{}); },
       "At most 16 BGP instances are supported.", "routing.bgp"},
  });
}

TEST(RoutingProtocolsTest, StaticDestinations) {
  auto dest = [](std::string d) { return [d](RoutingPlan& p) { p.staticRoutes = {route("blue", d, "10.1.0.2", 10, "eth1")}; }; };
  auto refused = [](const std::string& d) {
    return fmt::format("Static route 1: destination {} must be a canonical IPv4 CIDR outside management networks.", d);
  };
  const std::string field = "routing.static_routes[0].destination";
  runCases({
      {"host bits", dest("10.0.0.1/24"), refused("10.0.0.1/24"), field},
      {"0.0.0.0/8", dest("0.0.0.0/8"), refused("0.0.0.0/8"), field},
      {"loopback", dest("127.0.0.0/8"), refused("127.0.0.0/8"), field},
      {"multicast", dest("224.0.0.0/4"), refused("224.0.0.0/4"), field},
      {"management", dest("192.168.100.128/25"), refused("192.168.100.128/25"), field},
      {"around management", dest("192.168.0.0/16"), refused("192.168.0.0/16"), field},
      {"not a prefix", dest("20.0.0.0"), refused("20.0.0.0"), field},
      {"IPv6", dest("2001:db8::/32"), refused("2001:db8::/32"), field},
      {"0.0.0.0/00", dest("0.0.0.0/00"), refused("0.0.0.0/00"), field},
      {"default", dest("0.0.0.0/0"), ""},
      {"host route", dest("20.1.2.3/32"), ""},
  });
}

TEST(RoutingProtocolsTest, StaticNextHops) {
  auto hop = [](std::string h, std::string interface = "") {
    return [h, interface](RoutingPlan& p) { p.staticRoutes = {route("blue", "20.0.0.0/8", h, 10, interface)}; };
  };
  const std::string field = "routing.static_routes[0].next_hop";
  runCases({
      {"peer", hop("10.1.0.2"), ""},
      {"own address", hop("10.1.0.1"), nextHopMessage(1, "blue", "10.1.0.1"), field},
      {"network address", hop("10.1.0.0"), nextHopMessage(1, "blue", "10.1.0.0"), field},
      {"broadcast address", hop("10.1.0.255"), nextHopMessage(1, "blue", "10.1.0.255"), field},
      {"off the subnet", hop("10.1.1.2"), nextHopMessage(1, "blue", "10.1.1.2"), field},
      {"another VRF's subnet", hop("10.2.0.2"), nextHopMessage(1, "blue", "10.2.0.2"), field},
      {"leading zero", hop("10.1.0.02"), nextHopMessage(1, "blue", "10.1.0.02"), field},
      {"/31 peer", [&](RoutingPlan& p) {
         p.vrfs[0].addresses[0].address = "10.1.0.0/31";
         hop("10.1.0.1")(p);
       }, ""},
      {"on the interface", hop("10.1.0.2", "eth1"), ""},
      {"interface of another VRF", hop("10.1.0.2", "eth2"), nextHopMessage(1, "blue", "10.1.0.2"), field},
      {"unknown interface", hop("10.1.0.2", "eth9"), nextHopMessage(1, "blue", "10.1.0.2"), field},
      {"another port's subnet", [&](RoutingPlan& p) {
         p.vrfs[0].interfaces.push_back("eth3");
         p.vrfs[0].addresses.push_back({"eth3", "10.1.1.1/24"});
         hop("10.1.1.2", "eth1")(p);
       }, nextHopMessage(1, "blue", "10.1.1.2"), field},
      {"own address on another port", [&](RoutingPlan& p) {
         p.vrfs[0].interfaces.push_back("eth3");
         p.vrfs[0].addresses.push_back({"eth3", "10.1.0.7/24"});
         hop("10.1.0.7", "eth1")(p);
       }, nextHopMessage(1, "blue", "10.1.0.7"), field},
      {"VLAN subnet", [&](RoutingPlan& p) { p.vlans = {vlan("v5", "eth1", 5, "blue", {"10.5.0.1/24"})}; hop("10.5.0.2")(p); }, ""},
      {"VLAN interface", [&](RoutingPlan& p) { p.vlans = {vlan("v5", "eth1", 5, "blue", {"10.5.0.1/24"})}; hop("10.5.0.2", "v5")(p); }, ""},
      {"VLAN of another VRF", [&](RoutingPlan& p) {
         // The VLAN sits on eth1, a port of blue, but belongs to red. Its own VRF field decides,
         // so a route in blue cannot leave through it.
         p.vlans = {vlan("v5", "eth1", 5, "red", {"10.5.0.1/24"})};
         hop("10.5.0.2", "v5")(p);
       }, nextHopMessage(1, "blue", "10.5.0.2"), field},
      {"access VLAN subnet", [&](RoutingPlan& p) {
         p.switchVLANs = {RoutingSwitchVLAN{.name = "kivv10", .id = 10, .vrf = "blue", .addresses = {"10.6.0.1/24"}}};
         hop("10.6.0.2", "kivv10")(p);
       }, ""},
      {"DHCP VLAN", [&](RoutingPlan& p) {
         RoutingVLAN v = vlan("d5", "eth1", 5, "blue");
         v.ipv4Method = "dhcp";
         p.vlans = {v};
         hop("10.77.0.1", "d5")(p);
       }, ""},
      {"DHCP VLAN, next hop in management", [&](RoutingPlan& p) {
         // Not knowing the subnet lifts only the subnet check: a next hop inside a management
         // network stays refused on a DHCP VLAN.
         RoutingVLAN v = vlan("d5", "eth1", 5, "blue");
         v.ipv4Method = "dhcp";
         p.vlans = {v};
         hop("192.168.100.5", "d5")(p);
       }, nextHopMessage(1, "blue", "192.168.100.5"), field},
      {"preserved member", [&](RoutingPlan& p) { p.vrfs[0].profileInterfaces = {"pp1"}; hop("10.9.9.9", "pp1")(p); }, ""},
      {"preserved member, own address", [&](RoutingPlan& p) { p.vrfs[0].profileInterfaces = {"pp1"}; hop("10.1.0.1", "pp1")(p); },
       nextHopMessage(1, "blue", "10.1.0.1"), field},
      {"preserved management port", [&](RoutingPlan& p) { p.vrfs[0].profileInterfaces = {"mgmt0"}; hop("10.1.0.2", "mgmt0")(p); },
       nextHopMessage(1, "blue", "10.1.0.2"), field},
      {"no interface in a VRF with preserved members", [&](RoutingPlan& p) { p.vrfs[0].profileInterfaces = {"pp1"}; hop("10.9.9.9")(p); },
       "Choose a route interface in VRF blue so its saved IP settings can be checked.", "routing.static_routes[0].interface"},
      {"no interface, on a subnet, preserved members", [&](RoutingPlan& p) { p.vrfs[0].profileInterfaces = {"pp1"}; hop("10.1.0.2")(p); }, ""},
  });
}

// A VRF address cannot overlap a management network, so this rule only shows
// on the protocol rules alone.
TEST(RoutingProtocolsTest, NextHopInsideManagementOnTheVRFSubnet) {
  RoutingPlan p = testplans::basic();
  p.managementCIDRs = {"10.1.0.128/25"};
  p.staticRoutes = {route("blue", "20.0.0.0/8", "10.1.0.200")};
  EXPECT_EQ(validateProtocols(p).error(),
            (RoutingValidationError{"routing.static_routes[0].next_hop", nextHopMessage(1, "blue", "10.1.0.200")}));
  p.staticRoutes[0].nextHop = "10.1.0.2";
  EXPECT_TRUE(validateProtocols(p));
}

TEST(RoutingProtocolsTest, StaticMetricsDuplicatesAndGateways) {
  auto dhcpDefault = [](std::string name, std::int64_t id) {
    RoutingVLAN v = vlan(std::move(name), "eth1", id, "blue");
    v.ipv4Method = "dhcp";
    v.dhcpDefaultRoute = true;
    return v;
  };
  runCases({
      {"unknown VRF", [](RoutingPlan& p) { p.staticRoutes = {route("blue", "20.0.0.0/8", "10.1.0.2"), route("green", "bad", "x")}; },
       "Static route 2: choose an existing VRF.", "routing.static_routes[1].vrf"},
      {"default metric 4278198271", [](RoutingPlan& p) { p.staticRoutes = {route("blue", "0.0.0.0/0", "10.1.0.2", 4278198271u, "eth1")}; }, ""},
      {"default metric 4278198272", [](RoutingPlan& p) { p.staticRoutes = {route("blue", "0.0.0.0/0", "10.1.0.2", 4278198272u, "eth1")}; },
       "Static route 1: enter a supported nonzero metric.", "routing.static_routes[0].metric"},
      {"metric 4294967295", [](RoutingPlan& p) { p.staticRoutes = {route("blue", "20.0.0.0/8", "10.1.0.2", 4294967295u)}; }, ""},
      {"metric 0", [](RoutingPlan& p) { p.staticRoutes = {route("blue", "20.0.0.0/8", "10.1.0.2", 0)}; },
       "Static route 1: enter a supported nonzero metric.", "routing.static_routes[0].metric"},
      {"duplicate", [](RoutingPlan& p) {
         p.vrfs[0].addresses.push_back({"eth1", "10.1.1.1/24"});
         p.staticRoutes = {route("blue", "20.0.0.0/8", "10.1.0.2"), route("blue", "20.0.0.0/8", "10.1.1.2")};
       }, "Static route 2: destination and metric duplicate another route in VRF blue.", "routing.static_routes[1].destination"},
      {"same destination, other metric", [](RoutingPlan& p) {
         p.staticRoutes = {route("blue", "20.0.0.0/8", "10.1.0.2"), route("blue", "20.0.0.0/8", "10.1.0.3", 11)};
       }, ""},
      {"same destination, other VRF", [](RoutingPlan& p) {
         p.staticRoutes = {route("blue", "20.0.0.0/8", "10.1.0.2"), route("red", "20.0.0.0/8", "10.2.0.2")};
       }, ""},
      {"default without interface", [](RoutingPlan& p) { p.staticRoutes = {route("blue", "0.0.0.0/0", "10.1.0.2")}; },
       "Static route 1: choose an interface for the default gateway.", "routing.static_routes[0].interface"},
      {"two defaults", [](RoutingPlan& p) {
         // Metrics 10 and 20 get past the duplicate rule, which leaves the limit of one default
         // gateway per VRF to refuse the second route.
         p.staticRoutes = {route("blue", "0.0.0.0/0", "10.1.0.2", 10, "eth1"), route("blue", "0.0.0.0/0", "10.1.0.3", 20, "eth1")};
       }, "Static route 2: only one default gateway is supported in VRF blue.", "routing.static_routes[1].destination"},
      {"defaults in two VRFs", [](RoutingPlan& p) {
         p.staticRoutes = {route("blue", "0.0.0.0/0", "10.1.0.2", 10, "eth1"), route("red", "0.0.0.0/0", "10.2.0.3", 20, "eth2")};
       }, ""},
      {"DHCP default and static default", [&](RoutingPlan& p) {
         // The error falls on the static route although it is the first one, so DHCP defaults are
         // counted before static routes are examined.
         p.vlans = {dhcpDefault("d5", 5)};
         p.staticRoutes = {route("blue", "0.0.0.0/0", "10.1.0.2", 10, "eth1")};
       }, "Static route 1: only one default gateway is supported in VRF blue.", "routing.static_routes[0].destination"},
      {"two DHCP defaults", [&](RoutingPlan& p) { p.vlans = {vlan("v4", "eth2", 4, "red"), dhcpDefault("d5", 5), dhcpDefault("d6", 6)}; },
       "VLAN d6: only one default gateway is supported in VRF blue.", "routing.vlans[2].dhcp_default_route"},
  });
}

TEST(RoutingProtocolsTest, BGPInstances) {
  // The edited instance is the only one in the plan and starts out valid, so whatever is reported
  // comes from the edit and its path begins with routing.bgp[0].
  auto edit = [](std::function<void(RoutingBGP&)> f) {
    return [f](RoutingPlan& p) {
      p.bgp = {instance()};
      f(p.bgp[0]);
    };
  };
  const std::string auth = "BGP authentication requires the BIRD backend and a valid keychain.";
  // The instance already has one neighbor, so addresses ending in 3 to 65 add 63 and make 64, and
  // one more makes 65. The 257 networks are all malformed, yet the count is reported, so it is
  // checked before the entries. A second instance in a VRF is refused even when it uses another
  // backend.
  runCases({
      {"FRR", edit([](RoutingBGP&) {}), ""},
      {"frr by name", edit([](RoutingBGP& b) { b.backend = "frr"; }), ""},
      {"unknown backend", edit([](RoutingBGP& b) { b.backend = "quagga"; }), "Unsupported BGP backend.", "routing.bgp[0].backend"},
      {"FRR with authentication", edit([](RoutingBGP& b) {
         b.neighbors.push_back(neighbor("10.1.0.3"));
         b.neighbors[1].authentication = BGPAuthentication{"md5", "chain1"};
       }), auth, "routing.bgp[0].neighbors[1].authentication"},
      {"BIRD with authentication", edit([](RoutingBGP& b) {
         b.backend = "bird";
         b.neighbors[0].authentication = BGPAuthentication{"tcp-ao", "chain1"};
       }), ""},
      {"BIRD with a bad keychain", edit([](RoutingBGP& b) {
         // The backend is right here, so the refusal comes from the keychain name, which may not
         // begin with a digit. The message is the same as for a wrong backend.
         b.backend = "bird";
         b.neighbors[0].authentication = BGPAuthentication{"md5", "1chain"};
       }), auth, "routing.bgp[0].neighbors[0].authentication"},
      {"authentication before the VRF", edit([](RoutingBGP& b) {
         // Both the VRF and the authentication are wrong. The authentication error is returned, so
         // that rule has to run before the VRF lookup.
         b.vrf = "green";
         b.neighbors[0].authentication = BGPAuthentication{"md5", "chain1"};
       }), auth, "routing.bgp[0].neighbors[0].authentication"},
      {"unknown VRF", edit([](RoutingBGP& b) { b.vrf = "green"; }),
       "BGP green: choose an existing VRF with no other BGP instance.", "routing.bgp[0].vrf"},
      {"second instance in a VRF", [](RoutingPlan& p) { p.bgp = {instance("blue"), instance("blue", "bird")}; },
       "BGP blue: choose an existing VRF with no other BGP instance.", "routing.bgp[1].vrf"},
      {"local AS 0", edit([](RoutingBGP& b) { b.localAS = 0; }), "BGP blue: enter a nonzero local ASN.", "routing.bgp[0].local_as"},
      {"router ID in management", edit([](RoutingBGP& b) { b.routerID = "192.168.100.1"; }),
       "BGP blue: router ID 192.168.100.1 must be an IPv4 unicast address outside management networks.", "routing.bgp[0].router_id"},
      {"router ID 0.0.0.0", edit([](RoutingBGP& b) { b.routerID = "0.0.0.0"; }),
       "BGP blue: router ID 0.0.0.0 must be an IPv4 unicast address outside management networks.", "routing.bgp[0].router_id"},
      {"router ID anywhere unicast", edit([](RoutingBGP& b) { b.routerID = "20.0.0.1"; }), ""},
      {"256 networks", edit([](RoutingBGP& b) { for (int i = 0; i < 256; ++i) b.networks.push_back(fmt::format("20.{}.0.0/16", i)); }), ""},
      {"257 networks", edit([](RoutingBGP& b) { for (int i = 0; i < 257; ++i) b.networks.push_back("bad"); }),
       "BGP blue: at most 256 advertised networks are supported.", "routing.bgp[0].networks"},
      {"no neighbours", edit([](RoutingBGP& b) { b.neighbors = {}; }), "BGP blue: configure between 1 and 64 neighbors.", "routing.bgp[0].neighbors"},
      {"64 neighbours", edit([](RoutingBGP& b) { for (int i = 3; i < 66; ++i) b.neighbors.push_back(neighbor(fmt::format("10.1.0.{}", i))); }), ""},
      {"65 neighbours", edit([](RoutingBGP& b) { for (int i = 3; i < 67; ++i) b.neighbors.push_back(neighbor(fmt::format("10.1.0.{}", i))); }),
       "BGP blue: configure between 1 and 64 neighbors.", "routing.bgp[0].neighbors"},
      {"default network", edit([](RoutingBGP& b) { b.networks = {"20.0.0.0/8", "0.0.0.0/0"}; }),
       "BGP blue: advertised network 0.0.0.0/0 must be a canonical IPv4 CIDR; default routes are unsupported.", "routing.bgp[0].networks"},
      {"network with host bits", edit([](RoutingBGP& b) { b.networks = {"10.1.0.1/24"}; }),
       "BGP blue: advertised network 10.1.0.1/24 must be a canonical IPv4 CIDR; default routes are unsupported.", "routing.bgp[0].networks"},
  });
}

TEST(RoutingProtocolsTest, BGPNeighbors) {
  auto edit = [](std::function<void(RoutingBGPNeighbor&)> f, int index = 0) {
    return [f, index](RoutingPlan& p) {
      p.bgp = {instance("red"), instance()};
      p.bgp[0].routerID = "10.2.0.1";
      p.bgp[0].neighbors[0].address = "10.2.0.2";
      p.bgp[1].neighbors.push_back(neighbor("10.1.0.3"));
      f(p.bgp[1].neighbors[index]);
    };
  };
  const std::string q = "routing.bgp[1].neighbors[0]";
  const std::string name = "Neighbor names require at most 64 printable characters.";
  const std::string policy = "BGP blue neighbor 1: policy prefix 0.0.0.0/0 must be a canonical IPv4 CIDR; default routes are unsupported.";
  // Unlike a static next hop, a peer may lie in a management network, and the same peer may appear
  // in two instances because duplicates are sought within one. Too many prefixes is reported on
  // the neighbor itself, not on the import or export list. Where both lists are bad, import is
  // reported first.
  runCases({
      {"bad address", edit([](auto& n) { n.address = "10.1.0.256"; }), "BGP VRF blue neighbor 1: enter an IPv4 unicast address.", q + ".address"},
      {"multicast address", edit([](auto& n) { n.address = "224.0.0.5"; }), "BGP VRF blue neighbor 1: enter an IPv4 unicast address.", q + ".address"},
      {"address in management", edit([](auto& n) { n.address = "192.168.100.7"; }), ""},
      {"address checked before the name", edit([](auto& n) { n.address = ""; n.name = "\t"; }),
       "BGP VRF blue neighbor 1: enter an IPv4 unicast address.", q + ".address"},
      {"64-character name", edit([](auto& n) { n.name = std::string(64, '~'); }), ""},
      {"65-character name", edit([](auto& n) { n.name = std::string(65, 'a'); }), name, q + ".name"},
      {"tab in name", edit([](auto& n) { n.name = "a\tb"; }), name, q + ".name"},
      {"non-ASCII name", edit([](auto& n) { n.name = "caf\xc3\xa9"; }), name, q + ".name"},
      {"multihop 1", edit([](auto& n) { n.multihopTTL = 1; }),
       "Multihop hop limit must be from 2 to 255; omit for single-hop.", q + ".ebgp_multihop"},
      {"multihop 2", edit([](auto& n) { n.multihopTTL = 2; }), ""},
      {"multihop 255", edit([](auto& n) { n.multihopTTL = 255; }), ""},
      {"local source", edit([](auto& n) { n.sourceAddress = "10.1.0.1"; }), ""},
      {"foreign source", edit([](auto& n) { n.sourceAddress = "10.1.0.9"; }),
       "Choose a local source address configured in VRF blue.", q + ".source_address"},
      {"another VRF's source", edit([](auto& n) { n.sourceAddress = "10.2.0.1"; }),
       "Choose a local source address configured in VRF blue.", q + ".source_address"},
      {"remote AS 0", edit([](auto& n) { n.remoteAS = 0; }), "BGP blue neighbor 1: enter a nonzero remote ASN.", q + ".remote_as"},
      {"duplicate address", edit([](auto& n) { n.address = "10.1.0.2"; }, 1),
       "BGP blue neighbor 2: address 10.1.0.2 duplicates another neighbor.", "routing.bgp[1].neighbors[1].address"},
      {"same peer in two instances", edit([](auto& n) { n.address = "10.2.0.2"; }), ""},
      {"maximum prefix 0", edit([](auto& n) { n.maximumPrefix = 0; }),
       "BGP blue neighbor 1: maximum prefixes must be from 1 to 1000000.", q + ".maximum_prefix"},
      {"maximum prefix 1000001", edit([](auto& n) { n.maximumPrefix = 1000001; }),
       "BGP blue neighbor 1: maximum prefixes must be from 1 to 1000000.", q + ".maximum_prefix"},
      {"maximum prefix 1000000", edit([](auto& n) { n.maximumPrefix = 1000000; }), ""},
      {"257 import prefixes", edit([](auto& n) { for (int i = 0; i < 257; ++i) n.importPrefixes.push_back("bad"); }),
       "BGP blue neighbor 1: at most 256 prefixes per route filter are supported.", q},
      {"257 export prefixes", edit([](auto& n) { for (int i = 0; i < 257; ++i) n.exportPrefixes.push_back("bad"); }),
       "BGP blue neighbor 1: at most 256 prefixes per route filter are supported.", q},
      {"256 prefixes each", edit([](auto& n) {
         // The limit holds for each list separately, so 256 import and 256 export prefixes are
         // accepted together.
         for (int i = 0; i < 256; ++i) {
           n.importPrefixes.push_back(fmt::format("20.{}.0.0/16", i));
           n.exportPrefixes.push_back(fmt::format("21.{}.0.0/16", i));
         }
       }), ""},
      {"bad filter", edit([](auto& n) { n.importFilter = BGPImportFilter{.defaultAction = "Permit"}; }),
       "BGP blue neighbor 1: choose permit or deny for the default rule", q + ".import_filter"},
      {"filter before prefixes", edit([](auto& n) {
         n.importFilter = BGPImportFilter{.defaultAction = "deny", .rules = {{"permit", "10.0.0.1/8"}}};
         n.importPrefixes = {"0.0.0.0/0"};
       }), "BGP blue neighbor 1: filter 1 requires a canonical IPv4 CIDR", q + ".import_filter"},
      {"default import prefix", edit([](auto& n) { n.importPrefixes = {"20.0.0.0/8", "0.0.0.0/0"}; n.exportPrefixes = {"bad"}; }),
       policy, q + ".import_prefixes"},
      {"default export prefix", edit([](auto& n) { n.importPrefixes = {"20.0.0.0/8"}; n.exportPrefixes = {"0.0.0.0/0"}; }),
       policy, q + ".export_prefixes"},
  });
}

TEST(RoutingProtocolsTest, UsablePeer) {
  struct Case {
    const char* prefix;
    const char* address;
    bool usable;
  };
  const Case cases[] = {
      {"10.1.0.1/24", "10.1.0.2", true},   {"10.1.0.1/24", "10.1.0.1", false},
      {"10.1.0.1/24", "10.1.0.0", false},  {"10.1.0.1/24", "10.1.0.255", false},
      {"10.1.0.1/24", "10.1.1.2", false},  {"10.1.0.0/31", "10.1.0.1", true},
      {"10.1.0.1/31", "10.1.0.0", true},   {"10.1.0.0/31", "10.1.0.0", false},
      {"10.1.0.1/32", "10.1.0.1", false},  {"10.1.0.1/30", "10.1.0.2", true},
      {"10.1.0.1/30", "10.1.0.3", false},  {"2001:db8::1/64", "10.1.0.2", false},
      {"10.1.0.1/24", "::ffff:10.1.0.2", false},
  };
  for (const auto& c : cases) {
    // The parse results are dereferenced without a check, so a row added to the table must hold a
    // prefix and an address that parse.
    EXPECT_EQ(routingUsablePeer(*parsePrefix(c.prefix), *parseAddr(c.address)), c.usable) << c.prefix << " " << c.address;
  }
}

TEST(RoutingProtocolsTest, AddressTerms) {
  struct Case {
    const char* text;
    bool safe;
  };
  const Case prefixes[] = {{"10.0.0.0/8", true}, {"20.1.2.3/32", true},  {"0.0.0.0/0", false},  {"10.0.0.1/8", false},
                           {"0.0.0.0/8", false}, {"127.0.0.0/8", false}, {"224.0.0.0/4", false}, {"255.255.255.255/32", false},
                           {"169.254.0.0/16", false}, {"2001:db8::/32", false}, {"10.0.0.0", false}};
  for (const auto& c : prefixes) EXPECT_EQ(routingSafePrefix(c.text), c.safe) << c.text;
  const RoutingPlan p = testplans::basic();
  EXPECT_TRUE(routingUsableAddress(p, "10.1.0.1"));
  EXPECT_FALSE(routingUsableAddress(p, "192.168.100.1"));
  EXPECT_FALSE(routingUsableAddress(p, "255.255.255.255"));
  EXPECT_FALSE(routingUsableAddress(p, "10.1.0.1/24"));
  EXPECT_TRUE(BGPAuthentication({"md5", "a"}).Validate());
  // One letter and 31 dashes make 32 characters, the longest keychain name accepted. The same with
  // 32 more characters, 33 in all, is refused below.
  EXPECT_TRUE(BGPAuthentication({"tcp-ao", "a" + std::string(31, '-')}).Validate());
  // Modes are matched exactly, so "MD5" fails where "md5" passes, and a keychain may be neither
  // empty nor start with an underscore. A bad mode and a bad keychain give the same message.
  for (const BGPAuthentication& a : {BGPAuthentication{"MD5", "a"}, BGPAuthentication{"ao", "a"},
                                     BGPAuthentication{"md5", "a" + std::string(32, 'b')},
                                     BGPAuthentication{"md5", "_a"}, BGPAuthentication{"md5", ""}}) {
    EXPECT_EQ(a.Validate().error().message(), "choose MD5 or TCP-AO and a valid keychain") << a.mode << " " << a.keychain;
  }
}

// Blue gets addresses from three sources: its own entries on eth1, the VLAN v5 and the access VLAN
// kivv10. The VLAN v6 in red is there to be left out of blue's results, and "junk" is an address
// that does not parse.
RoutingPlan localPlan() {
  RoutingPlan p = testplans::basic();
  p.vrfs[0].addresses.push_back({"eth1", "10.1.1.1/24"});
  p.vlans = {vlan("v5", "eth1", 5, "blue", {"10.5.0.1/24", "junk"}), vlan("v6", "eth2", 6, "red", {"10.6.0.1/24"})};
  p.switchVLANs = {RoutingSwitchVLAN{.name = "kivv10", .id = 10, .vrf = "blue", .addresses = {"10.7.0.1/24"}}};
  return p;
}

TEST(RoutingProtocolsTest, BGPAddresses) {
  const RoutingPlan p = localPlan();
  // The order counts, because bgpLocalAddress takes the first match: VRF entries come first, then
  // VLANs, then access VLANs. Entries are passed on as text, so "junk" stays in the list and the
  // functions that parse it have to skip it.
  EXPECT_EQ(bgpAddresses(p, "blue"), (std::vector<RoutingAddress>{{"eth1", "10.1.0.1/24"}, {"eth1", "10.1.1.1/24"},
                                                                   {"v5", "10.5.0.1/24"}, {"v5", "junk"},
                                                                   {"kivv10", "10.7.0.1/24"}}));
  EXPECT_TRUE(bgpHasLocalAddress(p, "blue", "10.7.0.1"));
  EXPECT_FALSE(bgpHasLocalAddress(p, "blue", "10.6.0.1"));
  // The argument must be a bare address. Text with a prefix length is not matched, even when it
  // equals the configured entry.
  EXPECT_FALSE(bgpHasLocalAddress(p, "blue", "10.1.0.1/24"));
  EXPECT_FALSE(bgpHasLocalAddress(p, "blue", "junk"));
  EXPECT_TRUE(bgpGatewayAllowed(p, "blue", "10.5.0.9"));
  EXPECT_FALSE(bgpGatewayAllowed(p, "blue", "10.5.0.1"));
  EXPECT_FALSE(bgpGatewayAllowed(p, "blue", "10.6.0.9"));
  EXPECT_FALSE(bgpGatewayAllowed(p, "blue", "junk"));
}

TEST(RoutingProtocolsTest, BGPLocalAddress) {
  const RoutingPlan p = localPlan();
  RoutingBGP b = instance();
  struct Case {
    const char* name;
    const char* source;
    const char* peer;
    const char* routerID;
    const char* vrf;
    const char* local;
  };
  const Case cases[] = {
      {"own source", "10.9.9.9", "10.5.0.2", "10.1.0.1", "blue", "10.9.9.9"},
      {"peer's subnet", "", "10.5.0.2", "10.1.0.1", "blue", "10.5.0.1"},
      {"second subnet", "", "10.1.1.7", "10.1.0.1", "blue", "10.1.1.1"},
      {"router ID", "", "20.0.0.1", "10.7.0.1", "blue", "10.7.0.1"},
      {"first address", "", "20.0.0.1", "20.0.0.9", "blue", "10.1.0.1"},
      {"nothing", "", "20.0.0.1", "20.0.0.9", "green", ""},
  };
  // The instance is shared between rows, so each one must set both the VRF and the router ID or it
  // would inherit the previous row's values. The neighbor is built anew each time.
  for (const auto& c : cases) {
    b.vrf = c.vrf;
    b.routerID = c.routerID;
    RoutingBGPNeighbor n = neighbor(c.peer);
    n.sourceAddress = c.source;
    EXPECT_EQ(bgpLocalAddress(p, b, n), c.local) << c.name;
  }
}

}  // namespace
}  // namespace kiv::hostnetwork
