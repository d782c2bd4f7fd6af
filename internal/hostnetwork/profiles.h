#pragma once
// What NetworkManager says about an Ethernet interface before kiv-network edits
// it: whether it manages the device, which saved profile is the interface's own,
// whether that profile has a shape we may edit, and what it holds. Every read
// runs nmcli through `nm` of the Server; nothing here changes the host.

#include <set>
#include <string>
#include <vector>

#include "hostnetwork/request.h"
#include "hostnetwork/server.h"
#include "platform/context.h"
#include "platform/error.h"

namespace kiv::hostnetwork {

// An interface without its own saved Ethernet profile; callers test for this
// kind (it may arrive wrapped) to offer a new profile.
inline constexpr platform::ErrorKind errMissingEthernetProfile{
    "interface needs a saved Ethernet profile bound to its exact interface name"};

// The Ethernet devices NetworkManager manages (any state but "unmanaged").
platform::Result<std::set<std::string>> ethernetInterfaces(Server& server,
                                                           const platform::Context& ctx);

// The UUID of the profile the device runs now; "" when it runs none.
platform::Result<std::string> activeConnection(Server& server, const platform::Context& ctx,
                                               const std::string& name);

// Reads, through `nm`, every saved profile's fields that connectionForInterface
// asks for, `parallel` at a time. Only useful on a context with a read memo
// (withNMReadMemo), whose later lookups it then answers; failures are left for
// those lookups to meet.
void prefetchSavedProfiles(Server& server, const platform::Context& ctx, std::size_t parallel);

// The UUID of the profile the device runs now, else of the one saved Ethernet
// profile bound to its exact name.
platform::Result<std::string> connectionForInterface(Server& server, const platform::Context& ctx,
                                                     const std::string& name);

// Over (connection.type, connection.master, connection.slave-type): a plain
// Ethernet profile, or one enslaved to a VRF controller.
bool editableEthernetProfile(const std::vector<std::string>& values);

// The VRF controller the interface's profile is enslaved to, "" for none.
platform::Result<std::string> interfaceVRF(Server& server, const platform::Context& ctx,
                                           const std::string& name);

// The saved connection.autoconnect and ipv4.never-default policies.
platform::Result<bool> profileAutoconnect(Server& server, const platform::Context& ctx,
                                          const std::string& uuid);
platform::Result<bool> profileNeverDefault(Server& server, const platform::Context& ctx,
                                           const std::string& uuid);

// The interface's saved profile read back as a request. `out` always names the
// interface and carries address and DNS lists (empty on failure), so a caller
// can show it beside the error; a profile holding values our rules refuse is
// returned in full with that refusal.
platform::Status interfaceConfiguration(Server& server, const platform::Context& ctx,
                                        const std::string& name, Request& out);

}  // namespace kiv::hostnetwork
