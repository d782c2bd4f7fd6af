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
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "platform/log.h"

namespace kiv::platform::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Answers that leave the connection unable to continue and the bodies it drains
// before keeping a connection alive.
constexpr std::size_t kDrainLimit = 256 * 1024;

// A deadline that means one attempt and no waiting: the event loop waits for the
// socket itself and asks again when it is ready.
constexpr Clock::time_point kNoWait = Clock::time_point::min();

// `from + d`, saturating at the end of time: a duration too long to add means no
// deadline.
Clock::time_point after(Clock::time_point from, Duration d) {
  if (d <= Duration::zero()) return from;
  if (from.time_since_epoch() > Clock::time_point::max().time_since_epoch() - d) return Clock::time_point::max();
  return from + d;
}

bool expired(Clock::time_point deadline) { return deadline != kNoWait && Clock::now() >= deadline; }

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

// Whether `fd` is ready for `events` now. Queuing a wait re-arms the descriptor
// in the loop's edge-triggered epoll set, which then reports readiness already
// there; the listener's and the peer watcher's rare waits look once more all the
// same and are cut short (with their `kicked` flag raised) when it is.
bool readyNow(int fd, short events) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, 0) > 0 && p.revents != 0;
}

template <class Descriptor>
void kickIfReady(Descriptor& desc, short events, bool& kicked) {
  if (!readyNow(desc.native_handle(), events)) return;
  kicked = true;
  boost::system::error_code ignored;
  desc.cancel(ignored);
}

