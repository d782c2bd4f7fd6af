// The host checks before a routing change is journaled.
#include "hostnetwork/server.h"

namespace kiv::hostnetwork {

// Until the checks land no routing change may be journaled: refusing keeps
// the host untouched.
platform::Result<std::map<std::string, routingBaseline>> Server::routingPreflight(
    const platform::Context&, const routingState&, const RoutingRequest&) {
  return platform::fail("routing preflight is not available yet");
}

}  // namespace kiv::hostnetwork
