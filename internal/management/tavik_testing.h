/*
 * Lets a test play the provider over HTTPS with answers it sets itself. The responder loads a
 * certificate and binds its port when constructed, so its origin is known and can be written into
 * a discovery document before anything is served. Serving then begins with either start or
 * startProcess. On a thread, answers can be changed between requests, guarded by a mutex; a child
 * process has its own copy from the moment of the fork, so later changes and its request count do
 * not cross over.
 */
#pragma once
// A small OpenID Connect discovery responder over TLS for the Tavik tests: a
// self-signed certificate for 127.0.0.1 made by the openssl tool, and fixed
// answers by request path.

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kivtest/tempdir.h"
#include "platform/http_server.h"
#include "platform/json.h"
#include "platform/process.h"

namespace kiv::management::testing {

// A self-signed EC certificate naming 127.0.0.1: the PEM texts and the path of
// the certificate file.
struct TLSFiles {
  std::string cert, key, certPath;
};

inline TLSFiles selfSignedFiles(const kivtest::TempTree& tree, const std::string& name) {
  // The client connects to an IP address, so the certificate must name it in subjectAltName; the
  // common name just tells two certificates apart. "-nodes" leaves the key unencrypted, so it
  // loads without a passphrase.
  auto r = platform::runProcess(platform::Context::background(), "/usr/bin/openssl",
                                {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                 "-keyout", tree.path(name + ".key"), "-out", tree.path(name + ".crt"), "-days", "2",
                                 "-subj", "/CN=" + name, "-addext", "subjectAltName=IP:127.0.0.1"});
  EXPECT_FALSE(r.error) << r.errorOutput;
  return {tree.read(name + ".crt"), tree.read(name + ".key"), tree.path(name + ".crt")};
}

// The discovery document of `issuer` with every endpoint below `base`.
inline std::string discoveryDocument(const std::string& issuer, const std::string& base) {
  return platform::json::encode(platform::json::Value{{"issuer", issuer},
                                                      {"authorization_endpoint", base + "/authorize"},
                                                      {"token_endpoint", base + "/token"},
                                                      {"userinfo_endpoint", base + "/userinfo"},
                                                      {"jwks_uri", base + "/jwks"},
                                                      {"id_token_signing_alg_values_supported", {"ES384"}}});
}

class DiscoveryResponder {
 public:
  struct Answer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };

  explicit DiscoveryResponder(const TLSFiles& tls) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    // These read straight from the strings in memory, so the strings must outlive the two reads
    // below.
    BIO* cb = BIO_new_mem_buf(tls.cert.data(), static_cast<int>(tls.cert.size()));
    BIO* kb = BIO_new_mem_buf(tls.key.data(), static_cast<int>(tls.key.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    EXPECT_EQ(SSL_CTX_use_certificate(ctx_, cert), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx_, key), 1);
    // The context holds references of its own to both, so the local ones are released here.
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
    auto l = platform::http::listenTCP("127.0.0.1:0");
    EXPECT_TRUE(l) << l.error().message();
    // Port 0 lets the system pick a free one, and the real number is read back before the listener
    // is moved away.
    port_ = *platform::http::boundPort(l->get());
    listener_ = std::move(*l);
  }
  ~DiscoveryResponder() {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    // The shutdown makes serve return, which get() then waits for. The TLS context is freed last,
    // once no thread uses it.
    if (server_) {
      server_->shutdown(std::chrono::seconds(1));
      serving_.get();
    }
    SSL_CTX_free(ctx_);
  }
  DiscoveryResponder(const DiscoveryResponder&) = delete;
  DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  void set(const std::string& path, Answer a) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(a);
  }
  int requests() const { return requests_; }
  // Runs on the responder's thread before each answer (set before start()).
  std::function<void()> onRequest;

  // Serves on a thread of this process.
  void start() {
    server_ = std::make_unique<platform::http::Server>([this](auto& r, auto& w) { answer(r, w); },
                                                       platform::http::Limits{}, platform::http::TLS{ctx_});
    // The listener moves into the lambda, and mutable lets it move on into serve. The future is
    // kept because letting it go would block here until serving ends.
    serving_ = std::async(std::launch::async,
                          [this, fd = std::move(listener_)]() mutable { return server_->serve(std::move(fd)); });
  }
  // Serves in a child process, for tests that fork the program under test
  // afterwards and want no threads of their own when they do.
  void startProcess() {
    child_ = ::fork();
    if (child_ != 0) {
      // The parent closes its copy of the listening socket, so the child alone holds it.
      listener_ = platform::UniqueFd();
      return;
    }
    platform::http::Server server([this](auto& r, auto& w) { answer(r, w); }, platform::http::Limits{},
                                  platform::http::TLS{ctx_});
    (void)server.serve(std::move(listener_));
    ::_exit(0);
  }

 private:
  void answer(platform::http::Request& r, platform::http::Response& w) {
    // Counted first, so a path without an answer counts as well.
    ++requests_;
    // Runs before the lock is taken, so the hook may call set() without a deadlock, and its change
    // already holds for this request.
    if (onRequest) onRequest();
    std::lock_guard lock(mu_);
    auto it = answers_.find(std::string(r.path()));
    if (it == answers_.end()) {
      w.setStatus(404);
      return;
    }
    for (const auto& [k, v] : it->second.headers) w.setHeader(k, v);
    w.setStatus(it->second.status);
    w.write(it->second.body);
  }

  SSL_CTX* ctx_ = nullptr;
  int port_ = 0;
  platform::UniqueFd listener_;
  std::unique_ptr<platform::http::Server> server_;
  std::future<platform::Status> serving_;
  pid_t child_ = -1;
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::atomic<int> requests_ = 0;
};

}  // namespace kiv::management::testing