// Whether a wait ended because the socket was ready (cut short by kickIfReady
// counts as ready).
bool woke(const boost::system::error_code& ec, bool& kicked) {
  bool k = std::exchange(kicked, false);
  return !ec || (k && ec == asio::error::operation_aborted);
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
// deadline passes or `wake` becomes readable; with kNoWait it fails with
// would_block instead and wanted() says what to wait for. Calls into the TLS session are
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
    // An idle connection keeps no record buffers.
    SSL_set_mode(ssl_.get(), SSL_MODE_RELEASE_BUFFERS);
    return true;
  }

  bool handshake(Clock::time_point deadline, int wake, beast::error_code& ec) {
    handshaken_ = tlsCall([](SSL* s) { return SSL_do_handshake(s); }, deadline, wake, ec);
    return handshaken_;
  }

  // What a call with kNoWait waits for (POLLIN, POLLOUT).
  short wanted() const { return wanted_; }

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
      if (expired(deadline)) {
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
      if (!await(POLLIN, deadline, wake, ec)) return 0;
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
      if (expired(deadline)) {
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
      if (!await(POLLOUT, deadline, wake, ec)) return 0;
    }
    ec = {};
    return total;
  }

 private:
  bool await(short events, Clock::time_point deadline, int wake, beast::error_code& ec) {
    if (deadline == kNoWait) {
      wanted_ = events;
      ec = asio::error::would_block;
      return false;
    }
    return waitReady(fd_.get(), events, deadline, wake, ec);
  }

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
  // waits only for records it made itself, never for a writer's. Without
  // waiting (the event loop, one thread) it also sends records an earlier call
  // left unsent, so asking again after the socket became writable finishes them.
  template <class Op>
  bool tlsCall(Op op, Clock::time_point deadline, int wake, beast::error_code& ec) {
    bool done = false;
    bool produced = deadline == kNoWait;
    for (;;) {
      if (expired(deadline)) {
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
      if (!await(events, deadline, wake, ec)) return false;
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
  short wanted_ = 0;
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

// A log line at most once a second, so a flood of refusals costs no more than that.
class RateLog {
 public:
  void operator()(bool quiet, std::string_view message) {
    if (quiet) return;
    const Clock::rep now = Clock::now().time_since_epoch().count();
    Clock::rep last = last_.load();
    if (last != kNever && now - last < std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count())
      return;
    if (!last_.compare_exchange_strong(last, now)) return;
    logLine(message);
  }

 private:
  static constexpr Clock::rep kNever = std::numeric_limits<Clock::rep>::min();
  std::atomic<Clock::rep> last_{kNever};
};

// A request inside its handler, on the stack of the thread that runs it.
struct RunningRequest {
  int fd = -1;
  Context ctx = Context::background();
  Clock::time_point since{};
  std::uint64_t id = 0;  // its key in the watched set; 0 while not watched
  bool listed = false;
  RunningRequest* prev = nullptr;
  RunningRequest* next = nullptr;
};

// Knows the requests inside their handlers (shutdown's last resort closes their
// sockets) and cancels a request's context when its client goes away (closes or
// resets the connection) while the handler runs. One epoll set holds the
// watched requests and the event loop watches that set, so a request costs no
// watcher thread. A handler joins the set only once it has run for kWatchAfter:
// quick answers, nearly all of them, cost no system call here, and a client that
// left before then is seen at once when its socket joins.
class PeerWatcher {
 public:
  static constexpr auto kWatchAfter = std::chrono::milliseconds(10);

  explicit PeerWatcher(asio::io_context& io) : desc_(asio::make_strand(io)), tick_(desc_.get_executor()) {}

  void start() {
    std::lock_guard l(mu_);
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return;
    boost::system::error_code ec;
    desc_.assign(ep, ec);
    if (ec) {
      ::close(ep);
      return;
    }
    ep_ = ep;
    arm();
  }

  // From the start of the handler until its end or until the socket changes hands.
  void begin(RunningRequest& r) {
    std::lock_guard l(mu_);
    r.since = Clock::now();
    r.prev = tail_;
    r.next = nullptr;
    (tail_ != nullptr ? tail_->next : head_) = &r;
    tail_ = &r;
    r.listed = true;
    if (!ticking_ && ep_ >= 0) armTick(r.since + kWatchAfter);
  }

  // Before the socket closes or changes hands; a second call does nothing.
  void end(RunningRequest& r) {
    std::lock_guard l(mu_);
    if (!r.listed) return;
    (r.prev != nullptr ? r.prev->next : head_) = r.next;
    (r.next != nullptr ? r.next->prev : tail_) = r.prev;
    r.listed = false;
    if (r.id == 0) return;
    if (ep_ >= 0) (void)::epoll_ctl(ep_, EPOLL_CTL_DEL, r.fd, nullptr);
    contexts_.erase(std::exchange(r.id, 0));
  }

  // Ends the reads and writes of every running request (shutdown after its grace).
  void shutdownRunning() {
    std::lock_guard l(mu_);
    for (RunningRequest* r = head_; r != nullptr; r = r->next) ::shutdown(r->fd, SHUT_RDWR);
  }

  void stop() {
    asio::post(desc_.get_executor(), [this] {
      std::lock_guard l(mu_);
      boost::system::error_code ec;
      desc_.close(ec);
      tick_.cancel();
      ep_ = -1;
      contexts_.clear();
      for (RunningRequest* r = head_; r != nullptr; r = r->next) r->id = 0;
    });
  }

 private:
  // Under mu_.
  void armTick(Clock::time_point at) {
    ticking_ = true;
    tick_.expires_at(at);
    tick_.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) onTick();
    });
  }

  // Handlers that have run for kWatchAfter join the watched set; the next look
  // comes when the oldest of the others gets there.
  void onTick() {
    std::lock_guard l(mu_);
    ticking_ = false;
    if (ep_ < 0) return;
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    for (RunningRequest* r = head_; r != nullptr; r = r->next) {
      if (r->id != 0) continue;
      if (now - r->since < kWatchAfter) {
        if (!next) next = r->since + kWatchAfter;
        continue;
      }
      watchLocked(*r);
    }
    if (next) armTick(*next);
  }

  // A request that cannot be watched keeps a context that ends only with the
  // handler or the server.
  void watchLocked(RunningRequest& r) {
    std::uint64_t id = ++next_;
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = id;
    try {
      contexts_.emplace(id, r.ctx);
    } catch (const std::bad_alloc&) {
      return;
    }
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, r.fd, &ev) != 0) {
      contexts_.erase(id);
      return;
    }
    r.id = id;
  }

  void arm() {
    desc_.async_wait(asio::posix::stream_descriptor::wait_read, [this](const boost::system::error_code& ec) {
      if (!woke(ec, kicked_)) return;
      epoll_event events[64];
      std::vector<Context> gone;
      {
        std::lock_guard l(mu_);
        if (ep_ < 0) return;
        int n = ::epoll_wait(ep_, events, 64, 0);
        for (int i = 0; i < n; ++i) {
          // epoll_event is packed: copy the key out before binding a reference to it.
          const std::uint64_t key = events[i].data.u64;
          auto it = contexts_.find(key);
          if (it == contexts_.end()) continue;
          gone.push_back(std::move(it->second));
          contexts_.erase(it);
        }
        arm();
      }
      for (auto& c : gone) c.cancel();
    });
    kickIfReady(desc_, POLLIN, kicked_);
  }

  std::mutex mu_;
  asio::posix::stream_descriptor desc_;
  asio::steady_timer tick_;  // armed while a running handler is not yet watched
  bool ticking_ = false;
  int ep_ = -1;
  bool kicked_ = false;
  std::uint64_t next_ = 0;
  std::unordered_map<std::uint64_t, Context> contexts_;
  RunningRequest* head_ = nullptr;  // oldest first
  RunningRequest* tail_ = nullptr;
};

class Connection;
class Listener;

}  // namespace

// Shared by the server object, its threads and every connection, so a connection
// that outlives shutdown() (a handler that ignores its ended context) never
// touches freed state. One thread of the pool runs the event loop; the one that
// reads a whole request head runs its handler there and then, and a parked spare
// takes over the loop should the handler run long, so an answer costs no
// hand-off between threads. The threads are detached and hold this state while
// they run.
struct Server::State : std::enable_shared_from_this<Server::State> {
  Handler handler;
  Limits limits;
  UniqueFd killFd;  // eventfd: readable once the grace time is over (abort everything)
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable cv;
  int connections = 0;          // accepted and neither ended nor taken over
  std::unordered_map<const Connection*, std::weak_ptr<Connection>> open;
  std::vector<std::shared_ptr<Listener>> listeners;
  Context base = Context::background().withCancel();
  SSL_CTX* tlsCtx = nullptr;  // our own reference; null: plain connections
  RateLog log;

  // Declared before everything that waits on it, so it goes last.
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> workGuard;
  PeerWatcher watcher{io};

