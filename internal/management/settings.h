#pragma once
// The KIV_ environment settings of kiv-api, read once at start, and their checks.

#include <functional>
#include <string>
#include <string_view>

#include "management/server.h"
#include "platform/error.h"

namespace kiv::management {

inline constexpr std::string_view kDefaultListen = "127.0.0.1:8080";
inline constexpr std::string_view kDefaultConfigPath = "/usr/share/kiv/configs/lab.example.json";
inline constexpr std::string_view kApplianceStateDir = "/var/lib/kiv";
inline constexpr std::string_view kPowerRequestPath = "/var/lib/kiv/power-request.json";
inline constexpr std::string_view kUpdateRequestPath = "/var/lib/kiv/update-request.json";
inline constexpr std::string_view kUpdateStatusPath = "/var/lib/kiv-updates/status.json";
inline constexpr std::string_view kNetworkSocketPath = "/run/kiv-network/control.sock";

// The value of an environment setting; an empty value counts as unset.
using Environment = std::function<std::string(const char* name)>;
// The process environment.
std::string processEnv(const char* name);

struct Settings {
  std::string listen;      // the TCP address, also named in the start line
  std::string unixListen;  // the Unix socket to listen on instead, or empty
  Options options;
};

// Start steps 2 to 6 short of New: the listen address, the default draft, the
// state directory, the host control paths and the rest of the options. The first
// failure is the start's failure.
platform::Result<Settings> readSettings(const Environment& env);

// host:port with a numeric loopback host; the port is not checked.
platform::Status ValidateListen(std::string_view address);
// A numeric IPv4 or IPv6 loopback address (no brackets, no zone, no name),
// IPv4-mapped loopback included.
bool loopback(std::string_view host);
// "true" in any letter case, with white space around it.
bool EnvBool(std::string_view text);

}  // namespace kiv::management
