#pragma once
// The SSL VPN gateway's server identity in the credential directory: the
// certificate signing request whose key never leaves the appliance and the
// import of its signed certificate, the checks of an uploaded certificate and
// key, the temporary self-signed identity, and which certificate and key pair
// is in use. kiv-network never serves TLS itself: kiv-sslvpn reads these files.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hostnetwork/tls_setup.h"
#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/json.h"
#include "platform/timefmt.h"

namespace kiv::hostnetwork {

// The files of the credential directory that hold the server identity.
inline constexpr std::string_view kTLSServerCertificate = "console-server.pem";
inline constexpr std::string_view kTLSServerKey = "console-server-key.pem";
inline constexpr std::string_view kTLSServerSelection = "console-server-identity.json";
inline constexpr std::string_view kTLSPendingCSR = "console-pending-csr.json";
inline constexpr std::string_view kTLSPendingKey = "console-pending-csr-key.pem";

// The pending request record (members in this order).
struct tlsCSR {
  std::string commonName;
  std::vector<std::string> dnsNames;
  std::string address;
  std::string pem;
};
platform::Status decodeValue(const platform::json::Value& v, tlsCSR& out, const platform::json::DecodeOptions& o);
platform::json::Value toValue(const tlsCSR& c);

// A trimmed text of 1 to 16 PEM certificate blocks and nothing else, at most
// 65536 bytes, each block without headers and parsing as a certificate.
bool tlsPublicCertificateChain(std::string_view text);
// The DNS names of a request: dnsNames split at spaces, tabs, newlines and
// commas, with a DNS-like common name put first when it is missing.
std::vector<std::string> tlsCSRNames(const tlsSetupRequest& r);
// The certificate request rule of generate-csr.
platform::Status validateTLSCSR(const tlsSetupRequest& r);
// The server certificate rule: certificate and privateKey form a pair whose
// leaf is a current TLS server certificate for the address with a strong key.
platform::Status validateTLSServerCertificate(const tlsSetupRequest& r, platform::SystemTime now);

// The request hash of a pending record: the first 8 bytes of SHA-256 over its
// PEM text, in hexadecimal.
std::string tlsCSRHash(const tlsCSR& c);

platform::Result<tlsCSR> readTLSCSR(const std::string& dir);
// The record's bytes as readTLSCSR decodes them: members it does not know are
// ignored.
platform::Result<tlsCSR> decodeTLSCSR(std::string_view bytes);
platform::Status writeTLSCSR(const std::string& dir, const tlsSetupRequest& r);
// Installs the signed certificate with the pending key at the two paths,
// keeping what they held before, selects them and ends the pending request.
platform::Status importTLSCSR(const std::string& dir, const std::string& certPath, const std::string& keyPath,
                              const tlsSetupRequest& r, platform::SystemTime now);

// A self-signed RSA 3072 server certificate for `address`, valid from a minute
// before `now` for 14 days: the certificate PEM and the PKCS #1 key PEM.
struct tlsIdentityPEM {
  std::string certificate;
  platform::SecretBytes key;
};
platform::Result<tlsIdentityPEM> temporaryTLSIdentity(const std::string& address, platform::SystemTime now);

// The certificate and key paths in use: the selection's pair, else the default.
platform::Result<std::pair<std::string, std::string>> tlsServerIdentityPaths(const std::string& dir);
// The selection file's bytes as tlsServerIdentityPaths decodes them: the pair
// joined to `dir`.
platform::Result<std::pair<std::string, std::string>> decodeTLSServerSelection(std::string_view bytes,
                                                                               const std::string& dir);

}  // namespace kiv::hostnetwork