  // The pool (under pmu).
  std::mutex pmu;
  std::condition_variable pcv;
  std::size_t threads = 0;    // alive
  std::size_t looping = 0;    // in the event loop: neither in a handler nor parked
  std::size_t parked = 0;     // spares waiting to be called back into the loop
  std::size_t wakeups = 0;    // calls not yet taken up by a parked thread
  std::size_t maxLooping = 4;  // while the loop has more work than one thread does
  std::size_t minSpares = 3;   // parked spares kept however long they wait
  // While the loop's only thread runs a handler, nobody is in the loop: a spare
  // (the watcher) looks every little while and takes the loop over once that
  // handler has run for kHandOver. It keeps looking for a while after the loop
  // was last left alone, so a run of quick handlers costs no wake-up each.
  bool watching = false;
  Clock::time_point unattendedSince{};  // the last time the loop was left alone
  bool poolStarted = false;
  bool poolStopped = false;
  // Requests whose head arrived when their thread was the loop's last: they wait
  // for a thread back from a handler, or for one more thread.
  std::deque<std::shared_ptr<Connection>> pending;
  std::uint64_t entered = 0;      // handlers begun so far
  std::uint64_t lastEntered = 0;  // at the last starvation check
  bool tickArmed = false;
  asio::steady_timer tick{asio::make_strand(io)};
  Clock::time_point spawnFailedUntil{};  // after a failed start, none before this
  Duration spawnPause{};

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (tlsCtx != nullptr) SSL_CTX_free(tlsCtx);
  }

  void logFailure(std::string_view message) { log(limits.quiet, message); }
  Status startLoops();
  void finishLoops();
  bool spawnLocked();
  bool spawnOrPauseLocked();
  enum class Entry { kRun, kPending, kRefused };
  Entry enterHandler(const std::shared_ptr<Connection>& c);
  void leaveHandler();
  bool parkLocked(std::unique_lock<std::mutex>& l);
  void armTickLocked();
  void onTick();
  void run();
};

namespace {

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
  unsigned version() const override { return parser_.get().version(); }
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


// Counts a listener's open connections and accepts while they are below the cap.
// Running out of descriptors or memory pauses accepting, a few milliseconds at
// first and up to a second, instead of spinning on a listener that stays readable.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(Server::State& st, int fd)
      : st_(st), strand_(asio::make_strand(st.io)), desc_(strand_, fd), backoff_(strand_) {}

  void start() {
    asio::post(strand_, [self = shared_from_this()] { self->arm(); });
  }
  // A connection ended or changed hands.
  void release() {
    asio::post(strand_, [self = shared_from_this()] {
      --self->open_;
      self->arm();
    });
  }
  void stop() {
    asio::post(strand_, [self = shared_from_this()] { self->finish({}); });
  }
  // After the loop has stopped, so serve() returns whatever became of stop(); the
  // listener itself closes with the stop() still queued, or with this object.
  void stopNow() {
    std::lock_guard l(mu_);
    if (!result_) result_ = Status{};
    cv_.notify_all();
  }
  // Until stop() or a failure of the listener.
  Status wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return result_.has_value(); });
    return *result_;
  }

 private:
  static constexpr int kBatch = 64;  // accepted in one turn, so one listener cannot hog a loop thread
  static constexpr auto kFirstPause = std::chrono::milliseconds(5);
  static constexpr auto kLongestPause = std::chrono::seconds(1);

  void arm() {
    if (stopped_ || waiting_ || pausing_ || open_ >= st_.limits.maxConnections) return;
    waiting_ = true;
    desc_.async_wait(asio::posix::stream_descriptor::wait_read,
                     [self = shared_from_this()](const boost::system::error_code& ec) {
                       self->waiting_ = false;
                       if (self->stopped_) return;
                       if (!woke(ec, self->kicked_))
                         return self->finish(fail("cannot wait for connections: " + ec.message()));
                       self->acceptSome();
                     });
    kickIfReady(desc_, POLLIN, kicked_);
  }

  void acceptSome();

  void pause() {
    pause_ = pause_ == Duration::zero() ? Duration(kFirstPause) : std::min<Duration>(pause_ * 2, kLongestPause);
    pausing_ = true;
    backoff_.expires_after(pause_);
    backoff_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      self->pausing_ = false;
      if (!ec) self->arm();
    });
  }

  void finish(Status s) {
    stopped_ = true;
    boost::system::error_code ignored;
    desc_.close(ignored);
    backoff_.cancel();
    std::lock_guard l(mu_);
    if (!result_) result_ = std::move(s);
    cv_.notify_all();
  }

  Server::State& st_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::posix::stream_descriptor desc_;
  asio::steady_timer backoff_;
  Duration pause_ = Duration::zero();
  std::size_t open_ = 0;
  bool waiting_ = false;
  bool kicked_ = false;
  bool pausing_ = false;
  bool stopped_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Status> result_;
};

