#include "platform/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace kiv::platform::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Answers that leave the connection unable to continue and the bodies it drains
// before keeping a connection alive.
constexpr std::size_t kDrainLimit = 256 * 1024;

int pollMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left + 1, 60'000));
}

// Waits until `fd` is ready for `events`; false with `ec` set when the deadline
// passes first or `wake` (when not -1) becomes readable.
bool waitReady(int fd, short events, Clock::time_point deadline, int wake, beast::error_code& ec) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int ms = pollMs(deadline);
    if (ms == 0) {
      ec = asio::error::timed_out;
      return false;
    }
    int r = ::poll(p, wake >= 0 ? 2 : 1, ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      ec = beast::error_code(errno, beast::system_category());
      return false;
    }
    if (r == 0) continue;  // re-check the deadline
    if (wake >= 0 && (p[1].revents & POLLIN)) {
      ec = asio::error::operation_aborted;
      return false;
    }
    return true;
  }
}

// OpenSSL writes its records into this BIO's buffer and reads from the socket
// without blocking (the callers wait in poll with their deadlines). The buffer
// lets several records leave in one send, and is sent with MSG_NOSIGNAL, so a
// peer that went away gives EPIPE instead of a signal.
struct SocketBIO {
  int fd = -1;
  bool eof = false;
  std::string out;  // records made and not yet handed to the sender
};

int bioWrite(BIO* b, const char* data, std::size_t n, std::size_t* written) {
  BIO_clear_retry_flags(b);
  static_cast<SocketBIO*>(BIO_get_data(b))->out.append(data, n);
  *written = n;
  return 1;
}

