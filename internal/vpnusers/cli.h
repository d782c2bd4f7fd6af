#pragma once
// The kiv-vpn-user command: administration of one VPN user store and the
// synchronisation of its IKEv2 password accounts into strongSwan. Results go to
// standard output; passwords come only from standard input.

#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "vpnusers/store.h"

namespace kiv::vpnusers {

inline constexpr std::string_view kDefaultStore{"/var/lib/kiv-vpn-users/users.json"};
inline constexpr std::string_view kSavedNotice{
    "VPN account saved; credential revision changed. Run kiv-vpn-user sync explicitly to update "
    "IKE password credentials; terminate affected established IKE SAs separately when immediate "
    "revocation is required."};

// One command: `args` are the arguments after the program name, `in` and `out`
// standard input and output. The failure is the operator's sentence. Option
// parsing uses getopt's process-wide state: one call at a time.
platform::Status run(const std::vector<std::string>& args, int in, int out);

// `run` as the program's exit: 0, or 1 after the failure and a line break on `err`.
int commandMain(const std::vector<std::string>& args, int in, int out, int err);

// The sync action once the store is open: a session on the socket, the store's
// synchronisation through it, the session closed on the way out; all within `ctx`.
platform::Status syncStore(const platform::Context& ctx, Store& store,
                           const std::string& socketPath);

}  // namespace kiv::vpnusers
