#pragma once
// One SSL VPN pool owner on the host: the credential files it was reviewed
// with, its TUN device and markers, the shapes of its pool and probe routes,
// and the readers the routing engine asks whether a route in its tables is the
// SSL VPN's. The host operations themselves (materials check, TUN creation,
// network apply, runtime file, verification, removal and the replay check)
// are methods of Server (tls_profiles.cpp, tls_tun_linux.cpp).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "hostnetwork/netaddr.h"
#include "hostnetwork/routing_links.h"
#include "hostnetwork/tls.h"
#include "hostnetwork/tls_identity.h"
#include "platform/context.h"
#include "platform/crypto.h"
#include "platform/error.h"

namespace kiv::hostnetwork {

struct routingRecord;

// The marks of every TUN device the SSL VPN creates; never those of the
// routing engine's own links.
inline constexpr std::string_view kTLSLinkGroup = "31998";
inline constexpr std::string_view kTLSLinkAlias = "kiv:tls:v1";
// The gateway carries at most 1,296 bytes of IPv4 per packet and drops longer
// ones silently; at this MTU the kernel answers "fragmentation needed" instead.
inline constexpr int kTLSTunMTU = 1296;
// The route protocol of a record journaled without one.
inline constexpr std::uint8_t kTLSLegacyRouteProtocol = 186;
// The most a credential file may hold.
inline constexpr std::size_t kTLSMaterialLimit = 4194304;

// The key under which a routing change puts its routing record (a
// std::shared_ptr<const routingRecord>) into the context when it applies the
// SSL VPN again: the replay check then takes that record as the routing in
// force instead of the journal, whose transaction is still pending.
inline constexpr char routingTLSContextKey = 0;
// A child of `ctx` carrying `record` under routingTLSContextKey.
platform::Context routingTLSContext(const platform::Context& ctx, const routingRecord& record);

// The 64-character lower-case hexadecimal SHA-256 of the bytes.
std::string tlsHash(std::string_view bytes);

// One credential file read under the private-file rules: a root host-control
// path, no group or other permission, at most 4 MiB, and the very file that was
// examined. The bytes are zeroed when the result goes away.
platform::Result<platform::SecretBytes> tlsReadMaterial(const std::string& path);

// Whether the link is the record's own TUN device: marked, of kind "tun", and
// enslaved to nothing or to the record's VRF.
bool tlsLinkOwned(const tlsRecord& record, const routingLink& link);

// A bare IPv4 address, as `ip` prints host routes, with "/32" added; any other
// text unchanged.
std::string tlsRouteDestination(std::string_view destination);
// The route protocol the record's pool routes carry, in decimal.
std::string tlsRouteProtocol(const tlsRecord& record);
// Whether the route is the record's pool route for `block`: into its TUN
// device, no gateway, unicast, its route protocol, metric 0.
bool tlsRouteMatch(const tlsRecord& record, const Prefix4& block, const routingRouteEntry& route);
// Whether the route is the kernel's local route of the record's probe address.
bool tlsProbeRoute(const tlsRecord& record, const routingRouteEntry& route);
// Whether an IPv6 route has a shape the kernel gives a TUN device in a VRF:
// its link-local /64, a link-local address as a local /128, or ff00::/8 as a
// multicast route; protocol kernel, no gateway, device kivtls*. Which device
// and table it may stand in is decided by Server::tlsOwnedKernelIPv6Route.
bool tlsKernelIPv6Shape(const routingRouteEntry& route);

// The plan completed from the management interface's live addresses (as `ip
// -j address show` lists them): the listener's /32 and the management
// subnets (or, with management networks allowed, the addresses as /32s)
// become guards that the pool may not reach; with management web access the
// addresses become management HTTPS addresses and allowed /32s instead.
platform::Status tlsProtectManagement(TLSPlan& plan, std::string_view listenHost,
                                      const std::vector<tlsLinkAddresses>& listed);

// Whether a live route overlapping the pool block `block` is a summary route
// the confirmed routing plan installs in `vrf`, which the more specific pool
// route then overrides.
bool tlsPoolParentStatic(const Prefix4& block, const std::string& vrf, const routingRecord* routing,
                         const routingRouteEntry& route);

}  // namespace kiv::hostnetwork
