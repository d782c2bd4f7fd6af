#pragma once
// Secrets read from a descriptor (passwords on standard input) straight into
// memory that is zeroed when it goes away.

#include <cstddef>

#include "platform/crypto.h"
#include "platform/error.h"

namespace kiv::platform {

// Reads until end of input or until `limit` bytes have arrived, whichever comes
// first; what lies beyond `limit` stays unread. Callers that must refuse longer
// input ask for one byte more than they accept.
Result<SecretBytes> readSecretInput(int fd, std::size_t limit);

}  // namespace kiv::platform
