// Load of our own through the SSL VPN gateway beside the ceiling of the TUN
// device it runs on, in one run and one network namespace (scripts/bench runs it
// in the sandbox, as root). openconnect's single thread saturates long before the
// gateway does, so these clients are plain: each signs in, connects and sends or
// receives CSTP data frames in batched TLS writes, one thread per tunnel.
//
// The path: the gateway's device kivtls0 (the client pool routed to it) and a
// second TUN device kivbh0 standing for the network behind the gateway (its
// networks routed to it); the kernel forwards between them. The ceiling is a
// plain writer and reader on that pair without the gateway. For each run the
// gateway's CPU (every thread but the load's own), its busiest thread and its
// context switches per packet are printed beside the rate.
//   tunnel_load_bench [--seconds=N]   (default 3 s per run)
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kiv-sslvpn/tun_linux.h"
#include "platform/http_server.h"
#include "platform/process.h"
#include "sslgateway/gateway_testing.h"

namespace kiv::sslgateway {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kPacketSize = kMaxFramePayload;
// Frames per TLS write: 12 × 1,304 bytes fill most of one 16 KiB record.
constexpr int kBatch = 12;
const IPv4 kBehind = testing::ip("10.1.2.3");

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "tunnel_load_bench: %s\n", what.c_str());
  std::exit(1);
}

void ip(std::vector<std::string> args) {
  auto r = platform::runProcess(platform::Context::background().withTimeout(10s), "/usr/sbin/ip", args);
  if (r.error) die("ip " + args[0] + ": " + r.output);
}

void sysctl(const std::string& name, const std::string& value) {
  std::ofstream f("/proc/sys/net/ipv4/" + name);
  f << value;
  if (!f.flush()) die("cannot set " + name);
}

// A UDP datagram in an IPv4 packet the kernel forwards: a valid header checksum.
std::string packet(IPv4 src, IPv4 dst, std::size_t size = kPacketSize) {
  std::string p = testing::ipv4(src, dst, size, 17, 9);
  p[20] = 0x30;  // source port 12345
  p[21] = 0x39;
  p[24] = static_cast<char>((size - 20) >> 8);
  p[25] = static_cast<char>((size - 20) & 0xff);
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) {
    sum += static_cast<std::uint32_t>(static_cast<std::uint8_t>(p[i]) << 8 | static_cast<std::uint8_t>(p[i + 1]));
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = static_cast<char>(~sum >> 8);
  p[11] = static_cast<char>(~sum & 0xff);
  return p;
}

// A TUN device of this process only (it goes with the descriptor).
int plainTUN(const std::string& name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) die("/dev/net/tun: " + std::string(std::strerror(errno)));
  ifreq req{};
  std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
  req.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd, TUNSETIFF, &req) != 0) die(name + ": " + std::strerror(errno));
  return fd;
}

// Per-thread CPU time and context switches of this process, so the gateway's
// share is what the load's own threads did not use.
struct ThreadUse {
  double seconds = 0;
  long switches = 0;
};
std::map<int, ThreadUse> threadUse() {
  std::map<int, ThreadUse> out;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    const int tid = std::atoi(e.path().filename().c_str());
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::atol(field.c_str());
      if (i == 15) stime = std::atol(field.c_str());
    }
    ThreadUse u{static_cast<double>(utime + stime) / tick, 0};
    std::ifstream status(e.path() / "status");
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        u.switches += std::atol(line.substr(line.find(':') + 1).c_str());
      }
    }
    out[tid] = u;
  }
  return out;
}

class LoadThreads {
 public:
  void add() {
    std::lock_guard l(mu_);
    tids_.insert(static_cast<int>(::gettid()));
  }
  bool own(int tid) {
    std::lock_guard l(mu_);
    return tids_.contains(tid);
  }

 private:
  std::mutex mu_;
  std::set<int> tids_;
};

