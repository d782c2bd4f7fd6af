#pragma once
// Where the SSL VPN gateway checks its users: the client CA with its CRL, the
// external RADIUS identity stores beside the two built-in ones, the private
// reader every file of the credential directory goes through, and the
// resolution of a profile's identity store into its runtime's authentication
// members with the check that the RADIUS servers are reachable from the
// configured source (Server::tlsResolveIdentity).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hostnetwork/tls_setup.h"
#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/timefmt.h"
#include "radiusauth/config.h"

namespace kiv::hostnetwork {

inline constexpr std::string_view kTLSClientCA = "console-client-ca.pem";
inline constexpr std::string_view kTLSClientCRL = "console-client-ca.crl.pem";
// What the runtime names, whichever directory the console works in.
inline constexpr char kProductionCredentialDir[] = "/etc/kiv/vpn";
inline constexpr char kProductionConsoleStore[] = "/var/lib/kiv-vpn/console-users.json";
inline constexpr std::size_t kMaxIdentityStores = 32;

// The private reader: a root-owned regular file without group or other
// permissions of at most `limit` bytes, opened as it was examined. Its two
// halves stand apart so a test can replace the file between them.
platform::Result<platform::SecretBytes> tlsPrivateRead(const std::string& path, std::size_t limit);
platform::Result<platform::FileInfo> tlsPrivateExamine(const std::string& path, std::size_t limit);
platform::Result<platform::SecretBytes> tlsPrivateOpen(const std::string& path, const platform::FileInfo& examined,
                                                       std::size_t limit);

// One identity store: an external RADIUS store as its file holds it, or a
// built-in entry of the inventory (without radius).
struct tlsIdentityStore {
  std::string id;
  std::string name;
  std::string type;
  std::optional<radiusauth::Config> radius;
};
platform::Status decodeValue(const platform::json::Value& v, tlsIdentityStore& out,
                             const platform::json::DecodeOptions& o);
platform::json::Value toValue(const tlsIdentityStore& s);

// A valid id of an external store: the store id pattern, neither built-in name.
bool tlsExternalStoreID(std::string_view id);

platform::Status validateTLSClientTrust(const tlsSetupRequest& r, platform::SystemTime now);
platform::Status validateTLSIdentityStore(const tlsSetupRequest& r);

// The external store `id` of `dir`, read privately and checked.
platform::Result<tlsIdentityStore> readTLSIdentityStore(const std::string& dir, const std::string& id);
// A store file's bytes as readTLSIdentityStore checks them.
platform::Result<tlsIdentityStore> decodeTLSIdentityStore(std::string_view bytes, const std::string& dir,
                                                          const std::string& id);
// Adds identityStores, client_ca, crl and clientTrustReady to the status
// document, or identityError when the stores cannot be listed or read.
void addTLSIdentityInventory(platform::json::Value& doc, const std::string& dir, platform::SystemTime now);

// One address of an `ip -j address show` interface ("addr_info" item).
struct tlsAddress {
  std::string family;  // "family": "inet", "inet6", ...
  std::string local;   // "local"
  int prefixlen = 0;   // "prefixlen": 0 to 128
};
// One interface of `ip -j address show` with its addresses; an item without
// "local" (the tool prints {} for one its filter hides) is left out.
struct tlsLinkAddresses {
  std::string ifname;
  std::vector<tlsAddress> addresses;
};
// The tool's JSON list, bounded; anything else fails.
platform::Result<std::vector<tlsLinkAddresses>> decodeAddressShow(std::string_view output);

}  // namespace kiv::hostnetwork
