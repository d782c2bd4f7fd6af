/*
 * Lets a test talk to servers in another network namespace without leaving its own. The
 * constructor of Peer starts a thread and waits until run has reported its sockets open or failed;
 * the destructor wakes that thread through a pipe and joins it. In between, run polls all sockets
 * in one loop and passes each name query to answer, which builds the reply from the zone alone and
 * keeps no state. The counters are atomic and the client lists are guarded by mu_, so tests may
 * read them while the loop runs.
 */
#pragma once
// The far end of the Dialer's tests, on a veth pair here and behind a VRF in
// the kernel tier: a name server over UDP and TCP, a TCP service and a UDP echo,
// served by one thread inside the peer's network namespace, noting who reached
// them; and the socket helpers those tests check with.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kiv::servicecontext::testpeer {

// The tests write both ports as literals in their dial addresses, so a change here must be made
// there too.
inline constexpr std::uint16_t kServicePort = 8443;
inline constexpr std::uint16_t kEchoPort = 1812;

// Takes the port in host byte order and converts it.
inline sockaddr_in inet4(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// Leaves out the port, which the kernel chooses for a client, so the result can be compared with a
// plain address.
inline std::string peerText(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return buf;
}

inline std::string boundDevice(int fd) {
  char name[IFNAMSIZ + 1] = {};
  socklen_t len = sizeof name;
  if (getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) return "<error>";
  // For an unbound socket the kernel reports length 0, which gives "". For a bound one the length
  // includes the closing zero, which strnlen drops: "vrf-mgmt" comes with length 9 and gives 8
  // characters.
  return std::string(name, strnlen(name, len));
}

// The addresses of one name; with truncateOverUDP its answer over UDP comes
// truncated, so the resolver must ask again over TCP.
struct Record {
  std::vector<std::string> v4, v6;
  bool truncateOverUDP = false;
};

// Reads two bytes, high byte first: 0x01 0x02 gives 258. The casts keep bytes from 0x80 up from
// turning negative. The caller must make sure that at + 1 is inside b.
inline std::uint16_t get16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(b[at]) << 8) |
                                    static_cast<unsigned char>(b[at + 1]));
}

inline void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

// The answer to one query, "" when it cannot be parsed.
inline std::string answer(std::string_view q, bool overUDP, const std::map<std::string, Record>& zone) {
  // The header takes 12 bytes, with the number of questions at offset 4; only queries with exactly
  // one question are answered.
  if (q.size() < 12 || get16(q, 4) != 1) return "";
  std::size_t at = 12;
  std::string name;
  // A name is a row of labels, each after its length, closed by a zero byte: svc.kiv.test arrives
  // as 3 svc 3 kiv 4 test 0.
  while (at < q.size() && q[at] != 0) {
    auto len = static_cast<unsigned char>(q[at]);
    // A label has at most 63 bytes; larger values mark compression or reserved forms, which are
    // not followed here. The second test keeps the copy below inside the query.
    if (len > 63 || at + 1 + len > q.size()) return "";
    if (!name.empty()) name += '.';
    // DNS names ignore case, so the keys of the zone must be in lower case.
    for (std::size_t i = 0; i < len; ++i) name += static_cast<char>(std::tolower(q[at + 1 + i]));
    at += 1 + len;
  }
  // at stands on the closing zero, followed by two bytes of type and two of class, five in all. A
  // name that ran to the end without its zero fails here too.
  if (at + 5 > q.size()) return "";
  std::uint16_t type = get16(q, at + 1);
  // Copied as received, with its original case, to be sent back unchanged. For svc.kiv.test at is
  // 25, so this takes 18 bytes.
  auto question = q.substr(12, at + 5 - 12);

  auto it = zone.find(name);
  std::vector<std::string> rdata;
  if (it != zone.end()) {
    // Type 1 is A and 28 is AAAA. Any other type asked of a known name gives a successful answer
    // with no records.
    for (const auto& ip : type == 1    ? it->second.v4
                          : type == 28 ? it->second.v6
                                       : std::vector<std::string>{}) {
      char buf[16];
      inet_pton(type == 1 ? AF_INET : AF_INET6, ip.c_str(), buf);
      rdata.emplace_back(buf, type == 1 ? 4 : 16);
    }
  }
  bool truncated = overUDP && it != zone.end() && it->second.truncateOverUDP;
  // A query with flags 0x0100 is answered with 0x8180, with 0x8380 when truncated and with 0x8183
  // when the name is unknown.
  std::uint16_t flags = 0x8000 | (get16(q, 2) & 0x7900) | 0x0080;  // QR, opcode and RD kept, RA
  if (truncated) flags |= 0x0200;
  if (it == zone.end()) flags |= 3;  // NXDOMAIN

  // The query's identifier comes first, so that the resolver can match the answer to its question.
  std::string out(q.substr(0, 2));
  put16(out, flags);
  put16(out, 1);
  put16(out, truncated ? 0 : static_cast<std::uint16_t>(rdata.size()));
  put16(out, 0);
  put16(out, 0);
  out += question;
  if (truncated) return out;
  for (const auto& r : rdata) {
    // A compression pointer: the two top bits mark it and the rest, 12, is the offset of the name
    // in the question.
    put16(out, 0xc00c);
    put16(out, type);
    put16(out, 1);
    // The time to live is 32 bits wide, written as two halves: 0 and 60 make 60 seconds.
    put16(out, 0);
    put16(out, 60);
    put16(out, static_cast<std::uint16_t>(r.size()));
    out += r;
  }
  return out;
}

