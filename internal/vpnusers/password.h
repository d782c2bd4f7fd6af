#pragma once
// Password hashes of the store: PBKDF2-HMAC-SHA-256 with a fresh 16-byte salt and
// 600000 iterations, NT hashes (MD4 over UTF-16LE) for IKEv2, and the check of a
// password against a document already read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto.h"
#include "platform/error.h"
#include "vpnusers/store.h"
#include "vpnusers/store_file.h"

namespace kiv::vpnusers {

inline constexpr std::size_t kMinPassword = 12;
inline constexpr std::size_t kMaxPassword = 128;

struct PasswordHash {
  std::string salt;           // 16 raw bytes
  platform::SecretBytes hash;  // 32 raw bytes
};

// A salt from `random` and the derived hash.
platform::Result<PasswordHash> hashPassword(std::string_view password, const RandomSource& random);
// MD4 of the password as UTF-16LE; the scratch bytes are zeroed before returning.
platform::Result<platform::SecretBytes> ntHash(std::string_view password);

// The record's revision when `password` is right for the enabled "tls-password"
// account `username` of `disk`. Exactly one derivation runs whether or not the
// account exists, unless the password is longer than 128 bytes, not UTF-8, or
// the document is invalid.
std::optional<std::uint64_t> verifyPassword(const Disk& disk, std::string_view username,
                                            std::string_view password);

}  // namespace kiv::vpnusers
