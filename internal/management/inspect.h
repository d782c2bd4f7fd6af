#pragma once
// POST /api/routing/inspect: live inspection of routes, VRFs, interfaces and BGP
// state, checked with kiv-network's own inspection rules before it is forwarded.

#include "management/routes.h"

namespace kiv::management {

inline constexpr std::size_t kInspectionAnswerLimit = 204800;

bool inspectRoute(Server& s, http::Request& r, http::Response& w, currentSession& cur);

}  // namespace kiv::management
