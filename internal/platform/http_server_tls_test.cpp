// The server's TLS transport and the take-over of a connection by a handler.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/http_server.h"

namespace kiv::platform::http {
namespace {

using namespace std::chrono_literals;

// A throw-away EC key and self-signed certificate in a server context.
SSL_CTX* serverContext() {
  // A function-local static runs this block once, on the first call, even when threads race. Each
  // later call returns the same context, which stays allocated until the process ends.
  static SSL_CTX* ctx = [] {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // The validity runs from a minute ago to an hour ahead, so the present moment lies well inside
    // it.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1,
                               -1, 0);
    // Subject and issuer are the same name, which makes the certificate self-signed. The signature
    // covers the fields above, so signing has to come last.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX* c = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(c, cert);
    SSL_CTX_use_PrivateKey(c, key);
    // The context holds references of its own to certificate and key, so the local ones can be
    // released here.
    X509_free(cert);
    EVP_PKEY_free(key);
    return c;
  }();
  return ctx;
}

// Connects to loopback with a blocking socket. The checks here can only be EXPECTs, because ASSERT
// needs a void function; the descriptor is returned even when the connect failed, and the caller
// owns it.
int connectTCP(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  return fd;
}

// A client over TCP, with TLS or without; blocking, one thread.
std::string fmtIndex(std::size_t i) {
  // The remainder keeps the number within eight digits, so 123 becomes "00000123" and the text
  // with its terminator fits the buffer. chunkOf relies on this fixed width.
  char b[16];
  std::snprintf(b, sizeof b, "%08zu", i % 100000000);
  return b;
}

// Holds one connection and everything received on it. A null ssl_ selects the plain socket calls
// in each method; otherwise the same calls go through OpenSSL.
class Client {
 public:
  Client(int port, bool tls) : fd_(connectTCP(port)) {
    if (!tls) return;
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    // Blocks until the handshake is over, so the server must already be running. A client context
    // does not verify the peer by default, which lets the self-signed certificate pass.
    EXPECT_EQ(SSL_connect(ssl_), 1);
  }
  ~Client() {
    // SSL_set_fd leaves the descriptor with the caller, so it is closed separately, after the SSL
    // object is gone. No TLS close alert is sent first.
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  SSL* ssl() const { return ssl_; }
  int fd() const { return fd_; }

  void send(std::string_view s) {
    if (ssl_ != nullptr) {
      ASSERT_EQ(SSL_write(ssl_, s.data(), static_cast<int>(s.size())), static_cast<int>(s.size()));
    } else {
      ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
    }
  }
  // Reads until `needle` has arrived or the peer ends the stream.
  std::string readUntil(std::string_view needle, std::chrono::milliseconds limit = 5s) {
    // Splits the limit into seconds and microseconds: 1500ms becomes 1 and 500000. The timeout
    // applies to each receive call, not to the loop as a whole.
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The search covers all bytes kept since the connection began, so a needle that came with an
    // earlier call is found without reading.
    while (got_.find(needle) == std::string::npos) {
      char b[16384];
      int n = ssl_ != nullptr ? SSL_read(ssl_, b, sizeof b) : static_cast<int>(::recv(fd_, b, sizeof b, 0));
      // Zero or less covers the peer's end, an error and the receive timeout alike; each of them
      // sets ended_.
      if (n <= 0) {
        ended_ = true;
        break;
      }
      got_.append(b, static_cast<std::size_t>(n));
    }
    return got_;
  }
  bool ended() const { return ended_; }
  // Reads until the stream ends with `marker`, with a small receive buffer so
  // that a writer soon meets a full socket.
  std::string readToEnd(std::string_view marker, std::chrono::milliseconds limit) {
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Stops only when the marker is the very last thing received. Unlike readUntil, a failed read
    // leaves ended_ untouched.
    while (!got_.ends_with(marker)) {
      char b[16384];
      int n = ssl_ != nullptr ? SSL_read(ssl_, b, sizeof b) : static_cast<int>(::recv(fd_, b, sizeof b, 0));
      if (n <= 0) break;
      got_.append(b, static_cast<std::size_t>(n));
    }
    return got_;
  }
  void smallReceiveBuffer() {
    int size = 32 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }

 private:
  int fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string got_;
  bool ended_ = false;
};

// Runs each TEST_P twice, plain and over TLS. start brings up a server on a thread of its own, and
// TearDown stops it and checks how serve ended.
class TransportTest : public ::testing::TestWithParam<bool> {
 protected:
  bool tls() const { return GetParam(); }
  void start(Handler h, Limits lim = {}) {
    // Port 0 lets the system choose a free one, which boundPort reads back. The socket listens
    // before serve runs, so a client that connects early waits in the backlog.
    auto l = listenTCP("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().message();
    port_ = *boundPort(l->get());
    server_ = tls() ? std::make_unique<Server>(std::move(h), lim, TLS{serverContext()})
                    : std::make_unique<Server>(std::move(h), lim);
    // Without the async policy, serve could be deferred until get() and no request would be
    // answered. The lambda is mutable because it moves the listening socket out of its capture.
    serving_ = std::async(std::launch::async, [this, fd = std::move(*l)]() mutable {
      return server_->serve(std::move(fd));
    });
  }
  // Serves with a handler that hands the connection of a CONNECT over to the
  // test, to drive itself; `takenOver` sends that CONNECT from `c`.
  void startTakingOver() {
    // The promise can be fulfilled only once, so this handler serves a single CONNECT per test.
    start([this](Request&, Response& res) {
      auto t = res.takeOver();
      ASSERT_TRUE(t);
      taken_.set_value(std::move(t->conn));
    });
  }
  // Blocks until the handler has moved the connection out; from then on the test owns it. No
  // answer is written to the CONNECT, so the client sees only what the test itself writes.
  std::unique_ptr<Conn> takenOver(Client& c) {
    c.send("CONNECT /t HTTP/1.1\r\nHost: h\r\n\r\n");
    return taken_.get_future().get();
  }
  void TearDown() override {
    // A test skipped before start has no server. Otherwise shutdown comes first, because get()
    // waits for serve to return; a test may have called shutdown already.
    if (server_) {
      server_->shutdown(1s);
      auto r = serving_.get();
      EXPECT_TRUE(r) << r.error().message();
    }
  }
  int port_ = 0;
  std::unique_ptr<Server> server_;
  std::future<Status> serving_;
  std::promise<std::unique_ptr<Conn>> taken_;
};

INSTANTIATE_TEST_SUITE_P(Transports, TransportTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "TLS" : "Plain"; });

TEST_P(TransportTest, AnswersAndReportsTheHandshake) {
  // The answer spells out what the handshake established. 772 is 0x0304, the protocol number of
  // TLS 1.3, and the count is 0 because the client presents no certificate.
  start([](Request& req, Response& res) {
    res.write(req.tls() ? "tls " + std::to_string(req.tls()->version) + " certs " +
                              std::to_string(req.tls()->peerCertificates.size())
                        : std::string("plain"));
  });
  Client c(port_, tls());
  for (int i = 0; i < 2; ++i) {  // the second request rides the same connection
    c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    auto got = c.readUntil(tls() ? "certs 0" : "plain");
    EXPECT_NE(got.find(tls() ? "tls 772 certs 0" : "plain"), std::string::npos) << got;
  }
}

// Checks that bytes read beyond the request head are not lost in the hand-over, and that the
// connection then works as a raw stream in both directions.
TEST_P(TransportTest, TakeOverHandsOverBufferedBytesAndTheStream) {
  start([](Request&, Response& res) {
    auto t = res.takeOver();
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_TRUE(res.sent());
    std::string answer = "HTTP/1.1 200 CONNECTED\r\n\r\n[" + t->buffered + "]";
    std::string_view parts[] = {answer};
    ASSERT_TRUE(t->conn->write(parts));
    // Echo until the client ends its stream.
    char b[4096];
    for (;;) {
      auto n = t->conn->read(b);
      // A read that succeeds with 0 bytes is the end of the stream; a failed result is an error.
      // Both end the echo.
      if (!n || *n == 0) break;
      std::string_view echo[] = {"<", std::string_view(b, *n), ">"};
      std::size_t total = *n + 2;
      // A write may take only part of the bytes. For "<ping>" the total is 6; if 3 go out, "<" is
      // emptied, the middle part shrinks to "ng" and the next round sends "ng>".
      for (std::size_t done = 0; done < total;) {
        auto w = t->conn->write(echo);
        ASSERT_TRUE(w);
        done += *w;
        // Drop what was written from the front of the parts.
        std::size_t left = *w;
        for (auto& p : echo) {
          std::size_t take = std::min(left, p.size());
          p.remove_prefix(take);
          left -= take;
        }
      }
    }
  });
  Client c(port_, tls());
  c.send("CONNECT /CSCOSSLC/tunnel HTTP/1.1\r\nHost: h\r\n\r\nEARLY");
  auto got = c.readUntil("]");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 CONNECTED\r\n\r\n")) << got;
  // "EARLY" was read by the server with the head; it comes back with the answer
  // or, when it arrived later, through the stream.
  c.send("ping");
  got = c.readUntil("<ping>");
  EXPECT_TRUE(got.find("[EARLY]") != std::string::npos || got.find("<EARLY>") != std::string::npos) << got;
  EXPECT_NE(got.find("<ping>"), std::string::npos) << got;
  // After a take-over the server adds no headers of its own; the client gets only what the handler
  // wrote.
  EXPECT_EQ(got.find("Content-Length"), std::string::npos) << got;
}

// A taken connection belongs to its new owner, so shutdown must neither count it as active nor
// close it.
TEST_P(TransportTest, ShutdownNeitherWaitsForNorClosesATakenConnection) {
  std::promise<std::unique_ptr<Conn>> taken;
  start([&](Request&, Response& res) {
    auto t = res.takeOver();
    ASSERT_TRUE(t);
    taken.set_value(std::move(t->conn));
  });
  Client c(port_, tls());
  c.send("CONNECT /t HTTP/1.1\r\nHost: h\r\n\r\n");
  auto conn = taken.get_future().get();
  auto t0 = std::chrono::steady_clock::now();
  server_->shutdown(3s);
  // Shutdown was allowed 3s; returning within 1s shows that it did not wait for the connection
  // still held here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  std::string_view parts[] = {"still here"};
  ASSERT_TRUE(conn->write(parts));
  EXPECT_NE(c.readUntil("still here").find("still here"), std::string::npos);
}

// Covers the two ways to end a blocked read from this side: the deadline, and close from another
// thread. Each has its own error code.
TEST_P(TransportTest, DeadlineAndCloseEndAWaitingRead) {
  std::promise<std::unique_ptr<Conn>> taken;
  start([&](Request&, Response& res) {
    auto t = res.takeOver();
    ASSERT_TRUE(t);
    taken.set_value(std::move(t->conn));
  });
  Client c(port_, tls());
  c.send("CONNECT /t HTTP/1.1\r\nHost: h\r\n\r\n");
  auto conn = taken.get_future().get();
  char b[16];

  // The client sends nothing after its request, so only the deadline can end this read.
  conn->setReadDeadline(std::chrono::steady_clock::now() + 100ms);
  auto r = conn->read(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kTimedOut)) << r.error().message();

