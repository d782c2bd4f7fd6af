#pragma once
// The trusted CAs of the certificate store: the roots every signed chain is
// verified against and the set trust synchronisation hands to the host. List,
// read, import and delete under /api/certificates/trusted-cas.

#include <string>
#include <string_view>

#include "management/routes.h"
#include "platform/json.h"

namespace kiv::management {

// caMetadata of the first certificate of `pem`, with "id" and "fingerprint" both `id`.
platform::json::Value publicCA(const std::string& id, std::string_view pem);

void listCAs(Server& s, http::Response& w);
void readCA(Server& s, http::Response& w, std::string_view id);
void importCAs(Server& s, http::Response& w, http::Request& r);
void deleteCA(Server& s, http::Response& w, std::string_view id);

}  // namespace kiv::management
