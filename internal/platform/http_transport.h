#pragma once
// The socket side of the HTTP server, shared by its files only: a connection's
// transport (the socket with its TLS session, never blocking inside the socket),
// the Beast stream over it with its deadline, what a handshake established, and
// the connection a handler takes over. OpenSSL, Asio and Beast appear here, so
// only the server's own .cpp files include it.

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>

#include "platform/http_server.h"

namespace kiv::platform::http::detail {

namespace beast = boost::beast;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// A deadline that means one attempt and no waiting: the event loop waits for the
// socket itself and asks again when it is ready.
constexpr Clock::time_point kNoWait = Clock::time_point::min();

// `from + d`, saturating at the end of time: a duration too long to add means no
// deadline.
inline Clock::time_point after(Clock::time_point from, Duration d) {
  if (d <= Duration::zero()) return from;
  if (from.time_since_epoch() > Clock::time_point::max().time_since_epoch() - d) return Clock::time_point::max();
  return from + d;
}

inline bool expired(Clock::time_point deadline) { return deadline != kNoWait && Clock::now() >= deadline; }

inline int pollMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left + 1, 60'000));
}


// Waits until `fd` is ready for `events`; false with `ec` set when the deadline
// passes first or `wake` (when not -1) becomes readable.
bool waitReady(int fd, short events, Clock::time_point deadline, int wake, beast::error_code& ec);

// Whether `fd` is ready for `events` now. Queuing a wait re-arms the descriptor
// in the loop's edge-triggered epoll set, which then reports readiness already
// there; the listener's and the peer watcher's rare waits look once more all the
// same and are cut short (with their `kicked` flag raised) when it is.
inline bool readyNow(int fd, short events) {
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
inline bool woke(const boost::system::error_code& ec, bool& kicked) {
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

// The BIO method that reads the socket and collects records in a SocketBIO.
BIO_METHOD* socketMethod();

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

  // The socket of a plain connection with nothing left to send, which this
  // transport then no longer owns; none (and the socket stays here) otherwise.
  UniqueFd releaseIdle() {
    if (ssl_) return {};
    std::lock_guard l(sendMu_);
    if (sendAt_ < sending_.size()) return {};
    return std::move(fd_);
  }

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
    // Bytes a non-blocking write left go first.
    for (Flushed f = flush(); f.unsent; f = flush()) {
      if (f.error != 0) {
        ec = beast::error_code(f.error, beast::system_category());
        return 0;
      }
      if (!await(POLLOUT, deadline, wake, ec)) return 0;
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

  // Non-blocking, for a connection served from the event loop. The bytes made
  // and not yet sent.
  std::size_t unsent() {
    std::lock_guard s(sendMu_);
    std::lock_guard l(mu_);
    return sending_.size() - sendAt_ + bio_.out.size();
  }

  // One read without waiting: would_block when nothing has arrived. Records the
  // read makes (a TLS key update's answer) go out as far as the socket takes
  // them, the rest with the next commit or send.
  std::size_t readNow(void* p, std::size_t n, beast::error_code& ec) {
    if (!ssl_) return read(p, n, kNoWait, -1, ec);
    std::size_t got = 0;
    int r = 0, err = 0, sysErr = 0;
    bool produced = false;
    {
      std::lock_guard l(mu_);
      ERR_clear_error();
      errno = 0;
      std::size_t before = bio_.out.size();
      r = SSL_read_ex(ssl_.get(), p, n, &got);
      produced = bio_.out.size() > before;
      if (r <= 0) {
        err = SSL_get_error(ssl_.get(), r);
        sysErr = errno;
      }
      ERR_clear_error();
    }
    if (produced) (void)flush();
    if (r > 0) {
      ec = {};
      return got;
    }
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      ec = asio::error::would_block;
    } else {
      tlsFailure(err, sysErr, ec);
    }
    return 0;
  }

  // Commits every part (each in records of its own over TLS) to the bytes to
  // send, then sends what the socket takes; the bytes still unsent.
  std::size_t commit(std::span<const std::string_view> parts, beast::error_code& ec) {
    {
      std::lock_guard l(mu_);
      if (ssl_) {
        ERR_clear_error();
        for (auto part : parts) {
          std::size_t put = 0;
          // The records go into bio_.out, which takes every byte: a write
          // completes or the session is broken.
          if (!part.empty() && SSL_write_ex(ssl_.get(), part.data(), part.size(), &put) != 1) {
            ERR_clear_error();
            ec = beast::errc::make_error_code(beast::errc::protocol_error);
            return 0;
          }
        }
      } else {
        for (auto part : parts) bio_.out.append(part);
      }
    }
    return send(ec);
  }

  // Sends what the socket takes of the bytes made; the bytes still unsent.
  std::size_t send(beast::error_code& ec) {
    Flushed f = flush();
    ec = f.error != 0 ? beast::error_code(f.error, beast::system_category()) : beast::error_code{};
    return f.unsent ? unsent() : 0;
  }

 private:
  static void tlsFailure(int err, int sysErr, beast::error_code& ec) {
    if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && sysErr == 0)) {
      ec = asio::error::eof;
    } else if (err == SSL_ERROR_SYSCALL) {
      ec = beast::error_code(sysErr, beast::system_category());
    } else {
      ec = beast::errc::make_error_code(beast::errc::protocol_error);
    }
  }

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
TLSState tlsState(SSL* ssl);

