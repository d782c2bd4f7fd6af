#pragma once
// The draft routes answered inline by the gate: GET and PUT /api/config and
// POST /api/render. All run under `mu`, the renderer runs included.

#include "management/server.h"

namespace kiv::management {

bool getConfig(Server& s, http::Request& r, http::Response& w, currentSession& cur);
bool putConfig(Server& s, http::Request& r, http::Response& w, currentSession& cur);
bool renderConfig(Server& s, http::Request& r, http::Response& w, currentSession& cur);

}  // namespace kiv::management
