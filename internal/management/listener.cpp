#include "management/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/http_server.h"

namespace kiv::management {

using platform::Error;
using platform::fail;
using platform::Result;

Listener::~Listener() {
  fd = platform::UniqueFd();
  if (!socketPath_.empty()) ::unlink(socketPath_.c_str());
}

Result<Listener> apiListener(const std::string& address, const std::string& socketPath) {
  if (socketPath.empty()) {
    auto fd = platform::http::listenTCP(address);
    if (!fd) return std::unexpected(fd.error());
    // Accepted connections inherit it: the HTTP server writes an answer's header
    // and body apart, and Nagle's wait for the peer's delayed acknowledgement
    // would hold every kept-alive answer back by tens of milliseconds.
    int on = 1;
    if (::setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
      return fail(Error::fromErrno("setsockopt TCP_NODELAY", errno));
    return Listener(std::move(*fd), {});
  }
  if (socketPath != kAPISocketPath) return fail("unsupported API socket");
  auto seen = platform::lstatPath(socketPath);
  if (seen) {
    if (!seen->isSocket()) return fail("API socket path is not a socket");
    // Left over from an earlier run.
    if (::unlink(socketPath.c_str()) != 0) return fail(Error::fromErrno("remove " + socketPath, errno));
  } else if (!seen.error().is(platform::kNotFound)) {
    return std::unexpected(seen.error());
  }
  auto group = platform::lookupGroup(std::string(kWebGroup));
  if (!group) return std::unexpected(group.error());
  auto fd = platform::http::listenUnix(socketPath);
  if (!fd) return std::unexpected(fd.error());
  Listener l(std::move(*fd), socketPath);
  if (::chown(socketPath.c_str(), static_cast<uid_t>(-1), *group) != 0)
    return fail(Error::fromErrno("chown " + socketPath, errno));
  if (::chmod(socketPath.c_str(), 0660) != 0) return fail(Error::fromErrno("chmod " + socketPath, errno));
  return l;
}

}  // namespace kiv::management
