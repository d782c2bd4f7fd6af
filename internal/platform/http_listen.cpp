// Listening sockets for the HTTP server: a Unix socket at a path, a TCP socket
// on "host:port", and the port a TCP listener got.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "platform/http_server.h"

namespace kiv::platform::http {

// Opens listening stream sockets for a Unix path or a numeric TCP address, and reads back the port
// a listener holds. Both openers check the address before creating a socket, then bind and listen,
// with UniqueFd owning the descriptor from the start so that error returns close it. The sockets
// come back in blocking mode; Server::serve switches them to non-blocking before accepting.
Result<UniqueFd> listenUnix(const std::string& path) {
  sockaddr_un addr{};
  // The >= leaves room for the terminating zero that the zeroed addr supplies.
  if (path.size() >= sizeof addr.sun_path) return fail("socket path is too long: " + path);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(Error::fromErrno("socket", errno));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail(Error::fromErrno("listen unix " + path, errno));
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail(Error::fromErrno("listen unix " + path, errno));
  return fd;
}

Result<UniqueFd> listenTCP(const std::string& hostPort) {
  // The last colon splits, so "[::1]:8080" gives host "[::1]" and port "8080".
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) return fail("invalid listen address " + hostPort);
  std::string host = hostPort.substr(0, colon);
  std::string port = hostPort.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int portNum = 0;
  try {
    std::size_t used = 0;
    portNum = std::stoi(port, &used);
    // stoi stops at the first non-digit: "80x" uses 2 of 3 characters and is refused. Port 0
    // passes and lets the kernel choose one.
    if (used != port.size() || portNum < 0 || portNum > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return fail("invalid listen address " + hostPort);
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  // ":8080" therefore listens on every IPv4 address, but not on IPv6.
  if (host.empty()) host = "0.0.0.0";
  // inet_pton takes only numeric addresses, so a name such as "localhost" is refused, not looked
  // up.
  if (auto* a4 = reinterpret_cast<sockaddr_in*>(&ss); ::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<std::uint16_t>(portNum));
    len = sizeof(sockaddr_in);
  } else if (auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss); ::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<std::uint16_t>(portNum));
    len = sizeof(sockaddr_in6);
    family = AF_INET6;
  } else {
    return fail("invalid listen address " + hostPort);
  }
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(Error::fromErrno("socket", errno));
  // Lets a restarted server bind while old connections linger in TIME_WAIT.
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return fail(Error::fromErrno("listen tcp " + hostPort, errno));
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail(Error::fromErrno("listen tcp " + hostPort, errno));
  return fd;
}

// Asks the kernel, so it also finds the port chosen for port 0; a Unix socket gives an error.
Result<int> boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fail(Error::fromErrno("getsockname", errno));
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return fail("listener has no port");
}

}  // namespace kiv::platform::http
