#pragma once
// The discovery document of a profile group: which VPN profiles this listener
// address offers, the group's SSL profiles first, then the entries the program
// adds (the IKEv2 remote-access profiles on the same outside address,
// kiv-sslvpn/discovery.h), each with the address a client can probe inside the
// tunnel.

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

// Not empty, no surrounding Unicode white space, valid UTF-8, at most `maxRunes`
// code points, no control character (U+0000 to U+001F, U+007F to U+009F).
bool validDisplayName(std::string_view name, std::size_t maxRunes);

}  // namespace kiv::sslgateway