int bioRead(BIO* b, char* data, std::size_t n, std::size_t* got) {
  BIO_clear_retry_flags(b);
  auto* s = static_cast<SocketBIO*>(BIO_get_data(b));
  for (;;) {
    ssize_t r = ::recv(s->fd, data, n, MSG_DONTWAIT);
    if (r > 0) {
      *got = static_cast<std::size_t>(r);
      return 1;
    }
    if (r == 0) {
      s->eof = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(b);
    return 0;
  }
}

long bioCtrl(BIO* b, int cmd, long, void*) {
  if (cmd == BIO_CTRL_FLUSH) return 1;  // the Transport sends the buffer itself
  // The library asks this to tell the peer's end of input from a failed read.
  if (cmd == BIO_CTRL_EOF) return static_cast<SocketBIO*>(BIO_get_data(b))->eof ? 1 : 0;
  return 0;
}

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* socketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kiv socket");
    if (m == nullptr) return m;
    BIO_meth_set_write_ex(m, bioWrite);
    BIO_meth_set_read_ex(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

struct SSLFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// A connection's socket, with its TLS session when the server serves TLS. No call
// blocks inside the socket: each waits in poll until the socket is ready, the
// deadline passes or `wake` becomes readable. Calls into the TLS session are
// serialised by one mutex, sending its records by another, so one thread may
// read while another writes and neither waits for the other's system calls;
// nobody waits for the socket while holding either.
class Transport {
 public:
  explicit Transport(UniqueFd fd) : fd_(std::move(fd)) { bio_.fd = fd_.get(); }
  ~Transport() {
    if (!ssl_ || !handshaken_) return;
    {
      std::lock_guard l(mu_);
      ERR_clear_error();
      (void)SSL_shutdown(ssl_.get());  // one try at close_notify; the socket may be gone
      ERR_clear_error();
    }
    (void)flush();
  }
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  int fd() const { return fd_.get(); }
  SSL* ssl() const { return ssl_.get(); }

  // The server side of TLS with `ctx`; false when the library refuses.
  bool startTLS(SSL_CTX* ctx) {
    int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) != 0) return false;
    ssl_.reset(SSL_new(ctx));
    BIO* bio = ssl_ ? BIO_new(socketMethod()) : nullptr;
    if (bio == nullptr) return false;
    BIO_set_data(bio, &bio_);
    SSL_set_bio(ssl_.get(), bio, bio);
    SSL_set_accept_state(ssl_.get());
    // Whole records arrive in one read; a close without close_notify is an end
    // of input like any other.
    SSL_set_read_ahead(ssl_.get(), 1);
    SSL_set_options(ssl_.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    return true;
  }

  bool handshake(Clock::time_point deadline, int wake) {
    beast::error_code ec;
    handshaken_ = tlsCall([](SSL* s) { return SSL_do_handshake(s); }, deadline, wake, ec);
    return handshaken_;
  }

  // Bytes the TLS session holds that no poll on the socket would announce.
  bool pending() {
    if (!ssl_) return false;
    std::lock_guard l(mu_);
    return SSL_has_pending(ssl_.get()) == 1;
  }

  std::size_t read(void* p, std::size_t n, Clock::time_point deadline, int wake, beast::error_code& ec) {
    if (ssl_) {
      std::size_t got = 0;
      if (!tlsCall([&](SSL* s) { return SSL_read_ex(s, p, n, &got); }, deadline, wake, ec)) return 0;
      return got;
    }
    for (;;) {
      if (Clock::now() >= deadline) {
        ec = asio::error::timed_out;
        return 0;
      }
      ssize_t r = ::recv(fd_.get(), p, n, MSG_DONTWAIT);
      if (r > 0) {
        ec = {};
        return static_cast<std::size_t>(r);
      }
      if (r == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = beast::error_code(errno, beast::system_category());
        return 0;
      }
      if (!waitReady(fd_.get(), POLLIN, deadline, wake, ec)) return 0;
    }
  }

  // Every part, each in records of its own over TLS; the bytes written (all of
  // them) or 0 with ec set.
  std::size_t write(std::span<const std::string_view> parts, Clock::time_point deadline, int wake,
                    beast::error_code& ec) {
    std::size_t total = 0;
    for (auto part : parts) total += part.size();
    if (ssl_) {
      auto writeAll = [&](SSL* s) {
        for (auto part : parts) {
          std::size_t put = 0;
          if (!part.empty() && SSL_write_ex(s, part.data(), part.size(), &put) != 1) return 0;
        }
        return 1;
      };
      return tlsCall(writeAll, deadline, wake, ec) ? total : 0;
    }
    std::string joined;
    std::string_view data;
    if (parts.size() == 1) {
      data = parts[0];
    } else {
      for (auto part : parts) joined.append(part);
      data = joined;
    }
    while (!data.empty()) {
      if (Clock::now() >= deadline) {
        ec = asio::error::timed_out;
        return 0;
      }
      ssize_t r = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (r >= 0) {
        data.remove_prefix(static_cast<std::size_t>(r));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = beast::error_code(errno, beast::system_category());
        return 0;
      }
      if (!waitReady(fd_.get(), POLLOUT, deadline, wake, ec)) return 0;
    }
    ec = {};
    return total;
  }

 private:
  struct Flushed {
    int error = 0;        // errno of a failed send
    bool unsent = false;  // records left for when the socket takes more
  };

  // Sends what the socket takes of the records made so far, in the order made:
  // one sender at a time, taking the records over from the TLS side in whole.
  Flushed flush() {
    std::lock_guard s(sendMu_);
    for (;;) {
      if (sendAt_ == sending_.size()) {
        sending_.clear();
        sendAt_ = 0;
        {
          std::lock_guard l(mu_);
          std::swap(sending_, bio_.out);
        }
        if (sending_.empty()) return {};
      }
      ssize_t r = ::send(fd_.get(), sending_.data() + sendAt_, sending_.size() - sendAt_, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (r >= 0) {
        sendAt_ += static_cast<std::size_t>(r);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, true};
      return {errno, true};
    }
  }

  // Runs one TLS operation (repeated with the same arguments, as the library
  // requires, until it completes), then sends the records it made; waits for the
  // socket in the direction the library, or the unsent records, ask for. A read
  // waits only for records it made itself, never for a writer's.
  template <class Op>
  bool tlsCall(Op op, Clock::time_point deadline, int wake, beast::error_code& ec) {
    bool done = false;
    bool produced = false;
    for (;;) {
      if (Clock::now() >= deadline) {
        ec = asio::error::timed_out;
        return false;
      }
      int err = 0;
      int sysErr = 0;
      if (!done) {
        std::lock_guard l(mu_);
        ERR_clear_error();
        errno = 0;
        std::size_t before = bio_.out.size();
        int r = op(ssl_.get());
        produced = produced || bio_.out.size() > before;
        if (r > 0) {
          done = true;
        } else {
          err = SSL_get_error(ssl_.get(), r);
          sysErr = errno;
        }
        ERR_clear_error();
      }
      Flushed f;
      if (produced) f = flush();
      if (f.error != 0) {
        ec = beast::error_code(f.error, beast::system_category());
        return false;
      }
      short events = f.unsent ? POLLOUT : 0;
      if (done) {
        if (!f.unsent) {
          ec = {};
          return true;
        }
      } else if (err == SSL_ERROR_WANT_READ) {
        events |= POLLIN;
      } else if (err == SSL_ERROR_WANT_WRITE) {
        events |= POLLOUT;
      } else if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && sysErr == 0)) {
        ec = asio::error::eof;
        return false;
      } else if (err == SSL_ERROR_SYSCALL) {
        ec = beast::error_code(sysErr, beast::system_category());
        return false;
      } else {
        ec = beast::errc::make_error_code(beast::errc::protocol_error);
        return false;
      }
      if (!waitReady(fd_.get(), events, deadline, wake, ec)) return false;
    }
  }

  UniqueFd fd_;
  SocketBIO bio_;
  std::unique_ptr<SSL, SSLFree> ssl_;
  bool handshaken_ = false;
  std::mutex mu_;      // the TLS session and bio_.out
  std::mutex sendMu_;  // sending_ and sendAt_
  std::string sending_;
  std::size_t sendAt_ = 0;
};

