#pragma once
// The remote syslog target of the appliance and the TLS material that goes with
// it, with the rules both kiv-api (before forwarding) and kiv-network (when it
// saves and reads its record) apply. Pure: reads no file, runs nothing.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/json.h"
#include "platform/timefmt.h"

namespace kiv::remotelog {

struct Config {
  bool Enabled = false;    // "enabled"
  std::string Host;        // "host": receiver name or address; required when enabled
  std::int64_t Port = 0;   // "port"
  std::string Transport;   // "transport": "udp", "tcp" or "tls"
  std::string VRF;         // "vrf": empty for no VRF binding
  std::int64_t Severity = 0;  // "severity": forwarded when this urgent or more (0..7)
  std::string ServerName;  // "serverName": the name the receiver's certificate carries; empty: Host

  // The first rule that fails gives its sentence.
  platform::Status Validate() const;
  friend bool operator==(const Config&, const Config&) = default;
};

// One upload of TLS material, PEM texts.
struct Material {
  std::string CA;           // "ca": the receiver's CA bundle
  std::string Certificate;  // "certificate": client certificate (and chain) for mutual TLS
  // "privateKey": the client certificate's key. A secret: never logged or answered.
  std::string PrivateKey;

  // The rules at the moment `now`.
  platform::Status Validate(platform::SystemTime now) const;
};

// A receiver or server name: an IP address literal, or a DNS name of at most 253
// bytes, without surrounding white space, port, scheme or brackets.
bool ValidHost(std::string_view s);

// The first line of every drop-in Render writes; a drop-in whose text begins
// with kOwnedPrefix (the marker up to its first full stop) belongs to KIV.
inline constexpr std::string_view kMarker =
    "# Managed by KIV: remote forwarding only. Local logging is unchanged.";
inline constexpr std::string_view kOwnedPrefix = kMarker.substr(0, 41);

// The rsyslog drop-in that forwards the local syslog stream as `c` says: empty
// when forwarding is off. `materialDir` holds ca.pem, and client.pem with
// client-key.pem when `client`. Refuses what Config::Validate refuses.
platform::Result<std::string> Render(const Config& c, std::string_view materialDir, bool client);

platform::Status decodeValue(const platform::json::Value& v, Config& out, const platform::json::DecodeOptions& o);
platform::Status decodeValue(const platform::json::Value& v, Material& out, const platform::json::DecodeOptions& o);
platform::json::Value toValue(const Config& c);
platform::json::Value toValue(const Material& m);

}  // namespace kiv::remotelog
