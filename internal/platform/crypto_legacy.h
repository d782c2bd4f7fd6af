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

// For programs that read no environment, first thing in main: OpenSSL starts
// without any configuration file (OPENSSL_CONF is not read) and with the default
// provider loaded explicitly; md4 then takes the legacy provider from the
// built-in module directory, not from OPENSSL_MODULES. Other programs keep the
// system's configuration, which carries the system-wide crypto policy.
Status initOpenSSLWithoutConfiguration();

}  // namespace kiv::platform
