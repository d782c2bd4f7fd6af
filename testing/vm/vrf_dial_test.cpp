// The host context's Dialer on a real VRF device (Debian's kernel in the
// minimal guest; the build machine's kernel has no VRF). The name server and
// the service sit behind a veth port of VRF "blue" (table 100, with the owned
// blackhole default): reachable only through the VRF. Every case runs in its
// own network namespace (kiv-sandbox), so each builds the topology afresh.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/context.h"
#include "platform/process.h"
#include "servicecontext/dial.h"

namespace {

using namespace std::chrono_literals;
using kiv::servicecontext::Dialer;

constexpr const char* kVrf = "blue";
constexpr const char* kLocal = "198.51.100.1";
constexpr const char* kPeer = "198.51.100.2";
constexpr const char* kName = "svc.kiv.test";
constexpr std::uint16_t kServicePort = 8443;

kiv::platform::Context ctx() { return kiv::platform::Context::background().withTimeout(30s); }

void ip(const std::vector<std::string>& args) {
  auto r = kiv::platform::runProcess(ctx(), "/usr/sbin/ip", args);
  std::string line = "ip";
  for (const auto& a : args) line += " " + a;
  ASSERT_FALSE(r.error) << line << ": " << r.error->message() << "\n" << r.output;
}

sockaddr_in inet4(const char* host, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, host, &a.sin_addr);
  return a;
}

std::string text(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return buf;
}

std::string boundDevice(int fd) {
  char name[IFNAMSIZ + 1] = {};
  socklen_t len = sizeof name;
  if (getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) return "<error>";
  return std::string(name, strnlen(name, len));
}

