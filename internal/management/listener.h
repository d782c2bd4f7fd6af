#pragma once
// kiv-api's listener: loopback TCP, or the Unix socket that the web front reaches,
// group kiv-web and mode 0660.

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/files.h"

namespace kiv::management {

inline constexpr std::string_view kAPISocketPath = "/run/kiv-api/api.sock";
inline constexpr std::string_view kWebGroup = "kiv-web";

// An open listener; the Unix socket file goes with it when it goes away.
class Listener {
 public:
  Listener() = default;
  Listener(platform::UniqueFd fd, std::string socketPath) : fd(std::move(fd)), socketPath_(std::move(socketPath)) {}
  Listener(Listener&& o) noexcept : fd(std::move(o.fd)), socketPath_(std::exchange(o.socketPath_, {})) {}
  Listener& operator=(Listener&&) = delete;
  ~Listener();

  platform::UniqueFd fd;  // handed to the HTTP server, which closes it

 private:
  std::string socketPath_;
};

// TCP at `address` when `socketPath` is empty, else the Unix socket, which must be
// the fixed API socket; a socket left over at the path is replaced.
platform::Result<Listener> apiListener(const std::string& address, const std::string& socketPath);

}  // namespace kiv::management