  // Replaces the expired deadline, leaving close as the only thing that can end the next read.
  conn->setReadDeadline(TimePoint::max());
  auto t0 = std::chrono::steady_clock::now();
  std::thread closer([&] {
    // The pause gives the main thread time to enter the read, so that close meets a read already
    // waiting.
    std::this_thread::sleep_for(100ms);
    conn->close();
  });
  r = conn->read(b);
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kConnClosed)) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // No such text is ever sent; the call returns because the close reached the client, with nothing
  // received before it.
  EXPECT_TRUE(c.readUntil("never").empty());
  EXPECT_TRUE(c.ended());
}

// Once an answer has gone out, the connection can no longer be handed over. The outcome travels
// through a promise because the handler runs on a server thread.
TEST_P(TransportTest, TakeOverAfterTheAnswerIsRefused) {
  std::promise<bool> refused;
  start([&](Request&, Response& res) {
    res.write("answer");
    ASSERT_TRUE(res.send());
    auto t = res.takeOver();
    refused.set_value(!t && t.error().is(kNoTakeOver));
  });
  Client c(port_, tls());
  c.send("CONNECT /t HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(c.readUntil("answer").find("answer"), std::string::npos);
  EXPECT_TRUE(refused.get_future().get());
}

// What the connection called back with, or a failure when it did not within `limit`.
Status calledBack(const std::function<void(std::function<void(Status)>)>& ask,
                  std::chrono::milliseconds limit = 10s) {
  // The promise is shared with the callback, so a call that comes after the limit still finds it
  // alive. It must be called at most once, since a second set_value throws.
  auto answer = std::make_shared<std::promise<Status>>();
  auto f = answer->get_future();
  ask([answer](Status st) { answer->set_value(std::move(st)); });
  if (f.wait_for(limit) != std::future_status::ready) return fail("no call back");
  return f.get();
}

// Turns whenReady into a blocking call. The status is the connection's own, such as kTimedOut at
// its deadline or kConnClosed after close, unless the limit here runs out first.
Status waitReady(Conn& c, Ready d, std::chrono::milliseconds limit = 10s) {
  return calledBack([&](auto ready) { c.whenReady(d, std::move(ready)); }, limit);
}

// Chunk 1 of size 100 is "00000001" followed by 92 letters b, so a lost, doubled or swapped chunk
// shows up in the comparison. The size should be at least 8.
std::string chunkOf(std::size_t i, std::size_t size) {
  std::string c(size, static_cast<char>('a' + i % 26));
  c.replace(0, 8, fmtIndex(i));
  return c;
}

// A peer that stops reading: each write is committed once, in order, the bytes
// left over are the connection's only buffer and stay within one write, and
// they all leave once the peer reads again.
TEST_P(TransportTest, NonBlockingWritesBufferOneWriteAndLoseNothing) {
  startTakingOver();
  Client c(port_, tls());
  c.smallReceiveBuffer();
  auto conn = takenOver(c);

  // Two parts of this size together reach the cap for one writeNow without exceeding it.
  constexpr std::size_t kChunk = kMaxWriteNow / 2;
  std::string expected;
  std::size_t left = 0;
  std::size_t i = 0;
  // Writes until the socket pushes back.
  auto fill = [&] {
    // The index i lives outside the lambda, so numbering goes on across calls. The bound of 4096
    // rounds stops the loop if the socket never pushes back.
    for (std::size_t n = 0; n < 4096 && left == 0; ++n, ++i) {
      std::string a = chunkOf(i, kChunk), b = chunkOf(i, kChunk);
      std::string_view parts[] = {a, b};
      auto w = conn->writeNow(parts);
      ASSERT_TRUE(w) << w.error().message();
      // The result is the number of bytes still waiting inside the connection, not the number
      // sent. The write is committed either way, so its full text joins the expected stream.
      left = *w;
      expected += a + b;
    }
    ASSERT_GT(left, 0u) << "the socket took " << expected.size() << " bytes without pushing back";
    // Unsent bytes are at most one write's records.
    EXPECT_LE(left, kMaxWriteNow + 1024);
  };
  // An ASSERT inside the lambda leaves only the lambda; this wrapper makes the test stop as well.
  ASSERT_NO_FATAL_FAILURE(fill());

  // While bytes are left over, even a small write is refused. It is not added to the expected
  // text, so any part of it that leaked out would fail the final comparison.
  std::string more = chunkOf(i, 100);
  std::string_view refusedParts[] = {more};
  auto refused = conn->writeNow(refusedParts);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(kWriteBacklog)) << refused.error().message();

  // A stalled peer: once its window is full, the wait ends at the write deadline.
  Status timedOut;
  // A default Status counts as success, so the loop starts. Each turn that becomes writable
  // flushes, and refills once the backlog is gone, until the buffers on both sides are full and
  // the wait times out.
  for (int turns = 0; turns < 1000 && timedOut; ++turns) {
    conn->setWriteDeadline(std::chrono::steady_clock::now() + 200ms);
    timedOut = waitReady(*conn, Ready::write);
    if (!timedOut) break;
    auto f = conn->flush();
    ASSERT_TRUE(f);
    left = *f;
    if (left == 0) {
      ASSERT_NO_FATAL_FAILURE(fill());
    }
  }
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(timedOut.error().is(kTimedOut)) << timedOut.error().message();
  // The expired deadline would otherwise still apply to the waits below, which need to succeed
  // while the backlog drains.
  conn->setWriteDeadline(TimePoint::max());

  std::string got;
  // Reading needs its own thread because this one keeps flushing. The result is looked at only
  // after the join.
  std::thread reader([&] { got = c.readToEnd("<end>", 30s); });
  for (int turns = 0; left > 0 && turns < 100000; ++turns) {
    auto ready = waitReady(*conn, Ready::write);
    ASSERT_TRUE(ready) << ready.error().message();
    auto f = conn->flush();
    ASSERT_TRUE(f) << f.error().message();
    left = *f;
  }
  ASSERT_EQ(left, 0u);
  // The marker can be written only now, as writeNow refuses anything while bytes are left over.
  std::string_view end[] = {"<end>"};
  auto w = conn->writeNow(end);
  ASSERT_TRUE(w);
  while (*w > 0) {
    ASSERT_TRUE(waitReady(*conn, Ready::write));
    w = conn->flush();
    ASSERT_TRUE(w);
  }
  reader.join();
  // The extra 5 is the length of "<end>". Comparing sizes first, and the contents as a plain bool,
  // keeps megabytes of text out of a failure message.
  ASSERT_EQ(got.size(), expected.size() + 5);
  EXPECT_TRUE(got == expected + "<end>");
}

