// Fuzz target of what the membership route checks read from NetworkManager:
// the bytes are the text of an IP4.ROUTE/IP6.ROUTE observation. Every
// destination's canonical form is its own canonical form, so a live route
// whose destination is written in that form matches the observed route.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hostnetwork/routing_membership.h"

namespace h = kiv::hostnetwork;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void canonical(std::string_view destination) {
  const std::string once = h::membershipRouteDestination(destination);
  check(h::membershipRouteDestination(once) == once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  canonical(bytes);
  auto values = h::membershipObservationValues(bytes);
  if (!values) return 0;
  for (const auto& v : *values) {
    canonical(v);
    h::routingRouteEntry route;
    if (!h::membershipObservedRoute(v, route)) continue;
    canonical(route.destination);
    // The kernel's listing of the observed route, its destination written in
    // the canonical form.
    h::routingRouteEntry live = route;
    live.protocol = "static";
    live.destination = h::membershipRouteDestination(route.destination);
    check(h::membershipRouteAllowed({route}, live));
  }
  return 0;
}
