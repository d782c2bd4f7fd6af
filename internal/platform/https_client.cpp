#include "platform/https_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>

#include "platform/crypto.h"
#include "platform/url.h"

namespace kiv::platform::https {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

bool equalFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// curl_global_init is not thread-safe; every client goes through here first.
bool curlReady() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What one transfer carries between curl's callbacks and send().
struct Transfer {
  CURL* easy = nullptr;
  const Options* options = nullptr;
  const Context* ctx = nullptr;
  Clock::time_point performing;                         // when curl began, the origin of its own times
  const std::function<Status(int)>* prepare = nullptr;  // the caller's, for each socket
  std::optional<Error> prepareError;
  Response response;
  std::size_t headerBytes = 0;
  int lastStatus = 0;  // of the latest status line
  bool headerDone = false;
  bool bodyTooLarge = false;
  bool headerTooLarge = false;
  bool headerLate = false;
  bool contextEnded = false;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->response.body.size() + n > t->options->maxBodyBytes) {
    t->bodyTooLarge = true;
    return 0;  // curl ends the transfer with a write error
  }
  t->response.body.append(data, n);
  return n;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->headerBytes += n;
  if (t->headerBytes > t->options->maxHeaderBytes) {
    t->headerTooLarge = true;
    return 0;
  }
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // An interim 1xx answer comes before the final one: keep only the last.
    t->response.headers.clear();
    t->lastStatus = 0;
    if (auto sp = line.find(' '); sp != std::string_view::npos)
      for (char ch : line.substr(sp + 1, 3)) t->lastStatus = t->lastStatus * 10 + (ch - '0');
    return n;
  }
  if (trim(line).empty()) {
    if (t->lastStatus >= 200) t->headerDone = true;
    return n;
  }
  if (auto colon = line.find(':'); colon != std::string_view::npos)
    t->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                     std::string(trim(line.substr(colon + 1))));
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->ctx->done()) {
    t->contextEnded = true;
    return 1;
  }
  // The time to the answer's header counts from the moment the request could be
  // sent: connection and handshake have their own limit.
  curl_off_t ready = 0;
  if (t->headerDone || curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &ready) != CURLE_OK || ready == 0)
    return 0;
  if (Clock::now() - (t->performing + std::chrono::microseconds(ready)) > t->options->headerTimeout) {
    t->headerLate = true;
    return 1;
  }
  return 0;
}

int onSocketOption(void* user, curl_socket_t fd, curlsocktype purpose) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  auto done = (*t->prepare)(fd);
  if (done) return CURL_SOCKOPT_OK;
  t->prepareError = done.error();
  return CURL_SOCKOPT_ERROR;
}

}  // namespace

struct Client::State {
  Options options;
  // The trust of every connection, built once: loading the system's roots is
  // not cheap. OpenSSL allows a store to be shared by connections on any thread.
  X509_STORE* store = nullptr;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { X509_STORE_free(store); }
};

namespace {

// The connection trusts the client's store alone: curl loads no CA file or
// directory itself (both unset).
CURLcode onSSLContext(CURL*, void* sslctx, void* user) {
  const auto* s = static_cast<const Client::State*>(user);
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslctx), s->store);
  return CURLE_OK;
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return std::nullopt;
}

Result<Client> Client::make(Options options) {
  if (!curlReady()) return fail("cannot initialise the HTTPS client library");
  auto s = std::make_shared<State>();
  s->store = X509_STORE_new();
  if (s->store == nullptr) return fail("cannot make a certificate store");
  if (options.systemRoots) (void)X509_STORE_set_default_paths(s->store);  // none loaded: an empty set
  ERR_clear_error();  // a missing default file must not colour later messages
  if (!options.caPEM.empty()) {
    BIO* bio = BIO_new_mem_buf(options.caPEM.data(), static_cast<int>(options.caPEM.size()));
    if (bio == nullptr) return fail("cannot read CA certificates");
    int added = 0;
    while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      if (X509_STORE_add_cert(s->store, c) == 1) ++added;
      X509_free(c);
    }
    BIO_free(bio);
    ERR_clear_error();  // the end of the PEM text reads as an error
    if (added == 0) return fail("no CA certificate in the PEM text");
  }
  s->options = std::move(options);
  return Client(std::move(s));
}

