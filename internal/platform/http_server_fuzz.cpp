// Fuzz target of the HTTP server's connection handling: raw bytes from a client
// over a Unix socket, then the end of its input. The handler reads the body
// through a small limit, reads the cookies and headers, and takes CONNECT
// requests over; every connection must end within the server's limits, and the
// answers must be well-formed.

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/http_server.h"

namespace http = kiv::platform::http;
using namespace std::chrono_literals;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void handle(http::Request& req, http::Response& res) {
  (void)req.target();
  (void)req.remoteAddress();
  const auto headers = req.headers();
  std::string answer;
  for (const auto& v : http::cookieValues(headers, "session")) answer += v + ";";
  answer += req.header("x-owner").value_or("-");
  if (req.method() == "CONNECT") {
    auto taken = res.takeOver();
    if (!taken) return;
    std::string_view head = "HTTP/1.1 200 OK\r\n\r\n";
    (void)taken->conn->write(std::span<const std::string_view>(&head, 1));
    taken->conn->setReadDeadline(std::chrono::steady_clock::now() + 1s);
    char buf[256];
    while (true) {
      auto n = taken->conn->read(buf);
      if (!n || *n == 0) break;
    }
    taken->conn->close();
    return;
  }
  const std::size_t limit = req.path().size() % 2 ? 16 : 4096;
  const auto& body = req.readBody(limit);
  if (body.exceeded) res.closeAfter();
  res.setStatus(body.error ? 400 : 200);
  res.setHeader("Content-Type", "text/plain");
  res.addHeader("Set-Cookie", "a=1");
  res.addHeader("Set-Cookie", "b=2");
  res.write(answer);
  res.write(body.bytes);
  if (req.path() == "/send") (void)res.send();
}

struct Fixture {
  Fixture() {
    char dir[] = "/tmp/kiv-http-fuzz-XXXXXX";
    check(mkdtemp(dir) != nullptr);
    path = std::string(dir) + "/s.sock";
    auto l = http::listenUnix(path);
    check(l.has_value());
    http::Limits limits;
    limits.readHeader = 300ms;
    limits.readRequest = 600ms;
    limits.write = 1s;
    limits.idle = 300ms;
    server = std::make_unique<http::Server>(handle, limits);
    serving = std::thread([this, fd = std::move(*l)]() mutable { (void)server->serve(std::move(fd)); });
    serving.detach();
  }
  std::string path;
  std::unique_ptr<http::Server> server;
  std::thread serving;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture* f = new Fixture();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(fd >= 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, f->path.c_str(), sizeof a.sun_path - 1);
  check(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
  // The server may answer and close before it has read everything: a failed
  // send is then what a real client sees too.
  std::size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);

  // Every connection ends by the server's own limits; a connection still open
  // long after them is a hang.
  const auto until = std::chrono::steady_clock::now() + 10s;
  std::string got;
  bool ended = false;
  while (!ended) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    check(left.count() > 0);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ended = true;
    } else if (got.size() < (1u << 20)) {
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  check(got.empty() || got.starts_with("HTTP/1.1 ") || got.starts_with("HTTP/1.0 "));
  return 0;
}