// A connection as a Beast sync stream: every read and write waits at most until
// the current deadline, and gives up early when `wake` becomes readable.
class FdStream {
 public:
  FdStream(Transport& t, int wake) : t_(t), wake_(wake) {}
  void setDeadline(Clock::time_point d) { deadline_ = d; }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    auto it = asio::buffer_sequence_begin(buffers);
    auto end = asio::buffer_sequence_end(buffers);
    for (; it != end; ++it) {
      asio::mutable_buffer b(*it);
      if (b.size() == 0) continue;
      return t_.read(b.data(), b.size(), deadline_, wake_, ec);
    }
    ec = {};
    return 0;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    beast::error_code ec;
    auto n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, beast::error_code& ec) {
    // An answer's header and body go out together: one send, not a small
    // header segment waiting on the peer's acknowledgement.
    std::vector<std::string_view> parts;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::const_buffer b(*it);
      if (b.size() != 0) parts.emplace_back(static_cast<const char*>(b.data()), b.size());
    }
    if (parts.empty()) {
      ec = {};
      return 0;
    }
    return t_.write(parts, deadline_, wake_, ec);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    beast::error_code ec;
    auto n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  Transport& t_;
  int wake_;
  Clock::time_point deadline_ = Clock::time_point::max();
};

// What a finished handshake established, for the handlers.
std::string derOf(X509* x) {
  unsigned char* out = nullptr;
  int n = i2d_X509(x, &out);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

TLSState tlsState(SSL* ssl) {
  TLSState s;
  s.version = SSL_version(ssl);
  X509* leaf = SSL_get0_peer_certificate(ssl);
  if (leaf == nullptr) return s;
  s.peerCertificates.push_back(derOf(leaf));
  // A server's view of the peer chain leaves the leaf out; skip it when present.
  STACK_OF(X509)* sent = SSL_get_peer_cert_chain(ssl);
  for (int i = 0; i < sk_X509_num(sent); ++i) {
    std::string der = derOf(sk_X509_value(sent, i));
    if (i == 0 && der == s.peerCertificates.front()) continue;
    s.peerCertificates.push_back(std::move(der));
  }
  STACK_OF(X509)* verified = SSL_get0_verified_chain(ssl);
  if (SSL_get_verify_result(ssl) == X509_V_OK && sk_X509_num(verified) > 0) {
    std::vector<std::string> chain;
    for (int i = 0; i < sk_X509_num(verified); ++i) chain.push_back(derOf(sk_X509_value(verified, i)));
    s.verifiedChains.push_back(std::move(chain));
  }
  return s;
}

// A connection taken over by a handler. Closing wakes every wait at once; the
// socket itself is released only with the object, so no other connection can
// inherit its number while a read or write may still use it.
class ConnImpl final : public Conn {
 public:
  explicit ConnImpl(std::unique_ptr<Transport> t)
      : t_(std::move(t)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  Result<std::size_t> read(std::span<char> buffer) override {
    if (closed_.load()) return fail(std::string(kConnClosed.name), kConnClosed);
    beast::error_code ec;
    std::size_t n = t_->read(buffer.data(), buffer.size(), at(readDeadline_), wake_.get(), ec);
    if (!ec) return n;
    if (ec == asio::error::eof) return std::size_t{0};
    return fail(errorOf(ec));
  }

  Result<std::size_t> write(std::span<const std::string_view> parts) override {
    if (closed_.load()) return fail(std::string(kConnClosed.name), kConnClosed);
    beast::error_code ec;
    std::size_t n = t_->write(parts, at(writeDeadline_), wake_.get(), ec);
    if (ec) return fail(errorOf(ec));
    return n;
  }

  void setReadDeadline(TimePoint d) override { readDeadline_.store(d.time_since_epoch().count()); }
  void setWriteDeadline(TimePoint d) override { writeDeadline_.store(d.time_since_epoch().count()); }

  void close() override {
    if (closed_.exchange(true)) return;
    std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    ::shutdown(t_->fd(), SHUT_RDWR);
  }

 private:
  static Clock::time_point at(const std::atomic<Clock::rep>& d) {
    return Clock::time_point(Clock::duration(d.load()));
  }
  Error errorOf(const beast::error_code& ec) const {
    if (ec == asio::error::timed_out) return Error(std::string(kTimedOut.name), kTimedOut);
    if (ec == asio::error::operation_aborted || closed_.load())
      return Error(std::string(kConnClosed.name), kConnClosed);
    return Error(ec.message(), kNoKind, ec.category() == beast::system_category() ? ec.value() : 0);
  }

  std::unique_ptr<Transport> t_;
  UniqueFd wake_;
  std::atomic<bool> closed_{false};
  std::atomic<Clock::rep> readDeadline_{Clock::time_point::max().time_since_epoch().count()};
  std::atomic<Clock::rep> writeDeadline_{Clock::time_point::max().time_since_epoch().count()};
};

std::string stripQuery(std::string_view target) {
  auto q = target.find('?');
  return std::string(target.substr(0, q));
}

}  // namespace

// Shared by the server object and every connection thread, so a connection that
// outlives shutdown() never touches freed state.
struct Server::State {
  Handler handler;
  Limits limits;
  UniqueFd stopFd;  // eventfd: readable once shutdown begins (stop accepting, close idle)
  UniqueFd killFd;  // eventfd: readable once the grace time is over (abort everything)
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable cv;
  int connections = 0;
  std::set<int> activeFds;  // connections inside a request
  Context base = Context::background().withCancel();
  SSL_CTX* tlsCtx = nullptr;  // our own reference; null: plain connections

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (tlsCtx != nullptr) SSL_CTX_free(tlsCtx);
  }
};

