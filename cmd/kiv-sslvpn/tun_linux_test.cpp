#include "kiv-sslvpn/tun_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "platform/process.h"
#include "sslgateway/gateway_testing.h"

namespace kiv::sslgateway {
namespace {

using namespace std::chrono_literals;

// A TUN or TAP device made as kiv-network makes it; persistent unless the test
// keeps the returned descriptor open instead.
int makeDevice(const std::string& name, short flags, bool persist) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  ifreq req{};
  std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
  req.ifr_flags = flags;
  EXPECT_EQ(::ioctl(fd, TUNSETIFF, &req), 0) << name << ": " << std::strerror(errno);
  if (!persist) return fd;
  EXPECT_EQ(::ioctl(fd, TUNSETPERSIST, 1), 0) << std::strerror(errno);
  ::close(fd);
  return -1;
}

// The sandbox gives each test its own network namespace, but /sys still shows the
// machine's interfaces until sysfs is mounted again in the test's own mounts.
class OpenTUN : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(::mount("sysfs", "/sys", "sysfs", 0, nullptr), 0) << std::strerror(errno); }
};

void ip(const std::vector<std::string>& args) {
  auto r = platform::runProcess(platform::Context::background().withTimeout(10s), "/usr/sbin/ip", args);
  ASSERT_FALSE(r.error) << r.output;
}

