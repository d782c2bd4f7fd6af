#pragma once
// Digests that OpenSSL 3 keeps only in its legacy provider. They live in a
// library context of their own, so the rest of the process never sees the
// legacy algorithms.

#include <string_view>

#include "platform/crypto.h"
#include "platform/error.h"

namespace kiv::platform {

// MD4 (RFC 1320): 16 raw bytes. Only for NT hashes, which are password
// equivalents, hence SecretBytes. Fails when the legacy provider cannot be loaded.
Result<SecretBytes> md4(std::string_view data);

}  // namespace kiv::platform