TEST_P(TransportTest, NonBlockingWriteOverTheCapWritesNothing) {
  startTakingOver();
  Client c(port_, tls());
  auto conn = takenOver(c);
  // This part alone is exactly at the cap, and "y" takes the sum one byte over. The limit applies
  // to all parts together, and the write is refused whole: the client later receives "firstsecond"
  // and no x.
  std::string big(kMaxWriteNow, 'x');
  std::string_view over[] = {big, "y"};
  auto w = conn->writeNow(over);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(kWriteBacklog));
  std::string_view first[] = {"first", "second"};
  w = conn->writeNow(first);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 0u);
  EXPECT_EQ(c.readUntil("second"), "firstsecond");
  if (tls()) {
    // Each part in a record of its own: a reader of records sees them apart.
    std::string_view again[] = {"ab", "cd"};
    ASSERT_TRUE(conn->writeNow(again));
    char b[16];
    // SSL_read returns data from one record at a time; had the parts been merged, the first call
    // would give 4.
    EXPECT_EQ(SSL_read(c.ssl(), b, sizeof b), 2);
    EXPECT_EQ(SSL_read(c.ssl(), b, sizeof b), 2);
  }
}

// readNow never waits; whenReady does the waiting and obeys the read deadline. Together they
// replace the blocking read.
TEST_P(TransportTest, NonBlockingReadWaitsOnTheLoop) {
  startTakingOver();
  Client c(port_, tls());
  auto conn = takenOver(c);
  char b[64];
  auto r = conn->readNow(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kWouldBlock)) << r.error().message();

  conn->setReadDeadline(std::chrono::steady_clock::now() + 100ms);
  auto timedOut = waitReady(*conn, Ready::read);
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(timedOut.error().is(kTimedOut)) << timedOut.error().message();
  conn->setReadDeadline(TimePoint::max());

  c.send("ping");
  std::string got;
  while (got.size() < 4) {
    auto ready = waitReady(*conn, Ready::read);
    ASSERT_TRUE(ready) << ready.error().message();
    // Reads until kWouldBlock before waiting again, because bytes already held by the TLS layer
    // would not wake a wait on the socket.
    for (;;) {
      r = conn->readNow(b);
      if (!r) break;
      ASSERT_GT(*r, 0u);
      got.append(b, *r);
    }
    EXPECT_TRUE(r.error().is(kWouldBlock)) << r.error().message();
  }
  EXPECT_EQ(got, "ping");

  ::shutdown(c.fd(), SHUT_WR);
  // The end of input counts as ready to read. Over TLS this half close comes without a close
  // alert, and is still reported as 0 bytes rather than as an error.
  ASSERT_TRUE(waitReady(*conn, Ready::read));
  r = conn->readNow(b);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 0u);
}

