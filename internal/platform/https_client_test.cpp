// The HTTPS client against a local TLS responder: trust, redirects, limits,
// deadlines and the caller's dial.
#include "platform/https_client.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <atomic>
#include <future>
#include <thread>

#include "kivtest/tempdir.h"
#include "platform/http_server.h"
#include "platform/process.h"

namespace kiv::platform::https {
namespace {

using namespace std::chrono_literals;

// A self-signed certificate and key made by the openssl tool, PEM.
struct Pair {
  std::string cert, key;
};

// Runs the openssl tool, which leaves name.key and name.crt in the tree, and reads both back.
// -nodes keeps the key unencrypted, so serverContext can load it without a passphrase. `san`
// becomes the certificate's alternative names, the ones a client matches against the URL's host.
Pair selfSigned(const kivtest::TempTree& tree, const std::string& name, const std::string& san) {
  auto r = runProcess(Context::background(), "/usr/bin/openssl",
                      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                       tree.path(name + ".key"), "-out", tree.path(name + ".crt"), "-days", "2", "-subj", "/CN=" + name,
                       "-addext", "subjectAltName=" + san});
  EXPECT_FALSE(r.error) << r.errorOutput;
  return {tree.read(name + ".crt"), tree.read(name + ".key")};
}

// Builds the responder's TLS context from PEM text. The memory BIOs read straight from p's
// strings, and SSL_CTX_use_certificate and SSL_CTX_use_PrivateKey take references of their own, so
// the local objects can be freed before returning. The caller owns the context and must free it.
SSL_CTX* serverContext(const Pair& p) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* cb = BIO_new_mem_buf(p.cert.data(), static_cast<int>(p.cert.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO* kb = BIO_new_mem_buf(p.key.data(), static_cast<int>(p.key.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  EXPECT_EQ(SSL_CTX_use_certificate(ctx, cert), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx, key), 1);
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cb);
  BIO_free(kb);
  return ctx;
}

// Runs one TLS responder per test on a loopback port. server_ is the pair the responder presents;
// other_ is never presented and serves as a root that does not match. Handlers run outside the
// test's thread, hence the atomic counter and release flag.
class HTTPSClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two names serve different tests: the address matches url(), the DNS name matches the
    // routed requests. localhost is left out, which the wrong-name check relies on.
    server_ = selfSigned(tree_, "responder", "IP:127.0.0.1,DNS:idp.kiv-test.invalid");
    other_ = selfSigned(tree_, "other", "IP:127.0.0.1");
  }
  // The order matters. release_ lets a held handler leave its loop before the server is told to
  // stop, get() waits until serve has returned, and only then is ctx_ freed, because the server
  // was handed the bare pointer. ctx_ is tested separately from http_ because start makes it first
  // and may stop before there is a server.
  void TearDown() override {
    release_ = true;
    if (http_) {
      http_->shutdown(1s);
      serving_.get();
    }
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }

  // Listens on port 0, so the kernel picks a free port, and reads that port back before the
  // descriptor moves into the serving thread. A failed ASSERT here leaves only this function; the
  // test body carries on.
  void start(http::Handler h) {
    ctx_ = serverContext(server_);
    auto l = http::listenTCP("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().message();
    port_ = *http::boundPort(l->get());
    http_ = std::make_unique<http::Server>(std::move(h), http::Limits{}, http::TLS{ctx_});
    // std::launch::async forces a thread of its own; a deferred task would not serve until
    // TearDown called get(). The lambda is mutable because it moves its captured descriptor into
    // serve.
    serving_ =
        std::async(std::launch::async, [this, fd = std::move(*l)]() mutable { return http_->serve(std::move(fd)); });
  }
  std::string url(std::string path = "/") const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  // Trusts the responder's certificate and nothing else. It is self-signed, so it acts as its own
  // root.
  Options pinned() const { return {.caPEM = server_.cert, .systemRoots = false}; }
  Client client(Options o) const {
    auto c = Client::make(std::move(o));
    EXPECT_TRUE(c) << c.error().message();
    return *c;
  }
  // Holds a handler until the test ends (or 5 s).
  void hold() const {
    // Polls every 10 ms, 500 times at most, so a handler notices TearDown's release within about
    // one round instead of sleeping out the 5 s.
    for (int i = 0; i < 500 && !release_; ++i) std::this_thread::sleep_for(10ms);
  }

  kivtest::TempTree tree_;
  Pair server_, other_;
  SSL_CTX* ctx_ = nullptr;
  int port_ = 0;
  std::unique_ptr<http::Server> http_;
  std::future<Status> serving_;
  std::atomic<bool> release_ = false;
  std::atomic<int> requests_ = 0;
};

// The handler sends what it received back in X-Seen, so method, target and headers are checked
// through the answer itself.
TEST_F(HTTPSClientTest, PinnedCAIsTrustedAndTheRequestArrivesWhole) {
  start([this](http::Request& r, http::Response& w) {
    ++requests_;
    const auto& body = r.readBody(1024);
    // Four fields joined by spaces, with "-" for a missing header. The last one shows that no
    // Expect header arrived, which libcurl can add on its own to a request with a body. The POST
    // gives "POST /token?x=1 Basic YTpi -", where the space inside "Basic YTpi" belongs to the
    // header's value.
    w.setHeader("X-Seen", std::string(r.method()) + " " + std::string(r.target()) + " " +
                              r.header("Authorization").value_or("-") + " " + r.header("Expect").value_or("-"));
    w.setStatus(201);
    w.write("got " + body.bytes);
  });
  auto answer = client(pinned()).send(Context::background(), {.method = "POST",
                                                              .url = url("/token?x=1"),
                                                              .headers = {{"Authorization", "Basic YTpi"}},
                                                              .body = "grant_type=code"});
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body, "got grant_type=code");
  // The lower-case name also checks that Response::header ignores case.
  EXPECT_EQ(answer->header("x-seen"), "POST /token?x=1 Basic YTpi -");

