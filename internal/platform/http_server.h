#pragma once
// An HTTP/1.1 server over stream listeners (Unix or TCP), one thread per
// connection, with the limits the services need: time to read the header, time to
// read the whole request, time to write the answer, idle keep-alive time and a
// header size cap. Handlers are plain functions of a Request and a Response; the
// body is read only when and as far as the handler asks, so each route can set its
// own limit. Boost.Beast does the parsing and serialising inside http_server.cpp.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/files.h"

namespace kiv::platform::http {

using Duration = std::chrono::steady_clock::duration;

struct Limits {
  Duration readHeader = std::chrono::seconds(5);
  Duration readRequest = std::chrono::seconds(15);  // header and body, from the first byte
  Duration write = std::chrono::seconds(905);       // from the end of the header to the last byte out
  Duration idle = std::chrono::seconds(30);         // between requests of one connection
  std::size_t maxHeaderBytes = 8192;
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
};

class Response {
 public:
  virtual ~Response() = default;
  virtual void setHeader(std::string name, std::string value) = 0;
  virtual void setStatus(int status) = 0;
  virtual void write(std::string_view bytes) = 0;
  // Sends status, headers and the body written so far, with its length; later
  // writes are dropped. The server sends any answer not sent when the handler
  // returns. Use it to deliver an answer before starting work that follows it.
  virtual Status send() = 0;
  virtual bool sent() const = 0;
  // Close the connection after this answer instead of keeping it alive.
  virtual void closeAfter() = 0;
};

using Handler = std::function<void(Request&, Response&)>;

class Server {
 public:
  Server(Handler handler, Limits limits);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections on the listener until shutdown(); returns then, or with an
  // error when accepting fails for another reason.
  Status serve(UniqueFd listener);

  // Stops accepting at once, closes idle connections, lets requests in progress
  // finish until `grace` has passed, then closes the rest. Returns when every
  // connection has ended or the grace time is over.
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

}  // namespace kiv::platform::http
