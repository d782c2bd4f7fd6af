#pragma once
// An HTTP/1.1 server over stream listeners (Unix or TCP), with the limits the
// services need: open connections per listener, time to read the header, time to
// read the whole request, time to write the answer, idle keep-alive time and a
// header size cap. Connections are dealt round a few event loops, one per core
// up to four, each with its own epoll set and threads: a loop's thread handshakes,
// reads request heads and keeps idle connections, a handler runs on the loop
// thread that read its head, and a spare takes that one's place in the loop
// should the handler run for more than a moment. So an idle connection costs no
// thread, a running handler exactly one, a quick answer no hand-off between
// threads, and the loops never wait for each other. Handlers are plain functions of a
// Request and a Response; the body is read only when and as far as the handler
// asks, so each route can set its own limit. Boost.Asio and Beast do the waiting,
// parsing and serialising inside the server's own .cpp files.
//
// Over TLS the server handshakes each connection itself (OpenSSL stays inside
// the server's own files). A handler may take its connection over (CONNECT
// tunnels): the server then hands it the raw byte stream and leaves the
// connection alone.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/files.h"

namespace kiv::platform::http {

using Duration = std::chrono::steady_clock::duration;

// Durations saturate: Duration::max() (or any duration too long to add to the
// clock) means no deadline at all.
struct Limits {
  Duration readHeader = std::chrono::seconds(5);
  Duration readRequest = std::chrono::seconds(15);  // header and body, from the first byte
  Duration write = std::chrono::seconds(905);       // from the end of the header to the last byte out;
                                                    // Duration::max(): no write limit
  Duration idle = std::chrono::seconds(30);         // between requests of one connection
  std::size_t maxHeaderBytes = 8192;
  // Open connections of one listener; at the cap the listener accepts nothing
  // more until one ends. A taken-over connection no longer counts.
  std::size_t maxConnections = 4096;
  // No log line at all (connections refused for want of a thread or memory,
  // descriptor exhaustion), for a service that discards its server's messages.
  bool quiet = false;
};

// Serving TLS: every accepted connection handshakes with this OpenSSL SSL_CTX*
// (passed as void* so OpenSSL stays out of this header) within Limits::readHeader
// before its first request. The server holds its own reference to the context.
struct TLS {
  void* context = nullptr;
};

// What the TLS handshake of a request's connection established.
struct TLSState {
  int version = 0;  // protocol version on the wire (0x0304 for TLS 1.3)
  // Certificates the peer sent, DER, leaf first.
  std::vector<std::string> peerCertificates;
  // The chain the TLS library verified (DER, leaf first, trust anchor last); empty
  // when no peer certificate was verified.
  std::vector<std::vector<std::string>> verifiedChains;
};

// A read or write of a taken-over connection ran past its deadline.
inline constexpr ErrorKind kTimedOut{"i/o timeout"};
// A taken-over connection was closed (by close(), perhaps from another thread).
inline constexpr ErrorKind kConnClosed{"use of closed network connection"};
// This answer cannot hand its connection over.
inline constexpr ErrorKind kNoTakeOver{"connection cannot be taken over"};

using TimePoint = std::chrono::steady_clock::time_point;

// A non-blocking read found nothing to read; wait with Conn::whenReady.
inline constexpr ErrorKind kWouldBlock{"operation would block"};
// A non-blocking write came while an earlier one's bytes were still unsent, or
// with more than kMaxWriteNow bytes: nothing of it was written.
inline constexpr ErrorKind kWriteBacklog{"connection write backlog full"};
// The most one non-blocking write takes: 36 tunnel frames of 1,304 bytes fit.
inline constexpr std::size_t kMaxWriteNow = 64 * 1024;

// A direction to wait for.
enum class Ready { read, write };

// A connection taken over from the server: the raw byte stream, through TLS when
// the server serves TLS. One thread may read while another writes; close() may
// come from any thread and ends reads and writes in progress at once. Its
// callbacks all run on one event-loop thread, which it shares with other taken-
// over connections.
class Conn {
 public:
  virtual ~Conn() = default;
  // At least one and at most buffer.size() bytes; 0 at the end of input.
  // kTimedOut once the read deadline has passed, kConnClosed after close().
  virtual Result<std::size_t> read(std::span<char> buffer) = 0;
  // Writes every part and says how many bytes that was; over TLS each part goes
  // in TLS records of its own, so a reader of records sees the parts apart. The
  // parts leave in as few socket writes as the socket takes. kTimedOut,
  // kConnClosed as read.
  virtual Result<std::size_t> write(std::span<const std::string_view> parts) = 0;

