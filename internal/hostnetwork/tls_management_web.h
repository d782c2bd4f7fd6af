#pragma once
// What the SSL VPN setup console shows of a certificate: the management web
// front's HTTPS certificate and the gateway's server leaf.

#include <optional>
#include <string>

#include "platform/json.h"
#include "platform/x509.h"

namespace kiv::hostnetwork {

// The management web front's certificate.
inline constexpr char kApplianceCertificate[] = "/etc/kiv/tls/appliance.crt";

// {subject: common name, issuer: RFC 2253 text, expiresAt: RFC 3339 text,
// fingerprint: SHA-256 of the DER in lower-case hexadecimal}.
platform::json::Value tlsCertificateSummary(const platform::Certificate& c);
// The summary of the first PEM block of a root-owned file of at most 96 KiB,
// which must be a certificate; nothing otherwise.
std::optional<platform::json::Value> tlsPublicCertificateSummary(const std::string& path);

}  // namespace kiv::hostnetwork