namespace {

// Cancels a request's context when its client goes away (the peer closes or
// resets the connection) while the handler runs.
class PeerWatch {
 public:
  PeerWatch(int fd, Context ctx) : ctx_(std::move(ctx)) {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) {
      pipe_[0] = pipe_[1] = -1;
      return;
    }
    thread_ = std::thread([this, fd] {
      for (;;) {
        pollfd p[2] = {{fd, POLLRDHUP, 0}, {pipe_[0], POLLIN, 0}};
        int r = ::poll(p, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (p[1].revents & POLLIN)) return;
        if (p[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
          ctx_.cancel();
          return;
        }
      }
    });
  }
  ~PeerWatch() { stop(); }
  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;

  // Stops watching (before the connection changes hands); idempotent.
  void stop() {
    if (pipe_[1] >= 0) {
      char c = 0;
      (void)!::write(pipe_[1], &c, 1);
    }
    if (thread_.joinable()) thread_.join();
    if (pipe_[0] >= 0) ::close(pipe_[0]);
    if (pipe_[1] >= 0) ::close(pipe_[1]);
    pipe_[0] = pipe_[1] = -1;
  }

 private:
  Context ctx_;
  int pipe_[2] = {-1, -1};
  std::thread thread_;
};

class RequestImpl final : public Request {
 public:
  RequestImpl(FdStream& stream, beast::flat_buffer& buf, bhttp::request_parser<bhttp::buffer_body>& parser,
              Clock::time_point readDeadline, Context ctx, std::string remote,
              std::function<void()> sendContinue)
      : stream_(stream),
        buf_(buf),
        parser_(parser),
        readDeadline_(readDeadline),
        ctx_(std::move(ctx)),
        remote_(std::move(remote)),
        sendContinue_(std::move(sendContinue)) {
    const auto& h = parser_.get();
    method_ = std::string(h.method_string());
    target_ = std::string(h.target());
    path_ = stripQuery(target_);
  }