  auto get = client(pinned()).send(Context::background(), {.url = url("/.well-known/openid-configuration")});
  ASSERT_TRUE(get) << get.error().message();
  EXPECT_EQ(get->header("X-Seen"), "GET /.well-known/openid-configuration - -");
  EXPECT_EQ(requests_, 2);
}

// A refused certificate must end the exchange during the handshake: the handler counts its calls,
// and the count has to stay at zero.
TEST_F(HTTPSClientTest, CertificatesOutsideTheTrustAreRefused) {
  start([this](http::Request&, http::Response& w) {
    ++requests_;
    w.write("secret");
  });
  // A foreign root alone, a foreign root beside the system's, the system's alone, and no root at
  // all. The last one checks that an empty trust refuses the peer instead of switching
  // verification off.
  const Options cases[] = {
      {.caPEM = other_.cert, .systemRoots = false},
      {.caPEM = other_.cert, .systemRoots = true},
      {.systemRoots = true},
      {.systemRoots = false},
  };
  for (const auto& o : cases) {
    auto answer = client(o).send(Context::background(), {.url = url()});
    ASSERT_FALSE(answer);
    // The message starts with the method and URL, followed by libcurl's own text. Only the start
    // of that text is matched, since the rest depends on why the certificate was refused.
    EXPECT_NE(answer.error().message().find("GET https://127.0.0.1:" + std::to_string(port_) + "/: SSL certificate"),
              std::string::npos)
        << answer.error().message();
  }
  EXPECT_EQ(requests_, 0);

  // The certificate must also name the host asked for.
  Options wrongName = pinned();
  // The responder's certificate is itself the trusted root here, so the chain holds; what does not
  // fit is localhost, which is not among its alternative names.
  auto other = client(wrongName).send(Context::background(), {.url = "https://localhost:" + std::to_string(port_)});
  EXPECT_FALSE(other);
}

// Had the client followed the Location, the answer would be "followed" with another status and the
// count would be 2. Status 302, the untouched Location and a count of 1 together rule that out.
TEST_F(HTTPSClientTest, RedirectsComeBackAsAnswers) {
  start([this](http::Request& r, http::Response& w) {
    ++requests_;
    if (r.path() == "/elsewhere") return w.write("followed");
    w.setHeader("Location", url("/elsewhere"));
    w.setStatus(302);
  });
  auto answer = client(pinned()).send(Context::background(), {.url = url("/start")});
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(answer->header("Location"), url("/elsewhere"));
  EXPECT_EQ(requests_, 1);
}

// Tests the body limit at its edge: with maxBodyBytes at 1000, /exact sends 1000 bytes and passes,
// /over sends 1001 and fails. /header keeps the body at 1000 bytes and adds a 2000-byte header
// value against a limit of 1024, so only the header limit can be the cause.
TEST_F(HTTPSClientTest, AnswersPastTheLimitsAreRefused) {
  start([](http::Request& r, http::Response& w) {
    if (r.path() == "/header") w.setHeader("X-Big", std::string(2000, 'h'));
    w.write(std::string(r.path() == "/over" ? 1001 : 1000, 'b'));
  });
  Options o = pinned();
  o.maxBodyBytes = 1000;
  o.maxHeaderBytes = 1024;
  auto exact = client(o).send(Context::background(), {.url = url("/exact")});
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->body.size(), 1000u);

  auto over = client(o).send(Context::background(), {.url = url("/over")});
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is(kBodyTooLarge)) << over.error().message();

  auto header = client(o).send(Context::background(), {.url = url("/header")});
  ASSERT_FALSE(header);
  EXPECT_TRUE(header.error().is(kHeaderTooLarge)) << header.error().message();
}

