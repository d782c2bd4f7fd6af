#pragma once
// An HTTPS client for the few outside peers the services call (an identity
// provider, a CRL distribution point): one request per connection, redirects
// never followed (a 3xx comes back as the answer, for the caller to refuse),
// bounded in time and size, TLS 1.2 or later with the trust the caller names.
// The caller may take over name resolution and prepare every socket before it
// connects, so that every connection and name lookup goes through a VRF of its
// choosing and the client never resolves a name itself. libcurl does the work
// inside https_client.cpp.
//
// In its Unix-socket mode the same client speaks plain http to a local service
// over a Unix stream socket (kiv-network's control socket), with no TLS, no proxy
// and no name resolution; the URL's host is only a placeholder.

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

namespace kiv::platform::https {

using Duration = std::chrono::steady_clock::duration;
using Headers = std::vector<std::pair<std::string, std::string>>;

// How to reach a host, as the caller decides: its addresses (literal IPv4 or IPv6,
// tried in turn) and what to do to each socket before it connects (bind it to a
// device, say); a failure of `prepare` ends that attempt.
struct Route {
  std::vector<std::string> addresses;
  std::function<Status(int fd)> prepare;
};
// The route to the URL's host name (without port and brackets), found under the
// context at the time of the request.
using RouteFunction = std::function<Result<Route>(const Context& ctx, std::string_view host)>;

// The answer's body went past Options::maxBodyBytes.
inline constexpr ErrorKind kBodyTooLarge{"response body too large"};
// The answer's header went past Options::maxHeaderBytes.
inline constexpr ErrorKind kHeaderTooLarge{"response header too large"};

struct Options {
  // PEM certificates trusted as roots besides (or, without systemRoots, instead
  // of) the operating system's; every CERTIFICATE block counts.
  std::string caPEM;
  bool systemRoots = true;
  // Empty: the client resolves names and connects by itself.
  RouteFunction route;
  Duration timeout = std::chrono::seconds(30);        // the whole request
  Duration handshake = std::chrono::seconds(10);      // connection and TLS handshake
  Duration headerTimeout = std::chrono::seconds(10);  // from the start to the answer's header
  std::size_t maxHeaderBytes = 16384;
  std::size_t maxBodyBytes = 1048576;  // a body of exactly this many bytes passes
  // Not empty: every request goes as plain http over this Unix stream socket and
  // the URL must be http; `route`, the trust and the handshake limit play no part.
  std::string unixSocket;
  // Every request goes as plain http over TCP (a CRL distribution point, say):
  // the URL must be http, the default port is 80 and no trust plays a part.
  bool plainHTTP = false;
};

struct Request {
  std::string method = "GET";
  std::string url;  // https only (http only in the Unix-socket and plain-http modes)
  Headers headers;
  std::string body;  // sent when not empty, whatever the method
};

struct Response {
  int status = 0;
  Headers headers;  // the final answer's, in order
  std::string body;
  // The first value of a header (names compared ignoring case).
  std::optional<std::string> header(std::string_view name) const;
};

class Client {
 public:
  // Fails when caPEM is not empty and holds no certificate.
  static Result<Client> make(Options options);

  // One request on a connection of its own. Ends at the earlier of the context's
  // end and Options::timeout; the error then has the kind kDeadlineExceeded (or
  // kCanceled). A refused certificate, a connection failure or a limit passed is
  // an error; every HTTP status, 3xx included, is an answer.
  Result<Response> send(const Context& ctx, const Request& request) const;

  struct State;

 private:
  explicit Client(std::shared_ptr<const State> s) : state_(std::move(s)) {}
  std::shared_ptr<const State> state_;
};

}  // namespace kiv::platform::https
