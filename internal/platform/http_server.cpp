// The HTTP server's connections: each accepted socket through its handshake,
// its idle waits and request heads on the event loop, its handler on the loop
// thread that read the head, and the hand-over of a connection a handler takes;
// the listeners that accept them and the server's serve and shutdown.
#include "platform/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <thread>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "platform/http_server_state.h"

namespace kiv::platform::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace asio = boost::asio;

namespace detail {
namespace {

// Answers that leave the connection unable to continue and the bodies it drains
// before keeping a connection alive.
constexpr std::size_t kDrainLimit = 256 * 1024;
// How long a plain connection waits for its next request on the loop before it
// is parked as a bare socket: a busy client never pays for parking, an idle one
// soon stops holding a whole connection.
constexpr auto kParkAfter = std::chrono::milliseconds(250);

std::string stripQuery(std::string_view target) {
  auto q = target.find('?');
  return std::string(target.substr(0, q));
}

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


}  // namespace

// Counts a listener's open connections and accepts while they are below the cap.
// Running out of descriptors or memory pauses accepting, a few milliseconds at
// first and up to a second, instead of spinning on a listener that stays readable.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(Server::State& st, int fd)
      : st_(st), strand_(asio::make_strand(st.loops.front()->io)), desc_(strand_, fd), backoff_(strand_) {}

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

