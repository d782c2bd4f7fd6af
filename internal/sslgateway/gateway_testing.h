/*
 * Lets a test drive the gateway in two ways: in process, by handing a FakeRequest and FakeResponse
 * to a handler, or end to end, with a Client talking TLS to a running Gateway. End to end, login
 * fetches a challenge and trades it for a ticket, connect opens the tunnel with that ticket, and
 * frames then flow both ways. On the far side QueueDevice stands for the network: injected packets
 * are read by the gateway, and packets it writes are kept for the test. Device, accounts and
 * reports are touched by gateway threads and the test at once, so a mutex guards each;
 * Gateway::stop ends those threads in order.
 */
#pragma once
// What the gateway tests share: throw-away certificates, a packet device in
// memory, an account check the test steers, IPv4 packets, a gateway serving TLS
// on a loopback port, and a TLS client that speaks the XML exchange and CSTP.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http_server.h"
#include "sslgateway/packet.h"
#include "sslgateway/server.h"
#include "sslgateway/tls.h"

namespace kiv::sslgateway::testing {

using namespace std::chrono_literals;

// A self-signed EC P-256 certificate valid from a minute ago for `seconds`; a
// server certificate (serverAuth) or a client one (clientAuth).
struct TestCert {
  std::string certPEM;
  std::string keyPEM;
  std::string der;
};

// Fills in the certificate, signs it with its own key, then exports it as PEM and DER. Subject and
// issuer are the same name, which makes it self-signed.
inline TestCert makeCert(const std::string& cn, bool server, long seconds = 86400) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // X.509 counts versions from zero, so 2 means version 3, which extensions require.
  X509_set_version(cert, 2);
  static std::atomic<long> serial{1};
  // Each certificate of the process gets its own serial; the counter is atomic so that threads may
  // make certificates at the same time.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), seconds);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The certificate is passed as both issuer and subject because it signs itself.
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "CA:FALSE"},
                            std::pair{NID_key_usage, "critical,digitalSignature"},
                            std::pair{NID_ext_key_usage, server ? "serverAuth" : "clientAuth"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    // X509_add_ext stores a copy, so the extension is still ours to free; -1 appends it at the
    // end.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes after every field and extension is set, because the signature covers them all.
  X509_sign(cert, key, EVP_sha256());
  TestCert out;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  char* p = nullptr;
  // The pointer leads into the BIO's own memory, so the text must be copied before BIO_free.
  long n = BIO_get_mem_data(b, &p);
  out.certPEM.assign(p, static_cast<std::size_t>(n));
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  n = BIO_get_mem_data(b, &p);
  out.keyPEM.assign(p, static_cast<std::size_t>(n));
  BIO_free(b);
  // A null pointer tells i2d_X509 to allocate the buffer itself, which is why OPENSSL_free
  // follows.
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  out.der.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// The password-mode server configuration of a certificate made above.
inline TLSServerConfig serverTLS(const TestCert& c) {
  TLSOptions o;
  o.AuthMode = "password";
  o.CertificatePEM = c.certPEM;
  o.PrivateKeyPEM = platform::SecretBytes(c.keyPEM);
  auto cfg = TLSConfig(o);
  EXPECT_TRUE(cfg) << cfg.error().message();
  return *cfg;
}

// The text must be a valid address: the parse result is dereferenced without a check.
inline IPv4 ip(std::string_view s) { return *parseIPv4(s); }

// An IPv4 packet that passes the packet checks: 20-byte header, `size` bytes in
// all, protocol `proto`, destination port `port` right after the header.
inline std::string ipv4(IPv4 src, IPv4 dst, std::size_t size = 28, std::uint8_t proto = 17,
                        std::uint16_t port = 53) {
  // Needs a size of at least 20, since the header bytes are written unconditionally. The zero fill
  // leaves the fragment field clear, as ipv4Packet demands, and the header checksum at zero.
  std::string p(size, '\0');
  p[0] = 0x45;
  // The total length must equal the real size or ipv4Packet refuses the packet; 28 is stored as
  // 0x00 0x1c.
  p[2] = static_cast<char>(size >> 8);
  p[3] = static_cast<char>(size & 0xff);
  p[8] = 64;
  p[9] = static_cast<char>(proto);
  for (int i = 0; i < 4; ++i) {
    // Shifts of 24, 16, 8 and 0 put the host-order address into network order, source at byte 12
    // and destination at byte 16.
    p[12 + i] = static_cast<char>(src >> (24 - 8 * i));
    p[16 + i] = static_cast<char>(dst >> (24 - 8 * i));
  }
  // A packet shorter than 24 bytes has no room for the destination port and goes without; 443
  // would be stored as 0x01 0xbb.
  if (size >= 24) {
    p[22] = static_cast<char>(port >> 8);
    p[23] = static_cast<char>(port & 0xff);
  }
  return p;
}

// A packet device in memory: the test injects what the device "reads" and sees
// what the gateway writes.
class QueueDevice : public PacketDevice {
 public:
  // Wakes a Read that is waiting, so the reader can end. Calls are counted so that a test can
  // check how often the device was closed.
  platform::Status Close() override {
    std::lock_guard l(mu_);
    ++closes_;
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  // Blocks until there is a packet or the device is closed or failed. Closing and failing win over
  // the queue: packets still in it are not delivered.
  platform::Result<std::size_t> Read(std::span<char> buffer) override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return closed_ || failed_ || !toRead_.empty(); });
    if (closed_ || failed_) return platform::fail("device closed");
    std::string p = std::move(toRead_.front());
    toRead_.pop_front();
    // One call takes one packet; what does not fit the buffer is lost, because the packet has
    // already left the queue.
    std::size_t n = std::min(p.size(), buffer.size());
    std::memcpy(buffer.data(), p.data(), n);
    return n;
  }
  // Never blocks: 0 means the queue is empty, which lets a reader collect whatever else is there
  // after a blocking Read.
  platform::Result<std::size_t> ReadWaiting(std::span<char> buffer) override {
    std::lock_guard l(mu_);
    if (closed_ || failed_) return platform::fail("device closed");
    if (toRead_.empty()) return std::size_t{0};
    std::string p = std::move(toRead_.front());
    toRead_.pop_front();
    std::size_t n = std::min(p.size(), buffer.size());
    std::memcpy(buffer.data(), p.data(), n);
    return n;
  }
  platform::Result<std::size_t> Write(std::string_view packet) override {
    std::unique_lock l(mu_);
    if (writeDelay_.count() > 0) {
      // The lock is released while sleeping, so that a slow write does not hold up Read, inject or
      // waitWritten.
      l.unlock();
      std::this_thread::sleep_for(writeDelay_);
      l.lock();
    }
    // Only holdWrites(false) ends this wait; Close and fail do not, so a test that holds writes
    // must let them go before it stops the gateway.
    cv_.wait(l, [&] { return !holdWrites_; });
    // Without a value there is no limit. With failWritesAfter(2) two writes count down 2 and 1,
    // the third finds 0 and fails, and resetting to 0 undoes the wrap-around so that later writes
    // fail too.
    if (writesLeft_ && (*writesLeft_)-- == 0) {
      writesLeft_ = 0;
      return platform::fail("device write failed");
    }
    written_.emplace_back(packet);
    cv_.notify_all();
    return packet.size();
  }

  void inject(std::string packet) { injectAll({std::move(packet)}); }
  // Packets that arrive together: the reader finds them all waiting.
  void injectAll(std::vector<std::string> packets) {
    // One lock covers the whole batch, so the reader cannot wake up to a part of it.
    std::lock_guard l(mu_);
    for (auto& p : packets) toRead_.push_back(std::move(p));
    cv_.notify_all();
  }
  // Makes reads fail without counting as a Close, so a test can tell a broken device from one the
  // gateway closed.
  void fail() {
    std::lock_guard l(mu_);
    failed_ = true;
    cv_.notify_all();
  }
  // While held, writes wait (a tunnel that cannot end).
  void holdWrites(bool hold) {
    std::lock_guard l(mu_);
    holdWrites_ = hold;
    cv_.notify_all();
  }
  // Each write takes this long: a device slower than the client sends.
  void slowWrites(std::chrono::microseconds delay) {
    std::lock_guard l(mu_);
    writeDelay_ = delay;
  }
  // The next n writes succeed, every one after them fails.
  void failWritesAfter(std::size_t n) {
    std::lock_guard l(mu_);
    writesLeft_ = n;
  }
  // The packets written so far once there are at least n, or what there is after
  // the time is up.
  std::vector<std::string> waitWritten(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock l(mu_);
    // The outcome of the wait is not returned: the list can be shorter than n, so check its size
    // before indexing.
    cv_.wait_for(l, limit, [&] { return written_.size() >= n; });
    return written_;
  }
  int closes() {
    std::lock_guard l(mu_);
    return closes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> toRead_;
  std::vector<std::string> written_;
  bool closed_ = false;
  bool failed_ = false;
  bool holdWrites_ = false;
  std::chrono::microseconds writeDelay_{0};
  std::optional<std::size_t> writesLeft_;
  int closes_ = 0;
};

