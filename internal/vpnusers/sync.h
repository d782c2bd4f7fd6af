#pragma once
// Synchronisation of a store document into strongSwan: afterwards the daemon
// holds exactly the document's NTLM secrets under the program's own prefix, and
// nothing outside that prefix has been touched.

#include "platform/context.h"
#include "platform/error.h"
#include "vpnusers/store_file.h"
#include "vpnusers/vici.h"

namespace kiv::vpnusers {

// Unloads every listed secret under kSecretPrefix (all of them, even after a
// failure), then, only when all went, loads each enabled "ikev2-password"
// account in stored order, stopping at the first failed load.
platform::Status syncVICI(const platform::Context& ctx, const Disk& disk,
                          SharedSecretClient& client);

}  // namespace kiv::vpnusers
