#pragma once
// The FRR side of the BGP peers: the private zebra and bgpd that run the plan's
// FRR instances as kiv-zebra.service and kiv-bgpd.service, fed by the three
// files rendered here into their own directory. The steps that touch the host
// (pre-flight, ownership guard, drift check, start with its readiness wait,
// stop) are members of Server; what needs no host is here.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "hostnetwork/routing_plan.h"

namespace kiv::hostnetwork {

// The first bytes of every file of the FRR directory that the system wrote.
inline constexpr std::string_view kFRROwnedMarker = "! KIV owned";

// The FRR directory's fixed place in production, and the programs and units
// the backend drives.
inline constexpr char kFRRDir[] = "/etc/kiv/routing-frr";
inline constexpr char kFRRBgpd[] = "/usr/libexec/frr/bgpd";
inline constexpr char kFRRVtysh[] = "/usr/bin/vtysh";
inline constexpr char kFRRZebraUnit[] = "kiv-zebra.service";
inline constexpr char kFRRBgpdUnit[] = "kiv-bgpd.service";

// How long both daemons must keep their main processes before a start counts.
inline constexpr std::chrono::seconds kFRRStableSpan{3};

// zebra.conf and vtysh.conf as installed.
inline constexpr std::string_view kFRRZebraConf = "! KIV owned\nhostname kiv-zebra\n";
inline constexpr std::string_view kFRRVtyshConf = "! KIV owned\n";

// The copy of a plan that FRR runs: every BGP instance whose backend is not
// "bird", in plan order. Instance and neighbour numbers of the renderings
// count inside this copy.
RoutingPlan routingFRRPlan(RoutingPlan plan);

// bgpd.conf for every BGP instance of `plan`: each instance's prefix lists
// (KIV<i>_<j>_0 import, KIV<i>_<j>_1 export) and then its router block. The
// legacy form renders every import list from the plain import prefixes, as the
// export lists are.
std::string routingBGPConfigVersion(bool legacy, const RoutingPlan& plan);
// The legacy form, or "" when any neighbour has an import filter: such a plan
// was never written in it.
std::string routingBGPConfigLegacy(const RoutingPlan& plan);

// Whether FRR's output speaks of a problem: its checkers exit 0 on a line they
// reject, so only their words tell. bgpd's notice that it could not make its
// crash-log folder under /var/tmp/frr is not one.
bool routingFRRDiagnostic(std::string_view output);

// "zebraPID/restarts:bgpdPID/restarts" from the two units' `systemctl show`
// blocks when both run, are settled and have different main processes;
// nothing otherwise.
std::optional<std::string> routingFRRProcessIdentity(std::string_view output);

}  // namespace kiv::hostnetwork
