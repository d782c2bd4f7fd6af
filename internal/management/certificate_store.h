#pragma once
// kiv-api's private certificate store, certificates/store.json in the state
// directory: its records, the private directory reached only through directory
// handles, loading at start, the atomic save and the whole-store validation.
// The outside VPN profile script reads the same file for provisioning.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/json.h"

namespace kiv::management {

struct Server;

inline constexpr std::size_t kCertificateStoreLimit = 4194304;
inline constexpr std::size_t kCertificateRecordCapacity = 32;
inline constexpr std::size_t kTrustedCACapacity = 64;
inline constexpr char kCertificateStoreFile[] = "store.json";

// A time of the store; nullopt is the zero time ("0001-01-01T00:00:00Z").
using storeTime = std::optional<std::chrono::system_clock::time_point>;

struct certificateRecord {
  std::string ID;                        // "id"
  std::string CommonName;                // "commonName"
  std::vector<std::string> DNSNames;     // "dnsNames"
  std::vector<std::string> IPAddresses;  // "ipAddresses"
  bool Web = false;                      // "web"
  bool VPN = false;                      // "vpn"
  bool SSL = false;                      // "ssl", left out when false
  storeTime CreatedAt;                   // "createdAt"
  storeTime ImportedAt;                  // "importedAt", always written
  std::string CSRPEM;                    // "csrPEM"
  std::string PrivateKeyPEM;             // "privateKeyPEM"
  std::string CertificatePEM;            // "certificatePEM"
  friend bool operator==(const certificateRecord&, const certificateRecord&) = default;
};

struct trustedCARecord {
  std::string ID;              // "id": the certificate's fingerprint
  std::string CertificatePEM;  // "certificatePEM"
  friend bool operator==(const trustedCARecord&, const trustedCARecord&) = default;
};

// A remote user's client-authentication certificate: public, no chain.
struct clientCertificateRecord {
  std::string CertificatePEM;  // "certificatePEM": one CERTIFICATE block
  storeTime ImportedAt;        // "importedAt"
  friend bool operator==(const clientCertificateRecord&, const clientCertificateRecord&) = default;
};

// One staged file of the IKEv2 gateway, in its normalised form.
struct vpnFileRecord {
  std::string PEM;       // "pem"
  std::string Filename;  // "filename"
  storeTime ImportedAt;  // "importedAt"
  friend bool operator==(const vpnFileRecord&, const vpnFileRecord&) = default;
};

// The last CRL fetch of the staged VPN files.
struct vpnCRLFetch {
  std::string URL;     // "url"
  std::string Status;  // "status"
  storeTime CheckedAt;  // "checkedAt", left out when absent
  std::string Error;  // "error", left out when empty
  friend bool operator==(const vpnCRLFetch&, const vpnCRLFetch&) = default;
};

struct certificateStore {
  std::vector<clientCertificateRecord> ClientCertificates;  // "clientCertificates", left out when empty
  std::int64_t Format = 1;                                   // "format"
  std::map<std::string, vpnFileRecord> VPNFiles;             // "vpnFiles": kind → file, left out when empty
  vpnCRLFetch CRLFetch;                                      // "crlFetch", always
  std::vector<certificateRecord> Certificates;
  std::vector<trustedCARecord> TrustedCAs;
  friend bool operator==(const certificateStore&, const certificateStore&) = default;
};

platform::Status decodeValue(const platform::json::Value& v, certificateRecord& out,
                             const platform::json::DecodeOptions& o);
platform::Status decodeValue(const platform::json::Value& v, trustedCARecord& out,
                             const platform::json::DecodeOptions& o);
platform::Status decodeValue(const platform::json::Value& v, clientCertificateRecord& out,
                             const platform::json::DecodeOptions& o);
platform::Status decodeValue(const platform::json::Value& v, vpnFileRecord& out,
                             const platform::json::DecodeOptions& o);
platform::Status decodeValue(const platform::json::Value& v, vpnCRLFetch& out,
                             const platform::json::DecodeOptions& o);
platform::Status decodeValue(const platform::json::Value& v, certificateStore& out,
                             const platform::json::DecodeOptions& o);
platform::json::Value toValue(const certificateStore& s);
std::string formatStoreTime(const storeTime& t);

// Opens the certificates directory under the state directory (creating it 0700),
// both checked as private real directories, and the handles re-checked against
// what was examined.
platform::Result<platform::UniqueFd> certificateRoot(const Server& s);
// store.json examined without following a link: a private regular file within
// the size limit. A missing file fails with kNotFound.
platform::Result<platform::FileInfo> certificateFile(int dir);
// Fills s.certificates; the empty store when store.json does not exist.
platform::Status loadCertificates(Server& s);
// Writes the whole store atomically; never touches s.certificates.
platform::Status saveCertificates(const Server& s, const certificateStore& store);
platform::Status validateCertificateStore(const certificateStore& store);
// The client certificate and staged VPN file rules (their own files).
platform::Status validateClientCertificates(const certificateStore& store);
platform::Status validateVPNFileStore(const certificateStore& store);

// Strict decoding, then the validation, as loading reads the file's bytes.
platform::Result<certificateStore> decodeCertificateStore(std::string_view bytes);

}  // namespace kiv::management
