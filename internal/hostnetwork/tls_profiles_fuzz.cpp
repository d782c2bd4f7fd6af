// Fuzz target of the SSL VPN's route shapes: the bytes are an `ip -N -j route
// show` listing, and every route it holds is put to the pool route, probe
// route and IPv6 kernel route tests of two profiles (route protocol 201, and
// none, which means 186). What a test accepts must have the shape it promises:
// a pool route is exactly one block of the pool through the profile's device,
// never also its probe route nor an IPv6 kernel route.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hostnetwork/routing_links.h"
#include "hostnetwork/tls_plan.h"
#include "hostnetwork/tls_profiles.h"

namespace h = kiv::hostnetwork;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

h::tlsRecord profile(std::uint8_t protocol) {
  h::tlsRecord r;
  r.routeProtocol = protocol;
  r.table = 1001;
  r.plan.vrf = "blue";
  r.plan.probeAddress = "10.0.0.1";
  r.plan.runtime.TunInterface = "kivtls0";
  r.plan.runtime.Gateway.PoolStart = "10.0.0.10";
  r.plan.runtime.Gateway.PoolEnd = "10.0.0.20";
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view listing(reinterpret_cast<const char*>(data), size);
  auto routes = h::decodeRoutingRoutes(listing, "");
  if (!routes) return 0;
  static const h::tlsRecord records[] = {profile(201), profile(0)};
  for (const auto& route : *routes) {
    const std::string dst = h::tlsRouteDestination(route.destination);
    check(h::tlsRouteDestination(dst) == dst);
    const bool v6 = h::tlsKernelIPv6Shape(route);
    if (v6) check(route.device.starts_with("kivtls") && route.gateway.empty() && dst == route.destination);
    for (const auto& r : records) {
      const bool probe = h::tlsProbeRoute(r, route);
      if (probe) check(dst == "10.0.0.1/32" && route.device == "kivtls0" && route.gateway.empty());
      int blocks = 0;
      for (const auto& b : h::tlsPoolPrefixes(r.plan.runtime.Gateway)) {
        if (!h::tlsRouteMatch(r, b, route)) continue;
        ++blocks;
        check(dst == h::tlsPrefixText(b) && route.device == "kivtls0" && route.gateway.empty() && route.metric == 0);
        check(route.protocol == (r.routeProtocol == 0 ? "186" : "201"));
      }
      check(blocks <= 1);
      check(!(blocks == 1 && (probe || v6)));
      check(!(probe && v6));
    }
  }
  return 0;
}
