#pragma once
// Whether two profiles may serve their clients from one address pool over one
// device: they must hand out the same addresses and push the same network policy.

#include <string>
#include <vector>

#include "sslgateway/server.h"

namespace kiv::sslgateway {

// Same pool bounds as written, and the same sets of DNS servers, allowed,
// denied and management HTTPS addresses. Symmetric; nothing else is compared.
bool SharedPoolPolicy(const Config& a, const Config& b);

// The same set of texts: order and repetition do not matter, exact bytes do.
bool sameStrings(const std::vector<std::string>& x, const std::vector<std::string>& y);

}  // namespace kiv::sslgateway
