#pragma once
// The gateway's Authenticator for local accounts: a VPN user store.
//
// Every frame of a tunnel asks ActiveRevision, and a full read of the store
// (up to 4 MiB of JSON, with its private-file checks) per frame would leave a
// tunnel unable to carry traffic. So the answers come from the last full read
// while the store file is the same file with the same size and times (one lstat
// per question) and that read is less than a second old; any change of the file
// (every write replaces it) or the second passing brings a full read again. A
// revocation through the store still ends a tunnel at its next frame. Password
// checks always read the store.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "sslgateway/server.h"
#include "vpnusers/store.h"

namespace kiv::sslgateway {

class accounts final : public Authenticator {
 public:
  explicit accounts(std::shared_ptr<vpnusers::Store> store);

  // The revision of the enabled account holding "tls-certificate" (certificate)
  // or "tls-password".
  std::optional<std::uint64_t> ActiveRevision(std::string_view user, bool certificate) override;
  // VerifyLocalPassword of the store.
  std::optional<std::uint64_t> VerifyPassword(std::string_view user, std::string_view password) override;

 private:
  // What one lstat of the store path says about the file there.
  struct identity {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t size = 0;
    std::int64_t mtimeNs = 0;
    std::int64_t ctimeNs = 0;
    friend bool operator==(const identity&, const identity&) = default;
  };
  struct snapshot {
    identity id;
    std::chrono::steady_clock::time_point readAt;
    std::vector<vpnusers::User> users;  // sorted by username
  };

  // The answer for one account from a snapshot.
  static std::optional<std::uint64_t> answer(const snapshot& s, std::string_view user, bool certificate);

  std::shared_ptr<vpnusers::Store> store_;
  // Questions of several tunnels share the lock; a full read takes it alone.
  std::shared_mutex mu_;
  std::optional<snapshot> last_;
};

}  // namespace kiv::sslgateway
