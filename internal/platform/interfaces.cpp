/*
 * Lists the network interfaces of the caller's network namespace with their addresses, by asking
 * the kernel over rtnetlink. listInterfaces runs two dumps: the first makes one entry per link,
 * the second attaches addresses to those entries through a map keyed by interface index, so the
 * order cannot be swapped. dump owns the socket and the message loop and passes raw messages to a
 * callback, which checks their type and length before reading. A failed address dump still returns
 * the links, marked by addressesRead.
 */
#include "platform/interfaces.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>

namespace kiv::platform {

namespace {

// Closes the descriptor on every way out of dump. Copying is deleted because two owners would
// close it twice; a negative descriptor is accepted and left alone.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A kernel that stops answering must not hang the caller for ever.
constexpr int kReceiveTimeoutSeconds = 5;

// Sends one dump request of `type` for `family` and hands every answer message
// to `each` until the dump ends.
Status dump(std::uint16_t type, unsigned char family,
            const std::function<void(const nlmsghdr&)>& each) {
  Socket s(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (s.get() < 0) return std::unexpected(Error::fromErrno("netlink socket", errno));
  // The limit applies to each recv, not to the whole dump. When it runs out, recv fails and dump
  // returns that as a receive error.
  timeval tv{kReceiveTimeoutSeconds, 0};
  (void)::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr h;
    rtgenmsg g;
  } req{};
  // Counts the 16-byte header and the 1-byte rtgenmsg, 17 in all, without the struct's trailing
  // padding. sendto sends just this length.
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
  req.h.nlmsg_type = type;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  req.g.rtgen_family = family;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(s.get(), &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0)
    return std::unexpected(Error::fromErrno("netlink request", errno));

  std::vector<char> buf(64 * 1024);
  // A dump spans several datagrams, each holding several messages, so reading goes on until
  // NLMSG_DONE or an error.
  for (;;) {
    ssize_t n = ::recv(s.get(), buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error::fromErrno("netlink receive", errno));
    if (n == 0) return fail("netlink receive: connection closed");
    int left = static_cast<int>(n);
    // NLMSG_OK compares the header's unsigned length with the signed remainder.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != 1) continue;
      if (h->nlmsg_type == NLMSG_DONE) return {};
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
          return fail("netlink receive: truncated error message");
        // The kernel reports a negative errno, so -1 becomes 1, EPERM.
        return std::unexpected(Error::fromErrno("netlink dump", -e->error));
      }
      each(*h);
    }
#pragma GCC diagnostic pop
  }
}

std::string addressText(int family, const void* bytes, unsigned prefix) {
  char text[INET6_ADDRSTRLEN];
  if (::inet_ntop(family, bytes, text, sizeof text) == nullptr) return {};
  return std::string(text) + "/" + std::to_string(prefix);
}

}  // namespace

// Bytes 02 and 0a give "02:0a"; empty input gives an empty string. The unsigned loop variable
// keeps b >> 4 within 0 to 15.
std::string hardwareAddressText(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out.push_back(':');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

Result<NetInterfaceList> listInterfaces() {
  NetInterfaceList list;
  KIV_TRY(dump(RTM_GETLINK, AF_UNSPEC, [&](const nlmsghdr& h) {
    if (h.nlmsg_type != RTM_NEWLINK || h.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(&h));
    NetInterface i;
    i.index = info->ifi_index;
    i.flags = info->ifi_flags;
    int len = static_cast<int>(h.nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg)));
    for (auto* a = IFLA_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      const char* data = static_cast<const char*>(RTA_DATA(a));
      const std::size_t size = RTA_PAYLOAD(a);
      switch (a->rta_type) {
        case IFLA_IFNAME:
          // The kernel's name ends in a NUL that must not enter the string; strnlen also stops at
          // the attribute's end.
          i.name.assign(data, strnlen(data, size));
          break;
        case IFLA_MTU:
          if (size >= sizeof(std::uint32_t)) {
            std::uint32_t mtu;
            std::memcpy(&mtu, data, sizeof mtu);
            i.mtu = static_cast<int>(mtu);
          }
          break;
        case IFLA_ADDRESS:
          // An address of zeros only, as the loopback device has, is left empty.
          if (std::any_of(data, data + size, [](char c) { return c != 0; })) i.hardwareAddress.assign(data, size);
          break;
        default:
          break;
      }
    }
    list.interfaces.push_back(std::move(i));
  }));

  std::map<int, NetInterface*> byIndex;
  // These pointers lead into the vector, so it must not grow or be reordered while the address
  // dump runs.
  for (auto& i : list.interfaces) byIndex[i.index] = &i;
  auto addresses = dump(RTM_GETADDR, AF_UNSPEC, [&](const nlmsghdr& h) {
    if (h.nlmsg_type != RTM_NEWADDR || h.nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
    const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(&h));
    auto it = byIndex.find(static_cast<int>(info->ifa_index));
    if (it == byIndex.end()) return;
    const std::size_t want = info->ifa_family == AF_INET ? 4 : info->ifa_family == AF_INET6 ? 16 : 0;
    if (want == 0) return;
    // A point-to-point IPv4 address carries the peer in IFA_ADDRESS and its
    // own in IFA_LOCAL.
    const void* address = nullptr;
    const void* local = nullptr;
    int len = static_cast<int>(h.nlmsg_len - NLMSG_LENGTH(sizeof(ifaddrmsg)));
    for (auto* a = IFA_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      // Only attributes of exactly the family's address size are kept, since inet_ntop reads 4 or
      // 16 bytes without knowing the length.
      if (RTA_PAYLOAD(a) != want) continue;
      if (a->rta_type == IFA_ADDRESS) address = RTA_DATA(a);
      if (a->rta_type == IFA_LOCAL) local = RTA_DATA(a);
    }
    const void* own = info->ifa_family == AF_INET && local != nullptr ? local : address;
    if (own == nullptr) return;
    auto text = addressText(info->ifa_family, own, info->ifa_prefixlen);
    if (!text.empty()) it->second->addresses.push_back(std::move(text));
  });
  if (!addresses) {
    list.addressesRead = false;
    // Drops what arrived before the failure, so a partial set is not mistaken for the full one.
    for (auto& i : list.interfaces) i.addresses.clear();
  }
  return list;
}

}  // namespace kiv::platform
