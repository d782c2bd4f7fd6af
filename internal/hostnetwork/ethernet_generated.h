#pragma once
// Saving the profile NetworkManager generated in memory for a new Ethernet
// adapter, so that the routing engine can keep it as a VRF member's own saved
// profile.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace kiv::hostnetwork {

struct Server;

// NetworkManager's settings-connection flags.
inline constexpr std::uint32_t kProfileUnsaved = 0x1;
inline constexpr std::uint32_t kProfileGenerated = 0x2;
inline constexpr std::uint32_t kProfileVolatile = 0x4;
inline constexpr std::uint32_t kProfileExternal = 0x8;

// Passes a saved profile (flags 0); saves a generated, unaddressed Ethernet
// profile of exactly this interface under its name, provided its policy
// (`policy`, as membershipPolicy read it) does not move meanwhile; refuses
// every other profile.
platform::Status membershipPrepareGenerated(Server& server, const platform::Context& ctx,
                                            const std::string& interface, const std::string& uuid,
                                            const std::vector<std::string>& policy);

}  // namespace kiv::hostnetwork