// One tunnel's client: TLS over TCP, the XML sign-in, CONNECT, then frames.
class LoadClient {
 public:
  LoadClient(int port, const std::string& password) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) die("TLS handshake");
    auto init = exchange("<config-auth type=\"init\"/>");
    auto at = init.find("<kiv-challenge>");
    if (at == std::string::npos) die("no challenge");
    auto done = exchange("<config-auth type=\"auth-reply\"><opaque><kiv-challenge>" + init.substr(at + 15, 64) +
                         "</kiv-challenge></opaque><auth><username>alice</username><password>" + password +
                         "</password></auth></config-auth>");
    auto t = done.find("<session-token>");
    if (t == std::string::npos) die("sign-in refused");
    write("CONNECT /CSCOSSLC/tunnel HTTP/1.1\r\nHost: vpn\r\nCookie: webvpn=" + done.substr(t + 15, 64) +
          "\r\nX-CSTP-Version: 1\r\nX-CSTP-Address-Type: IPv4\r\n\r\n");
    auto head = readHead();
    auto addr = head.find("X-CSTP-Address: ");
    if (head.compare(0, 12, "HTTP/1.1 200") != 0 || addr == std::string::npos) die("tunnel refused: " + head);
    address = testing::ip(head.substr(addr + 16, head.find("\r\n", addr) - addr - 16));
  }
  ~LoadClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }

  // Batches of data frames toward `behind` until `stop`.
  void send(const std::atomic<bool>& stop) {
    std::string batch;
    for (int i = 0; i < kBatch; ++i) appendFrame(batch, kFrameData, packet(address, kBehind));
    while (!stop.load(std::memory_order_relaxed)) {
      if (SSL_write(ssl_, batch.data(), static_cast<int>(batch.size())) <= 0) die("tunnel write failed");
    }
  }

  // Frames until `stop`, counted from `counting` on.
  void receive(const std::atomic<bool>& stop, const std::atomic<bool>& counting, std::atomic<std::uint64_t>& frames) {
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::uint64_t mine = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      char b[65536];
      int got = SSL_read(ssl_, b, sizeof b);
      if (got <= 0) {
        ERR_clear_error();
        if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
        die("tunnel read failed");
      }
      buf_.append(b, static_cast<std::size_t>(got));
      std::size_t at = 0;
      while (buf_.size() - at >= kFrameHeaderSize) {
        std::size_t length = static_cast<std::size_t>(static_cast<std::uint8_t>(buf_[at + 4])) << 8 |
                             static_cast<std::uint8_t>(buf_[at + 5]);
        if (buf_.size() - at < kFrameHeaderSize + length) break;
        if (buf_[at + 6] == kFrameData && counting.load(std::memory_order_relaxed)) ++mine;
        at += kFrameHeaderSize + length;
      }
      buf_.erase(0, at);
    }
    frames += mine;
  }

  IPv4 address = 0;

 private:
  void write(const std::string& s) {
    if (SSL_write(ssl_, s.data(), static_cast<int>(s.size())) <= 0) die("write failed");
  }
  std::string readHead() {
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      char b[16384];
      int got = SSL_read(ssl_, b, sizeof b);
      if (got <= 0) die("no answer");
      buf_.append(b, static_cast<std::size_t>(got));
    }
    auto end = buf_.find("\r\n\r\n") + 4;
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end);
    return head;
  }
  std::string exchange(const std::string& body) {
    write("POST / HTTP/1.1\r\nHost: vpn\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    std::string head = readHead();
    auto at = head.find("Content-Length: ");
    std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    while (buf_.size() < length) {
      char b[16384];
      int got = SSL_read(ssl_, b, sizeof b);
      if (got <= 0) die("short answer");
      buf_.append(b, static_cast<std::size_t>(got));
    }
    std::string out = buf_.substr(0, length);
    buf_.erase(0, length);
    return out;
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

// Packets read from `fd` until `stop`, counted from `counting` on (bounded waits,
// so the reader notices the stop).
void drain(int fd, const std::atomic<bool>& stop, const std::atomic<bool>& counting, std::atomic<std::uint64_t>& packets) {
  std::uint64_t mine = 0;
  char b[2048];
  while (!stop.load(std::memory_order_relaxed)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    while (::read(fd, b, sizeof b) > 0) {
      if (counting.load(std::memory_order_relaxed)) ++mine;
    }
  }
  packets += mine;
}

// Packets written to `fd` round the destinations until `stop`.
void flood(int fd, const std::vector<IPv4>& destinations, const std::atomic<bool>& stop) {
  std::vector<std::string> packets;
  for (IPv4 d : destinations) packets.push_back(packet(kBehind, d));
  for (std::size_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
    const auto& p = packets[i % packets.size()];
    (void)!::write(fd, p.data(), p.size());
  }
}

struct Measured {
  double packetsPerSecond = 0;
  double gatewayCores = 0;
  double busiestCore = 0;
  double switchesPerPacket = 0;
};

// Runs `threads` for the time given (after half a second of warm-up) and counts
// what `packets` gathered meanwhile, with the gateway's share of the process.
template <class Start>
Measured measure(double seconds, LoadThreads& load, std::atomic<std::uint64_t>& packets, Start start) {
  std::atomic<bool> stop{false}, counting{false};
  std::vector<std::thread> threads = start(stop, counting);
  std::this_thread::sleep_for(500ms);
  auto before = threadUse();
  auto t0 = Clock::now();
  counting = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  counting = false;
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  auto after = threadUse();
  stop = true;
  for (auto& t : threads) t.join();
  Measured m;
  m.packetsPerSecond = static_cast<double>(packets.load()) / elapsed;
  long switches = 0;
  for (const auto& [tid, use] : after) {
    if (load.own(tid)) continue;
    auto was = before.find(tid);
    const double cpu = use.seconds - (was != before.end() ? was->second.seconds : 0);
    switches += use.switches - (was != before.end() ? was->second.switches : 0);
    m.gatewayCores += cpu / elapsed;
    m.busiestCore = std::max(m.busiestCore, cpu / elapsed);
  }
  const double carried = static_cast<double>(packets.load());
  m.switchesPerPacket = carried > 0 ? static_cast<double>(switches) / carried : 0;
  return m;
}

double gbit(double pps) { return pps * kPacketSize * 8 / 1e9; }

int run(double seconds) {
  if (::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) die("mount sysfs (run it in kiv-sandbox)");
  ip({"link", "set", "lo", "up"});
  ip({"tuntap", "add", "dev", "kivtls0", "mode", "tun"});
  const int behind = plainTUN("kivbh0");
  ip({"addr", "add", "10.8.0.1/32", "dev", "kivtls0"});
  ip({"addr", "add", "10.1.0.1/32", "dev", "kivbh0"});
  for (const char* dev : {"kivtls0", "kivbh0"}) ip({"link", "set", dev, "up", "txqueuelen", "1000"});
  ip({"route", "add", "10.8.0.0/24", "dev", "kivtls0"});
  ip({"route", "add", "10.1.0.0/16", "dev", "kivbh0"});
  sysctl("ip_forward", "1");
  for (const char* c : {"all", "default", "kivtls0", "kivbh0"}) sysctl(std::string("conf/") + c + "/rp_filter", "0");
  ::fcntl(behind, F_SETFL, ::fcntl(behind, F_GETFL) | O_NONBLOCK);

  LoadThreads load;
  std::printf("%ld cores; %.1f s per run, %zu-byte packets, %d frames per TLS write\n", ::sysconf(_SC_NPROCESSORS_ONLN),
              seconds, kPacketSize, kBatch);

  // The ceiling: the same pair of devices with a plain reader and writer.
  {
    const int device = plainTUN("kivtls0");
    ::fcntl(device, F_SETFL, ::fcntl(device, F_GETFL) | O_NONBLOCK);
    for (auto [from, to, what] : {std::tuple{behind, device, "behind to tunnel device"},
                                  std::tuple{device, behind, "tunnel device to behind"}}) {
      std::atomic<std::uint64_t> got{0};
      const std::vector<IPv4> dst = {from == behind ? testing::ip("10.8.0.10") : kBehind};
      auto m = measure(seconds, load, got, [&](auto& stop, auto& counting) {
        std::vector<std::thread> t;
        t.emplace_back([&, to = to] { load.add(); drain(to, stop, counting, got); });
        t.emplace_back([&, from = from] {
          load.add();
          if (from == behind) return flood(from, dst, stop);
          std::string p = packet(testing::ip("10.8.0.10"), kBehind);
          while (!stop.load()) (void)!::write(from, p.data(), p.size());
        });
        return t;
      });
      std::printf("TUN pair ceiling, %-24s %7.3f Mpps  %6.2f Gbit/s\n", what, m.packetsPerSecond / 1e6,
                  gbit(m.packetsPerSecond));
    }
    ::close(device);
  }

  auto device = openTUN("kivtls0");
  if (!device) die(device.error().message());
  Config c = testing::gatewayConfig();
  c.PoolStart = "10.8.0.10";
  c.PoolEnd = "10.8.0.20";
  c.MaxSessions = 8;
  c.SessionSeconds = 3600;
  auto accounts = std::make_shared<testing::TestAccounts>();
  auto made = New(accounts, *device, std::move(c));
  if (!made) die(made.error().message());
  auto server = *made;
  auto tls = testing::serverTLS(testing::makeCert("vpn.example", true));
  auto listener = platform::http::listenTCP("127.0.0.1:0");
  if (!listener) die(listener.error().message());
  const int port = *platform::http::boundPort(listener->get());
  platform::http::Limits lim;
  lim.write = platform::http::Duration::max();
  platform::http::Server http([server](platform::http::Request& r, platform::http::Response& w) { server->ServeHTTP(w, r); },
                              lim, platform::http::TLS{tls.nativeHandle()});
  auto serving = std::async(std::launch::async, [&] { return http.serve(std::move(*listener)); });
  auto runCtx = platform::Context::background().withCancel();
  auto running = std::async(std::launch::async, [&] { return server->Run(runCtx); });

  std::vector<std::unique_ptr<LoadClient>> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(std::make_unique<LoadClient>(port, accounts->password));

  for (std::size_t n : {std::size_t{1}, std::size_t{4}}) {
    // Client to behind: each client sends, the reader behind counts.
    std::atomic<std::uint64_t> up{0};
    auto u = measure(seconds, load, up, [&](auto& stop, auto& counting) {
      std::vector<std::thread> t;
      t.emplace_back([&] { load.add(); drain(behind, stop, counting, up); });
      for (std::size_t i = 0; i < n; ++i) t.emplace_back([&, i] { load.add(); clients[i]->send(stop); });
      return t;
    });
    // Behind to client: one writer behind floods the tunnels' addresses, each client counts.
    std::atomic<std::uint64_t> down{0};
    std::vector<IPv4> addresses;
    for (std::size_t i = 0; i < n; ++i) addresses.push_back(clients[i]->address);
    auto d = measure(seconds, load, down, [&](auto& stop, auto& counting) {
      std::vector<std::thread> t;
      for (std::size_t i = 0; i < n; ++i) {
        t.emplace_back([&, i] { load.add(); clients[i]->receive(stop, counting, down); });
      }
      t.emplace_back([&] { load.add(); flood(behind, addresses, stop); });
      return t;
    });
    for (auto [what, m] : {std::pair{"client to behind", u}, std::pair{"behind to client", d}}) {
      const double g = gbit(m.packetsPerSecond);
      std::printf("%zu tunnel%s %-17s %6.2f Gbit/s  gateway %5.0f %% CPU (busiest thread %3.0f %%)  %.2f core per Gbit/s  "
                  "%.3f context switches per packet\n",
                  n, n == 1 ? " " : "s", what, g, m.gatewayCores * 100, m.busiestCore * 100,
                  g > 0 ? m.gatewayCores / g : 0.0, m.switchesPerPacket);
    }
    std::fflush(stdout);
  }

  clients.clear();
  http.shutdown(0s);
  (void)serving.get();
  (void)server->Close();
  runCtx.cancel();
  (void)running.get();
  ::close(behind);
  return 0;
}

}  // namespace
}  // namespace kiv::sslgateway

int main(int argc, char** argv) {
  double seconds = 3;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--seconds=")) seconds = std::max(0.5, std::atof(argv[i] + 10));
  }
  return kiv::sslgateway::run(seconds);
}