// Accounts the test steers: one password, one revision, counted calls.
class TestAccounts : public Authenticator {
 public:
  // Knows one user and ignores the flag. An empty revision gives the same answer as an unknown
  // user, so set(std::nullopt) takes the account away in mid-test.
  std::optional<std::uint64_t> ActiveRevision(std::string_view user, bool) override {
    std::lock_guard l(mu);
    ++activeCalls;
    if (user != this->user) return std::nullopt;
    return revision;
  }
  // A wrong user, a wrong password and an emptied revision all give nothing. The call is counted
  // before the check, so refused attempts count as well.
  std::optional<std::uint64_t> VerifyPassword(std::string_view u, std::string_view p) override {
    std::lock_guard l(mu);
    ++verifyCalls;
    if (u != user || p != password) return std::nullopt;
    return revision;
  }
  void set(std::optional<std::uint64_t> r) {
    std::lock_guard l(mu);
    revision = r;
  }

  // Public so that a test can hold it while reading the counters or changing user and password
  // with a gateway running.
  std::mutex mu;
  std::string user = "alice";
  std::string password = "correct horse battery";
  std::optional<std::uint64_t> revision = 7;
  int activeCalls = 0;
  int verifyCalls = 0;
};

inline Config gatewayConfig() {
  Config c;
  c.AuthMode = "password";
  c.PoolStart = "10.8.0.10";
  c.PoolEnd = "10.8.0.12";
  c.DNS = {"10.1.0.53", "10.1.0.54"};
  c.AllowedNetworks = {"10.1.0.0/16", "192.0.2.0/24"};
  c.DeniedNetworks = {"10.1.99.0/24"};
  c.MaxSessions = 10;
  c.SessionSeconds = 600;
  return c;
}

