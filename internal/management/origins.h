#pragma once
// The accepted origins: the configured origin, or the list in the network origins
// file that kiv-network writes when it moves the management address, plus one
// https origin for each management host name. Both files are read afresh on every
// request, so an address change needs no restart.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace kiv::management {

inline constexpr std::string_view kNetworkOriginFile = "/etc/kiv/network-origins.json";

// An origin URL taken apart: scheme://host[:port], nothing else.
struct originURL {
  std::string scheme;
  std::string host;      // as written, with the port when there is one
  std::string hostname;  // without port and brackets
  std::string port;
};

// An exact origin: it parses, has a host, no user information, path, query or
// fragment, and prints back to the same text (so no capital letters in the
// scheme and no trailing "/").
std::optional<originURL> parseOrigin(std::string_view text);

// The trusted read of the network origins file. A missing file gives the system's
// not-found error (kNotFound).
platform::Result<std::vector<std::string>> NetworkOrigins(const std::string& path);

}  // namespace kiv::management
