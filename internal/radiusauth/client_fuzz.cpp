// Fuzz target of the RADIUS answer checks. A UDP server on the loopback answers
// each request with the input: its first byte says which parts the target puts
// right (identifier, length, Message-Authenticator, Response Authenticator, all
// signed with the shared secret), so the attribute rules behind the
// authenticators are reached; the second byte chooses a password check or an
// accounting start.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/context.h"
#include "platform/crypto_md5.h"
#include "radiusauth/client.h"

namespace r = kiv::radiusauth;

namespace {

constexpr std::string_view kSecret = "fuzzing shared secret";
constexpr std::size_t kHeader = 20;

void check(bool ok) {
  if (!ok) std::abort();
}

// The answer to `request` that the input describes.
std::string answer(std::string_view request, std::uint8_t fix, std::string_view body) {
  std::string a(body.substr(0, 4096));
  if (a.size() < kHeader) a.resize(kHeader, '\0');
  if (fix & 1) a[1] = request[1];
  if (fix & 2) {
    a[2] = static_cast<char>(a.size() >> 8);
    a[3] = static_cast<char>(a.size() & 0xff);
  }
  if (fix & 4) {
    // Signs the first Message-Authenticator attribute that is well placed.
    for (std::size_t at = kHeader; at + 2 <= a.size();) {
      auto type = static_cast<std::uint8_t>(a[at]);
      auto len = static_cast<std::uint8_t>(a[at + 1]);
      if (len < 2 || at + len > a.size()) break;
      if (type == 80 && len == 18) {
        std::string copy = a;
        copy.replace(4, 16, request.substr(4, 16));
        copy.replace(at + 2, 16, 16, '\0');
        a.replace(at + 2, 16, kiv::platform::hmacMD5(kSecret, copy));
        break;
      }
      at += len;
    }
  }
  if (fix & 8) {
    a.replace(4, 16, kiv::platform::md5({std::string_view(a).substr(0, 4), request.substr(4, 16),
                                         std::string_view(a).substr(kHeader), kSecret}));
  }
  return a;
}

// One loopback UDP socket that answers every request with the current input.
class Server {
 public:
  Server() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    check(fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0);
    endpoint = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    std::thread([this] { run(); }).detach();
  }
  void set(std::uint8_t fix, std::string body) {
    std::lock_guard l(mu_);
    fix_ = fix;
    body_ = std::move(body);
  }
  std::string endpoint;

 private:
  void run() {
    for (;;) {
      char buf[8192];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      auto n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < static_cast<ssize_t>(kHeader)) continue;
      std::string a;
      {
        std::lock_guard l(mu_);
        a = answer(std::string_view(buf, static_cast<std::size_t>(n)), fix_, body_);
      }
      ::sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  int fd_ = -1;
  std::mutex mu_;
  std::uint8_t fix_ = 0;
  std::string body_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Server* server = new Server();
  auto fresh = [] {
    r::Config c;
    c.AuthAddress = server->endpoint;
    c.AcctAddress = server->endpoint;
    c.SourceAddress = "127.0.0.1";
    c.TimeoutSeconds = 2;
    auto made = r::Client::New(kSecret, c);
    check(made.has_value());
    return *made;
  };
  // A fresh client now and then, before its table of grants fills up and
  // refuses every later login.
  static std::shared_ptr<r::Client> client = fresh();
  static unsigned runs = 0;
  if (++runs % 2048 == 0) client = fresh();
  if (size < 2) return 0;
  server->set(data[0], std::string(reinterpret_cast<const char*>(data + 2), size - 2));
  if (data[1] & 1) {
    (void)client->SessionStart(kiv::platform::Context::background(), "alice", 1, "s-1",
                               "10.8.0.10");
  } else {
    auto grant = client->VerifyPassword("alice", "correct horse");
    if (grant) {
      check(client->ActiveGrant("alice", *grant, false));
      check(!client->ActiveGrant("alice", *grant, true));
      (void)client->GrantDeadline("alice", *grant);
    }
  }
  return 0;
}
