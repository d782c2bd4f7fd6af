#pragma once
// The discovery document of a profile group: which VPN profiles this listener
// address offers, the group's SSL profiles first, then the IKEv2 remote-access
// profiles the appliance runs on the same outside address, each with the address
// a client can probe inside the tunnel. The IKEv2 side is read from the VPN
// profile script's committed plan on every request and never reported as a
// failure: anything doubtful just lists no IKEv2 profile.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "sslgateway/server.h"

namespace kiv::sslgateway {

struct DiscoveryProfile {
  std::string ID;
  std::string Name;
  std::string Protocol;
  std::string AuthMethod;
  std::string EAPMethod;    // optional
  std::string RemoteID;     // optional
  std::string ClientID;     // optional
  std::string ProbeTarget;  // optional
  std::string Proposal;     // optional
  std::string ESPProposal;  // optional
};

platform::json::Value toValue(const DiscoveryProfile& p);

// The entry of one SSL profile; its id follows from the name alone.
DiscoveryProfile sslDiscoveryEntry(const Config& c);

// The whole document as served: compact JSON with <, > and & escaped and a line end.
std::string discoveryDocument(const std::vector<DiscoveryProfile>& profiles);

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

// Not empty, no surrounding Unicode white space, valid UTF-8, at most `maxRunes`
// code points, no control character (U+0000 to U+001F, U+007F to U+009F).
bool validDisplayName(std::string_view name, std::size_t maxRunes);

}  // namespace kiv::sslgateway
