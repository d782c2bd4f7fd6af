/*
 * Derives the two stored forms of a password, a salted PBKDF2 hash and an NT hash, and passes
 * failures back instead of a partial result.
 */
#include "vpnusers/password.h"

#include "platform/crypto_legacy.h"
#include "platform/utf8.h"

namespace kiv::vpnusers {

using platform::Result;
using platform::SecretBytes;

Result<PasswordHash> hashPassword(std::string_view password, const RandomSource& random) {
  if (!random) return platform::fail("no random source");
  auto salt = random(16);
  if (!salt) return std::unexpected(salt.error());
  // A source may succeed and still deliver too little; a shorter salt must not end up in a record.
  if (salt->size() != 16) return platform::fail("short random read");
  auto hash = platform::pbkdf2Sha256(password, *salt, static_cast<int>(kIterations), 32);
  if (!hash) return std::unexpected(hash.error());
  return PasswordHash{std::move(*salt), std::move(*hash)};
}

Result<SecretBytes> ntHash(std::string_view password) {
  // Two bytes per input byte are enough: a two-byte character such as "ä" reserves 4 and uses 2, a
  // four-byte one reserves 8 and uses 4. The resize then cuts the buffer to what was written, so
  // no padding enters the digest.
  SecretBytes utf16(2 * password.size());
  utf16.resize(platform::encodeUTF16LE(password, {utf16.data(), utf16.size()}));
  return platform::md4(utf16.view());  // the scratch is zeroed when utf16 goes away
}

}  // namespace kiv::vpnusers