  Connection(std::shared_ptr<Server::State> st, RequestLoop& loop, std::shared_ptr<Listener> listener, UniqueFd fd)
      : st_(std::move(st)),
        loop_(loop),
        listener_(std::move(listener)),
        strand_(asio::make_strand(loop.io)),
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
    prepareSocket();
    if (st_->tlsCtx == nullptr) return waitIdle();
    if (!transport_->startTLS(st_->tlsCtx)) return close();
    phase_ = kHandshake;
    deadline_ = after(Clock::now(), st_->limits.readHeader);
    handshake();
  }

  void prepareSocket() {
    // Small writes leave at once, as a tunnel's frames must (fails harmlessly on
    // a Unix socket).
    int on = 1;
    (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    remote_ = peerName(fd_);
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
    const auto now = Clock::now();
    deadline_ = after(now, first_ ? st_->limits.readHeader : st_->limits.idle);
    if (st_->tlsCtx == nullptr) parkAt_ = now + kParkAfter;
    waitFor(POLLIN, [](Connection& c) { c.idleReadable(); });
  }

  // A request begins with its first bytes. The loop may wake an idle wait for
  // bytes already read (a socket new to it reports what was there before), and
  // such a wake leaves the connection waiting as it was.
  void idleReadable() {
    if (stopping()) return close();
    beast::error_code ec = readMore();
    if (ec == asio::error::would_block)
      return waitFor(transport_->wanted(), [](Connection& c) { c.idleReadable(); });
    if (ec) return close();
    startHead();
  }

  // Hands the socket to the server's idle set; keeps waiting here when it
  // cannot go there.
  void park() {
    parkAt_ = Clock::time_point::max();
    UniqueFd fd = transport_->releaseIdle();
    if (!fd.valid()) return armTimer();
    // The wait queued on the socket ends and finds the connection closed.
    phase_ = kClosed;
    timer_.cancel();
    boost::system::error_code ignored;
    desc_.cancel(ignored);
    releaseDescriptor();
    transport_.reset();
    std::shared_ptr<Listener> listener = listener_;
    if (!st_->idle.park(fd, listener, deadline_)) {
      fd = UniqueFd();
      return finish();
    }
    // Still counted by the server and the listener, now on behalf of the idle set.
    finished_ = true;
    std::lock_guard l(st_->mu);
    st_->open.erase(this);
  }

 public:
  // A parked plain socket whose next request has come, still under the
  // deadline it was parked with.
  void resume(Clock::time_point deadline) {
    asio::post(strand_, [self = shared_from_this(), deadline] {
      if (self->phase_.load() == kClosed) return;
      self->prepareSocket();
      self->phase_ = kIdle;
      self->deadline_ = deadline;
      self->parkAt_ = Clock::now() + kParkAfter;
      self->idleReadable();
    });
  }

 private:
  void startHead() {
    if (stopping()) return close();
    phase_ = kHead;
    parkAt_ = Clock::time_point::max();
    first_ = false;
    start_ = Clock::now();
    deadline_ = after(start_, std::min(st_->limits.readHeader, st_->limits.readRequest));
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(st_->limits.maxHeaderBytes, UINT32_MAX)));
    parser_->body_limit(boost::none);
    parser_->eager(false);
    readHead();
  }

  // One read without waiting, added to buf_: would_block when nothing came.
  beast::error_code readMore() {
    // What a head can still need, and a little more; the parser refuses the rest.
    const std::size_t limit = st_->limits.maxHeaderBytes;
    std::size_t want = std::clamp<std::size_t>(limit + 1 > buf_.size() ? limit + 1 - buf_.size() : 1, 512, 16384);
    // Read into this thread's scratch space and keep only what came: the
    // connection's buffer grows by the size of the head sent, not of the
    // largest one allowed, and a busy connection allocates little per request.
    thread_local char scratch[16384];
    beast::error_code ec;
    std::size_t n = transport_->read(scratch, std::min(want, sizeof scratch), kNoWait, -1, ec);
    if (ec) return ec;
    if (n == 0) return asio::error::eof;
    auto space = buf_.prepare(n);
    std::memcpy(space.data(), scratch, n);
    buf_.commit(n);
    return {};
  }

  void readHead() {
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
      beast::error_code ec = readMore();
      if (ec == asio::error::would_block) {
        return waitFor(transport_->wanted(), [](Connection& c) { c.readHead(); });
      }
      if (ec) return close();
    }
  }

  // A whole head: the handler runs here, on this loop thread, while the pool
  // keeps others in the loop; then the connection waits for its next request,
  // closes, or stays with the handler that took it over. When this thread is the
  // loop's last, the request waits until another comes free or starts; a
  // handler's end may pass its place on to it (`placed`).
  void dispatch(bool retried = false, bool placed = false) {
    phase_ = kHandler;
    switch (placed ? RequestLoop::Entry::kRun : loop_.enterHandler(shared_from_this(), retried)) {
      case RequestLoop::Entry::kPending:
        return;
      case RequestLoop::Entry::kRefused:
        st_->logFailure("http: cannot start a thread for a request; request refused");
        return refuse(bhttp::status::service_unavailable, "503 Service Unavailable");
      case RequestLoop::Entry::kRun:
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
    loop_.leaveHandler();
    if (phase_.load() == kClosed) return;  // taken over
    if (!again || stopping()) return close();
    // Pipelined bytes: the next turn of the loop reads them, so a client that
    // sends many requests at once never deepens this stack.
    if (buf_.size() != 0 || transport_->pending())
      return asio::post(strand_, [self = shared_from_this()] { self->waitIdle(); });
    waitIdle();
  }

 public:
  // A pending request: tried again on its own strand, or run there in the place
  // a handler's end passed on to it.
  void retry(bool placed) {
    asio::post(strand_, [self = shared_from_this(), placed] {
      if (self->phase_.load() == kHandler) return self->dispatch(true, placed);
      if (placed) self->loop_.returnPlace();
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
    const auto at = wakeAt();
    if (at != Clock::time_point::max() && (!timerArmed_ || timerAt_ > at)) armTimer();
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
  // than the running wait replaces that wait. An idle wait also wakes to park.
  Clock::time_point wakeAt() const { return std::min(deadline_, parkAt_); }
  void armTimer() {
    const auto at = wakeAt();
    if (at == Clock::time_point::max()) return;
    timerArmed_ = true;
    timerAt_ = at;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;  // replaced or closed; whoever did that owns timerArmed_
      self->timerArmed_ = false;
      int p = self->phase_.load();
      // Only a connection the loop holds waits on its socket; the next wait
      // arms the timer again.
      if (p == kHandler || p == kClosed) return;
      const auto now = Clock::now();
      if (p == kIdle && now >= self->parkAt_) return self->park();
      if (self->deadline_ == Clock::time_point::max()) return self->armTimer();
      if (now < self->deadline_) return self->armTimer();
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
    parkAt_ = Clock::time_point::max();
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
  RequestLoop& loop_;                  // the state's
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
  Clock::time_point parkAt_ = Clock::time_point::max();  // while waiting idle on the loop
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
    {
      std::lock_guard l(st_.mu);
      if (st_.stopping) return finish({});
      ++st_.connections;
    }
    ++open_;
    // A plain client whose request has not come yet waits parked until it does,
    // rather than as a whole connection.
    std::shared_ptr<Listener> self = shared_from_this();
    if (st_.tlsCtx == nullptr && !readyNow(fd.get(), POLLIN) &&
        st_.idle.park(fd, self, after(Clock::now(), st_.limits.readHeader)))
      continue;
    adopt(st_, std::move(fd), std::move(self), std::nullopt);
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
    // Before anything changes hands: the connection stays the server's.
    asio::io_context* loop = st.takenOverLoops.next();
    if (loop == nullptr) return fail("no thread can be started for the connection");
    st.watcher.end(running);
    TakenOver t;
    auto data = buf_.data();
    t.buffered.assign(static_cast<const char*>(data.data()), data.size());
    auto conn = std::make_unique<ConnImpl>(std::move(transport_), *loop, st_);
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


void adopt(Server::State& st, UniqueFd fd, std::shared_ptr<Listener> listener,
           std::optional<Clock::time_point> parked) {
  std::shared_ptr<Connection> conn;
  try {
    conn = std::make_shared<Connection>(st.shared_from_this(), st.nextLoop(), listener, std::move(fd));
  } catch (const std::exception&) {
    // `fd` or the half-made connection closed the socket.
    st.logFailure("http: cannot take a connection: out of memory");
    return endParked(st, *listener);
  }
  bool counted = false;
  {
    std::lock_guard l(st.mu);
    if (!st.stopping) {
      st.open.emplace(conn.get(), conn);
      conn->counted();
      counted = true;
    }
  }
  // Shutting down: the connection closes uncounted, and the count it had ends here.
  if (!counted) return endParked(st, *listener);
  if (parked) return conn->resume(*parked);
  conn->start();
}

void endParked(Server::State& st, Listener& listener) {
  {
    std::lock_guard l(st.mu);
    --st.connections;
    st.cv.notify_all();
  }
  listener.release();
}

void retry(const std::shared_ptr<Connection>& c, bool placed) { c->retry(placed); }
void refuseBusy(const std::shared_ptr<Connection>& c) { c->refuseBusy(); }

}  // namespace detail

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
  st->idle.closeAll();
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