// The handler holds its answer for up to 5 s, so a request that ends early was ended by the
// client. Each case shortens or cancels one thing and leaves the other limits at their defaults of
// 10 s and more.
TEST_F(HTTPSClientTest, DeadlinesEndTheRequest) {
  start([this](http::Request&, http::Response& w) {
    hold();
    w.write("late");
  });
  struct Case {
    std::string name;
    Options options;
    Context ctx;
    ErrorKind kind;
  };
  Options shortTimeout = pinned();
  shortTimeout.timeout = 300ms;
  Options shortHeader = pinned();
  shortHeader.headerTimeout = 300ms;
  Context canceled = Context::background().withCancel();
  canceled.cancel();
  // A context's deadline, the total timeout and the header timeout all have to report
  // kDeadlineExceeded. A context canceled before the request starts must report kCanceled instead,
  // so callers can tell the two apart.
  const Case cases[] = {
      {"context", pinned(), Context::background().withTimeout(300ms), kDeadlineExceeded},
      {"timeout", shortTimeout, Context::background(), kDeadlineExceeded},
      {"header", shortHeader, Context::background(), kDeadlineExceeded},
      {"canceled", pinned(), canceled, kCanceled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t0 = std::chrono::steady_clock::now();
    auto answer = client(c.options).send(c.ctx, {.url = url()});
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().is(c.kind)) << answer.error().message();
    // Well above the 300 ms limits, to allow for a slow machine, yet below the 5 s after which the
    // held handler would answer.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
  }
}

// The caller's route: the client resolves no name itself, prepares every socket
// as told, and checks the certificate against the name in the URL.
TEST_F(HTTPSClientTest, TheCallersRouteReachesTheHost) {
  // Echoes the Host header, which shows that the request still names the URL's host although the
  // connection went to the address from the route.
  start([](http::Request& r, http::Response& w) { w.write(r.header("Host").value_or("")); });
  std::vector<std::string> asked;
  std::vector<int> prepared;
  Options o = pinned();
  // Records each name the client asks about. Names under .invalid never resolve in public DNS, so
  // reaching the responder means the returned address was used.
  o.route = [&](const Context&, std::string_view host) -> Result<Route> {
    asked.push_back(std::string(host));
    return Route{{"127.0.0.1"}, [&](int fd) -> Status {
                   prepared.push_back(fd);
                   return {};
                 }};
  };
  // The port is part of the Host header because it is not the default one, while the route is
  // asked for the bare name. That is why `asked` is compared without the port.
  const std::string host = "idp.kiv-test.invalid:" + std::to_string(port_);
  auto answer = client(o).send(Context::background(), {.url = "https://" + host + "/x"});
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->body, host);
  EXPECT_EQ(asked, std::vector<std::string>{"idp.kiv-test.invalid"});
  EXPECT_EQ(prepared.size(), 1u);

  struct Case {
    std::string name;
    RouteFunction route;
    std::string message;
  };
  // One failure for each stage of a route: the lookup fails, it succeeds with no address, or the
  // only socket cannot be prepared. The texts are compared whole, so the caller's own error has to
  // come through unchanged after the method and URL.
  const Case cases[] = {
      {"lookup", [](const Context&, std::string_view) -> Result<Route> { return fail("no such host"); },
       "GET https://" + host + "/x: no such host"},
      {"no address", [](const Context&, std::string_view) -> Result<Route> { return Route{}; },
       "GET https://" + host + "/x: no address for idp.kiv-test.invalid"},
      {"prepare",
       [](const Context&, std::string_view) -> Result<Route> {
         return Route{{"127.0.0.1"}, [](int) -> Status { return fail("cannot bind to the management VRF"); }};
       },
       "GET https://" + host + "/x: cannot bind to the management VRF"},
  };
  for (const auto& c : cases) {
    o.route = c.route;
    auto refused = client(o).send(Context::background(), {.url = "https://" + host + "/x"});
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().message(), c.message);
  }
}