TEST_P(TransportTest, CloseEndsAWaitOnTheLoop) {
  startTakingOver();
  Client c(port_, tls());
  auto conn = takenOver(c);
  auto t0 = std::chrono::steady_clock::now();
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    conn->close();
  });
  auto st = waitReady(*conn, Ready::read);
  closer.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kConnClosed)) << st.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // Waits after the close end the same way, and so do reads and writes.
  st = waitReady(*conn, Ready::write);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kConnClosed));
  char b[4];
  // Reads twice on purpose of the expression: the first call must fail, and the second must fail
  // again with the same close error.
  EXPECT_TRUE(!conn->readNow(b) && conn->readNow(b).error().is(kConnClosed));
  std::string_view parts[] = {"x"};
  EXPECT_TRUE(!conn->writeNow(parts) && conn->writeNow(parts).error().is(kConnClosed));
}

// A callback that leaves its turn with input still to read comes back without
// waiting, also where that input is already in the TLS layer, which no wait
// sees; after close it comes back with the close.
TEST_P(TransportTest, LaterCallsBackWithoutWaitingForTheSocket) {
  startTakingOver();
  Client c(port_, tls());
  auto conn = takenOver(c);
  c.send("abc");
  ASSERT_TRUE(waitReady(*conn, Ready::read));
  std::string got;
  char one[1];
  // Each turn takes one byte, so three turns must suffice. Over TLS the first read decrypts the
  // whole record and leaves "bc" in the library, where only later, not whenReady, brings the
  // callback back.
  for (int turn = 0; got.size() < 3; ++turn) {
    ASSERT_LT(turn, 3);
    if (turn > 0) {
      auto st = calledBack([&](auto ready) { conn->later(std::move(ready)); }, 2s);
      ASSERT_TRUE(st) << st.error().message();
    }
    auto r = conn->readNow(one);
    ASSERT_TRUE(r) << r.error().message();
    got.append(one, *r);
  }
  EXPECT_EQ(got, "abc");
  conn->close();
  auto st = calledBack([&](auto ready) { conn->later(std::move(ready)); }, 2s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kConnClosed)) << st.error().message();
}

