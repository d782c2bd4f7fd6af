#pragma once
// The RADIUS settings of a password profile: server endpoints, source address
// and VRF, secret file and time limit. The "radius" member of the gateway's
// runtime file and of RADIUS identity stores.

#include <cstdint>
#include <string>

#include "platform/error.h"
#include "platform/json.h"

namespace kiv::radiusauth {

struct Config {
  std::string AuthAddress;          // "address:port"
  std::string AcctAddress;          // "address:port"
  std::string SourceAddress;        // UDP source and NAS-IP-Address
  std::string SourceVRF;            // may be empty
  std::string SecretFile;           // read by start-up as a private file, not checked here
  std::int64_t TimeoutSeconds = 0;  // 0 to 5; 0 means 2
};

// errExchange: every failure of the RADIUS client, its own configuration
// check included, is this one error ("RADIUS exchange failed").
inline constexpr platform::ErrorKind kExchange{"RADIUS exchange failed"};
platform::Error errExchange();

// The VRF is empty or a device name, the source an IPv4 address that is global
// unicast or loopback, both servers such an address with a port 1 to 65535, and
// the time limit 0 to 5. Any failure is errExchange.
platform::Status ValidateConfig(const Config& config);

// The JSON form: members in declared order, "source_vrf" left out when empty.
platform::json::Value toValue(const Config& c);
platform::Status decodeValue(const platform::json::Value& v, Config& c,
                             const platform::json::DecodeOptions& o);

}  // namespace kiv::radiusauth