// Needs no responder. Text without a certificate has to fail in make, before any request. The URLs
// have a wrong scheme or an empty host, and the exact message shows they were turned down for
// their form and not by a failed connection.
TEST(HTTPSClientOptionsTest, RefusesACAFileWithoutCertificatesAndPlainURLs) {
  EXPECT_FALSE(Client::make({.caPEM = "not a certificate"}));
  auto c = Client::make({});
  ASSERT_TRUE(c);
  for (std::string u : {"http://127.0.0.1/", "https:///x", "ftp://h/"}) {
    auto answer = c->send(Context::background(), {.url = u});
    ASSERT_FALSE(answer) << u;
    EXPECT_EQ(answer.error().message(), "https request needs an https URL with a host");
  }
}

}  // namespace
}  // namespace kiv::platform::https

namespace kiv::platform::https {
namespace {

// The Unix-socket mode against a plain http server on a socket of the test tree.
class UnixSocketClientTest : public ::testing::Test {
 protected:
  // As with the TLS responder, waiting handlers are released before the shutdown, and get() then
  // waits for serve to return. There is no TLS context to free.
  void TearDown() override {
    release_ = true;
    if (http_) {
      http_->shutdown(1s);
      serving_.get();
    }
  }
  void start(http::Handler h) {
    auto l = http::listenUnix(socket_);
    ASSERT_TRUE(l) << l.error().message();
    http_ = std::make_unique<http::Server>(std::move(h), http::Limits{});
    serving_ =
        std::async(std::launch::async, [this, fd = std::move(*l)]() mutable { return http_->serve(std::move(fd)); });
  }
  // Sets the socket path over whatever the options held, so a test names only the settings it is
  // about.
  Client client(Options o = {}) const {
    o.unixSocket = socket_;
    auto c = Client::make(std::move(o));
    EXPECT_TRUE(c) << c.error().message();
    return *c;
  }

  kivtest::TempTree tree_;
  // Initialised from tree_, so it has to stay declared after it: members are built in declaration
  // order.
  std::string socket_ = tree_.path("control.sock");
  std::unique_ptr<http::Server> http_;
  std::future<Status> serving_;
  std::atomic<bool> release_ = false;
};

// The host kiv-network is never looked up; it only travels as the Host header, which X-Seen shows.
// The count of 2 covers the POST and the redirect, so /elsewhere was not requested.
TEST_F(UnixSocketClientTest, PlainHTTPReachesTheSocketWithoutRedirects) {
  std::atomic<int> requests = 0;
  start([&](http::Request& r, http::Response& w) {
    ++requests;
    const auto& body = r.readBody(1024);
    w.setHeader("X-Seen", std::string(r.method()) + " " + std::string(r.target()) + " " +
                              r.header("Host").value_or("-") + " " + body.bytes);
    if (r.path() == "/moved") {
      w.setHeader("Location", "/elsewhere");
      w.setStatus(302);
    }
    w.write("{}");
  });
  auto answer = client().send(Context::background(),
                              {.method = "POST", .url = "http://kiv-network/network/ping", .body = "{\"a\":1}"});
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->header("X-Seen"), "POST /network/ping kiv-network {\"a\":1}");

  auto moved = client().send(Context::background(), {.url = "http://kiv-network/moved"});
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(requests, 2);

  for (std::string u : {"https://kiv-network/network", "ftp://kiv-network/"}) {
    auto refused = client().send(Context::background(), {.url = u});
    ASSERT_FALSE(refused) << u;
    EXPECT_EQ(refused.error().message(), "a request over a Unix socket needs an http URL with a host");
  }
}

// libcurl by itself turns a request with a body into a POST. These cases check that the method
// stays as the caller gave it.
TEST_F(UnixSocketClientTest, TheMethodIsSentAsGivenWithOrWithoutABody) {
  start([&](http::Request& r, http::Response& w) {
    const auto& body = r.readBody(1024);
    w.write(std::string(r.method()) + " " + r.header("Content-Length").value_or("-") + " " + body.bytes);
  });
  struct Case {
    std::string method, body, seen;
  };
  // `seen` is the method, the Content-Length and the body. An empty body sends no Content-Length,
  // so GET gives "GET - " with a trailing space, while the PUT body {"a":1} counts 7 bytes.
  const Case cases[] = {
      {"GET", "", "GET - "},
      {"GET", "{}", "GET 2 {}"},
      {"POST", "{}", "POST 2 {}"},
      {"PUT", "{\"a\":1}", "PUT 7 {\"a\":1}"},
      {"DELETE", "", "DELETE - "},
  };
  for (const auto& c : cases) {
    auto answer = client().send(Context::background(),
                                {.method = c.method, .url = "http://kiv-network/network", .body = c.body});
    ASSERT_TRUE(answer) << c.method << ": " << answer.error().message();
    EXPECT_EQ(answer->body, c.seen) << c.method << " " << c.body;
  }
}

TEST_F(UnixSocketClientTest, AMissingSocketFailsAtOnceAndATimeOutStaysRecognisable) {
  // Has to run before start, while no socket exists at the path. The error must not look like a
  // timeout, so a caller can tell an absent service from a slow one.
  auto missing = client().send(Context::background(), {.url = "http://kiv-network/network"});
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().is(kDeadlineExceeded)) << missing.error().message();