// An alarm calls back at its time, not before; a second one replaces the first,
// which is never called; close calls a waiting alarm back at once.
TEST_P(TransportTest, AfterCallsBackAtItsTimeOrAtClose) {
  startTakingOver();
  Client c(port_, tls());
  auto conn = takenOver(c);
  auto start = std::chrono::steady_clock::now();
  auto st = calledBack([&](auto ready) { conn->after(start + 200ms, std::move(ready)); }, 5s);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);

  auto replaced = std::make_shared<std::atomic<int>>(0);
  // Due at 50ms but replaced by the alarm at 300ms. Waiting for the second lets the first one's
  // time pass, so a count of 0 shows it was dropped.
  conn->after(std::chrono::steady_clock::now() + 50ms, [replaced](Status) { ++*replaced; });
  st = calledBack([&](auto ready) { conn->after(std::chrono::steady_clock::now() + 300ms, std::move(ready)); }, 5s);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(replaced->load(), 0);

  start = std::chrono::steady_clock::now();
  auto pending = std::make_shared<std::promise<Status>>();
  // An hour is far beyond the wait below, so only close can bring this callback.
  conn->after(start + 1h, [pending](Status s) { pending->set_value(std::move(s)); });
  conn->close();
  auto f = pending->get_future();
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready) << "close left the alarm waiting";
  st = f.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kConnClosed)) << st.error().message();
  st = calledBack([&](auto ready) { conn->after(std::chrono::steady_clock::now() + 1h, std::move(ready)); }, 2s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kConnClosed)) << st.error().message();
}

