#pragma once
// Shared SSL VPN address pools: profiles that name a pool object get its bounds
// and probe address written in, so everything downstream of a saved draft sees
// self-contained profiles; and the digest of the draft's SSL VPN policy.

#include <string>
#include <string_view>

#include "platform/error.h"

namespace kiv::management {

// The draft with every pool reference resolved; the input bytes unchanged when no
// profile refers to a pool, else the canonical encoding.
platform::Result<std::string> resolveVPNPoolReferences(std::string_view draft);

// SHA-256 of the canonical policy record, 64 lower-case hexadecimal characters.
platform::Result<std::string> tlsConfigurationPolicyDigest(std::string_view draft);

}  // namespace kiv::management
