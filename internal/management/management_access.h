#pragma once
// POST /api/system/management-access: the saved draft's management access
// setting handed to kiv-network for the management plane.

#include "management/server.h"

namespace kiv::management {

// Called by the network route dispatcher after its own first checks: handles
// POST /api/system/management-access and returns true; false, with nothing
// written, for any other method or path.
bool systemManagementAccessRoute(Server& s, http::Response& w, http::Request& r);

}  // namespace kiv::management
