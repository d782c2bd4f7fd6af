#pragma once
// The router of /api/certificates: listing, reading, deleting and importing the
// signed chain of a certificate request, inspecting a pasted leaf, and the two
// hand-overs to kiv-network, provisioning a prepared certificate to a service
// and synchronising the trusted CAs.

#include "management/certificate_store.h"
#include "management/routes.h"

namespace kiv::management {

// RouteHandler of everything under /api/certificates.
bool certificateRoute(Server& s, http::Request& r, http::Response& w, currentSession& cur);

void inspectCertificateIdentities(Server& s, http::Response& w, http::Request& r);
void provisionCertificate(Server& s, http::Response& w, http::Request& r, certificateRecord record);
void applyCertificateTrust(Server& s, http::Response& w, http::Request& r);

}  // namespace kiv::management