Result<Response> Client::send(const Context& ctx, const Request& request) const {
  const Options& o = state_->options;
  auto u = parseURL(request.url);
  const bool local = !o.unixSocket.empty();
  if (local && (!u || u->scheme != "http" || u->hostname.empty()))
    return fail("a request over a Unix socket needs an http URL with a host");
  const bool plain = local || o.plainHTTP;
  if (o.plainHTTP && !local && (!u || u->scheme != "http" || u->hostname.empty()))
    return fail("a plain http request needs an http URL with a host");
  if (!plain && (!u || u->scheme != "https" || u->hostname.empty()))
    return fail("https request needs an https URL with a host");
  // The URL as errors name it: never its query, which may carry a code or token.
  const std::string where = fmt::format("{} {}://{}{}", request.method, u->scheme, u->host, u->path);
  if (auto e = ctx.err()) return fail(wrap(where, *e));

  Transfer t;
  t.options = &o;
  t.ctx = &ctx;
  Clock::time_point end = Clock::now() + o.timeout;
  const bool contextFirst = ctx.deadline() && *ctx.deadline() < end;
  if (contextFirst) end = *ctx.deadline();
  auto timedOut = [&] {
    return fail(
        Error(where + ": " + (contextFirst ? "context deadline exceeded" : "request timed out"), kDeadlineExceeded));
  };

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail(where + ": cannot start a transfer");
  CURL* c = easy.get();
  t.easy = c;
  std::unique_ptr<curl_slist, ListDeleter> resolve;
  std::unique_ptr<curl_slist, ListDeleter> headers;
  const std::string port = !u->port.empty() ? u->port : plain ? "80" : "443";
  std::function<Status(int)> prepare;
  if (local) {
    curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, o.unixSocket.c_str());
  } else if (o.route) {
    auto route = o.route(ctx.withDeadline(end), u->hostname);
    if (!route) {
      if (Clock::now() >= end && !route.error().is(kCanceled)) return timedOut();
      return fail(wrap(where, route.error()));
    }
    if (route->addresses.empty()) return fail(where + ": no address for " + u->hostname);
    // curl must not look the name up (that would go through the main routing
    // table): it is told the addresses the caller found.
    std::string entry = u->hostname + ":" + port + ":";
    for (std::size_t i = 0; i < route->addresses.size(); ++i) {
      const std::string& a = route->addresses[i];
      entry += (i > 0 ? "," : "") + (a.find(':') != std::string::npos ? "[" + a + "]" : a);
    }
    resolve.reset(curl_slist_append(nullptr, entry.c_str()));
    if (!resolve) return fail(where + ": cannot build the address list");
    curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
    prepare = std::move(route->prepare);
    if (prepare) {
      t.prepare = &prepare;
      curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, onSocketOption);
      curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, &t);
    }
  }

  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, plain ? "http" : "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, plain ? "http" : "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // no proxy, whatever the environment says
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, onSSLContext);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, const_cast<State*>(state_.get()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, nullptr);  // the body as sent, counted as sent
  const auto left = std::max<long>(1, static_cast<long>(duration_cast<milliseconds>(end - Clock::now()).count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, left);
  if (!local)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     std::min<long>(left, static_cast<long>(duration_cast<milliseconds>(o.handshake).count())));
  if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    // Named for every request with a body too: the body alone would make curl
    // send POST in place of a GET.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!request.body.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  // "Expect: 100-continue" would wait for an answer that some peers never send.
  std::vector<std::string> lines = {"Expect:"};
  for (const auto& [k, v] : request.headers) lines.push_back(k + ": " + v);
  for (const auto& line : lines) {
    // Appending to a list gives back its head, or null with the list unchanged.
    curl_slist* head = curl_slist_append(headers.get(), line.c_str());
    if (head == nullptr) return fail(where + ": cannot build the request header");
    if (!headers) headers.reset(head);
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  t.performing = Clock::now();
  CURLcode rc = curl_easy_perform(c);
  for (auto& line : lines) wipe(line);  // an Authorization header among them
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    if (t.bodyTooLarge)
      return fail(Error(fmt::format("{}: response body exceeds {} bytes", where, o.maxBodyBytes), kBodyTooLarge));
    if (t.headerTooLarge)
      return fail(Error(fmt::format("{}: response header exceeds {} bytes", where, o.maxHeaderBytes), kHeaderTooLarge));
    if (t.contextEnded) {
      if (auto e = ctx.err()) return fail(wrap(where, *e));
    }
    if (t.prepareError) return fail(wrap(where, *t.prepareError));
    if (t.headerLate) return fail(Error(where + ": timed out waiting for the response header", kDeadlineExceeded));
    if (rc == CURLE_OPERATION_TIMEDOUT) return timedOut();
    return fail(where + ": " + (errorText[0] != '\0' ? std::string(errorText) : curl_easy_strerror(rc)));
  }
  t.response.status = static_cast<int>(status);
  return std::move(t.response);
}

}  // namespace kiv::platform::https
