// Creation of an SSL VPN pool owner's TUN device: exclusive, marked, and made
// persistent only once it carries its markers, so a failure on the way leaves
// no device behind (closing a TUN file that is not persistent removes it).
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "hostnetwork/server.h"
#include "hostnetwork/tls_profiles.h"
#include "platform/files.h"

namespace kiv::hostnetwork {

using platform::Context;
using platform::fail;
using platform::Status;

namespace {

constexpr char kIP[] = "/usr/sbin/ip";

}  // namespace

Status Server::tlsCreateTUN(const Context& ctx, const std::string& name) {
  const std::vector<std::string> mark = {"link", "set", "dev", name, "group", std::string(kTLSLinkGroup),
                                         "alias", std::string(kTLSLinkAlias)};
  if (!EnableManagement) {
    for (const auto& args : {std::vector<std::string>{"tuntap", "add", "dev", name, "mode", "tun"}, mark}) {
      auto r = command(ctx, kIP, args);
      if (!r.ok()) return std::unexpected(*r.error);
    }
    return {};
  }
  const int raw = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (raw < 0) return std::unexpected(platform::Error::fromErrno("open /dev/net/tun", errno));
  platform::UniqueFd fd(raw);
  struct ifreq req;
  std::memset(&req, 0, sizeof(req));
  if (name.empty() || name.size() >= sizeof(req.ifr_name)) return fail("cannot create exclusive TLS TUN");
  std::memcpy(req.ifr_name, name.data(), name.size());
  // 0x9001 does not fit the signed field; the kernel reads its bits.
  req.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | IFF_TUN_EXCL);
  if (::ioctl(fd.get(), TUNSETIFF, &req) < 0) return fail("cannot create exclusive TLS TUN");
  auto marked = command(ctx, kIP, mark);
  if (!marked.ok()) return std::unexpected(*marked.error);
  if (::ioctl(fd.get(), TUNSETPERSIST, 1) < 0) return fail("cannot persist TLS TUN");
  return {};
}

}  // namespace kiv::hostnetwork
