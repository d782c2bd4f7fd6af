#pragma once
// The SSL VPN setup console of kiv-network (GET and POST /network/tls/setup):
// its request, the checks every request passes before anything is locked or
// touched, the two private directories it keeps its files in and the console
// VPN accounts and IPv4 forwarding it manages. The route itself and the status
// document are Server's (tls_setup.cpp).

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/json.h"
#include "platform/timefmt.h"

namespace kiv::hostnetwork {

struct Server;

// The POST body: every member a string, a missing one empty ("set" means not
// empty).
struct tlsSetupRequest {
  std::string action;
  std::string username;
  std::string password;
  std::string address;
  std::string certificate;
  std::string privateKey;
  std::string commonName;
  std::string dnsNames;
  std::string storeId;
  std::string storeName;
  std::string storeType;
  std::string authAddress;
  std::string acctAddress;
  std::string sourceAddress;
  std::string sourceVRF;
  std::string secret;
  std::string crl;

  // Overwrites the password, the private key and the shared secret with zeros.
  void wipeSecrets();
};

platform::Status decodeValue(const platform::json::Value& v, tlsSetupRequest& out,
                             const platform::json::DecodeOptions& o);

// The checks of a request at `now`, first failure's sentence returned; a
// success means the action is one of the thirteen.
platform::Status validateTLSSetup(const tlsSetupRequest& r, platform::SystemTime now);

// Where the console keeps the server identity, client trust and identity stores
// (/etc/kiv/vpn in production), and the console VPN user store's directory
// (/var/lib/kiv-vpn in production); both elsewhere under the state directory.
std::string tlsCredentialDir(const Server& s);
std::string tlsAccountDir(const Server& s);
inline constexpr std::string_view kTLSConsoleStore = "console-users.json";

// The unit that keeps IPv4 forwarding on across restarts.
inline constexpr std::string_view kForwardingUnit = "kiv-ipv4-forwarding.service";

}  // namespace kiv::hostnetwork
