#pragma once
// Certificate requests of kiv-api: the request body and its normalization, the
// creation of a key and CSR, the re-reading of a stored key and CSR, the
// verification of a signed chain against the request and the trusted CAs, and
// the public view of a request.

#include <optional>
#include <string>
#include <vector>

#include "management/certificate_store.h"
#include "management/routes.h"
#include "platform/error.h"
#include "platform/json.h"
#include "platform/timefmt.h"
#include "platform/x509.h"

namespace kiv::management {

struct csrRequest {
  std::string CommonName;                                // "commonName"
  std::optional<std::vector<std::string>> DNSNames;      // "dnsNames"
  std::optional<std::vector<std::string>> IPAddresses;  // "ipAddresses"
  bool Web = false;                                      // "web"
  bool VPN = false;                                      // "vpn"
  bool SSL = false;                                      // "ssl"
};

platform::Status decodeValue(const platform::json::Value& v, csrRequest& out, const platform::json::DecodeOptions& o);

// Checks the request and rewrites its names in canonical form; absent lists
// become empty ones.
platform::Status normalizeCSR(csrRequest& req);

// The DER SEQUENCE OF OBJECT IDENTIFIER a request with these purposes asks for.
std::string extendedKeyUsageDER(bool serverAuth, bool ike);

struct recordKey {
  platform::PrivateKey key;
  platform::CertificateRequest csr;
};
platform::Result<recordKey> loadRecordKey(const certificateRecord& record);

// The verified chain, leaf first and trust anchor last.
platform::Result<std::vector<platform::Certificate>> validateSigned(std::string_view pem,
                                                                    const std::vector<trustedCARecord>& cas,
                                                                    platform::SystemTime t,
                                                                    const certificateRecord& record);

// The same with the record's key and CSR already loaded by loadRecordKey.
platform::Result<std::vector<platform::Certificate>> validateSigned(std::string_view pem,
                                                                    const std::vector<trustedCARecord>& cas,
                                                                    platform::SystemTime t,
                                                                    const certificateRecord& record,
                                                                    const recordKey& key);

// certificateMetadata of the record; never the private key.
platform::json::Value publicCertificate(const certificateRecord& record);

// POST /api/certificates/csr.
void createCSR(Server& s, http::Response& w, http::Request& r);

}  // namespace kiv::management
