/*
 * Opens a close-on-exec stream socket, bounds its connect with a send time-out, and returns the
 * descriptor with that time-out cleared again.
 */
#include "platform/socket.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

namespace kiv::platform {

Result<UniqueFd> connectUnix(const std::string& path, std::chrono::milliseconds timeout) {
  const std::string what = "connect unix " + path;
  sockaddr_un addr{};
  // A path as long as sun_path is refused too, which keeps one byte for the terminating zero that
  // addr{} supplies.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return fail(Error::fromErrno(what, ENAMETOOLONG));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(Error::fromErrno("socket", errno));
  // A Unix connect waits for room in the listener's queue for as long as the
  // send time-out allows, then gives EAGAIN.
  if (timeout.count() <= 0) timeout = std::chrono::milliseconds(1);
  // The kernel reads an all-zero timeval as no limit, which the 1 ms floor above rules out. 1500
  // ms becomes 1 s and 500000 us.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    return fail(Error::fromErrno("setsockopt", errno));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    int e = errno;
    if (e == EINTR && std::chrono::steady_clock::now() < deadline) continue;
    if (e == EAGAIN || e == EINPROGRESS || e == EINTR) e = ETIMEDOUT;
    return fail(Error::fromErrno(what, e));
  }
  // Zero lifts the limit, so the caller's later writes do not inherit the time-out meant for
  // connecting.
  timeval none{};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none) != 0)
    return fail(Error::fromErrno("setsockopt", errno));
  return fd;
}

}  // namespace kiv::platform
