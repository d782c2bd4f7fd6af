#pragma once
// The inventory of remote users' client-authentication certificates in the
// certificate store: the rule each certificate passes, the store rule, the
// public view and the routes under /api/certificates/clients.

#include <string>

#include "management/certificate_store.h"
#include "management/routes.h"
#include "platform/json.h"
#include "platform/timefmt.h"
#include "platform/x509.h"

namespace kiv::management {

inline constexpr std::size_t kClientCertificateCapacity = 256;
inline constexpr char oidClientAuth[] = "1.3.6.1.5.5.7.3.2";

// The certificate of a record, checked at `now`; a zero `now` leaves the
// validity period out.
platform::Result<platform::Certificate> clientCertificate(const clientCertificateRecord& record,
                                                          platform::SystemTime now);
// fingerprint, subject, issuer, notBefore, notAfter.
platform::json::Value clientMetadata(const platform::Certificate& cert);

// Everything under /api/certificates/clients; false for any other path.
bool clientCertificateRoute(Server& s, http::Request& r, http::Response& w);

}  // namespace kiv::management