// One accepted connection. Between requests it belongs to the event loop (its
// strand): the TLS handshake, the wait for the next request and the reading of
// the request head, each under its deadline. A whole head hands it to a worker
// thread, which runs the handler, sends the answer and hands it back (or closes
// it, or lets the handler take it over).
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum Phase : int { kHandshake, kIdle, kHead, kHandler, kClosed };

  Connection(std::shared_ptr<Server::State> st, std::shared_ptr<Listener> listener, UniqueFd fd)
      : st_(std::move(st)),
        listener_(std::move(listener)),
        strand_(asio::make_strand(st_->io)),
        fd_(fd.get()),
        transport_(std::make_unique<Transport>(std::move(fd))),
        desc_(strand_, fd_),
        timer_(strand_) {}
  ~Connection() {
    releaseDescriptor();
    finish();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Counted by the server (and its listener) from here until it ends.
  void counted() { finished_ = false; }
  void start() {
    asio::post(strand_, [self = shared_from_this()] { self->begin(); });
  }
  // From shutdown: closes the connection unless a request is under way (`all`:
  // unless a handler runs).
  void stopIdle(bool all) {
    asio::post(strand_, [self = shared_from_this(), all] {
      int p = self->phase_.load();
      if (p == kHandshake || p == kIdle || (all && p == kHead)) self->close();
    });
  }
 private:
  void begin() {
    if (phase_.load() == kClosed) return;
    // Small writes leave at once, as a tunnel's frames must (fails harmlessly on
    // a Unix socket).
    int on = 1;
    (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    remote_ = peerName(fd_);
    if (st_->tlsCtx == nullptr) return waitIdle();
    if (!transport_->startTLS(st_->tlsCtx)) return close();
    phase_ = kHandshake;
    deadline_ = after(Clock::now(), st_->limits.readHeader);
    handshake();
  }

  void handshake() {
    if (stopping()) return close();
    beast::error_code ec;
    if (transport_->handshake(kNoWait, -1, ec)) {
      tls_ = tlsState(transport_->ssl());
      return waitIdle();
    }
    if (ec != asio::error::would_block) return close();
    waitFor(transport_->wanted(), [](Connection& c) { c.handshake(); });
  }

  // Waits for the next request: at once when bytes of it are here already.
  void waitIdle() {
    if (stopping()) return close();
    phase_ = kIdle;
    parser_.reset();
    if (buf_.size() != 0 || transport_->pending()) return startHead();
    buf_.shrink_to_fit();  // an idle connection keeps no buffer
    deadline_ = after(Clock::now(), first_ ? st_->limits.readHeader : st_->limits.idle);
    waitFor(POLLIN, [](Connection& c) { c.startHead(); });
  }

  void startHead() {
    if (stopping()) return close();
    phase_ = kHead;
    first_ = false;
    start_ = Clock::now();
    deadline_ = after(start_, std::min(st_->limits.readHeader, st_->limits.readRequest));
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(st_->limits.maxHeaderBytes, UINT32_MAX)));
    parser_->body_limit(boost::none);
    parser_->eager(false);
    readHead();
  }

  void readHead() {
    const std::size_t limit = st_->limits.maxHeaderBytes;
    for (;;) {
      if (buf_.size() != 0) {
        beast::error_code ec;
        std::size_t used = parser_->put(buf_.data(), ec);
        buf_.consume(used);
        if (!ec && parser_->is_header_done()) return dispatch();
        if (ec == bhttp::error::header_limit)
          return refuse(bhttp::status::request_header_fields_too_large, "431 Request Header Fields Too Large");
        if (ec && ec != bhttp::error::need_more) return refuse(bhttp::status::bad_request, "400 Bad Request");
      }
      // What a head can still need, and a little more; the parser refuses the rest.
      std::size_t want = std::clamp<std::size_t>(limit + 1 > buf_.size() ? limit + 1 - buf_.size() : 1, 512, 16384);
      // Read into this thread's scratch space and keep only what came: the
      // connection's buffer grows by the size of the head sent, not of the
      // largest one allowed, and a busy connection allocates little per request.
      thread_local char scratch[16384];
      beast::error_code ec;
      std::size_t n = transport_->read(scratch, std::min(want, sizeof scratch), kNoWait, -1, ec);
      if (ec == asio::error::would_block) {
        return waitFor(transport_->wanted(), [](Connection& c) { c.readHead(); });
      }
      if (ec || n == 0) return close();
      auto space = buf_.prepare(n);
      std::memcpy(space.data(), scratch, n);
      buf_.commit(n);
    }
  }

  // A whole head: the handler runs here, on this loop thread, while the pool
  // keeps others in the loop; then the connection waits for its next request,
  // closes, or stays with the handler that took it over. When this thread is the
  // loop's last, the request waits until another comes free or starts.
  void dispatch() {
    phase_ = kHandler;
    switch (st_->enterHandler(shared_from_this())) {
      case Server::State::Entry::kPending:
        return;
      case Server::State::Entry::kRefused:
        st_->logFailure("http: cannot start a thread for a request; request refused");
        return refuse(bhttp::status::service_unavailable, "503 Service Unavailable");
      case Server::State::Entry::kRun:
        break;
    }
    bool again = false;
    try {
      again = runRequest();
    } catch (const std::bad_alloc&) {
      st_->logFailure("http: out of memory while serving a request");
    } catch (const std::exception& e) {
      st_->logFailure(std::string("http: request failed: ") + e.what());
    }
    st_->leaveHandler();
    if (phase_.load() == kClosed) return;  // taken over
    if (!again || stopping()) return close();
    // Pipelined bytes: the next turn of the loop reads them, so a client that
    // sends many requests at once never deepens this stack.
    if (buf_.size() != 0 || transport_->pending())
      return asio::post(strand_, [self = shared_from_this()] { self->waitIdle(); });
    waitIdle();
  }

 public:
  // A pending request: tried again on its own strand.
  void retry() {
    asio::post(strand_, [self = shared_from_this()] {
      if (self->phase_.load() == kHandler) self->dispatch();
    });
  }
  void refuseBusy() {
    asio::post(strand_, [self = shared_from_this()] {
      if (self->phase_.load() == kHandler)
        self->refuse(bhttp::status::service_unavailable, "503 Service Unavailable");
    });
  }

 private:
  bool runRequest();

  // Waits for the socket (POLLIN or POLLOUT) until deadline_, then runs `next`;
  // closes the connection when the deadline passes first.
  void waitFor(short events, void (*next)(Connection&)) {
    if (Clock::now() >= deadline_) return close();
    if (deadline_ != Clock::time_point::max() && (!timerArmed_ || timerAt_ > deadline_)) armTimer();
    auto dir = (events & POLLOUT) ? asio::posix::stream_descriptor::wait_write
                                  : asio::posix::stream_descriptor::wait_read;
    desc_.async_wait(dir, [self = shared_from_this(), next](const boost::system::error_code& ec) {
      bool ready = woke(ec, self->kicked_);
      if (self->phase_.load() == kClosed) return;
      if (!ready) return self->close();
      next(*self);
    });
    // No look of our own: queuing the wait re-arms the descriptor in the loop's
    // epoll set, which reports readiness that arrived before it.
  }

  // One timer wait at a time, kept across requests: a wait that ends before
  // deadline_ (a later request moved it on) starts the next one, so a busy
  // keep-alive connection costs no timer work per request. A deadline earlier
  // than the running wait replaces that wait.
  void armTimer() {
    timerArmed_ = true;
    timerAt_ = deadline_;
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;  // replaced or closed; whoever did that owns timerArmed_
      self->timerArmed_ = false;
      int p = self->phase_.load();
      // Only a connection the loop holds waits on its socket; the next wait
      // arms the timer again.
      if (p == kHandler || p == kClosed) return;
      if (self->deadline_ == Clock::time_point::max()) return;
      if (Clock::now() < self->deadline_) return self->armTimer();
      boost::system::error_code ignored;
      self->desc_.cancel(ignored);
    });
  }

  // Writes a fixed refusal for a request that never reached the handler (as far
  // as the socket takes it at once) and closes.
  void refuse(bhttp::status status, std::string_view text) {
    if (phase_.load() == kClosed) return;
    auto reason = bhttp::obsolete_reason(status);
    std::string answer = "HTTP/1.1 " + std::to_string(static_cast<int>(status)) + " " +
                         std::string(reason.data(), reason.size()) +
                         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                         std::to_string(text.size()) + "\r\n\r\n" + std::string(text);
    std::string_view parts[] = {answer};
    beast::error_code ec;
    (void)transport_->write(parts, kNoWait, -1, ec);
    close();
  }

  bool stopping() const { return st_->stopping.load(); }

  void releaseDescriptor() {
    if (!desc_.is_open()) return;
    (void)desc_.release();
  }

  // On the connection's strand.
  void close() {
    phase_ = kClosed;
    timer_.cancel();
    // A wait still queued completes (and finds the connection closed) rather
    // than being dropped with the descriptor, which would leave the loop
    // counting work that never ends.
    boost::system::error_code ignored;
    desc_.cancel(ignored);
    releaseDescriptor();
    transport_.reset();
    finish();
  }

  // Stops counting the connection, once.
  void finish() {
    if (finished_) return;
    finished_ = true;
    {
      std::lock_guard l(st_->mu);
      --st_->connections;
      st_->open.erase(this);
      st_->cv.notify_all();
    }
    listener_->release();
  }

  std::shared_ptr<Server::State> st_;  // first in, last out
  std::shared_ptr<Listener> listener_;
  asio::strand<asio::io_context::executor_type> strand_;
  int fd_;
  std::unique_ptr<Transport> transport_;  // owns the socket
  asio::posix::stream_descriptor desc_;   // waits on it; released, never closed
  asio::steady_timer timer_;
  bool timerArmed_ = false;  // a wait of timer_ runs, until timerAt_
  Clock::time_point timerAt_{};
  std::atomic<int> phase_{kIdle};
  bool first_ = true;
  bool kicked_ = false;
  bool finished_ = true;  // until the server counts it
  Clock::time_point start_{};
  Clock::time_point deadline_{};
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::optional<TLSState> tls_;
  std::string remote_;
};