// Waits for a taken-over connection's socket on the server's event loop: one
// wait per direction, each with its deadline. The descriptor and the timers are
// used only under `mu`, by the owner's thread and the loop's alike; a wait the
// socket has not answered stays queued for the next one of its direction, so a
// connection keeps at most one queued wait per direction.
class SocketWaiter : public std::enable_shared_from_this<SocketWaiter> {
 public:
  // A wait still queued holds the waiter; the event loop's end destroys it with
  // its handlers.
  SocketWaiter(asio::io_context& io, int fd)
      : io_(io),
        desc_(io, fd),
        slots_{Slot{asio::steady_timer(io)}, Slot{asio::steady_timer(io)}},
        alarm_{asio::steady_timer(io)} {}
  ~SocketWaiter() {
    if (desc_.is_open()) (void)desc_.release();
  }

  void wait(Ready direction, Clock::time_point deadline, std::function<void(Status)> ready) {
    std::lock_guard l(mu_);
    auto i = static_cast<std::size_t>(direction);
    Slot& slot = slots_[i];
    if (closed_) return deliver(std::move(ready), fail(std::string(kConnClosed.name), kConnClosed));
    if (expired(deadline)) return deliver(std::move(ready), fail(std::string(kTimedOut.name), kTimedOut));
    slot.ready = std::move(ready);
    unsigned gen = ++slot.gen;
    if (!slot.queued) {
      slot.queued = true;
      auto dir = direction == Ready::read ? asio::posix::stream_descriptor::wait_read
                                          : asio::posix::stream_descriptor::wait_write;
      desc_.async_wait(dir, [self = shared_from_this(), i](const boost::system::error_code& ec) {
        self->answered(i, ec);
      });
    }
    // The edge-triggered loop reports no readiness that came before the wait.
    if (readyNow(desc_.native_handle(), direction == Ready::read ? POLLIN : POLLOUT)) {
      return deliver(std::exchange(slot.ready, nullptr), Status{});
    }
    if (deadline == Clock::time_point::max()) return;
    slot.timer.expires_at(deadline);
    slot.timer.async_wait([self = shared_from_this(), i, gen](const boost::system::error_code& ec) {
      if (ec) return;
      std::lock_guard held(self->mu_);
      Slot& s = self->slots_[i];
      if (s.gen != gen || !s.ready) return;
      self->deliver(std::exchange(s.ready, nullptr), fail(std::string(kTimedOut.name), kTimedOut));
    });
  }

  // Called back from the loop after what is queued there, or with kConnClosed.
  void later(std::function<void(Status)> ready) {
    std::lock_guard l(mu_);
    deliver(std::move(ready), closed_ ? Status(fail(std::string(kConnClosed.name), kConnClosed)) : Status{});
  }

  // Calls back when `at` comes, or with kConnClosed at close; replaces an alarm
  // still waiting.
  void after(Clock::time_point at, std::function<void(Status)> ready) {
    std::lock_guard l(mu_);
    if (closed_) return deliver(std::move(ready), fail(std::string(kConnClosed.name), kConnClosed));
    alarm_.ready = std::move(ready);
    unsigned gen = ++alarm_.gen;
    alarm_.timer.expires_at(at);
    alarm_.timer.async_wait([self = shared_from_this(), gen](const boost::system::error_code&) {
      std::lock_guard held(self->mu_);
      Slot& a = self->alarm_;
      if (a.gen != gen || !a.ready) return;
      self->deliver(std::exchange(a.ready, nullptr),
                    self->closed_ ? Status(fail(std::string(kConnClosed.name), kConnClosed)) : Status{});
    });
  }

  // Every wait, and the alarm, ends with kConnClosed.
  void close() {
    std::lock_guard l(mu_);
    closed_ = true;
    boost::system::error_code ignored;
    desc_.cancel(ignored);
    alarm_.timer.cancel();
  }

  // The owner goes: no answer not yet begun is given any more, and the loop
  // forgets the socket before its owner closes it.
  void forget() {
    std::lock_guard l(mu_);
    forgotten_ = true;
    for (auto* slot : {&slots_[0], &slots_[1], &alarm_}) {
      slot->ready = nullptr;
      slot->timer.cancel();
    }
    if (desc_.is_open()) (void)desc_.release();
  }

 private:
  struct Slot {
    asio::steady_timer timer;
    std::function<void(Status)> ready;
    unsigned gen = 0;
    bool queued = false;  // an async_wait of this direction is out
  };

