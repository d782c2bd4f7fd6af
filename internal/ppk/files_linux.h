#pragma once
// The private files of kiv-ppk: the path, file, lock and socket rules every
// store and socket must meet, the store key file, the encrypted store record
// (a fresh nonce, then AES-256-GCM under the store key with a label per store
// kind) and the atomic first write and replacement of a store file. Every
// failure is errState, except a busy lock.

#include <string>
#include <string_view>

#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/private_files.h"

namespace kiv::ppk {

using platform::Result;
using platform::Status;

inline constexpr platform::ErrorKind kStateInvalid{"invalid or inaccessible KIV PPK state"};
inline constexpr platform::ErrorKind kStoreBusy{"VPN credential store is busy"};
platform::Error errState();
platform::Error errBusy();

// Additional data of the two store kinds: a record of one never opens as the other.
inline constexpr std::string_view kDeviceLabel{"kiv-ppk device store v1"};
inline constexpr std::string_view kReceiverLabel{"kiv-ppk receiver store v1"};

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 12;

bool trustedInfo(const platform::FileInfo& info, bool privateOnly);
Status checkParent(const std::string& path);
Result<platform::UniqueFd> openPrivate(const std::string& path, bool create);
// A new key file: the parent checked, the path created exclusively 0600.
Result<platform::UniqueFd> createPrivate(const std::string& path);
Result<platform::PrivateLock> lockStore(const std::string& storePath);
Status checkSocket(const std::string& path);
// Replaces the store file, or with `initial` creates it and fails if it exists.
Status atomicPrivate(const std::string& path, std::string_view bytes, bool initial);

// The 32 bytes of `storePath` + ".key".
Result<platform::SecretBytes> storeKey(const std::string& storePath);
// Creates `storePath` + ".key" holding `key`, flushed to stable storage.
Status createStoreKey(const std::string& storePath, const platform::SecretBytes& key);
// The private file at `path`, read whole; more than `limit` bytes fails.
Result<std::string> readPrivate(const std::string& path, std::size_t limit);

// nonce ‖ ciphertext ‖ tag of `plaintext` under `key`, additional data `label`.
Result<std::string> sealRecord(const platform::SecretBytes& key, std::string_view label,
                               std::string_view plaintext);
Result<platform::SecretBytes> openRecord(const platform::SecretBytes& key, std::string_view label,
                                         std::string_view record);

}  // namespace kiv::ppk