void Listener::acceptSome() {
  for (int i = 0; i < kBatch && open_ < st_.limits.maxConnections; ++i) {
    int c = ::accept4(desc_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) break;
      if (e == EINTR || e == ECONNABORTED || e == EPROTO || e == EPERM) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        st_.logFailure(Error::fromErrno("http: accept", e).message() + "; accepting paused");
        return pause();
      }
      return finish(fail(Error::fromErrno("accept", e)));
    }
    pause_ = Duration::zero();
    UniqueFd fd(c);
    std::shared_ptr<Connection> conn;
    try {
      conn = std::make_shared<Connection>(st_.shared_from_this(), shared_from_this(), std::move(fd));
    } catch (const std::exception&) {
      // `fd` or the half-made connection closed the socket.
      st_.logFailure("http: cannot take a connection: out of memory");
      continue;
    }
    {
      std::lock_guard l(st_.mu);
      if (st_.stopping) return finish({});
      st_.open.emplace(conn.get(), conn);
      ++st_.connections;
      conn->counted();
    }
    ++open_;
    conn->start();
  }
  arm();
}

bool Connection::runRequest() {
  auto& st = *st_;
  const Limits& lim = st.limits;
  RunningRequest running;
  running.fd = fd_;
  running.ctx = st.base.withCancel();
  const Context& ctx = running.ctx;
  st.watcher.begin(running);
  struct Leave {
    PeerWatcher& watcher;
    RunningRequest& running;
    ~Leave() { watcher.end(running); }
  } leave{st.watcher, running};

  FdStream stream(*transport_, st.killFd.get());
  auto& parser = *parser_;
  const auto& hdr = parser.get();
  bool keepAlive = hdr.keep_alive();
  unsigned version = hdr.version();
  bool expectContinue = beast::iequals(hdr[bhttp::field::expect], "100-continue");

  auto writeDeadline = after(Clock::now(), lim.write);
  auto sendContinue = [&stream, expectContinue, version, writeDeadline] {
    if (!expectContinue || version < 11) return;
    static constexpr std::string_view msg = "HTTP/1.1 100 Continue\r\n\r\n";
    stream.setDeadline(writeDeadline);
    beast::error_code wec;
    asio::const_buffer b(msg.data(), msg.size());
    std::size_t done = 0;
    while (done < msg.size() && !wec) done += stream.write_some(asio::buffer(b + done), wec);
  };
  RequestImpl req(stream, buf_, parser, after(start_, lim.readRequest), ctx, remote_, sendContinue);
  ResponseImpl res(stream, keepAlive, version, writeDeadline, hdr.method() == bhttp::verb::head);
  req.setTLS(tls_ ? &*tls_ : nullptr);
  res.onTakeOver([&]() -> Result<TakenOver> {
    st.watcher.end(running);
    TakenOver t;
    auto data = buf_.data();
    t.buffered.assign(static_cast<const char*>(data.data()), data.size());
    auto conn = std::make_unique<ConnImpl>(std::move(transport_));
    buf_.consume(buf_.size());
    // The socket is the handler's now: the loop forgets it and the listener no
    // longer counts it.
    phase_ = kClosed;
    timer_.cancel();
    releaseDescriptor();
    finish();
    t.conn = std::move(conn);
    return t;
  });
  st.handler(req, res);
  if (res.takenOver()) {
    ctx.cancel();
    return false;
  }
  if (!res.sent()) (void)res.send();
  ctx.cancel();
  return res.keepAlive() && req.finishBody();
}

}  // namespace