  // Without waiting, for a connection served from the server's event loop. A
  // writer that stalls buffers at most one write's bytes, so a peer that stops
  // reading grows nothing.
  //
  // At least one and at most buffer.size() bytes; 0 at the end of input;
  // kWouldBlock when nothing has arrived. Read until kWouldBlock before waiting.
  virtual Result<std::size_t> readNow(std::span<char> buffer) = 0;
  // Commits every part at once (over TLS each in records of its own, as write
  // does) and sends what the socket takes; says how many bytes are still unsent,
  // 0 when everything left. The unsent bytes leave with flush(), never twice.
  // kWriteBacklog, with nothing written, while bytes are still unsent or when the
  // parts come to more than kMaxWriteNow bytes.
  virtual Result<std::size_t> writeNow(std::span<const std::string_view> parts) = 0;
  // Sends what the socket takes of the unsent bytes; says how many are left.
  virtual Result<std::size_t> flush() = 0;
  // Calls `ready` once, on the connection's event-loop thread and never from
  // inside this call, when the socket is ready in that direction, with kTimedOut
  // once that direction's deadline passes first, or kConnClosed after close().
  // One wait per direction at a time; a wait still queued is not called once the
  // connection is gone.
  virtual void whenReady(Ready direction, std::function<void(Status)> ready) = 0;
  // Calls `ready` once, on the connection's event-loop thread and never from
  // inside this call, after what is waiting there already; with kConnClosed after
  // close(). For a callback that leaves its turn with input still to read: the
  // TLS layer may hold bytes that no wait would report. Not called once the
  // connection is gone.
  virtual void later(std::function<void(Status)> ready) = 0;
  // Calls `ready` once, on the connection's event-loop thread, when `at` has
  // come; with kConnClosed, without waiting for `at`, after close(). One at a
  // time: a second call replaces the first, which is then not called. Not called
  // once the connection is gone.
  virtual void after(TimePoint at, std::function<void(Status)> ready) = 0;

  virtual void setReadDeadline(TimePoint deadline) = 0;
  virtual void setWriteDeadline(TimePoint deadline) = 0;
  virtual void close() = 0;
};

struct TakenOver {
  std::unique_ptr<Conn> conn;
  // Bytes the client sent after the request head that the server had already
  // read; they come before anything conn reads.
  std::string buffered;
};

// What a body read gave: the bytes up to the limit, whether more followed, or why
// the read failed. A body of exactly `limit` bytes is not `exceeded`.
struct BodyRead {
  std::string bytes;
  bool exceeded = false;
  bool timedOut = false;       // the request's read time ran out
  std::optional<Error> error;  // any failure, timedOut included
};

class Request {
 public:
  virtual ~Request() = default;
  virtual std::string_view method() const = 0;
  // The request target as sent, and its path without the query string.
  virtual std::string_view target() const = 0;
  virtual std::string_view path() const = 0;
  // The HTTP version as 10 × major + minor: 11 for HTTP/1.1, 10 for HTTP/1.0.
  virtual unsigned version() const { return 11; }
  // The first value of a header (names compared ignoring case).
  virtual std::optional<std::string> header(std::string_view name) const = 0;
  virtual std::vector<std::pair<std::string, std::string>> headers() const = 0;
  // Reads the body through `limit` bytes (at most limit + 1 bytes are read). Call
  // once; a second call returns what the first read.
  virtual const BodyRead& readBody(std::size_t limit) = 0;
  // Ends when the client goes away or the server stops for good.
  virtual const Context& context() const = 0;
  // The peer of a TCP connection ("address:port"), empty on a Unix socket.
  virtual std::string remoteAddress() const = 0;
  // The connection's TLS handshake; null when the request came without TLS.
  virtual const TLSState* tls() const { return nullptr; }
};

class Response {
 public:
  virtual ~Response() = default;
  // Sets a header, replacing every value set before under that name (names
  // compared ignoring case).
  virtual void setHeader(std::string name, std::string value) = 0;
  // Adds one more value under a name (several Set-Cookie lines, say). Answers that
  // keep one value per name fall back to setHeader.
  virtual void addHeader(std::string name, std::string value) { setHeader(std::move(name), std::move(value)); }
  virtual void setStatus(int status) = 0;
  virtual void write(std::string_view bytes) = 0;
  // Sends status, headers and the body written so far, with its length; later
  // writes are dropped. The answer to a HEAD request carries the length but no
  // body. The server sends any answer not sent when the handler returns. Use it
  // to deliver an answer before starting work that follows it.
  virtual Status send() = 0;
  virtual bool sent() const = 0;
  // Close the connection after this answer instead of keeping it alive.
  virtual void closeAfter() = 0;
  // Hands the connection to the handler before any answer was sent: the server
  // sends nothing more, stops counting the connection (shutdown neither waits for
  // nor closes it) and forgets it when the handler returns. kNoTakeOver when this
  // answer cannot do it (an answer already sent, a test double); another error when
  // the hand-over itself failed (no thread for the connection's loop), which
  // leaves the answer to the handler.
  virtual Result<TakenOver> takeOver() { return fail(std::string(kNoTakeOver.name), kNoTakeOver); }
};

using Handler = std::function<void(Request&, Response&)>;

class Server {
 public:
  Server(Handler handler, Limits limits);
  Server(Handler handler, Limits limits, TLS tls);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections on the listener until shutdown(); returns then, or with an
  // error when accepting fails for another reason. Running out of descriptors or
  // memory pauses accepting (a few milliseconds, growing to a second) instead.
  Status serve(UniqueFd listener);

  // Stops accepting at once, closes idle connections, lets requests in progress
  // finish until `grace` has passed, then closes the rest. Returns when every
  // connection has ended, or a second after the grace time when a handler ignores
  // its ended context; the server's own threads have stopped by then.
  void shutdown(Duration grace);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A listening Unix stream socket at `path` (the file must not exist).
Result<UniqueFd> listenUnix(const std::string& path);
// A listening TCP socket on "host:port" ("127.0.0.1:8080", "[::1]:0").
Result<UniqueFd> listenTCP(const std::string& hostPort);
// The port a TCP listener was bound to (for tests that bind port 0).
Result<int> boundPort(int fd);

// The values of every cookie called `name` over all Cookie headers, in order,
// with surrounding spaces and tabs and one pair of double quotes removed.
std::vector<std::string> cookieValues(const std::vector<std::pair<std::string, std::string>>& headers,
                                      std::string_view name);

}  // namespace kiv::platform::http
