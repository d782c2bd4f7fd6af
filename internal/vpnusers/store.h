#pragma once
// VPN user stores: one JSON file of VPN accounts with their password hashes,
// read and changed only through a Store. A Store caches nothing; every call reads
// the file again. Writers take the Store's mutex, then the lock file beside the
// store without waiting; readers take neither and rely on atomic replacement.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/crypto.h"
#include "platform/error.h"

namespace kiv::vpnusers {

// What an account may do; one of the three names below. Kept as the plain name so
// that callers pass what the operator wrote and Upsert judges it.
using Protocol = std::string;
inline constexpr std::string_view kIKEv2Password{"ikev2-password"};
inline constexpr std::string_view kTLSPassword{"tls-password"};
inline constexpr std::string_view kTLSCertificate{"tls-certificate"};

// The public part of an account; secrets never leave the library through it.
struct User {
  std::string username;
  bool enabled = false;
  std::vector<Protocol> protocols;  // in the order the account was saved with
  std::uint64_t revision = 0;       // store revision of the account's last change
  friend bool operator==(const User&, const User&) = default;
};

// The one opaque failure of every safety check, read, decode, validation and
// write: callers cannot tell a missing file from a bad hash.
inline constexpr platform::ErrorKind kStoreInvalid{"invalid or inaccessible VPN credential store"};
// Another holder has the store's lock file; nobody waits for it.
inline constexpr platform::ErrorKind kStoreBusy{"VPN credential store is busy"};
platform::Error errStore();
platform::Error errBusy();

// Source of the password salts (platform::randomBytes; tests inject their own).
using RandomSource = std::function<platform::Result<std::string>(std::size_t)>;

struct Disk;
class SharedSecretClient;  // vpnusers/vici.h

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& path() const { return path_; }

  // Every account's public part, sorted by username (byte order).
  platform::Result<std::vector<User>> Users() const;

  // Creates the account or replaces it whole (enabled, protocols and secrets).
  // A password account needs 12 to 128 bytes of UTF-8; a certificate-only one none.
  platform::Status Upsert(std::string_view username, std::string_view password,
                          const std::vector<Protocol>& protocols);
  // Adds "tls-certificate" and enables the account, or creates a certificate-only one.
  platform::Status EnableCertificate(std::string_view username);
  platform::Status SetEnabled(std::string_view username, bool enabled);
  platform::Status Disable(std::string_view username);
  platform::Status Delete(std::string_view username);
  platform::Status ResetPassword(std::string_view username, std::string_view password);

  // The account's revision when the password is right for an enabled
  // "tls-password" account and the account is unchanged after the check;
  // std::nullopt for every refusal, whatever its cause. One PBKDF2 run whether or
  // not the account exists (unless the input or the store is refused first).
  std::optional<std::uint64_t> VerifyLocalPassword(std::string_view username,
                                                   std::string_view password) const;
  std::optional<std::uint64_t> VerifyPassword(std::string_view username,
                                              std::string_view password) const {
    return VerifyLocalPassword(username, password);
  }
  // The revision of the enabled account holding `protocol`; std::nullopt otherwise.
  std::optional<std::uint64_t> ActiveRevision(std::string_view username,
                                              std::string_view protocol) const;

  // Runs `fn` over the current document while holding the mutex and the lock file,
  // as a change would, but writes nothing: for work that must not meet a change,
  // such as loading the accounts' NT hashes into strongSwan.
  platform::Status withLockedDocument(const std::function<platform::Status(const Disk&)>& fn);

  // Loads the NT hashes of the enabled "ikev2-password" accounts into strongSwan
  // in place of every earlier secret of this program (syncVICI). The store stays
  // locked until the last answer, so no change can slip in between.
  platform::Status SyncVICI(const platform::Context& ctx, SharedSecretClient& client);

 private:
  friend platform::Result<std::shared_ptr<Store>> Open(const std::string&, RandomSource);
  friend platform::Result<std::shared_ptr<Store>> Create(const std::string&, RandomSource);
  Store(std::string path, RandomSource random) : path_(std::move(path)), random_(std::move(random)) {}

  // Read, raise the revision, change in memory, write; all under both locks.
  platform::Status mutate(const std::function<platform::Status(Disk&)>& change);

  std::string path_;
  RandomSource random_;
  std::mutex mu_;
};

// Reads and validates the store once and hands back a handle that keeps only the path.
platform::Result<std::shared_ptr<Store>> Open(const std::string& path,
                                              RandomSource random = platform::randomBytes);
// Writes a new empty store where nothing exists yet.
platform::Result<std::shared_ptr<Store>> Create(const std::string& path,
                                                RandomSource random = platform::randomBytes);

}  // namespace kiv::vpnusers