  std::string_view method() const override { return method_; }
  std::string_view target() const override { return target_; }
  std::string_view path() const override { return path_; }
  std::optional<std::string> header(std::string_view name) const override {
    const auto& h = parser_.get();
    auto it = h.find(beast::string_view(name.data(), name.size()));
    if (it == h.end()) return std::nullopt;
    return std::string(it->value());
  }
  std::vector<std::pair<std::string, std::string>> headers() const override {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& f : parser_.get()) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
    return out;
  }
  const Context& context() const override { return ctx_; }
  std::string remoteAddress() const override { return remote_; }
  const TLSState* tls() const override { return tls_; }
  void setTLS(const TLSState* tls) { tls_ = tls; }

  const BodyRead& readBody(std::size_t limit) override {
    if (read_) return body_;
    read_ = true;
    readUpTo(limit, body_);
    return body_;
  }

  // After the handler: whether the connection can carry another request.
  bool finishBody() {
    if (!read_) {
      BodyRead rest;
      readUpTo(kDrainLimit, rest);
      return !rest.error && !rest.exceeded;
    }
    return parser_.is_done();
  }

 private:
  void readUpTo(std::size_t limit, BodyRead& out) {
    if (parser_.is_done()) return;
    if (!continued_) {
      continued_ = true;
      if (sendContinue_) sendContinue_();
    }
    stream_.setDeadline(readDeadline_);
    char chunk[16 * 1024];
    while (!parser_.is_done() && out.bytes.size() <= limit) {
      std::size_t want = std::min(sizeof chunk, limit + 1 - out.bytes.size());
      auto& body = parser_.get().body();
      body.data = chunk;
      body.size = want;
      beast::error_code ec;
      bhttp::read(stream_, buf_, parser_, ec);
      out.bytes.append(chunk, want - body.size);
      if (ec == bhttp::error::need_buffer) continue;
      if (ec) {
        out.timedOut = ec == asio::error::timed_out;
        out.error = Error(out.timedOut ? "request body read timed out" : "cannot read request body: " + ec.message());
        return;
      }
    }
    if (out.bytes.size() > limit) {
      out.bytes.resize(limit);
      out.exceeded = true;
    }
  }

  FdStream& stream_;
  beast::flat_buffer& buf_;
  bhttp::request_parser<bhttp::buffer_body>& parser_;
  Clock::time_point readDeadline_;
  Context ctx_;
  std::string remote_;
  std::function<void()> sendContinue_;
  std::string method_, target_, path_;
  const TLSState* tls_ = nullptr;
  bool read_ = false;
  bool continued_ = false;
  BodyRead body_;
};

