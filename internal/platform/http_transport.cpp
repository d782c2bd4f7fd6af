// The socket side of the HTTP server: waiting for a socket under a deadline, the
// BIO through which OpenSSL reads the socket and collects its records, and what
// a finished handshake established.
#include "platform/http_transport.h"

#include <openssl/crypto.h>
#include <openssl/x509.h>

namespace kiv::platform::http::detail {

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

namespace {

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

}  // namespace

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

namespace {

std::string derOf(X509* x) {
  unsigned char* out = nullptr;
  int n = i2d_X509(x, &out);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

}  // namespace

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

}  // namespace kiv::platform::http::detail
