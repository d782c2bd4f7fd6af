#pragma once
// The canonical form of a routing plan: two plans that configure the host
// identically compare equal although one leaves a list out where the other
// writes [], or says "static" where the other says nothing. Also the pure
// helpers of host apply and removal; the host operations themselves are
// methods of Server, defined in routing.cpp.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hostnetwork/routing_plan.h"
#include "platform/error.h"

namespace kiv::hostnetwork {

// A copy in which every list except the management networks and the import
// filter rules is present, a VLAN's IPv4 method "static" is empty, and a DHCP
// default route with metric 0 has metric 100. Nothing is sorted, de-duplicated
// or changed in case: list order is part of the configuration.
RoutingPlan canonicalRoutingPlan(const RoutingPlan& plan);

// Whether the canonical copies of a and b are equal in every member, lists in
// order; where a list is not made present, absent differs from empty.
bool canonicalPlanEqual(const RoutingPlan& a, const RoutingPlan& b);

// Whether the plan puts exactly this address text on this interface: as an
// address of the access VLAN or VLAN of that name, or as a VRF address of that
// interface. The text is compared as written: 10.0.0.1/24 and 10.0.0.1/25 are
// two addresses.
// One address of an `ip -j address show` listing.
struct routingListedAddress {
  std::string family;  // "inet", "inet6"
  std::string local;
  std::int64_t prefixLength = 0;  // "prefixlen"
  std::string scope;              // "global", "link", ...
  bool noPrefixRoute = false;     // "noprefixroute": added without its prefix route
};

// Every address of every link of the listing, in order; leniently decoded,
// but members of the wrong type fail.
platform::Result<std::vector<routingListedAddress>> decodeAddressListing(std::string_view listing);

bool routingPlanHasAddress(std::string_view interface, std::string_view address,
                           const RoutingPlan& plan);

}  // namespace kiv::hostnetwork