namespace {
// Threads in the event loop while it keeps up. One waits for every socket; more
// would wake each other at every event. A loop that finds work waiting turn
// after turn for kHandOver (a burst of handshakes or of new connections) calls
// in a parked spare, up to maxLooping in all, which parks again once it finds
// nothing to do. Only the requests left pending start threads, so the spares
// a burst needs are there from the start.
constexpr std::size_t kLoopThreads = 1;
// Spares beyond this many end at once, those beyond minSpares after kIdleExit.
constexpr std::size_t kMaxParked = 16;
constexpr auto kIdleExit = std::chrono::seconds(30);
// How long a handler may hold the loop's only thread before a spare takes the
// loop over, and how long the watcher keeps looking after the loop was last
// left alone.
constexpr auto kHandOver = std::chrono::milliseconds(2);
constexpr auto kWatchFor = std::chrono::seconds(1);
// After a thread failed to start, none is tried again before this pause, which
// grows up to kLongestSpawnPause while starts keep failing: a flood of requests
// without threads costs no more than their refusals.
constexpr auto kFirstSpawnPause = std::chrono::milliseconds(5);
constexpr auto kLongestSpawnPause = std::chrono::seconds(1);
}  // namespace

Status Server::State::startLoops() {
  std::lock_guard l(pmu);
  if (poolStarted) return {};
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  maxLooping = std::clamp<std::size_t>(cores, 2, 4);
  minSpares = maxLooping - kLoopThreads;
  workGuard.emplace(io.get_executor());
  watcher.start();
  // The loop's thread and its spares, which park at once.
  std::size_t started = 0;
  while (started < maxLooping && spawnLocked()) ++started;
  if (started == 0) {
    workGuard.reset();
    return fail("cannot start the HTTP server's threads");
  }
  poolStarted = true;
  return {};
}

// A detached thread in the loop, started with pthread_create so that running out
// of threads is an error code here rather than an exception through std::thread.
bool Server::State::spawnLocked() {
  auto* self = new (std::nothrow) std::shared_ptr<State>(weak_from_this().lock());
  if (self == nullptr || !*self) {
    delete self;
    return false;
  }
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) {
    delete self;
    return false;
  }
  (void)::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t id;
  int r = ::pthread_create(
      &id, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<std::shared_ptr<State>> owner(static_cast<std::shared_ptr<State>*>(arg));
        (*owner)->run();
        return nullptr;
      },
      self);
  (void)::pthread_attr_destroy(&attr);
  if (r != 0) {
    delete self;
    return false;
  }
  ++threads;
  ++looping;
  return true;
}

