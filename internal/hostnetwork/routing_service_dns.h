#pragma once
// Whether the host's name servers can serve the connections bound to a service
// VRF: explicit, routable addresses in /etc/resolv.conf, each with a usable
// route in every VRF of the service routing context.

#include <string>
#include <string_view>
#include <vector>

#include "hostnetwork/netaddr.h"
#include "hostnetwork/server.h"
#include "platform/context.h"
#include "platform/error.h"
#include "servicecontext/context.h"

namespace kiv::hostnetwork {

inline constexpr char kResolvConfPath[] = "/etc/resolv.conf";

// The name servers of a resolver configuration, 1 to 8 usable unicast addresses
// in file order.
platform::Result<std::vector<Addr>> serviceResolvers(std::string_view text);

// serviceResolvers of /etc/resolv.conf, read through its symbolic links from a
// root-owned path.
platform::Result<std::vector<Addr>> readServiceResolvers();

// Every name server has a usable route in the context's management and WAN VRFs;
// nothing is read when the context names no VRF.
platform::Status routingServiceDNSReady(Server& server, const platform::Context& ctx,
                                        const servicecontext::Context& context);

// The path with every symbolic link resolved (the element that cannot be
// resolved gives the system's error, kNotFound when missing).
platform::Result<std::string> resolveLinks(const std::string& path);

}  // namespace kiv::hostnetwork