// A password profile for the network of the tunnel tests (kivtest::addTunnelNetwork:
// clients on 10.99.0.0/24, 10.98.0.0/24 behind the gateway): its pool, four
// sessions of an hour.
inline Config peersConfig(std::string name = "", std::string poolStart = "10.200.0.10",
                          std::string poolEnd = "10.200.0.20") {
  Config c;
  c.ProfileName = std::move(name);
  c.AuthMode = "password";
  c.PoolStart = std::move(poolStart);
  c.PoolEnd = std::move(poolEnd);
  c.DNS = std::vector<std::string>{"10.98.0.53"};
  c.AllowedNetworks = std::vector<std::string>{"10.98.0.0/24"};
  c.DeniedNetworks = std::vector<std::string>{"10.99.0.0/24"};
  // Lower than the default pool from .10 to .20 can serve, so here the session limit is reached
  // before the addresses run out.
  c.MaxSessions = 4;
  c.SessionSeconds = 3600;
  return c;
}

// One profile serving TLS on 127.0.0.1 with its device reader running; closed
// reports are collected.
class Gateway {
 public:
  // The report callbacks go into the config before New takes it over, and adjust runs before any
  // thread starts, so it can change the server without a lock.
  Gateway(Config c, std::shared_ptr<Authenticator> auth, std::shared_ptr<PacketDevice> device,
          std::function<void(Server&)> adjust = {}) {
    // Runs on gateway threads and uses this object, so it must outlive them; the destructor's stop
    // sees to that. The reason is copied because a view may not last beyond the call.
    c.SessionClosed = [this](std::string_view reason, int type) {
      std::lock_guard l(mu_);
      closed_.emplace_back(std::string(reason), type);
      cv_.notify_all();
    };
    c.PacketDropped = [this](std::string_view reason) {
      std::lock_guard l(mu_);
      dropped_.emplace_back(reason);
    };
    auto s = New(std::move(auth), std::move(device), std::move(c));
    EXPECT_TRUE(s) << s.error().message();
    server = *s;
    if (adjust) adjust(*server);
    // Port 0 lets the system pick a free port, so gateways can run side by side; the chosen one is
    // read back for Client.
    auto l = platform::http::listenTCP("127.0.0.1:0");
    EXPECT_TRUE(l) << l.error().message();
    port = *platform::http::boundPort(l->get());
    platform::http::Limits lim;
    lim.readHeader = 10s;
    lim.readRequest = 20s;
    lim.idle = 30s;
    lim.maxHeaderBytes = 16384;
    // The handler holds its own shared pointer, which keeps the profile alive as long as the HTTP
    // server may call it.
    http_ = std::make_unique<platform::http::Server>(
        [srv = server](platform::http::Request& r, platform::http::Response& w) { srv->ServeHTTP(w, r); }, lim,
        platform::http::TLS{tls_.nativeHandle()});
    // serve and Run both block, so each has its own thread, and stop collects their futures.
    serving_ = std::async(std::launch::async, [this, fd = std::move(*l)]() mutable { return http_->serve(std::move(fd)); });
    running_ = std::async(std::launch::async, [this] { return server->Run(runCtx_); });
  }
  ~Gateway() { stop(); }

