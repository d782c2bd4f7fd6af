#pragma once
// Attachment to the persistent TUN device kiv-network prepared for a profile.
// The gateway never creates, configures or deletes a device: it attaches to one
// of exactly the expected shape and refuses everything else.

#include <memory>
#include <string>

#include "platform/error.h"
#include "sslgateway/server.h"

namespace kiv::sslgateway {

// The one failure of openTUN.
inline constexpr platform::ErrorKind kTUNUnavailable{"operator-prepared persistent TUN unavailable"};

// The effective user is root.
bool operatorRoot();

// Attaches to the named persistent TUN device (IFF_TUN, IFF_PERSIST and IFF_NO_PI
// set; TAP, NAPI, multi-queue and virtio header clear). Read and Write carry one
// IPv4 packet each; Close ends a Read that is waiting at once.
platform::Result<std::shared_ptr<PacketDevice>> openTUN(const std::string& name);

}  // namespace kiv::sslgateway