class ResponseImpl final : public Response {
 public:
  ResponseImpl(FdStream& stream, bool keepAlive, unsigned version, Clock::time_point writeDeadline, bool head)
      : stream_(stream), keepAlive_(keepAlive), version_(version), writeDeadline_(writeDeadline), head_(head) {}

  void setHeader(std::string name, std::string value) override {
    if (sent_) return;
    std::erase_if(headers_, [&](const auto& h) { return beast::iequals(h.first, name); });
    headers_.emplace_back(std::move(name), std::move(value));
  }
  void addHeader(std::string name, std::string value) override {
    if (!sent_) headers_.emplace_back(std::move(name), std::move(value));
  }
  void setStatus(int status) override {
    if (!sent_) status_ = status;
  }
  void write(std::string_view bytes) override {
    if (!sent_) body_.append(bytes);
  }
  bool sent() const override { return sent_; }
  void closeAfter() override { keepAlive_ = false; }
  void onTakeOver(std::function<Result<TakenOver>()> f) { takeOver_ = std::move(f); }
  bool takenOver() const { return taken_; }
  Result<TakenOver> takeOver() override {
    if (sent_ || !takeOver_) return fail(std::string(kNoTakeOver.name), kNoTakeOver);
    auto t = std::exchange(takeOver_, nullptr)();
    if (t) sent_ = taken_ = true;
    return t;
  }
  bool keepAlive() const { return keepAlive_ && ok_; }

  Status send() override {
    if (sent_) return {};
    sent_ = true;
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status_), version_};
    for (auto& [k, v] : headers_) res.insert(k, v);
    res.body() = std::move(body_);
    res.keep_alive(keepAlive_);
    res.prepare_payload();
    stream_.setDeadline(writeDeadline_);
    beast::error_code ec;
    if (head_) {
      bhttp::response_serializer<bhttp::string_body> sr{res};
      bhttp::write_header(stream_, sr, ec);
    } else {
      bhttp::write(stream_, res, ec);
    }
    if (ec) {
      ok_ = false;
      return fail("cannot write answer: " + ec.message());
    }
    return {};
  }

 private:
  FdStream& stream_;
  bool keepAlive_;
  unsigned version_;
  Clock::time_point writeDeadline_;
  bool head_;
  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  bool sent_ = false;
  bool ok_ = true;
  std::function<Result<TakenOver>()> takeOver_;
  bool taken_ = false;
};

// Writes a fixed refusal for a request that never reached the handler.
void refuse(FdStream& stream, Clock::time_point deadline, bhttp::status status, std::string_view text) {
  bhttp::response<bhttp::string_body> res{status, 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::connection, "close");
  res.body() = std::string(text);
  res.prepare_payload();
  stream.setDeadline(deadline);
  beast::error_code ec;
  bhttp::write(stream, res, ec);
}

std::string peerName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return {};
}

