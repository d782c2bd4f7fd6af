// The kernel TCP-AO probe: a kernel that knows the option answers for a
// socket without keys with ENOENT, one that does not with ENOPROTOOPT.
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>

#include "hostnetwork/bgp_keys.h"
#include "platform/files.h"

namespace kiv::hostnetwork {

namespace {
constexpr int kTCPAOInfo = 40;  // TCP_AO_INFO, missing from older headers
}  // namespace

bool bgpTCPAOSupported() {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  std::array<unsigned char, 64> info{};
  socklen_t length = info.size();
  if (::getsockopt(fd.get(), IPPROTO_TCP, kTCPAOInfo, info.data(), &length) == 0) return true;
  return errno == ENOENT;
}

}  // namespace kiv::hostnetwork