  // Closes the HTTP server, then the profile, as the program does.
  void stop() {
    // A test may stop early to look at closeResult; the destructor's second call then does
    // nothing. The flag has no lock, so call stop from one thread only.
    if (stopped_) return;
    stopped_ = true;
    // Waiting for serve to return before Close keeps the HTTP server from handing requests to a
    // profile that is closing.
    http_->shutdown(0s);
    (void)serving_.get();
    closeResult = server->Close();
    // Run is cancelled only after Close has returned, and get then waits until its thread no
    // longer uses this object.
    runCtx_.cancel();
    (void)running_.get();
  }

  // The close reports once there are at least n.
  std::vector<std::pair<std::string, int>> waitClosed(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock l(mu_);
    // On time-out this returns the reports that did arrive, so the caller has to check the count.
    cv_.wait_for(l, limit, [&] { return closed_.size() >= n; });
    return closed_;
  }
  std::vector<std::string> dropped() {
    std::lock_guard l(mu_);
    return dropped_;
  }

  std::shared_ptr<Server> server;
  int port = 0;
  platform::Status closeResult;

 private:
  // Declared before http_ and therefore destroyed after it: the HTTP server works with this
  // configuration's native handle.
  TLSServerConfig tls_ = serverTLS(makeCert("vpn.example", true));
  std::unique_ptr<platform::http::Server> http_;
  std::future<platform::Status> serving_;
  platform::Context runCtx_ = platform::Context::background().withCancel();
  std::future<platform::Status> running_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, int>> closed_;
  std::vector<std::string> dropped_;
  bool stopped_ = false;
};

// An HTTP answer as the client read it.
struct Answer {
  // Stays 0 when the stream ended or timed out before a whole head arrived.
  int status = 0;
  std::string head;
  std::string body;
};