// `counted` turns false when a handler takes the connection over: from then on
// the connection is no longer the server's to count.
void serveConnection(const std::shared_ptr<Server::State>& st, UniqueFd conn, bool& counted) {
  const int fd = conn.get();
  const Limits& lim = st->limits;
  // Small writes leave at once, as a tunnel's frames must (fails harmlessly on a
  // Unix socket).
  int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  auto transport = std::make_unique<Transport>(std::move(conn));
  std::optional<TLSState> tls;
  if (st->tlsCtx != nullptr) {
    if (!transport->startTLS(st->tlsCtx) ||
        !transport->handshake(Clock::now() + lim.readHeader, st->stopFd.get())) {
      return;
    }
    tls = tlsState(transport->ssl());
  }
  FdStream stream(*transport, st->killFd.get());
  beast::flat_buffer buf;
  std::string remote = peerName(fd);
  bool first = true;

  for (;;) {
    // Idle: wait for the next request, giving up when shutdown begins.
    if (buf.size() == 0 && !transport->pending()) {
      auto until = Clock::now() + (first ? lim.readHeader : lim.idle);
      pollfd p[2] = {{fd, POLLIN, 0}, {st->stopFd.get(), POLLIN, 0}};
      bool ready = false;
      while (!ready) {
        int ms = pollMs(until);
        if (ms == 0) return;
        int r = ::poll(p, 2, ms);
        if (r < 0 && errno != EINTR) return;
        if (r <= 0) continue;
        if (p[1].revents & POLLIN) return;
        ready = true;
      }
    }
    first = false;
    auto start = Clock::now();
    {
      std::lock_guard l(st->mu);
      if (st->stopping) return;
      st->activeFds.insert(fd);
    }
    struct Inactive {
      const std::shared_ptr<Server::State>& st;
      int fd;
      bool armed = true;
      ~Inactive() {
        if (!armed) return;
        std::lock_guard l(st->mu);
        st->activeFds.erase(fd);
        st->cv.notify_all();
      }
    } inactive{st, fd};

    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(lim.maxHeaderBytes));
    parser.body_limit(boost::none);
    stream.setDeadline(start + std::min(lim.readHeader, lim.readRequest));
    beast::error_code ec;
    bhttp::read_header(stream, buf, parser, ec);
    if (ec) {
      if (ec == bhttp::error::header_limit)
        refuse(stream, Clock::now() + std::chrono::seconds(5), bhttp::status::request_header_fields_too_large,
               "431 Request Header Fields Too Large");
      else if (ec != asio::error::eof && ec != asio::error::timed_out && ec != asio::error::operation_aborted &&
               ec != bhttp::error::end_of_stream && ec != asio::error::connection_reset)
        refuse(stream, Clock::now() + std::chrono::seconds(5), bhttp::status::bad_request, "400 Bad Request");
      return;
    }

    const auto& hdr = parser.get();
    bool keepAlive = hdr.keep_alive();
    unsigned version = hdr.version();
    bool expectContinue = beast::iequals(hdr[bhttp::field::expect], "100-continue");

    // Duration::max() is "no write limit": no deadline rather than an overflow.
    auto writeDeadline = lim.write == Duration::max() ? Clock::time_point::max() : Clock::now() + lim.write;
    auto ctx = st->base.withCancel();
    auto sendContinue = [&stream, expectContinue, version, writeDeadline] {
      if (!expectContinue || version < 11) return;
      static constexpr std::string_view msg = "HTTP/1.1 100 Continue\r\n\r\n";
      stream.setDeadline(writeDeadline);
      beast::error_code wec;
      asio::const_buffer b(msg.data(), msg.size());
      std::size_t done = 0;
      while (done < msg.size() && !wec) done += stream.write_some(asio::buffer(b + done), wec);
    };
    RequestImpl req(stream, buf, parser, start + lim.readRequest, ctx, remote, sendContinue);
    ResponseImpl res(stream, keepAlive, version, writeDeadline, hdr.method() == bhttp::verb::head);
    req.setTLS(tls ? &*tls : nullptr);
    std::optional<PeerWatch> watch;
    res.onTakeOver([&]() -> Result<TakenOver> {
      watch.reset();
      {
        std::lock_guard l(st->mu);
        st->activeFds.erase(fd);
        --st->connections;
        st->cv.notify_all();
      }
      inactive.armed = false;
      counted = false;
      TakenOver t;
      auto data = buf.data();
      t.buffered.assign(static_cast<const char*>(data.data()), data.size());
      buf.consume(buf.size());
      t.conn = std::make_unique<ConnImpl>(std::move(transport));
      return t;
    });
    watch.emplace(fd, ctx);
    st->handler(req, res);
    watch.reset();
    if (res.takenOver()) {
      // The stream, the parser's buffer and the socket are the handler's now.
      ctx.cancel();
      return;
    }
    if (!res.sent()) (void)res.send();
    ctx.cancel();
    bool again = res.keepAlive() && req.finishBody();
    if (!again || st->stopping) return;
  }
}

}  // namespace

Server::Server(Handler handler, Limits limits) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->limits = limits;
  state_->stopFd = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  state_->killFd = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