namespace {
// A request waits this long for a thread back from a handler before the pool
// starts one more, at most kSpawnBurst at a time: handlers that wait (a daemon
// lock) never keep a quick route from being answered for long, and a burst of
// quick requests starts no crowd of threads.
constexpr auto kStarved = std::chrono::milliseconds(10);
constexpr std::size_t kSpawnBurst = 2;
}  // namespace

// The loop thread that read a request head runs its handler, as long as another
// stays in the loop or a spare is parked to take the loop over should the
// handler run long. Without either the request is left pending; it is refused
// when no thread can start.
Server::State::Entry Server::State::enterHandler(const std::shared_ptr<Connection>& c) {
  std::lock_guard l(pmu);
  if (looping > 1) {
    --looping;
    ++entered;
    return Entry::kRun;
  }
  if (parked > wakeups) {
    --looping;
    ++entered;
    unattendedSince = Clock::now();
    if (!watching) pcv.notify_one();  // a spare takes up watching
    return Entry::kRun;
  }
  if (poolStopped || Clock::now() < spawnFailedUntil) return Entry::kRefused;
  try {
    pending.push_back(c);
  } catch (const std::bad_alloc&) {
    return Entry::kRefused;
  }
  armTickLocked();
  return Entry::kPending;
}

// Back in the loop: the oldest pending request goes next when another thread
// stays in the loop beside this one or a spare can take this one's place.
void Server::State::leaveHandler() {
  std::shared_ptr<Connection> next;
  {
    std::lock_guard l(pmu);
    ++looping;
    if (pending.empty() || (looping < 2 && parked <= wakeups)) return;
    next = std::move(pending.front());
    pending.pop_front();
  }
  next->retry();
}

// One more thread; when none can start, no other is tried before a pause that
// grows while starts keep failing.
bool Server::State::spawnOrPauseLocked() {
  if (!spawnLocked()) {
    spawnPause = spawnPause == Duration::zero() ? Duration(kFirstSpawnPause)
                                                : std::min<Duration>(spawnPause * 2, kLongestSpawnPause);
    spawnFailedUntil = Clock::now() + spawnPause;
    return false;
  }
  spawnPause = Duration::zero();
  return true;
}

void Server::State::armTickLocked() {
  if (tickArmed || poolStopped) return;
  tickArmed = true;
  tick.expires_after(kStarved);
  tick.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) onTick();
  });
}

// Pending requests that no handler's end took up for a while get threads of
// their own; when none can start, they are refused, and no thread is tried again
// for a pause that grows while starts keep failing.
void Server::State::onTick() {
  std::vector<std::shared_ptr<Connection>> go, refused;
  {
    std::lock_guard l(pmu);
    tickArmed = false;
    if (pending.empty()) return;
    const bool stuck = entered == lastEntered;
    lastEntered = entered;
    if (stuck && !poolStopped) {
      std::size_t started = 0;
      while (started < kSpawnBurst && started < pending.size() && Clock::now() >= spawnFailedUntil) {
        if (!spawnOrPauseLocked()) break;
        ++started;
      }
      if (started == 0) {
        refused.assign(std::make_move_iterator(pending.begin()), std::make_move_iterator(pending.end()));
        pending.clear();
      } else {
        for (; started > 0 && !pending.empty(); --started) {
          go.push_back(std::move(pending.front()));
          pending.pop_front();
        }
      }
    }
    if (!pending.empty()) armTickLocked();
  }
  if (!refused.empty()) logFailure("http: cannot start a thread for a request; request refused");
  for (auto& c : refused) c->refuseBusy();
  for (auto& c : go) c->retry();
}

// A parked spare until it is called into the loop (true; the caller counted it
// there), takes over a loop left alone too long (true), or is not needed any
// more (false). One spare at a time watches the loop while handlers leave it
// alone; the others wait to be called.
bool Server::State::parkLocked(std::unique_lock<std::mutex>& l) {
  if (parked >= kMaxParked) return false;
  ++parked;
  bool watcher = false;
  bool called = false;
  auto idleSince = Clock::now();
  for (;;) {
    if (poolStopped) break;
    if (wakeups > 0) {
      --wakeups;
      called = true;
      break;
    }
    const auto now = Clock::now();
    if (looping == 0 && now - unattendedSince >= kHandOver) {
      ++looping;
      called = true;
      break;
    }
    if (!watching && (looping == 0 || now - unattendedSince < kWatchFor)) watching = watcher = true;
    if (watcher) {
      if (looping != 0 && now - unattendedSince >= kWatchFor) {
        watching = watcher = false;
        idleSince = now;
        continue;
      }
      if (looping == 0) {
        pcv.wait_until(l, unattendedSince + kHandOver);
      } else {
        pcv.wait_for(l, kHandOver);
      }
      continue;
    }
    (void)pcv.wait_for(l, kIdleExit);
    if (parked > minSpares && Clock::now() - idleSince >= kIdleExit) break;
  }
  if (watcher) watching = false;
  --parked;
  return called;
}