// The name server and the TCP service on port 53 and kServicePort, the echo
// on kEchoPort; stopped and joined when destroyed.
class Peer {
 public:
  // Listens on `address` inside the namespace `ns` (under /run/netns) and
  // answers the names of `zone`.
  Peer(std::string ns, std::string address, std::map<std::string, Record> zone)
      : ns_(std::move(ns)), address_(std::move(address)), zone_(std::move(zone)) {
    if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    auto started = ready_.get_future();
    // Started in the body, when all members have been constructed, and after the future was taken
    // and the pipe made, both of which run depends on.
    thread_ = std::thread([this] { run(); });
    startError_ = started.get();
  }
  ~Peer() {
    // One byte makes stop_[0] readable and ends the loop. If run had already returned after an
    // error, the byte is simply left in the pipe. The pipe may be closed only after the join, as
    // the loop polls it.
    char c = 0;
    (void)!::write(stop_[1], &c, 1);
    thread_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  const std::string& startError() const { return startError_; }
  int udpQueries() const { return udpQueries_; }
  // Where the queries over UDP came from.
  std::vector<std::string> queryClients() const {
    // Returns a copy, since the loop may append again as soon as the lock is released.
    std::lock_guard lock(mu_);
    return queryClients_;
  }
  int tcpQueries() const { return tcpQueries_; }
  std::vector<std::string> serviceClients() const {
    std::lock_guard lock(mu_);
    return serviceClients_;
  }
  std::vector<std::string> echoClients() const {
    std::lock_guard lock(mu_);
    return echoClients_;
  }

 private:
  // Writes err only on failure, so run can open all four sockets and test it once; a later failure
  // replaces an earlier one.
  int listenOn(int type, std::uint16_t port, std::string& err) const {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    auto a = inet4(address_.c_str(), port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 16) != 0))
      err = std::string("peer socket: ") + std::strerror(errno);
    return fd;
  }

  void run() {
    // This thread alone moves into the peer's namespace; its sockets live there.
    int ns = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
      // The constructor blocks on ready_, so each way out of run must have set it first.
      ready_.set_value(std::string("setns: ") + std::strerror(errno));
      return;
    }
    ::close(ns);
    std::string err;
    int dnsUDP = listenOn(SOCK_DGRAM, 53, err);
    int dnsTCP = listenOn(SOCK_STREAM, 53, err);
    int service = listenOn(SOCK_STREAM, kServicePort, err);
    int echo = listenOn(SOCK_DGRAM, kEchoPort, err);
    ready_.set_value(err);
    if (!err.empty()) return;

    // One name-server connection over TCP, with the bytes read but not yet answered, as a read may
    // end in the middle of a message.
    struct Conn {
      int fd;
      std::string in;
    };
    std::vector<Conn> conns;
    for (;;) {
      // Rebuilt each round because connections come and go. The first five places are fixed and
      // the connections follow in the order of conns.
      std::vector<pollfd> p{{stop_[0], POLLIN, 0},
                            {dnsUDP, POLLIN, 0},
                            {dnsTCP, POLLIN, 0},
                            {service, POLLIN, 0},
                            {echo, POLLIN, 0}};
      for (const auto& c : conns) p.push_back({c.fd, POLLIN, 0});
      if (::poll(p.data(), p.size(), -1) < 0) continue;
      if (p[0].revents) break;
      char buf[4096];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      if (p[1].revents) {
        auto n = ::recvfrom(dnsUDP, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) {
          // Counted before the answer goes out, so a resolver that has its answer finds its query
          // in the count.
          ++udpQueries_;
          {
            std::lock_guard lock(mu_);
            queryClients_.push_back(peerText(from));
          }
          auto a = answer(std::string_view(buf, n), true, zone_);
          ::sendto(dnsUDP, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
      }
      if (p[2].revents) {
        int fd = ::accept4(dnsTCP, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) conns.push_back({fd, ""});
      }
      if (p[3].revents) {
        int fd = ::accept4(service, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
        // The service only notes who connected and hangs up; it neither reads nor sends.
        if (fd >= 0) {
          std::lock_guard lock(mu_);
          serviceClients_.push_back(peerText(from));
          ::close(fd);
        }
      }
      if (p[4].revents) {
        auto n = ::recvfrom(echo, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) {
          {
            std::lock_guard lock(mu_);
            echoClients_.push_back(peerText(from));
          }
          ::sendto(echo, buf, n, 0, reinterpret_cast<sockaddr*>(&from), len);
        }
      }
      // Runs to the end of p, not of conns: a connection accepted in this round is already in
      // conns but was not polled. p[5] belongs to conns[0].
      for (std::size_t i = 5; i < p.size(); ++i) {
        if (!p[i].revents) continue;
        auto& c = conns[i - 5];
        auto n = ::read(c.fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(c.fd);
          // Only marked here and erased after the loop, since erasing now would shift the places
          // that i - 5 relies on.
          c.fd = -1;
          continue;
        }
        c.in.append(buf, n);
        // Over TCP each message follows its length in two bytes, so a 30-byte query needs 32 bytes
        // here. Several queries from one read are answered in turn; an incomplete one waits for
        // more.
        while (c.in.size() >= 2 && c.in.size() >= 2u + get16(c.in, 0)) {
          auto q = c.in.substr(2, get16(c.in, 0));
          c.in.erase(0, 2 + q.size());
          ++tcpQueries_;
          std::string a;
          auto body = answer(q, false, zone_);
          put16(a, static_cast<std::uint16_t>(body.size()));
          a += body;
          (void)!::write(c.fd, a.data(), a.size());
        }
      }
      std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });
    }
    for (const auto& c : conns) ::close(c.fd);
    for (int fd : {dnsUDP, dnsTCP, service, echo}) ::close(fd);
  }

  std::string ns_, address_;
  std::map<std::string, Record> zone_;
  int stop_[2] = {-1, -1};
  std::promise<std::string> ready_;
  std::thread thread_;
  std::string startError_;
  std::atomic<int> udpQueries_{0}, tcpQueries_{0};
  // Guards the three client lists below; mutable so that the const accessors can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> queryClients_, serviceClients_, echoClients_;
};

}  // namespace kiv::servicecontext::testpeer