// A TLS client of the gateway (blocking, one thread).
class Client {
 public:
  // From `source` when given: the gateway counts sign-ins by the client's address.
  explicit Client(int port, const std::string& address = "127.0.0.1", const std::string& source = "") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Binding without a port fixes only the source address; the system still picks the port.
    if (!source.empty()) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << std::strerror(errno);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    // A client context does not verify the peer by default, so the handshake accepts the
    // self-signed test certificate.
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    EXPECT_EQ(SSL_connect(ssl_), 1);
    timeout(5s);
  }
  ~Client() {
    // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and it is
    // closed separately.
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  // Copies would free the same TLS objects and descriptor twice.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Splits the time into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. Zero would
  // mean waiting without a limit.
  void timeout(std::chrono::milliseconds t) {
    timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>(t.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(std::string_view s) {
    ASSERT_EQ(SSL_write(ssl_, s.data(), static_cast<int>(s.size())), static_cast<int>(s.size()));
  }
  // Fills `n` bytes; false at the end of the stream or on time-out.
  bool readExactly(std::size_t n, std::string& out) {
    // A TLS read may bring more than was asked for; the surplus stays in buf_ for the next call.
    // On failure the bytes read so far stay there too, and out is untouched.
    while (buf_.size() < n) {
      char b[16384];
      int got = SSL_read(ssl_, b, sizeof b);
      // OpenSSL keeps errors in a queue per thread; a leftover one could make a later call look
      // failed.
      ERR_clear_error();
      if (got <= 0) return false;
      buf_.append(b, static_cast<std::size_t>(got));
    }
    out = buf_.substr(0, n);
    buf_.erase(0, n);
    return true;
  }
  // An HTTP answer: the head, and a body of its Content-Length.
  Answer answer() {
    Answer a;
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      char b[16384];
      int got = SSL_read(ssl_, b, sizeof b);
      ERR_clear_error();
      if (got <= 0) return a;
      buf_.append(b, static_cast<std::size_t>(got));
    }
    // The 4 keeps the blank line in the head. Bytes behind it stay in buf_, because after a
    // CONNECT they can already be tunnel frames.
    auto end = buf_.find("\r\n\r\n") + 4;
    a.head = buf_.substr(0, end);
    buf_.erase(0, end);
    // In "HTTP/1.1 200 OK" the status code is the three digits from offset 9.
    a.status = std::stoi(a.head.substr(9, 3));
    std::size_t length = 0;
    // Only these two spellings are recognised; with any other the body counts as empty and its
    // bytes would stay in buf_. stoul stops at the line end.
    for (std::string name : {"Content-Length: ", "content-length: "}) {
      if (auto at = a.head.find(name); at != std::string::npos) length = std::stoul(a.head.substr(at + name.size()));
    }
    if (length > 0) readExactly(length, a.body);
    return a;
  }
  // extra is pasted between header lines, so it must consist of whole lines, each ending in CRLF.
  Answer post(const std::string& body, const std::string& extra = "") {
    send("POST / HTTP/1.1\r\nHost: vpn\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body);
    return answer();
  }
  // The whole exchange; the ticket, or "" when refused.
  std::string login(const std::string& user, const std::string& password) {
    auto init = post("<config-auth type=\"init\"/>");
    auto at = init.body.find("<kiv-challenge>");
    if (init.status != 200 || at == std::string::npos) return {};
    // "<kiv-challenge>" is 15 characters long, and the 64 after it are the challenge, which the
    // reply must send back.
    std::string challenge = init.body.substr(at + 15, 64);
    // User and password go into the XML as they are, so a test using & or < must escape them
    // itself.
    auto done = post("<config-auth type=\"auth-reply\"><opaque><kiv-challenge>" + challenge +
                     "</kiv-challenge></opaque><auth><username>" + user + "</username><password>" + password +
                     "</password></auth></config-auth>");
    auto t = done.body.find("<session-token>");
    if (done.status != 200 || t == std::string::npos) return {};
    return done.body.substr(t + 15, 64);
  }
  Answer connect(const std::string& ticket, const std::string& after = "",
                 const std::string& headers = "X-CSTP-Version: 1\r\nX-CSTP-Address-Type: IPv4\r\n") {
    // after is sent in the same write as the request, so frames can reach the gateway together
    // with the head and test the bytes buffered before the tunnel takes over.
    send("CONNECT /CSCOSSLC/tunnel HTTP/1.1\r\nHost: vpn\r\nCookie: webvpn=" + ticket + "\r\n" + headers +
         "\r\n" + after);
    return answer();
  }

  static std::string frame(std::uint8_t type, std::string_view payload) {
    std::string out;
    appendFrame(out, type, payload);
    return out;
  }
  void sendFrame(std::uint8_t type, std::string_view payload) { send(frame(type, payload)); }
  // The next frame, or nothing at the end of the stream or on time-out.
  std::optional<Frame> readFrame() {
    std::string h;
    if (!readExactly(kFrameHeaderSize, h)) return std::nullopt;
    Frame f;
    f.type = static_cast<std::uint8_t>(h[6]);
    // The casts keep bytes of 0x80 and above from turning negative; 0x05 0x10 gives 1296.
    std::size_t length = static_cast<std::size_t>(static_cast<std::uint8_t>(h[4])) << 8 |
                         static_cast<std::uint8_t>(h[5]);
    if (length > 0 && !readExactly(length, f.payload)) return std::nullopt;
    return f;
  }
  // Whether the gateway ended the stream within the time-out.
  bool ended() {
    // Any bytes read here are thrown away and buf_ is not looked at, so ask only when no more
    // frames are wanted.
    char b[256];
    int got = SSL_read(ssl_, b, sizeof b);
    // errno tells a time-out from a real end and must be read before another call can change it.
    bool timedOut = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    ERR_clear_error();
    return got <= 0 && !timedOut;
  }
  // Closes only the sending half of the TCP connection, without a TLS close message, so the client
  // can still read what the gateway sends.
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

// A request as the HTTP layer would hand it over, built by the test.
class FakeRequest : public platform::http::Request {
 public:
  FakeRequest(std::string m, std::string p, std::string b = "")
      : body(std::move(b)), method_(std::move(m)), path_(std::move(p)) {
    // 0x0304 is TLS 1.3 on the wire.
    tlsState.version = 0x0304;
  }
  std::string_view method() const override { return method_; }
  std::string_view target() const override { return path_; }
  std::string_view path() const override { return path_; }
  std::optional<std::string> header(std::string_view name) const override {
    for (const auto& [k, v] : headerList) {
      // Header names compare without regard to case, and the first match wins. The casts matter
      // because tolower is undefined for negative values.
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return v;
      }
    }
    return std::nullopt;
  }
  std::vector<std::pair<std::string, std::string>> headers() const override { return headerList; }
  const platform::http::BodyRead& readBody(std::size_t limit) override {
    // With a limit of 4 and a body of 5 bytes, the handler gets 4 bytes and exceeded set. The
    // count shows whether a handler read the body at all.
    read_.bytes = body.substr(0, limit);
    read_.exceeded = body.size() > limit;
    ++bodyReads;
    return read_;
  }
  const platform::Context& context() const override { return ctx; }
  std::string remoteAddress() const override { return remote; }
  // With withTLS off the request looks like plain HTTP.
  const platform::http::TLSState* tls() const override { return withTLS ? &tlsState : nullptr; }

  std::vector<std::pair<std::string, std::string>> headerList;
  std::string body;
  std::string remote = "198.51.100.7:40000";
  bool withTLS = true;
  platform::http::TLSState tlsState;
  platform::Context ctx = platform::Context::background().withCancel();
  int bodyReads = 0;

 private:
  std::string method_, path_;
  platform::http::BodyRead read_;
};

// An answer kept in memory; it cannot hand a connection over.
class FakeResponse : public platform::http::Response {
 public:
  void setHeader(std::string name, std::string value) override {
    // Setting a header again replaces it. Names are compared exactly here and in get, so a test
    // must use the handler's spelling.
    std::erase_if(headers, [&](const auto& h) { return h.first == name; });
    headers.emplace_back(std::move(name), std::move(value));
  }
  void setStatus(int s) override { status = s; }
  void write(std::string_view bytes) override { body.append(bytes); }
  platform::Status send() override { return {}; }
  bool sent() const override { return false; }
  void closeAfter() override {}
  std::string get(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return {};
  }

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

}  // namespace kiv::sslgateway::testing
