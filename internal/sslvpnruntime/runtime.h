#pragma once
// The gateway's runtime file: the record kiv-network renders from its SSL VPN
// journal and kiv-sslvpn reads once at start, its byte-exact encoding, and the
// reading side: the private-file reader every file with private material goes
// through, the strict check of the file and the effective configuration of each
// profile. Every refusal on the reading side is the one errConfig sentence, so
// nothing tells which check failed or what the file holds.

#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"
#include "radiusauth/config.h"
#include "sslgateway/server.h"

namespace kiv::sslvpnruntime {

// One additional profile. Without auth_backend it keeps the top level's six
// authentication members; with it, all six are its own, empty ones included.
struct TLSRuntimeProfile {
  std::string AuthBackend;
  std::string IdentityStore;
  std::optional<radiusauth::Config> Radius;
  std::string UserStore;
  std::string ClientCA;
  std::string CRL;
  std::string TunInterface;
  sslgateway::Config Gateway;
};

// The whole file, and the `runtime` of a profile plan (which never has profiles).
struct TLSRuntime {
  std::string IdentityStore;
  std::optional<radiusauth::Config> Radius;
  std::vector<TLSRuntimeProfile> Profiles;
  std::string AuthBackend;
  std::string Listen;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientCA;
  std::string CRL;
  std::string UserStore;
  std::string TunInterface;
  sslgateway::Config Gateway;
};

platform::json::Value toValue(const TLSRuntimeProfile& p);
platform::json::Value toValue(const TLSRuntime& r);
platform::Status decodeValue(const platform::json::Value& v, TLSRuntimeProfile& p,
                             const platform::json::DecodeOptions& o);
platform::Status decodeValue(const platform::json::Value& v, TLSRuntime& r,
                             const platform::json::DecodeOptions& o);

// The file's bytes: compact JSON, members in declared order, certificate_users
// keys sorted, absent lists as null, <, > and & escaped. The same record always
// gives the same bytes.
std::string encodeRuntime(const TLSRuntime& r);

// errConfig.
inline constexpr platform::ErrorKind kConfig{"invalid or inaccessible private VPN runtime configuration"};
platform::Error errConfig();

inline constexpr std::size_t kMaxPrivateFile = 4 * 1024 * 1024;

// The whole content of a root-private file: a clean absolute path whose every
// element up to "/" is root's, no link and not writable by group or others; the
// file itself regular, without any group or other permission, at most 4 MiB, and
// the very file that was examined. Anything else is errConfig.
platform::Result<std::string> readPrivate(const std::string& path);

// kivtls0 to kivtls15, without leading zeros.
bool validTUN(std::string_view name);

// The checked runtime file with auth_backend defaulted to "local", or errConfig.
platform::Result<TLSRuntime> decodeConfig(std::string_view bytes);

// The primary configuration (without profiles), then one per extra profile in
// file order: a copy of the primary with the entry's device and gateway and,
// when the entry names an auth_backend, its six authentication members.
std::vector<TLSRuntime> effectiveConfigs(const TLSRuntime& primary);

}  // namespace kiv::sslvpnruntime