// The answer to one DNS query: kName's A record is kPeer; any other question
// about kName has no data, any other name does not exist. "" when unparsable.
std::string answer(std::string_view q) {
  if (q.size() < 12) return "";
  std::size_t at = 12;
  std::string name;
  while (at < q.size() && q[at] != 0) {
    auto len = static_cast<unsigned char>(q[at]);
    if (len > 63 || at + 1 + len > q.size()) return "";
    if (!name.empty()) name += '.';
    name.append(q.substr(at + 1, len));
    at += 1 + len;
  }
  if (at + 5 > q.size()) return "";
  bool a = static_cast<unsigned char>(q[at + 1]) == 0 && static_cast<unsigned char>(q[at + 2]) == 1;
  bool known = name == kName;
  std::string out(q.substr(0, at + 5));
  out[2] = static_cast<char>(0x80 | (q[2] & 0x79));  // a response; opcode and RD kept
  out[3] = static_cast<char>(known ? 0x80 : 0x83);    // RA; NXDOMAIN for other names
  out[4] = 0;
  out[5] = 1;
  out[6] = 0;
  out[7] = known && a ? 1 : 0;
  for (int i = 8; i < 12; ++i) out[i] = 0;
  if (known && a) {
    in_addr peer{};
    inet_pton(AF_INET, kPeer, &peer);
    out += std::string{'\xc0', '\x0c', 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
    out.append(reinterpret_cast<const char*>(&peer), 4);
  }
  return out;
}

// The far end in the namespace "peer": a name server over UDP and a TCP
// service, each noting the source addresses it saw.
class Peer {
 public:
  Peer() {
    if (pipe2(stop_, O_CLOEXEC) != 0) {
      startError_ = "pipe";
      return;
    }
    auto started = ready_.get_future();
    thread_ = std::thread([this] { run(); });
    startError_ = started.get();
  }
  ~Peer() {
    if (thread_.joinable()) {
      char c = 0;
      (void)!write(stop_[1], &c, 1);
      thread_.join();
    }
    for (int fd : stop_)
      if (fd >= 0) close(fd);
  }

  const std::string& startError() const { return startError_; }
  std::vector<std::string> queryClients() const {
    std::lock_guard lock(mu_);
    return queryClients_;
  }
  std::vector<std::string> serviceClients() const {
    std::lock_guard lock(mu_);
    return serviceClients_;
  }

 private:
  static int listenOn(int type, std::uint16_t port, std::string& err) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    auto a = inet4(kPeer, port);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (type == SOCK_STREAM && listen(fd, 8) != 0))
      err = std::string("peer socket: ") + std::strerror(errno);
    return fd;
  }

  void run() {
    // Only this thread enters the peer's namespace; its sockets stay there.
    int ns = open("/run/netns/peer", O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
      ready_.set_value(std::string("setns: ") + std::strerror(errno));
      return;
    }
    close(ns);
    std::string err;
    int dns = listenOn(SOCK_DGRAM, 53, err);
    int service = listenOn(SOCK_STREAM, kServicePort, err);
    ready_.set_value(err);
    while (err.empty()) {
      pollfd p[] = {{stop_[0], POLLIN, 0}, {dns, POLLIN, 0}, {service, POLLIN, 0}};
      if (poll(p, 3, -1) < 0) continue;
      if (p[0].revents) break;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      if (p[1].revents) {
        char buf[512];
        auto n = recvfrom(dns, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) {
          {
            std::lock_guard lock(mu_);
            queryClients_.push_back(text(from));
          }
          auto a = answer(std::string_view(buf, static_cast<std::size_t>(n)));
          sendto(dns, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
      }
      if (p[2].revents) {
        len = sizeof from;
        int fd = accept4(service, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
        if (fd >= 0) {
          std::lock_guard lock(mu_);
          serviceClients_.push_back(text(from));
          close(fd);
        }
      }
    }
    for (int fd : {dns, service})
      if (fd >= 0) close(fd);
  }

  int stop_[2] = {-1, -1};
  std::promise<std::string> ready_;
  std::thread thread_;
  std::string startError_;
  mutable std::mutex mu_;
  std::vector<std::string> queryClients_, serviceClients_;
};

// VRF "blue" with table 100 as the routing engine builds it, veth v0
// (198.51.100.1/24) its port; the other end (198.51.100.2/24) sits in the
// namespace "peer". The main table has no route there.
class VrfDialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"link", "add", "name", kVrf, "group", "31999", "type", "vrf", "table", "100"},
             {"link", "set", "dev", kVrf, "up"},
             {"route", "replace", "blackhole", "default", "metric", "4278198272", "protocol", "200",
              "table", "100"},
             {"netns", "add", "peer"},
             {"link", "add", "v0", "type", "veth", "peer", "name", "v1", "netns", "peer"},
             {"link", "set", "dev", "v0", "master", kVrf},
             {"address", "add", std::string(kLocal) + "/24", "dev", "v0"},
             {"link", "set", "dev", "v0", "up"},
             {"-n", "peer", "address", "add", std::string(kPeer) + "/24", "dev", "v1"},
             {"-n", "peer", "link", "set", "dev", "v1", "up"},
             {"-n", "peer", "link", "set", "dev", "lo", "up"}}) {
      ASSERT_NO_FATAL_FAILURE(ip(args));
    }
    // The host's resolver configuration (the sandbox's own /etc) names only the
    // name server behind the VRF.
    unlink("/etc/resolv.conf");
    std::ofstream("/etc/resolv.conf") << "nameserver " << kPeer << "\noptions timeout:2 attempts:2\n";
    peer_.emplace();
    ASSERT_EQ(peer_->startError(), "");
  }

  std::optional<Peer> peer_;
};

TEST_F(VrfDialTest, BoundResolverAsksTheNameServerThroughTheVrf) {
  auto r = Dialer(kVrf).resolve(ctx(), "ip4", kName);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, std::vector<std::string>{kPeer});
  ASSERT_FALSE(peer_->queryClients().empty());
  EXPECT_EQ(peer_->queryClients().front(), kLocal) << "the query left through another device";
}

TEST_F(VrfDialTest, BoundDialByNameConnectsThroughTheVrf) {
  auto fd = Dialer(kVrf).dial(ctx(), "tcp", std::string(kName) + ":" + std::to_string(kServicePort));
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_EQ(boundDevice(fd->get()), kVrf);
  for (int i = 0; i < 500 && peer_->serviceClients().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(peer_->serviceClients(), std::vector<std::string>{kLocal});
}

// Unbound, neither the name server nor the service is reachable: the main
// table has no way to them, and nothing of the VRF leaks into it.
TEST_F(VrfDialTest, UnboundDialerReachesNothingBehindTheVrf) {
  Dialer d("");
  EXPECT_FALSE(d.resolve(ctx(), "ip4", kName));
  auto fd = d.dial(ctx(), "tcp", std::string(kPeer) + ":" + std::to_string(kServicePort));
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().sysErrno(), ENETUNREACH) << fd.error().message();
  EXPECT_TRUE(peer_->queryClients().empty());
  EXPECT_TRUE(peer_->serviceClients().empty());
}

}  // namespace