Server::Server(Handler handler, Limits limits, TLS tls) : Server(std::move(handler), limits) {
  if (tls.context != nullptr) {
    auto* ctx = static_cast<SSL_CTX*>(tls.context);
    SSL_CTX_up_ref(ctx);
    state_->tlsCtx = ctx;
  }
}

Server::~Server() {
  if (!state_->stopping) shutdown(std::chrono::seconds(0));
}

Status Server::serve(UniqueFd listener) {
  auto st = state_;
  for (;;) {
    pollfd p[2] = {{listener.get(), POLLIN, 0}, {st->stopFd.get(), POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("poll", errno));
    }
    if (p[1].revents & POLLIN) return {};
    if (!(p[0].revents & POLLIN)) continue;
    int c = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EMFILE || errno == ENFILE)
        continue;
      return fail(Error::fromErrno("accept", errno));
    }
    {
      std::lock_guard l(st->mu);
      if (st->stopping) {
        ::close(c);
        return {};
      }
      ++st->connections;
    }
    std::thread([st, c] {
      bool counted = true;
      serveConnection(st, UniqueFd(c), counted);
      // OpenSSL frees a thread's random generators only when the thread ends,
      // which may come after shutdown has returned and the process has exited.
      OPENSSL_thread_stop();
      if (!counted) return;
      std::lock_guard l(st->mu);
      --st->connections;
      st->cv.notify_all();
    }).detach();
  }
}

void Server::shutdown(Duration grace) {
  auto st = state_;
  std::uint64_t one = 1;
  {
    std::lock_guard l(st->mu);
    st->stopping = true;
  }
  (void)!::write(st->stopFd.get(), &one, sizeof one);
  std::unique_lock l(st->mu);
  // Idle connections leave at once on stopFd; requests in progress get the grace time.
  st->cv.wait_for(l, grace, [&] { return st->connections == 0; });
  if (st->connections == 0) return;
  (void)!::write(st->killFd.get(), &one, sizeof one);
  st->base.cancel();
  for (int fd : st->activeFds) ::shutdown(fd, SHUT_RDWR);
  st->cv.wait_for(l, std::chrono::seconds(1), [&] { return st->connections == 0; });
}

Result<UniqueFd> listenUnix(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return fail("socket path is too long: " + path);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(Error::fromErrno("socket", errno));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail(Error::fromErrno("listen unix " + path, errno));
  if (::listen(fd.get(), 128) != 0) return fail(Error::fromErrno("listen unix " + path, errno));
  return fd;
}

Result<UniqueFd> listenTCP(const std::string& hostPort) {
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) return fail("invalid listen address " + hostPort);
  std::string host = hostPort.substr(0, colon);
  std::string port = hostPort.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int portNum = 0;
  try {
    std::size_t used = 0;
    portNum = std::stoi(port, &used);
    if (used != port.size() || portNum < 0 || portNum > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return fail("invalid listen address " + hostPort);
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  if (host.empty()) host = "0.0.0.0";
  if (auto* a4 = reinterpret_cast<sockaddr_in*>(&ss); ::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<std::uint16_t>(portNum));
    len = sizeof(sockaddr_in);
  } else if (auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss); ::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<std::uint16_t>(portNum));
    len = sizeof(sockaddr_in6);
    family = AF_INET6;
  } else {
    return fail("invalid listen address " + hostPort);
  }
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(Error::fromErrno("socket", errno));
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return fail(Error::fromErrno("listen tcp " + hostPort, errno));
  if (::listen(fd.get(), 128) != 0) return fail(Error::fromErrno("listen tcp " + hostPort, errno));
  return fd;
}

Result<int> boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fail(Error::fromErrno("getsockname", errno));
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return fail("listener has no port");
}

std::vector<std::string> cookieValues(const std::vector<std::pair<std::string, std::string>>& headers,
                                      std::string_view name) {
  auto ows = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  std::vector<std::string> out;
  for (const auto& [key, line] : headers) {
    if (!beast::iequals(key, "cookie")) continue;
    std::string_view rest = line;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view part = ows(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      auto eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view v = part.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      out.emplace_back(v);
    }
  }
  return out;
}

}  // namespace kiv::platform::http
