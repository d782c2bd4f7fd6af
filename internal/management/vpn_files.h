#pragma once
// The IKEv2 gateway's four files staged in the certificate store: the rule of
// each kind and its normalised form, the cross-check of the set, the store rule,
// the inventory and the routes under /api/certificates/vpn-files; and the CRL
// fetched from the CA's distribution point over plain HTTP through the
// management VRF.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "management/certificate_store.h"
#include "management/routes.h"
#include "platform/context.h"
#include "platform/timefmt.h"
#include "platform/url.h"
#include "platform/x509.h"
#include "platform/x509_crl.h"

namespace kiv::management {

inline constexpr std::size_t kVPNFileLimit = 98304;
inline constexpr std::size_t kCRLURLLimit = 2048;
inline constexpr char kFetchedCRLName[] = "kiv-ca.crl";

struct vpnFileKind {
  std::string_view kind;
  std::string_view targetPath;
};
// The kinds in their fixed order: of the inventory rows, of the checks and of
// a certificate set's processing.
inline constexpr std::array<vpnFileKind, 4> vpnFileKinds{{
    {"certificate", "/etc/swanctl/x509/kiv-server.pem"},
    {"private_key", "/etc/swanctl/private/kiv-server-key.pem"},
    {"ca_certificate", "/etc/swanctl/x509ca/kiv-ca.pem"},
    {"crl", "/etc/swanctl/x509crl/kiv-ca.crl"},
}};

platform::Result<platform::PrivateKey> parseVPNKey(std::string_view text);
platform::Result<platform::RevocationList> parseVPNCRL(std::string_view text);
// The text to stage for `kind`; with `current` every time test runs at `now`,
// without (reading the store) none does.
platform::Result<std::string> normalizeVPNFile(std::string_view kind, std::string_view text, platform::SystemTime now,
                                               bool current);

struct vpnSetCheck {
  std::optional<bool> match;  // the certificate and the key belong together; unknown until both are staged
  std::string certErr;
  std::string crlErr;
};
// Every record must have passed normalizeVPNFile.
vpnSetCheck vpnSetValidation(const std::map<std::string, vpnFileRecord>& files, platform::SystemTime now);

bool validVPNFilename(std::string_view name);
void vpnFileInventory(Server& s, http::Response& w);
// Everything under /api/certificates/vpn-files; false for any other path.
bool vpnFileRoute(Server& s, http::Request& r, http::Response& w);

// The CRL download.
platform::Result<platform::URL> validCRLURL(std::string_view text);
bool crlAddressAllowed(std::string_view address);
// The CRL at `url` as PEM text (a PEM body as it came), through the management
// dialer under `ctx`.
platform::Result<std::string> fetchCRL(const platform::Context& ctx, std::string_view url);
// A fetched body as PEM: unchanged when it holds PEM, else read as one DER CRL.
platform::Result<std::string> crlBodyPEM(std::string_view body);
void fetchVPNCRL(Server& s, http::Request& r, http::Response& w);

}  // namespace kiv::management