  start([&](http::Request&, http::Response& w) {
    for (int i = 0; i < 500 && !release_; ++i) std::this_thread::sleep_for(10ms);
    w.write("{}");
  });
  // Both limits are 200 ms against a handler that waits up to 5 s. Whichever runs out first, the
  // kind is the same.
  auto late = client({.timeout = 200ms, .headerTimeout = 200ms})
                  .send(Context::background(), {.url = "http://kiv-network/network"});
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(kDeadlineExceeded)) << late.error().message();
}

}  // namespace
}  // namespace kiv::platform::https

namespace kiv::platform::https {
namespace {

// The plain-http mode over TCP: the caller's route, port 80 by default, no
// redirect followed, the body limit, and https refused.
class PlainHTTPClientTest : public ::testing::Test {
 protected:
  // No release flag is needed here, as no handler in these tests waits.
  void TearDown() override {
    if (http_) {
      http_->shutdown(1s);
      serving_.get();
    }
  }
  void start(http::Handler h) {
    auto l = http::listenTCP("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().message();
    port_ = *http::boundPort(l->get());
    http_ = std::make_unique<http::Server>(std::move(h), http::Limits{});
    serving_ =
        std::async(std::launch::async, [this, fd = std::move(*l)]() mutable { return http_->serve(std::move(fd)); });
  }

  int port_ = 0;
  std::unique_ptr<http::Server> http_;
  std::future<Status> serving_;
};

TEST_F(PlainHTTPClientTest, TheCallersAddressIsReachedOverPlainHTTP) {
  start([](http::Request& r, http::Response& w) {
    if (r.path() == "/moved") {
      w.setHeader("Location", "/crl");
      w.setStatus(302);
    }
    // /big is one byte over the limit of 100. The other paths echo host and path, about 34 bytes
    // for /ca.crl, and stay under it.
    w.write(r.path() == "/big" ? std::string(101, 'x') : r.header("Host").value_or("") + " " + std::string(r.path()));
  });
  std::vector<std::string> asked;
  Options o{.maxBodyBytes = 100, .plainHTTP = true};
  o.route = [&](const Context&, std::string_view host) -> Result<Route> {
    asked.push_back(std::string(host));
    // A route may leave `prepare` empty; the request has to work without it.
    return Route{{"127.0.0.1"}, nullptr};
  };
  auto c = Client::make(std::move(o));
  ASSERT_TRUE(c);
  const std::string base = "http://crl.kiv-test.invalid:" + std::to_string(port_);
  auto answer = c->send(Context::background(), {.url = base + "/ca.crl"});
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->body, "crl.kiv-test.invalid:" + std::to_string(port_) + " /ca.crl");
  // Checked before the later requests, since the route is looked up again for each request.
  EXPECT_EQ(asked, std::vector<std::string>{"crl.kiv-test.invalid"});

  auto moved = c->send(Context::background(), {.url = base + "/moved"});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 302);

  auto big = c->send(Context::background(), {.url = base + "/big"});
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().is(kBodyTooLarge));

  // This mode refuses https outright instead of falling back to TLS, and an empty host is refused
  // with the same message.
  for (std::string u : {"https://crl.kiv-test.invalid/ca.crl", "ftp://h/x", "http:///x"}) {
    auto refused = c->send(Context::background(), {.url = u});
    ASSERT_FALSE(refused) << u;
    EXPECT_EQ(refused.error().message(), "a plain http request needs an http URL with a host");
  }
}

TEST(PlainHTTPClientPortTest, WithoutAPortTheRequestGoesToPort80) {
  std::string connectedTo;
  // The short timeout bounds the test should the connection attempt hang instead of being refused.
  Options o{.timeout = 2s, .plainHTTP = true};
  // Port 80 of 127.0.0.1 has nothing listening in the test's namespace: the
  // refusal names the port curl tried.
  o.route = [](const Context&, std::string_view) -> Result<Route> { return Route{{"127.0.0.1"}, nullptr}; };
  auto c = Client::make(std::move(o));
  ASSERT_TRUE(c);
  auto refused = c->send(Context::background(), {.url = "http://crl.kiv-test.invalid/ca.crl"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("port 80"), std::string::npos) << refused.error().message();
}

}  // namespace
}  // namespace kiv::platform::https