  void answered(std::size_t i, const boost::system::error_code& ec) {
    std::lock_guard l(mu_);
    Slot& slot = slots_[i];
    slot.queued = false;
    if (!slot.ready) return;
    slot.timer.cancel();
    Status st;
    if (closed_ || ec == asio::error::operation_aborted) {
      st = fail(std::string(kConnClosed.name), kConnClosed);
    } else if (ec) {
      st = fail(Error(ec.message(), kNoKind, ec.category() == beast::system_category() ? ec.value() : 0));
    }
    deliver(std::exchange(slot.ready, nullptr), std::move(st));
  }

  // Calls `ready` from the loop, never from inside the caller's own frame, and
  // not at all once the owner has gone meanwhile.
  void deliver(std::function<void(Status)> ready, Status st) {
    if (!ready) return;
    asio::post(io_, [self = shared_from_this(), ready = std::move(ready), st = std::move(st)] {
      {
        std::lock_guard l(self->mu_);
        if (self->forgotten_) return;
      }
      ready(st);
    });
  }

  asio::io_context& io_;
  std::mutex mu_;
  asio::posix::stream_descriptor desc_;  // released, never closed: the transport owns the socket
  std::array<Slot, 2> slots_;
  Slot alarm_;  // after(): its timer, without a socket wait
  bool closed_ = false;
  bool forgotten_ = false;
};

// A connection taken over by a handler. Closing wakes every wait at once; the
// socket itself is released only with the object, so no other connection can
// inherit its number while a read or write may still use it.
class ConnImpl final : public Conn {
 public:
  // `io` runs the waits of whenReady; `keep` holds its owner alive as long as
  // the connection.
  ConnImpl(std::unique_ptr<Transport> t, asio::io_context& io, std::shared_ptr<void> keep)
      : t_(std::move(t)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), io_(io), keep_(std::move(keep)) {}
  ~ConnImpl() override {
    std::lock_guard l(waiterMu_);
    if (waiter_) waiter_->forget();
  }

  Result<std::size_t> readNow(std::span<char> buffer) override {
    if (closed_.load()) return fail(std::string(kConnClosed.name), kConnClosed);
    beast::error_code ec;
    std::size_t n = t_->readNow(buffer.data(), buffer.size(), ec);
    if (!ec) return n;
    if (ec == asio::error::eof) return std::size_t{0};
    if (ec == asio::error::would_block) return fail(std::string(kWouldBlock.name), kWouldBlock);
    return fail(errorOf(ec));
  }

  Result<std::size_t> writeNow(std::span<const std::string_view> parts) override {
    if (closed_.load()) return fail(std::string(kConnClosed.name), kConnClosed);
    std::size_t total = 0;
    for (auto p : parts) total += p.size();
    if (total > kMaxWriteNow || t_->unsent() != 0) return fail(std::string(kWriteBacklog.name), kWriteBacklog);
    beast::error_code ec;
    std::size_t left = t_->commit(parts, ec);
    if (ec) return fail(errorOf(ec));
    return left;
  }

  Result<std::size_t> flush() override {
    if (closed_.load()) return fail(std::string(kConnClosed.name), kConnClosed);
    beast::error_code ec;
    std::size_t left = t_->send(ec);
    if (ec) return fail(errorOf(ec));
    return left;
  }

  void whenReady(Ready direction, std::function<void(Status)> ready) override {
    auto deadline = at(direction == Ready::read ? readDeadline_ : writeDeadline_);
    if (auto w = waiter(ready)) w->wait(direction, deadline, std::move(ready));
  }

  void later(std::function<void(Status)> ready) override {
    if (auto w = waiter(ready)) w->later(std::move(ready));
  }

  void after(TimePoint at, std::function<void(Status)> ready) override {
    if (auto w = waiter(ready)) w->after(at, std::move(ready));
  }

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
    {
      // Before the shutdown, whose wake-up would otherwise read as readiness.
      std::lock_guard l(waiterMu_);
      if (waiter_) waiter_->close();
    }
    (void)!::write(wake_.get(), &one, sizeof one);
    ::shutdown(t_->fd(), SHUT_RDWR);
  }

 private:
  // The one waiter of the connection, made by its first use; null when it cannot
  // be made, and `ready` is then called back with the failure.
  std::shared_ptr<SocketWaiter> waiter(std::function<void(Status)>& ready) {
    std::lock_guard l(waiterMu_);
    if (!waiter_) {
      try {
        waiter_ = std::make_shared<SocketWaiter>(io_, t_->fd());
        if (closed_.load()) waiter_->close();
      } catch (const std::exception& e) {
        asio::post(io_, [ready = std::move(ready), msg = std::string(e.what())] {
          ready(fail("cannot wait for the connection: " + msg));
        });
        return nullptr;
      }
    }
    return waiter_;
  }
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
  asio::io_context& io_;
  std::shared_ptr<void> keep_;
  std::mutex waiterMu_;
  std::shared_ptr<SocketWaiter> waiter_;  // made by the first whenReady or later
  std::atomic<bool> closed_{false};
  std::atomic<Clock::rep> readDeadline_{Clock::time_point::max().time_since_epoch().count()};
  std::atomic<Clock::rep> writeDeadline_{Clock::time_point::max().time_since_epoch().count()};
};

}  // namespace kiv::platform::http::detail
