#pragma once
// kiv-api's side of the IKEv2 VPN profile bridge under /api/vpn/profiles: the
// observed status completed with the configured profiles the runtime does not
// report, applying the saved draft's profiles, the gateway certificate material
// (staged or sent in one request) and the preshared-key credentials. Each route
// checks its input, sends one operation to kiv-network with `mu` released and
// relays the answer.

#include "management/routes.h"

namespace kiv::management {

// RouteHandler: the private routes first, then status and apply.
bool vpnProfilesRoute(Server& s, http::Request& r, http::Response& w, currentSession& cur);
// Material, certificate set and credentials; declines everything else.
bool vpnProfilesPrivateRoute(Server& s, http::Request& r, http::Response& w, currentSession& cur);

}  // namespace kiv::management
