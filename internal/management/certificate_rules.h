#pragma once
// The rules every certificate passes on its way into kiv-api's certificate
// store: fingerprints, DNS names, the strict PEM bundle reader and writer, the
// key and signature strength policy, the CA rule, name list comparison and the
// extended key usage rule. Pure functions; their error texts reach API clients.

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/timefmt.h"
#include "platform/x509.h"

namespace kiv::management {

inline constexpr std::string_view oidEKU = "2.5.29.37";
inline constexpr std::string_view oidServerAuth = "1.3.6.1.5.5.7.3.1";
inline constexpr std::string_view oidIKE = "1.3.6.1.5.5.7.3.17";
inline constexpr std::string_view oidAnyExtendedKeyUsage = "2.5.29.37.0";

inline constexpr std::size_t kCertificateBundleLimit = 98304;
inline constexpr std::size_t kCertificateBundleCapacity = 8;

// Lower-case hexadecimal SHA-256 of the whole DER encoding.
std::string fingerprint(const platform::Certificate& cert);
bool validDNS(std::string_view name);
// The canonical text of an IP address (dotted decimal for IPv4 and IPv4-mapped
// IPv6, RFC 5952 for other IPv6), or "" when the text is no address.
std::string canonicalIP(std::string_view text);

platform::Result<std::vector<platform::Certificate>> parseCertificatePEM(std::string_view text);
std::string encodeCertificates(const std::vector<platform::Certificate>& certs);

platform::Status strongCertificate(const platform::Certificate& cert);
platform::Status validCA(const platform::Certificate& cert, platform::SystemTime t, bool current);

bool sameNames(std::vector<std::string> a, std::vector<std::string> b);
// `addresses` as a certificate or request reports them; `names` as stored.
bool sameIPs(const std::vector<std::string>& addresses, const std::vector<std::string>& names);
bool permitsPurposes(const platform::Certificate& cert, bool serverAuth, bool ike);

}  // namespace kiv::management