// Taken-over connections are called back on loops of their own, dealt in turn:
// a callback that holds its thread holds up neither the next connection nor the
// server's requests.
TEST_P(TransportTest, TakenOverConnectionsRunOnLoopsOfTheirOwn) {
  cpu_set_t cpus;
  ASSERT_EQ(::sched_getaffinity(0, sizeof cpus, &cpus), 0);
  // Counts the cores this process may run on, not those of the machine. The skip comes before
  // start, so TearDown finds no server.
  if (CPU_COUNT(&cpus) < 2) GTEST_SKIP() << "one core: one loop";
  start([this](Request& req, Response& res) {
    if (req.target() != "/take") {
      res.write("answered");
      return;
    }
    auto t = res.takeOver();
    ASSERT_TRUE(t);
    taken_.set_value(std::move(t->conn));
  });
  auto take = [&](Client& c) {
    // A promise serves once, so each take needs a new one, put in place before the request goes
    // out because the handler fulfils it on another thread.
    taken_ = {};
    c.send("CONNECT /take HTTP/1.1\r\nHost: h\r\n\r\n");
    return taken_.get_future().get();
  };
  Client a(port_, tls());
  auto first = take(a);
  Client b(port_, tls());
  auto second = take(b);

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Frees the held callback even when an ASSERT leaves the test early. Declared after both
  // connections, it is destroyed before them, so the blocked thread runs again before they and the
  // server are torn down.
  struct Release {
    std::promise<void>& p;
    ~Release() { p.set_value(); }
  } releaseAtEnd{release};
  auto held = std::make_shared<std::promise<std::thread::id>>();
  first->later([held, released](Status) {
    held->set_value(std::this_thread::get_id());
    released.wait();
  });
  auto heldOn = held->get_future();
  // Makes sure the first loop is really blocked before the second connection asks for its
  // callback.
  ASSERT_EQ(heldOn.wait_for(5s), std::future_status::ready);

  auto calledOn = std::make_shared<std::thread::id>();
  auto st = calledBack(
      [&](auto ready) {
        // The thread id is stored before ready fulfils the promise, so the test can read it
        // without a race once calledBack has returned.
        second->later([calledOn, ready](Status s) {
          *calledOn = std::this_thread::get_id();
          ready(std::move(s));
        });
      },
      2s);
  ASSERT_TRUE(st) << "the next connection waited behind the held one";
  EXPECT_NE(*calledOn, heldOn.get());

  Client c(port_, tls());
  c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(c.readUntil("answered").find("answered"), std::string::npos);
}