// Sends a 5-byte UDP datagram to port 9 of peer through whatever route the
// test's namespace has.
void sendDatagram(const char* peer) {
  platform::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(sock.valid());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  ASSERT_EQ(::inet_pton(AF_INET, peer, &to.sin_addr), 1);
  ASSERT_EQ(::sendto(sock.get(), "burst", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
}

// Reads what is waiting on the device and counts the UDP datagrams among it.
int drainDatagrams(PacketDevice& d) {
  std::string buf(1500, '\0');
  int udp = 0;
  for (int i = 0; i < 100; ++i) {
    auto n = d.ReadWaiting(buf);
    EXPECT_TRUE(n) << n.error().message();
    if (!n || *n == 0) break;
    if (*n >= 28 && buf[0] == 0x45 && buf[9] == 17) ++udp;
  }
  return udp;
}

// Attaching turns the carrier on, but the kernel starts the device's queue a
// little later and drops what is sent before: wait until a datagram to peer
// gets through, and leave nothing waiting.
void awaitQueue(PacketDevice& d, const char* peer) {
  for (int i = 0; i < 200; ++i) {
    sendDatagram(peer);
    std::this_thread::sleep_for(10ms);
    if (drainDatagrams(d) > 0) return;
  }
  FAIL() << "no datagram reached the device";
}

TEST_F(OpenTUN, AttachesOnlyToTheExpectedShape) {
  struct Case {
    const char* name;
    short flags;
    bool persist;
    bool attaches;
  };
  const Case cases[] = {
      {"tunok", IFF_TUN | IFF_NO_PI, true, true},
      {"tunpi", IFF_TUN, true, false},
      {"tunfleeting", IFF_TUN | IFF_NO_PI, false, false},
      {"tapdev", IFF_TAP | IFF_NO_PI, true, false},
      {"tunmq", IFF_TUN | IFF_NO_PI | IFF_MULTI_QUEUE, true, false},
      {"tunvnet", IFF_TUN | IFF_NO_PI | IFF_VNET_HDR, true, false},
      {"tunnapi", IFF_TUN | IFF_NO_PI | IFF_NAPI, true, false},
  };
  for (const auto& tc : cases) {
    int keep = makeDevice(tc.name, tc.flags, tc.persist);
    auto d = openTUN(tc.name);
    EXPECT_EQ(d.has_value(), tc.attaches) << tc.name;
    if (d) {
      EXPECT_TRUE((*d)->Close());
    } else {
      EXPECT_TRUE(d.error().is(kTUNUnavailable)) << d.error().message();
    }
    if (keep >= 0) ::close(keep);
  }
}

TEST_F(OpenTUN, RefusesOtherInterfacesAndNames) {
  makeDevice("tunname", IFF_TUN | IFF_NO_PI, true);
  for (const char* name : {"lo", "missing0", "tunname-is-long1", "0tun", "tun/name", "", "tun name"}) {
    auto d = openTUN(name);
    ASSERT_FALSE(d) << name;
    EXPECT_EQ(d.error().message(), "operator-prepared persistent TUN unavailable");
  }
  EXPECT_TRUE(openTUN("tunname"));
}

// The Internet checksum of bytes [from, to) written at `at`.
void checksum(std::string& p, std::size_t from, std::size_t to, std::size_t at) {
  p[at] = p[at + 1] = 0;
  std::uint32_t sum = 0;
  for (std::size_t i = from; i < to; i += 2) {
    sum += static_cast<std::uint32_t>(static_cast<std::uint8_t>(p[i]) << 8 | static_cast<std::uint8_t>(p[i + 1]));
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[at] = static_cast<char>(~sum >> 8);
  p[at + 1] = static_cast<char>(~sum & 0xff);
}

// One packet each way through a device that is up: ping's echo request is read
// from the device and the echo reply written to it reaches ping.
TEST_F(OpenTUN, CarriesPacketsAndCloseEndsAWaitingRead) {
  makeDevice("tunio", IFF_TUN | IFF_NO_PI, true);
  ip({"link", "set", "tunio", "up"});
  ip({"addr", "add", "10.77.0.1/24", "dev", "tunio"});
  auto d = openTUN("tunio");
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_NO_FATAL_FAILURE(awaitQueue(**d, "10.77.0.2"));
  auto ping = std::async(std::launch::async, [] {
    return platform::runProcess(platform::Context::background().withTimeout(10s), "/usr/bin/ping",
                                {"-n", "-c", "1", "-W", "5", "10.77.0.2"});
  });
  std::string buf(1500, '\0');
  std::optional<std::string> request;
  for (int i = 0; i < 20 && !request; ++i) {  // the kernel may send other packets first
    auto n = (*d)->Read(buf);
    ASSERT_TRUE(n) << n.error().message();
    if (*n >= 28 && buf[0] == 0x45 && buf[9] == 1 && buf[20] == 8) request = buf.substr(0, *n);
  }
  ASSERT_TRUE(request);
  std::string reply = *request;
  reply.replace(12, 4, request->substr(16, 4));
  reply.replace(16, 4, request->substr(12, 4));
  reply[20] = 0;  // echo reply
  checksum(reply, 20, reply.size() - (reply.size() % 2), 22);
  checksum(reply, 0, 20, 10);
  ASSERT_EQ((*d)->Write(reply).value_or(0), reply.size());
  auto answered = ping.get();
  EXPECT_FALSE(answered.error) << answered.output;

  auto waiting = std::async(std::launch::async, [&] { return (*d)->Read(buf); });
  std::this_thread::sleep_for(100ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE((*d)->Close());
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_FALSE((*d)->Close());
  EXPECT_FALSE((*d)->Write(reply));
}

// Packets already waiting are read without waiting for more; with none left the
// answer is 0 at once, and a closed device fails.
TEST_F(OpenTUN, ReadWaitingTakesOnlyWhatIsThere) {
  makeDevice("tunburst", IFF_TUN | IFF_NO_PI, true);
  // Without IPv6 the kernel sends nothing of its own on the link, which could
  // otherwise stand where "nothing left" is expected.
  if (std::ofstream six("/proc/sys/net/ipv6/conf/tunburst/disable_ipv6"); six) {
    six << "1\n";
    six.close();
    ASSERT_TRUE(six) << "cannot turn IPv6 off on tunburst";
  }
  ip({"link", "set", "tunburst", "up"});
  ip({"addr", "add", "10.78.0.1/24", "dev", "tunburst"});
  auto d = openTUN("tunburst");
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_NO_FATAL_FAILURE(awaitQueue(**d, "10.78.0.2"));
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(sendDatagram("10.78.0.2"));
  EXPECT_EQ(drainDatagrams(**d), 3);
  std::string buf(1500, '\0');
  EXPECT_EQ((*d)->ReadWaiting(buf).value_or(1), 0u);
  EXPECT_TRUE((*d)->Close());
  EXPECT_FALSE((*d)->ReadWaiting(buf));
}

}  // namespace
}  // namespace kiv::sslgateway
