#pragma once
// The BIRD side of the BGP peers: one private BIRD daemon, kiv-bird.service,
// runs every BIRD instance of the plan from one generated bird.conf, which
// includes one credential file per keychain a neighbour names. The host steps
// (pre-flight, drift check, start, stop and the dispatch between FRR and BIRD)
// are members of Server; what needs no host is here.

#include <string>
#include <string_view>
#include <vector>

#include "hostnetwork/bgp_keys.h"
#include "hostnetwork/routing_plan.h"
#include "platform/error.h"
#include "platform/process.h"

namespace kiv::hostnetwork {

// The fixed places of production, and what every installation shares.
inline constexpr char kBIRDDir[] = "/etc/kiv/routing-bird";
inline constexpr char kBIRDBinary[] = "/etc/kiv/runtime/bin/bird";
inline constexpr char kBIRDClient[] = "/etc/kiv/runtime/bin/birdc";
inline constexpr char kBIRDPlainBinary[] = "/usr/sbin/bird";
inline constexpr char kBIRDPlainClient[] = "/usr/sbin/birdc";
inline constexpr char kBIRDSocket[] = "/run/kiv-bird/bird.ctl";
inline constexpr char kBIRDUnit[] = "kiv-bird.service";

// Whether a BGP instance of the plan runs under BIRD.
bool hasBIRD(const RoutingPlan& plan);

// The first 8 bytes of SHA-256 over the VRF name, as 16 hexadecimal digits;
// the routing table and kernel protocol of the VRF carry it.
std::string birdVRFSymbol(std::string_view vrf);
// "kiv_" and the digest of "<vrf>/<address>": the neighbour's BGP protocol.
std::string birdPeerName(std::string_view vrf, std::string_view address);
// The prefixes the VRF's kernel protocol takes from the kernel table: the
// networks of its addresses, its static destinations and its BGP networks,
// each once in order of first appearance.
std::vector<std::string> birdKernelPrefixes(const RoutingPlan& plan, std::string_view vrf);

// bird.conf for the plan with the credential files under `dir`/credentials.
// The import-prefix form is what earlier installations wrote: import filters
// from the plain import prefixes.
platform::Result<std::string> birdConfig(bool importPrefixForm, const RoutingPlan& plan, std::string_view dir);
// The credential file of a keychain: MD5 writes only the preferred key,
// TCP-AO every key. A secret BIRD's strings cannot hold is refused.
platform::Result<std::string> birdCredential(const BGPKeychain& chain);

// Whether `birdc configure` succeeded, said BIRD took the configuration and
// spoke of no problem.
bool birdReconfigured(const platform::CommandResult& result);

}  // namespace kiv::hostnetwork
