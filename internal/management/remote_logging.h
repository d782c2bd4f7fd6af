#pragma once
// /api/logging: the remote syslog settings with their TLS material, and a test
// message, checked with kiv-network's own rules before they are forwarded.

#include "management/routes.h"

namespace kiv::management {

bool remoteLoggingRoute(Server& s, http::Request& r, http::Response& w, currentSession& cur);

}  // namespace kiv::management
