#pragma once
// The IKEv2 side of the discovery document: the remote-access profiles the
// appliance runs on the listener's outside address. It is read from the VPN
// profile script's committed plan on every request and never reported as a
// failure: anything doubtful just lists no IKEv2 profile.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sslgateway/discovery.h"

namespace kiv::sslgateway {

inline constexpr char kVPNProfilesDirectory[] = "/var/lib/kiv-network/vpn-profiles";
inline constexpr std::size_t kMaxPlanBytes = 262144;

// Whether a strongSwan control socket accepts a connection.
using SocketProbe = std::function<bool(const std::string& path)>;
// The IPv4 address a client reaches inside the tunnel through an interface.
using AddressLookup = std::function<std::string(const std::string& interface)>;

// A Unix stream connection to `path` within 50 ms, closed at once.
bool probeSocket(const std::string& path);

// The IKEv2 entries of a committed plan for the listener's "host:port".
std::vector<DiscoveryProfile> catalogIKEProfiles(std::string_view listen, std::string_view plan,
                                                 const SocketProbe& probe, const AddressLookup& lookup);
// The same from the plan files in `directory`, only while no change is under way
// (pending.json absent or identical) and the plan stays the same throughout.
std::vector<DiscoveryProfile> activeIKEProfilesFrom(const std::string& directory, std::string_view listen,
                                                    const SocketProbe& probe, const AddressLookup& lookup);

// Not empty, no surrounding white space, valid UTF-8, at most 80 characters, no
// control character.
bool validIKEName(std::string_view name);
// The one global unicast IPv4 /32 of the interface; empty when there is none or
// more than one.
std::string tunnelProbeTarget(const std::string& interface);
// The interface's first global unicast IPv4 address, any prefix length.
std::string interfaceIPv4(const std::string& interface);

}  // namespace kiv::sslgateway