// A pool thread: turns of the event loop, each perhaps a whole handler. A turn
// that finds no work waiting blocks for the next event, or parks the thread when
// more than kLoopThreads are in the loop; a spare not called back for a while
// ends.
void Server::State::run() {
  std::unique_lock l(pmu);
  bool inLoop = true;
  Clock::time_point busySince{};  // turns have found work waiting since
  auto turn = [&](bool wait) -> std::size_t {
    l.unlock();
    std::size_t ran = 0;
    try {
      ran = wait ? io.run_one() : io.poll_one();
    } catch (const std::exception& e) {
      logFailure(std::string("http: ") + e.what());
      ran = 1;
    }
    l.lock();
    return ran;
  };
  for (;;) {
    std::size_t ran = turn(false);
    if (io.stopped()) break;
    if (ran == 0) {
      busySince = {};
      if (looping > kLoopThreads && !poolStopped) {
        --looping;
        inLoop = false;
        if (!parkLocked(l)) break;
        inLoop = true;  // the caller counted this thread in the loop again
        continue;
      }
      if (turn(true) == 0 || io.stopped()) break;
      continue;
    }
    const auto now = Clock::now();
    if (busySince == Clock::time_point{}) {
      busySince = now;
    } else if (now - busySince >= kHandOver && looping < maxLooping && !poolStopped) {
      busySince = now;
      if (parked > wakeups) {
        ++wakeups;
        ++looping;
        pcv.notify_one();
      }
    }
  }
  if (inLoop) --looping;
  const bool last = --threads == 0 && poolStopped;
  l.unlock();
  if (last) {
    // The loop was stopped with handlers still queued (closing connections, a
    // taken-over tunnel's last turn): they run here, so no connection stays
    // held by the stopped loop, and through it by this state.
    boost::system::error_code ignored;
    io.restart();
    try {
      io.poll(ignored);
    } catch (const std::exception& e) {
      logFailure(std::string("http: ") + e.what());
    }
  }
  // OpenSSL frees a thread's random generators only when the thread ends.
  OPENSSL_thread_stop();
  l.lock();
  pcv.notify_all();
}

// After shutdown: spares end, and the loop threads once the last connection they
// hold is closed; a handler that ignores its ended context keeps only its own
// thread, which leaves as soon as it returns.
void Server::State::finishLoops() {
  watcher.stop();
  std::vector<std::shared_ptr<Connection>> refused;
  {
    std::lock_guard l(pmu);
    poolStopped = true;
    tick.cancel();
    refused.assign(std::make_move_iterator(pending.begin()), std::make_move_iterator(pending.end()));
    pending.clear();
  }
  for (auto& c : refused) c->refuseBusy();
  refused.clear();
  {
    std::lock_guard l(pmu);
    workGuard.reset();
    pcv.notify_all();
  }
  // Every counted connection has ended by now; what is left are handlers that
  // took their connection over or ignore their ended context. The loop stops at
  // once and the last thread to leave runs what it left queued.
  io.stop();
}

Server::Server(Handler handler, Limits limits) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->limits = limits;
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
  // Workers on their way out still hold the state: wait for them, so the state
  // (and OpenSSL's part in it) ends here and not on a thread racing the
  // program's exit. A handler that ignores its ended context keeps it longer.
  auto until = Clock::now() + std::chrono::seconds(2);
  while (state_.use_count() > 1 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Status Server::serve(UniqueFd listener) {
  auto st = state_;
  if (st->stopping) return {};
  int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return fail(Error::fromErrno("listener", errno));
  if (auto s = st->startLoops(); !s) return s;
  std::shared_ptr<Listener> l;
  {
    std::lock_guard g(st->mu);
    if (st->stopping) return {};
    try {
      l = std::make_shared<Listener>(*st, listener.get());
      st->listeners.push_back(l);
    } catch (const std::exception& e) {
      return fail(std::string("cannot serve the listener: ") + e.what());
    }
    (void)listener.release();
  }
  l->start();
  return l->wait();
}

void Server::shutdown(Duration grace) {
  auto st = state_;
  std::vector<std::shared_ptr<Connection>> conns;
  auto held = [&] {
    conns.clear();
    for (auto& [key, weak] : st->open)
      if (auto c = weak.lock()) conns.push_back(std::move(c));
  };
  std::vector<std::shared_ptr<Listener>> listeners;
  {
    std::lock_guard l(st->mu);
    if (st->stopping.exchange(true)) return;
    listeners = std::move(st->listeners);
    held();
  }
  for (auto& l : listeners) l->stop();
  // Idle connections leave at once; requests in progress get the grace time.
  for (auto& c : conns) c->stopIdle(false);
  conns.clear();
  std::unique_lock l(st->mu);
  st->cv.wait_for(l, grace, [&] { return st->connections == 0; });
  if (st->connections != 0) {
    std::uint64_t one = 1;
    (void)!::write(st->killFd.get(), &one, sizeof one);
    st->base.cancel();
    st->watcher.shutdownRunning();
    held();
    l.unlock();
    for (auto& c : conns) c->stopIdle(true);
    conns.clear();
    l.lock();
    st->cv.wait_for(l, std::chrono::seconds(1), [&] { return st->connections == 0; });
  }
  l.unlock();
  st->finishLoops();
  for (auto& listener : listeners) listener->stopNow();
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
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail(Error::fromErrno("listen unix " + path, errno));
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
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail(Error::fromErrno("listen tcp " + hostPort, errno));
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
