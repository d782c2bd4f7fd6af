/*
 * Ties a socket to a VRF device by name through SO_BINDTODEVICE, and turns a refusal by the kernel
 * into an error carrying errno.
 */
#include <sys/socket.h>

#include <cerrno>

#include "servicecontext/dial.h"

namespace kiv::servicecontext {

platform::Status bindControl(int fd, const std::string& vrf) {
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, vrf.data(), static_cast<socklen_t>(vrf.size())) !=
      0)
    return platform::fail(platform::Error::fromErrno("setsockopt", errno));
  return {};
}

}  // namespace kiv::servicecontext
