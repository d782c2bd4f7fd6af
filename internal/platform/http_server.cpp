#include "platform/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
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

// A blocking socket as a Beast sync stream: every read and write waits at most
// until the current deadline, and gives up early when `wake` becomes readable.
class FdStream {
 public:
  FdStream(int fd, int wake) : fd_(fd), wake_(wake) {}
  void setDeadline(Clock::time_point d) { deadline_ = d; }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    auto it = asio::buffer_sequence_begin(buffers);
    auto end = asio::buffer_sequence_end(buffers);
    for (; it != end; ++it) {
      asio::mutable_buffer b(*it);
      if (b.size() == 0) continue;
      if (!waitFor(POLLIN, ec)) return 0;
      ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
      if (n < 0) {
        ec = beast::error_code(errno, beast::system_category());
        return 0;
      }
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      ec = {};
      return static_cast<std::size_t>(n);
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
    auto it = asio::buffer_sequence_begin(buffers);
    auto end = asio::buffer_sequence_end(buffers);
    for (; it != end; ++it) {
      asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      if (!waitFor(POLLOUT, ec)) return 0;
      ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      if (n < 0) {
        ec = beast::error_code(errno, beast::system_category());
        return 0;
      }
      ec = {};
      return static_cast<std::size_t>(n);
    }
    ec = {};
    return 0;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    beast::error_code ec;
    auto n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  // Waits until the socket is ready for `events`; false with `ec` set on time-out
  // or wake-up.
  bool waitFor(short events, beast::error_code& ec) {
    for (;;) {
      pollfd p[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
      int ms = pollMs(deadline_);
      if (ms == 0) {
        ec = asio::error::timed_out;
        return false;
      }
      int r = ::poll(p, wake_ >= 0 ? 2 : 1, ms);
      if (r < 0) {
        if (errno == EINTR) continue;
        ec = beast::error_code(errno, beast::system_category());
        return false;
      }
      if (r == 0) continue;  // re-check the deadline
      if (wake_ >= 0 && (p[1].revents & POLLIN)) {
        ec = asio::error::operation_aborted;
        return false;
      }
      return true;
    }
  }

 private:
  int fd_;
  int wake_;
  Clock::time_point deadline_ = Clock::time_point::max();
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
  ~PeerWatch() {
    if (pipe_[1] >= 0) {
      char c = 0;
      (void)!::write(pipe_[1], &c, 1);
    }
    if (thread_.joinable()) thread_.join();
    if (pipe_[0] >= 0) ::close(pipe_[0]);
    if (pipe_[1] >= 0) ::close(pipe_[1]);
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
  bool read_ = false;
  bool continued_ = false;
  BodyRead body_;
};

class ResponseImpl final : public Response {
 public:
  ResponseImpl(FdStream& stream, bool keepAlive, unsigned version, Clock::time_point writeDeadline)
      : stream_(stream), keepAlive_(keepAlive), version_(version), writeDeadline_(writeDeadline) {}

  void setHeader(std::string name, std::string value) override {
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
    bhttp::write(stream_, res, ec);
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
  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  bool sent_ = false;
  bool ok_ = true;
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

void serveConnection(const std::shared_ptr<Server::State>& st, UniqueFd conn) {
  const int fd = conn.get();
  const Limits& lim = st->limits;
  FdStream stream(fd, st->killFd.get());
  beast::flat_buffer buf;
  std::string remote = peerName(fd);
  bool first = true;

  for (;;) {
    // Idle: wait for the next request, giving up when shutdown begins.
    if (buf.size() == 0) {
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
      ~Inactive() {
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

    auto writeDeadline = Clock::now() + lim.write;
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
    ResponseImpl res(stream, keepAlive, version, writeDeadline);
    {
      PeerWatch watch(fd, ctx);
      st->handler(req, res);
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
      serveConnection(st, UniqueFd(c));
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

}  // namespace kiv::platform::http
