#pragma once
// The gateway's Authenticator for local accounts: a VPN user store.
//
// Every frame of a tunnel asks ActiveRevision, and a full read of the store
// (up to 4 MiB of JSON, with its private-file checks) per frame would leave a
// tunnel unable to carry traffic. So the answers come from the last full read
// while that read is less than a second old and the store file has not changed
// since. Whether it changed is seen on an inotify watch of the store's
// directory: a question looks at the inotify descriptor itself, and the kernel
// queues the event before the rename or write that replaced the file returns,
// so a revocation through the store still ends a tunnel at its next frame.
// Where no watch can be set (or it ends, as when the directory goes), one lstat
// per question compares the file's identity, size and times with those of the
// last read instead; the watch is tried again at each full read. Password checks
// always read the store.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "sslgateway/server.h"
#include "vpnusers/store.h"

namespace kiv::sslgateway {

class accounts final : public Authenticator {
 public:
  // How changes of the store file between full reads are learnt: `watch` by
  // inotify where a watch can be set, lstat otherwise; `identity` by lstat only.
  enum class changes { watch, identity };
  explicit accounts(std::shared_ptr<vpnusers::Store> store, changes how = changes::watch);

  // The revision of the enabled account holding "tls-certificate" (certificate)
  // or "tls-password".
  std::optional<std::uint64_t> ActiveRevision(std::string_view user, bool certificate) override;
  // VerifyLocalPassword of the store.
  std::optional<std::uint64_t> VerifyPassword(std::string_view user, std::string_view password) override;

  // Whether changes are watched right now (for tests).
  bool watching();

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
  // The store file's identity; nothing when it is not there.
  std::optional<identity> look() const;
  // Sets the watch of the store's directory; false when none can be set.
  bool startWatch();
  // Reads the events waiting on the watch: whether any concerns the store file.
  // The end of the watch drops it.
  bool drainWatch();
  // Brings the snapshot up to date (under the exclusive lock).
  void refresh(std::chrono::steady_clock::time_point now);

  std::shared_ptr<vpnusers::Store> store_;
  const changes how_;
  std::string dir_, name_;  // the store path's directory and file name
  // Questions of several tunnels share the lock; a full read, and whatever
  // consumes or replaces the watch, takes it alone.
  std::shared_mutex mu_;
  platform::UniqueFd watch_;  // inotify descriptor holding the one watch; invalid without
  std::optional<snapshot> last_;
};

}  // namespace kiv::sslgateway
