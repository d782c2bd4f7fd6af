/*
 * Opens an existing persistent TUN interface by name and hands it out as a packet device. The
 * opening path checks the name, the interface index and the kernel's flags before attaching, then
 * compares the index again; a failure at any of these steps gives the same unavailable error.
 * Reads and writes on the device try the system call first and poll only when it would block.
 * Closing sets a flag, wakes the pollers and waits for them to leave before the descriptor goes.
 */
#include "kiv-sslvpn/tun_linux.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <shared_mutex>

#include "platform/files.h"

namespace kiv::sslgateway {

using platform::Result;
using platform::Status;
using platform::UniqueFd;

namespace {

constexpr std::uint32_t kRequired = IFF_TUN | IFF_PERSIST | IFF_NO_PI;  // 0x1801
// One of these bits is enough to refuse the device. With IFF_VNET_HDR, for example, a header would
// precede each packet, while the reads and writes here pass bare packets.
constexpr std::uint32_t kRefused = IFF_TAP | IFF_NAPI | IFF_NAPI_FRAGS | IFF_MULTI_QUEUE | IFF_VNET_HDR;

std::unexpected<platform::Error> unavailable() {
  return std::unexpected(platform::Error(std::string(kTUNUnavailable.name), kTUNUnavailable));
}

// The name becomes a path component under /sys/class/net, so the slash is excluded, and the
// leading letter rules out "." and "..".
bool validName(std::string_view n) {
  // Fifteen characters plus the terminating zero fill the 16 bytes of ifr_name.
  if (n.empty() || n.size() > 15) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!letter(n[0])) return false;
  for (char c : n) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

// An unsigned 32-bit number whose base follows its prefix: "0x" hexadecimal, a
// leading "0" octal, otherwise decimal.
std::optional<std::uint32_t> parseFlags(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  unsigned base = 10;
  // "0x1801" loses its prefix and gives 1*4096 + 8*256 + 1 = 6145. A bare "0" matches neither
  // prefix and stays decimal zero; "0x" alone falls to octal, where the 'x' is refused.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    unsigned d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    v = v * base + d;
    // Checked after each digit, so v is at most 0xffffffff before the next multiplication and
    // cannot overflow 64 bits.
    if (v > 0xffffffffu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::optional<std::uint32_t> tunFlags(const std::string& name) {
  auto fd = platform::openNoFollow("/sys/class/net/" + name + "/tun_flags", O_RDONLY);
  if (!fd) return std::nullopt;
  auto text = platform::readBounded(fd->get(), 64, "tun_flags");
  if (!text) return std::nullopt;
  return parseFlags(*text);
}

// The descriptor is non-blocking; a read waits in poll beside an eventfd that
// Close raises, since closing a descriptor does not wake a read waiting on it.
// Reads and writes hold the lock shared, Close exclusive, so the descriptor is
// never closed under a call that uses it.
class tunDevice final : public PacketDevice {
 public:
  tunDevice(UniqueFd fd, UniqueFd wake) : fd_(std::move(fd)), wake_(std::move(wake)) {}

 private:
  // One packet if one is waiting, 0 when none is (a TUN device never reads an
  // empty packet). The caller holds mu_ shared.
  Result<std::size_t> readNow(std::span<char> buffer) {
    for (;;) {
      // Tested before each use of fd_: a caller that gets the lock after Close finds the flag set
      // and never touches the closed descriptor.
      if (closed_.load()) return platform::fail("TUN device closed");
      ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return std::size_t{0};
      return platform::fail(platform::Error::fromErrno("read TUN device", errno));
    }
  }

 public:

  Status Close() override {
    // The exchange lets one caller through; later calls fail without closing twice.
    if (closed_.exchange(true)) return platform::fail("TUN device already closed");
    // The wake-up must come before the exclusive lock, because a reader sleeping in poll holds the
    // lock shared and would block Close forever. Nothing drains the eventfd, so it stays readable
    // and wakes every waiter.
    std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    std::unique_lock l(mu_);
    return fd_.close();
  }

  Result<std::size_t> Read(std::span<char> buffer) override {
    std::shared_lock l(mu_);
    for (;;) {
      auto n = readNow(buffer);
      if (!n || *n > 0) return n;
      // Whichever descriptor woke the poll, the loop returns to readNow, which reports closure or
      // tries the read again.
      pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) {
        return platform::fail(platform::Error::fromErrno("poll TUN device", errno));
      }
    }
  }

  // Never waits for a packet: a result of 0 means the queue is empty, which lets a caller drain
  // what has already arrived after a blocking Read.
  Result<std::size_t> ReadWaiting(std::span<char> buffer) override {
    std::shared_lock l(mu_);
    return readNow(buffer);
  }

  Result<std::size_t> Write(std::string_view packet) override {
    std::shared_lock l(mu_);
    for (;;) {
      if (closed_.load()) return platform::fail("TUN device closed");
      ssize_t n = ::write(fd_.get(), packet.data(), packet.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return platform::fail(platform::Error::fromErrno("write TUN device", errno));
      pollfd p[2] = {{fd_.get(), POLLOUT, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) {
        return platform::fail(platform::Error::fromErrno("poll TUN device", errno));
      }
    }
  }

 private:
  UniqueFd fd_;
  UniqueFd wake_;
  std::shared_mutex mu_;
  std::atomic<bool> closed_{false};
};

}  // namespace

bool operatorRoot() { return ::geteuid() == 0; }

Result<std::shared_ptr<PacketDevice>> openTUN(const std::string& name) {
  if (!validName(name)) return unavailable();
  unsigned index = ::if_nametoindex(name.c_str());
  if (index == 0) return unavailable();
  auto flags = tunFlags(name);
  if (!flags || (*flags & kRequired) != kRequired || (*flags & kRefused) != 0) return unavailable();

  UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return unavailable();
  ifreq req{};
  std::memcpy(req.ifr_name, name.data(), name.size());  // zero-padded by the initialiser
  // TUNSETIFF attaches to an existing device of this name but can also create one if it has
  // vanished since the checks, hence the index comparison that follows.
  req.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd.get(), TUNSETIFF, &req) != 0) return unavailable();
  // The same device as looked at: not one deleted and made again under its name.
  if (::if_nametoindex(name.c_str()) != index) return unavailable();
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return unavailable();
  return std::make_shared<tunDevice>(std::move(fd), std::move(wake));
}

}  // namespace kiv::sslgateway
