#pragma once
// BGP state of the private BIRD for live inspection. BIRD answers in text, so
// its neighbour summary is rebuilt here in the member layout of FRR's summary,
// so that one view shows either backend; route and protocol listings travel as
// JSON strings. The reads are members of Server (they run birdc through the
// inspection runner); what needs no host is here.

#include <string_view>

#include "hostnetwork/routing_plan.h"
#include "platform/json.h"

namespace kiv::hostnetwork {

// What every failed BIRD inspection says, whatever the cause.
inline constexpr char kBIRDInspectionUnavailable[] = "BGP inspection unavailable";

// The neighbour summary of `bgp` read from `show protocols all`:
// {"ipv4Unicast": {"as", "peers", "routerId", "vrfName"}}, one peer per
// neighbour under its address, "Not reported" as the state of any neighbour the
// listing does not name; members of every object in ascending name order.
platform::json::Value birdPeerSummary(std::string_view listing, const RoutingBGP& bgp);

}  // namespace kiv::hostnetwork