// A connection that goes while its wait is still queued: nothing is called.
TEST_P(TransportTest, AConnectionGoneWithAQueuedWaitCallsNothing) {
  startTakingOver();
  Client c(port_, tls());
  auto conn = takenOver(c);
  auto called = std::make_shared<std::atomic<int>>(0);
  // The counter is shared, so a stray callback would still have something valid to increment after
  // the connection is gone.
  conn->whenReady(Ready::read, [called](Status) { ++*called; });
  conn.reset();
  c.send("late");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(called->load(), 0);
}

// The client opens TCP but never starts the handshake. The header time limit has to cover that
// phase too, or a silent peer would hold its connection.
TEST(TLSTransportTest, SilentHandshakeIsDroppedAfterTheHeaderTime) {
  Limits lim;
  lim.readHeader = 200ms;
  auto l = listenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  int port = *boundPort(l->get());
  Server server([](Request&, Response& res) { res.write("x"); }, lim, TLS{serverContext()});
  auto serving = std::async(std::launch::async, [&, fd = std::move(*l)]() mutable { return server.serve(std::move(fd)); });
  int fd = connectTCP(port);
  auto t0 = std::chrono::steady_clock::now();
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 3000), 1);
  char b[1];
  // Accepts both an orderly end (0) and a reset (-1); what matters is that no data comes.
  EXPECT_LE(::recv(fd, b, 1, 0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ::close(fd);
  server.shutdown(1s);
  EXPECT_TRUE(serving.get());
}

// One thread reads while another writes on the same TLS connection, both at full
// speed: the bytes in each direction arrive whole and in order.
TEST(TLSTransportTest, TakenConnectionIsFullDuplex) {
  constexpr std::size_t kBytes = 8 << 20;
  // Multiples of 7 alone repeat every 256 bytes; the slow second term breaks that. Position 0
  // gives 0 and position 4096 gives 1, so data shifted by whole blocks is noticed.
  auto pattern = [](std::size_t i) { return static_cast<char>((i * 7 + i / 4093) & 0xff); };
  std::promise<std::pair<std::size_t, bool>> serverSide;
  auto l = listenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  int port = *boundPort(l->get());
  Server server(
      [&](Request&, Response& res) {
        auto t = res.takeOver();
        ASSERT_TRUE(t);
        Conn& conn = *t->conn;
        std::thread writer([&] {
          std::string chunk(10000, '\0');
          for (std::size_t sent = 0; sent < kBytes;) {
            std::size_t n = std::min(chunk.size(), kBytes - sent);
            for (std::size_t i = 0; i < n; ++i) chunk[i] = pattern(sent + i);
            std::string_view parts[] = {std::string_view(chunk).substr(0, n / 2),
                                        std::string_view(chunk).substr(n / 2, n - n / 2)};
            auto w = conn.write(parts);
            if (!w) return;
            sent += *w;
            // If 6000 of 10000 bytes were taken, the remaining 4000 go out here, and sent advances
            // by each amount actually written.
            if (*w < n) {  // send the rest of this chunk before the next one
              std::string_view rest[] = {std::string_view(chunk).substr(*w, n - *w)};
              while (!rest[0].empty()) {
                auto w2 = conn.write(rest);
                if (!w2) return;
                sent += *w2;
                rest[0].remove_prefix(*w2);
              }
            }
          }
        });
        std::size_t got = 0;
        bool intact = true;
        char b[7000];
        while (got < kBytes) {
          auto n = conn.read(b);
          if (!n || *n == 0) break;
          for (std::size_t i = 0; i < *n; ++i) intact = intact && b[i] == pattern(got + i);
          got += *n;
        }
        // The writer uses conn by reference, so it must finish before the handler returns and the
        // connection is destroyed.
        writer.join();
        serverSide.set_value({got, intact});
      },
      Limits{}, TLS{serverContext()});
  auto serving = std::async(std::launch::async, [&, fd = std::move(*l)]() mutable { return server.serve(std::move(fd)); });

  Client c(port, true);
  c.send("CONNECT /t HTTP/1.1\r\nHost: h\r\n\r\n");
  // The client interleaves both directions on a non-blocking socket.
  ::fcntl(c.fd(), F_SETFL, ::fcntl(c.fd(), F_GETFL) | O_NONBLOCK);
  std::string out(16384, '\0');
  std::size_t sent = 0, received = 0, pending = 0;
  bool intact = true;
  auto until = std::chrono::steady_clock::now() + 60s;
  while ((sent < kBytes || received < kBytes) && std::chrono::steady_clock::now() < until) {
    bool progress = false;
    if (sent < kBytes) {
      // OpenSSL expects an unfinished SSL_write to be repeated with the same data and length. The
      // buffer is therefore refilled only after a write succeeded; success covers the whole
      // pending length.
      if (pending == 0) {
        pending = std::min(out.size(), kBytes - sent);
        for (std::size_t i = 0; i < pending; ++i) out[i] = pattern(sent + i);
      }
      int n = SSL_write(c.ssl(), out.data(), static_cast<int>(pending));
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        pending = 0;
        progress = true;
      }
    }
    char b[16384];
    // Tried in each round whether or not the write got through, so neither direction waits for the
    // other to finish.
    int n = SSL_read(c.ssl(), b, sizeof b);
    if (n > 0) {
      for (int i = 0; i < n; ++i) intact = intact && b[i] == pattern(received + static_cast<std::size_t>(i));
      received += static_cast<std::size_t>(n);
      progress = true;
    }
    ERR_clear_error();
    if (!progress) {
      // Asks for writability only while there is data to send; a writable socket would otherwise
      // end the poll at once and make the loop spin. The 100ms cap keeps the overall time limit
      // checked.
      pollfd p{c.fd(), static_cast<short>(POLLIN | (sent < kBytes ? POLLOUT : 0)), 0};
      ::poll(&p, 1, 100);
    }
  }
  EXPECT_EQ(sent, kBytes);
  EXPECT_EQ(received, kBytes);
  EXPECT_TRUE(intact);
  auto f = serverSide.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  auto [got, serverIntact] = f.get();
  EXPECT_EQ(got, kBytes);
  EXPECT_TRUE(serverIntact);
  server.shutdown(1s);
  EXPECT_TRUE(serving.get());
}

}  // namespace
}  // namespace kiv::platform::http
