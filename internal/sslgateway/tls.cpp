/*
 * Turns PEM settings into a TLS 1.3 server context and decides which client certificates it
 * accepts. TLSConfig checks the server's chain and key and, in certificate mode, has buildTrust
 * parse the CA and an optional CRL once into a shared trust. During a handshake verifyPeer lets
 * OpenSSL build a chain, copies it as DER into a ConnectionState and passes that to the configured
 * check, which TLSConfig sets to checkClient. trustClients adds CAs to an existing context and
 * replaces that check. Functions that return an error give the same one whatever the cause.
 */
#include "sslgateway/tls.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <set>
#include <string_view>

namespace kiv::sslgateway {

using platform::Result;
using platform::Status;

namespace {

// One deleter for all the OpenSSL types held here; the pointer type picks the matching free
// function. The two character overloads take buffers that OpenSSL allocated itself, which must go
// back through OPENSSL_free and not delete.
struct Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_CRL* p) const { X509_CRL_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(char* p) const { OPENSSL_free(p); }
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
using X509Ptr = std::unique_ptr<X509, Free>;
using CRLPtr = std::unique_ptr<X509_CRL, Free>;
using BIOPtr = std::unique_ptr<BIO, Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CtxPtr = std::unique_ptr<SSL_CTX, Free>;

// Failed OpenSSL calls leave entries in the thread's error queue, where a later
// SSL_get_error on the same thread would find them; every entry point leaves the
// queue empty.
struct ClearErrors {
  // Declared first in a function, the object is destroyed last, so it also clears errors left
  // while the other locals are being freed.
  ~ClearErrors() { ERR_clear_error(); }
};

// An empty clock means the system time; a set one lets the caller choose the moment the checks are
// made for.
SystemTime now(const Clock& clock) {
  return clock ? clock() : SystemTime(std::chrono::system_clock::now());
}

std::optional<SystemTime> timeOf(const ASN1_TIME* t) {
  // ASN1_TIME_to_tm reads a null pointer as the current time, so a missing field has to be caught
  // before the call.
  if (t == nullptr) return std::nullopt;
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  return platform::utcTime(tm);
}

// The BIO reads the caller's bytes in place without copying them, so they must outlive it.
BIOPtr memoryBIO(std::string_view bytes) {
  return BIOPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

// The first PEM block of `text` when nothing but white space follows it.
struct PEMBlock {
  std::string type;
  std::string der;
};

std::optional<PEMBlock> onlyPEMBlock(std::string_view text) {
  // The BIO takes its length as an int; a longer text would not survive the cast in memoryBIO.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  BIOPtr bio = memoryBIO(text);
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) return std::nullopt;
  // Owners take the three buffers before the next return can happen. The raw pointers stay usable
  // below because the block's strings are copied before these owners go out of scope.
  std::unique_ptr<char, Free> n(name), h(header);
  std::unique_ptr<unsigned char, Free> d(data);
  char* rest = nullptr;
  long restLen = BIO_get_mem_data(bio.get(), &rest);
  if (restLen > 0 && !blank(std::string_view(rest, static_cast<std::size_t>(restLen)))) {
    return std::nullopt;
  }
  return PEMBlock{name,
                  std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len))};
}

// A DER certificate that parses completely and whose extensions make sense.
X509Ptr parseCertificate(std::string_view der) {
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past what it parsed. Bytes left over after the certificate leave p short of
  // the end, and the input is refused.
  if (!x || p != reinterpret_cast<const unsigned char*>(der.data() + der.size())) return nullptr;
  if (X509_get_extension_flags(x.get()) & EXFLAG_INVALID) return nullptr;
  return x;
}

std::string derOf(X509* x) {
  unsigned char* out = nullptr;
  // With a null output pointer i2d_X509 allocates the buffer itself, and the caller has to free
  // it.
  int n = i2d_X509(x, &out);
  if (n <= 0) return {};
  std::unique_ptr<unsigned char, Free> owned(out);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

// Names compare as their raw DER bytes.
std::string nameDER(const X509_NAME* name) {
  const unsigned char* der = nullptr;
  std::size_t len = 0;
  if (name == nullptr || X509_NAME_get0_der(name, &der, &len) != 1) return {};
  // The pointer from X509_NAME_get0_der belongs to the name, so the bytes are copied to let the
  // result outlive the certificate.
  return std::string(reinterpret_cast<const char*>(der), len);
}

// Gives the serial as hexadecimal text, so 255 becomes "FF". CRL entries and certificates both go
// through here, which makes equal numbers equal texts in the revoked set.
std::string serialText(const ASN1_INTEGER* serial) {
  std::unique_ptr<BIGNUM, Free> bn(ASN1_INTEGER_to_BN(serial, nullptr));
  if (!bn) return {};
  std::unique_ptr<char, Free> hex(BN_bn2hex(bn.get()));
  return hex ? std::string(hex.get()) : std::string();
}

// Both flags are needed: the basic constraints extension must be present and must say CA.
bool isCA(X509* x) {
  std::uint32_t f = X509_get_extension_flags(x);
  return (f & EXFLAG_BCONS) && (f & EXFLAG_CA);
}

bool hasKeyUsage(X509* x, std::uint32_t bit) {
  // Without the extension X509_get_key_usage returns all bits set, so the presence flag has to be
  // tested too or such a certificate would appear to have every usage.
  return (X509_get_extension_flags(x) & EXFLAG_KUSAGE) && (X509_get_key_usage(x) & bit);
}

// Listed explicitly: a certificate without the extension, or with only the
// any-purpose usage, does not count.
bool hasExtendedUsage(X509* x, std::uint32_t bit) {
  return (X509_get_extension_flags(x) & EXFLAG_XKUSAGE) && (X509_get_extended_key_usage(x) & bit);
}

// NotBefore itself is valid, NotAfter is already expired.
bool validAt(X509* x, SystemTime t) {
  // A validity from 10:00:00 to 11:00:00 holds at 10:00:00 and at 10:59:59 but not at 11:00:00. An
  // unreadable bound counts as not valid.
  auto from = timeOf(X509_get0_notBefore(x));
  auto to = timeOf(X509_get0_notAfter(x));
  return from && to && *from <= t && t < *to;
}

}  // namespace

platform::Error errTLS() { return platform::Error(std::string(kTLS.name), kTLS); }

// The parsed form of a trust, filled once by buildTrust. It is held by shared pointer because the
// check made in TLSConfig keeps it for as long as the configuration can run handshakes. Without a
// CRL, crl is null and its two times and the revoked set keep their empty defaults, so they may be
// used only after testing crl.
struct ClientTrust::Parsed {
  X509Ptr ca;
  std::string caDER;
  std::string caSubject;
  SystemTime caNotBefore;
  SystemTime caNotAfter;
  CRLPtr crl;
  SystemTime crlThisUpdate;
  SystemTime crlNextUpdate;
  std::set<std::string> revoked;  // serial numbers of the CRL's entries
};

const std::string& ClientTrust::caDER() const { return parsed->caDER; }
bool ClientTrust::hasCRL() const { return parsed->crl != nullptr; }
SystemTime ClientTrust::deadline() const {
  // The earlier end wins: a CA with 300 days left and a CRL due for renewal in 7 days give a
  // deadline 7 days ahead.
  if (parsed->crl && parsed->crlNextUpdate < parsed->caNotAfter) return parsed->crlNextUpdate;
  return parsed->caNotAfter;
}

namespace {

// The CRL extensions a trust accepts: a CRL number and an authority key
// identifier; never a delta CRL or a partitioned (issuing distribution point) one.
bool acceptableCRLExtensions(X509_CRL* crl) {
  for (int i = 0; i < X509_CRL_get_ext_count(crl); ++i) {
    X509_EXTENSION* ext = X509_CRL_get_ext(crl, i);
    int nid = OBJ_obj2nid(X509_EXTENSION_get_object(ext));
    if (nid == NID_crl_number || nid == NID_authority_key_identifier) continue;
    if (nid == NID_delta_crl || nid == NID_issuing_distribution_point) return false;
    // An unknown extension is tolerated unless it is marked critical, which means that a reader
    // who does not understand it must not use the CRL.
    if (X509_EXTENSION_get_critical(ext)) return false;
  }
  return true;
}

// Checks the CA first and then, if one is given, the CRL against that CA. The trust is returned
// only after every step has passed, so its holders need not repeat the signature or extension
// checks; the times are checked again per handshake because they run out.
Result<ClientTrust> buildTrust(const TLSOptions& o, SystemTime t) {
  auto fail = [] { return std::unexpected(errTLS()); };
  auto block = onlyPEMBlock(o.ClientCAPEM);
  if (!block || block->type != "CERTIFICATE") return fail();
  auto p = std::make_shared<ClientTrust::Parsed>();
  p->ca = parseCertificate(block->der);
  if (!p->ca) return fail();
  X509* ca = p->ca.get();
  if (!isCA(ca) || !hasKeyUsage(ca, KU_KEY_CERT_SIGN) || !validAt(ca, t)) return fail();
  p->caDER = block->der;
  p->caSubject = nameDER(X509_get_subject_name(ca));
  // These dereferences rely on validAt above, which has already failed if either time cannot be
  // read.
  p->caNotBefore = *timeOf(X509_get0_notBefore(ca));
  p->caNotAfter = *timeOf(X509_get0_notAfter(ca));
  if (o.CRLPEM.empty()) return ClientTrust{std::move(p)};

  // The right to sign CRLs is demanded only when a CRL is supplied; a CA used without one passes
  // with certificate signing alone.
  if (!hasKeyUsage(ca, KU_CRL_SIGN)) return fail();
  auto crlBlock = onlyPEMBlock(o.CRLPEM);
  if (!crlBlock || crlBlock->type != "X509 CRL") return fail();
  auto d = reinterpret_cast<const unsigned char*>(crlBlock->der.data());
  p->crl.reset(d2i_X509_CRL(nullptr, &d, static_cast<long>(crlBlock->der.size())));
  X509_CRL* crl = p->crl.get();
  if (!crl ||
      d != reinterpret_cast<const unsigned char*>(crlBlock->der.data() + crlBlock->der.size())) {
    return fail();
  }
  // The issuer name must equal the CA's subject byte for byte, and the signature check after it
  // proves that the CA's key really signed the list.
  if (nameDER(X509_CRL_get_issuer(crl)) != p->caSubject) return fail();
  EVP_PKEY* key = X509_get0_pubkey(ca);
  if (key == nullptr || X509_CRL_verify(crl, key) != 1) return fail();
  auto thisUpdate = timeOf(X509_CRL_get0_lastUpdate(crl));
  auto nextUpdate = timeOf(X509_CRL_get0_nextUpdate(crl));
  // A CRL without a next update is refused, because the deadline and the handshake check both need
  // its end. The bounds work as in validAt: the first instant counts, the last does not.
  if (!thisUpdate || *thisUpdate > t || !nextUpdate || !(t < *nextUpdate)) return fail();
  p->crlThisUpdate = *thisUpdate;
  p->crlNextUpdate = *nextUpdate;
  if (!acceptableCRLExtensions(crl)) return fail();
  STACK_OF(X509_REVOKED)* entries = X509_CRL_get_REVOKED(crl);
  // A CRL that revokes nothing may give a null stack; its count is then -1 and the loop does not
  // run.
  for (int i = 0; i < sk_X509_REVOKED_num(entries); ++i) {
    X509_REVOKED* entry = sk_X509_REVOKED_value(entries, i);
    for (int j = 0; j < X509_REVOKED_get_ext_count(entry); ++j) {
      X509_EXTENSION* ext = X509_REVOKED_get_ext(entry, j);
      // A critical entry extension can change what the entry means, as the certificate issuer
      // extension does by naming another CA. Only the reason code is accepted as critical, and its
      // value is not read: an entry counts as revoked whatever the reason.
      if (X509_EXTENSION_get_critical(ext) &&
          OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_crl_reason) {
        return fail();
      }
    }
    p->revoked.insert(serialText(X509_REVOKED_get0_serialNumber(entry)));
  }
  return ClientTrust{std::move(p)};
}

// Without a CRL nothing counts as revoked. The serial alone identifies a certificate only within
// one issuer, so callers compare the issuer name with the CA's subject first.
bool revoked(const ClientTrust::Parsed& trust, X509* cert) {
  return trust.crl && trust.revoked.contains(serialText(X509_get0_serialNumber(cert)));
}

// The check of one handshake's client certificate against the trust bound at
// construction, under the profile's policy.
Status checkClient(const ClientTrust::Parsed& trust, const std::string& policy, SystemTime t,
                   const ConnectionState& state) {
  ClearErrors clear;
  auto fail = [] { return std::unexpected(errTLS()); };
  // A configuration outlives the trust it was built with: refuse from its end on.
  if (!(trust.caNotBefore <= t && t < trust.caNotAfter)) return fail();
  if (trust.crl && !(trust.crlThisUpdate <= t && t < trust.crlNextUpdate)) return fail();
  // The later steps take the front certificate and walk the chains, so both lists must have
  // content.
  if (state.peerCertificates.empty() || state.verifiedChains.empty()) return fail();
  X509Ptr peer = parseCertificate(state.peerCertificates.front());
  // The client must present an end-entity certificate: a CA certificate is refused even when its
  // usage would allow client authentication.
  if (!peer || isCA(peer.get()) || !validAt(peer.get(), t) ||
      !hasExtendedUsage(peer.get(), XKU_SSL_CLIENT)) {
    return fail();
  }

  // This policy allows intermediates between the client and the CA. Any other policy value goes on
  // to the direct-issue rules below.
  if (policy == "ca") {
    const std::vector<std::string>* chain = nullptr;
    for (const auto& c : state.verifiedChains) {
      // The chain must end in exactly this CA, compared as DER, and hold at least one certificate
      // below it, so the CA cannot stand as its own client.
      if (c.size() >= 2 && c.back() == trust.caDER) {
        chain = &c;
        break;
      }
    }
    if (chain == nullptr) return fail();
    // For client, intermediate and CA the index runs 0, 1, 2. All three must be valid at t, but
    // the last is the CA itself and is left out of the revocation test.
    for (std::size_t i = 0; i < chain->size(); ++i) {
      X509Ptr cert = parseCertificate((*chain)[i]);
      if (!cert || !validAt(cert.get(), t)) return fail();
      // The CRL speaks for what the CA itself issued: the intermediates below it
      // (and a client certificate issued directly), not for their own children.
      if (i + 1 < chain->size() && nameDER(X509_get_issuer_name(cert.get())) == trust.caSubject &&
          revoked(trust, cert.get())) {
        return fail();
      }
    }
    return {};
  }

  // Listed certificates are issued by the CA itself, nothing in between.
  if (nameDER(X509_get_issuer_name(peer.get())) != trust.caSubject) return fail();
  // Anyone can write the CA's name into the issuer field, so the signature is checked with the
  // CA's own key as well.
  EVP_PKEY* key = X509_get0_pubkey(trust.ca.get());
  if (key == nullptr || X509_verify(peer.get(), key) != 1) return fail();
  if (revoked(trust, peer.get())) return fail();
  for (const auto& c : state.verifiedChains) {
    // Exactly two entries, the client and this CA; a chain of three through an intermediate does
    // not match. Passing establishes direct issue only, as no list is consulted in this function.
    if (c.size() == 2 && c[1] == trust.caDER) return {};
  }
  return fail();
}

// What the TLS library's verification hook needs; owned by the SSL_CTX.
struct Verifier {
  CertificateCheck check;
  Clock clock;
};

void freeVerifier(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  // OpenSSL also calls this for contexts that have no verifier stored, such as those of password
  // profiles; the pointer is then null and delete does nothing.
  delete static_cast<Verifier*>(ptr);
}

int verifierIndex() {
  // The index is reserved once for the process, on first use, and shared by all contexts. It is
  // negative if the reservation failed, which callers test before storing anything.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeVerifier);
  return index;
}

// Runs the library's chain verification at the check's clock, then the
// profile's check on what the handshake established.
int verifyPeer(X509_STORE_CTX* store, void* arg) {
  auto* v = static_cast<Verifier*>(arg);
  SystemTime t = now(v->clock);
  // Without this OpenSSL would judge validity by the system time, and the library and the
  // profile's check could disagree when a clock is supplied.
  X509_STORE_CTX_set_time(
      store, 0, std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  if (X509_verify_cert(store) <= 0) return 0;
  ConnectionState state;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  // The SSL object comes from the store context's extra data; without one the version is reported
  // as 0.
  state.version = ssl ? SSL_version(ssl) : 0;
  // On the server side these are the certificates the client sent, its own first, which is why
  // checkClient takes the front one as the peer.
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store);
  for (int i = 0; i < sk_X509_num(sent); ++i)
    state.peerCertificates.push_back(derOf(sk_X509_value(sent, i)));
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(store);
  std::vector<std::string> verified;
  for (int i = 0; i < sk_X509_num(chain); ++i) verified.push_back(derOf(sk_X509_value(chain, i)));
  // OpenSSL settles on a single chain, from the client up to the trust anchor, so the list has one
  // entry here.
  state.verifiedChains.push_back(std::move(verified));
  if (!v->check(state)) {
    // The library's own verification has succeeded by now, so the error is set explicitly;
    // otherwise the stored result would still read as success while the return value refuses.
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

// Only "http/1.1"; a client that offers other protocols but not this one is
// refused rather than served without agreement.
int selectALPN(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in,
               unsigned int inLen, void*) {
  // Protocol names travel with a length byte in front: 8, then the eight characters. The array
  // also holds a terminating zero, which the size passed below leaves out, giving 9 bytes.
  static const unsigned char http11[] = "\x08http/1.1";
  unsigned char* chosen = nullptr;
  // The return value has to be checked, since the function fills in a protocol even when the lists
  // do not overlap. A match points into the static array, so it stays valid after the callback
  // returns.
  if (SSL_select_next_proto(&chosen, outLen, http11, sizeof(http11) - 1, in, inLen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// Returning -1 makes an encrypted key fail to load. With no callback OpenSSL would ask for the
// password on the terminal and could block the server.
int noPassword(char*, int, int, void*) { return -1; }

constexpr std::size_t kReadBuffer = 64 * 1024;  // bytes per connection

}  // namespace

struct TLSServerConfig::State {
  CtxPtr ctx;
  CertificateCheck check;
};

// The pointer is borrowed: the state keeps ownership of its reference to the context.
void* TLSServerConfig::nativeHandle() const { return state->ctx.get(); }
// Empty for a password profile unless trustClients has set a check.
const CertificateCheck& TLSServerConfig::clientCheck() const { return state->check; }

Result<ClientTrust> clientTrust(const TLSOptions& options, const Clock& clock) {
  ClearErrors clear;
  return buildTrust(options, now(clock));
}

// Builds everything on a local state and returns it only when complete, so a failure at any step
// leaves no half-configured context with the caller.
Result<TLSServerConfig> TLSConfig(const TLSOptions& o, const Clock& clock) {
  ClearErrors clear;
  auto fail = [] { return std::unexpected(errTLS()); };
  if (o.AuthMode != "password" && o.AuthMode != "certificate") return fail();
  SystemTime t = now(clock);

  // The key pair: every CERTIFICATE block forms the chain, the key is the first
  // private key block in any usual encoding (an encrypted one cannot be opened).
  std::vector<X509Ptr> chain;
  BIOPtr certs = memoryBIO(o.CertificatePEM);
  if (!certs) return fail();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(certs.get(), &name, &header, &data, &len) != 1) break;
    std::unique_ptr<char, Free> n(name), h(header);
    std::unique_ptr<unsigned char, Free> d(data);
    // Blocks of other types are passed over, so a file that also holds the key still works; a
    // certificate that does not parse fails the whole configuration.
    if (std::string_view(name) != "CERTIFICATE") continue;
    X509Ptr x = parseCertificate(
        std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len)));
    if (!x) return fail();
    chain.push_back(std::move(x));
  }
  if (chain.empty()) return fail();
  BIOPtr keyBIO = memoryBIO(o.PrivateKeyPEM.view());
  if (!keyBIO) return fail();
  KeyPtr key(PEM_read_bio_PrivateKey(keyBIO.get(), nullptr, noPassword, nullptr));
  // The key is compared with the first certificate, so the server's own certificate must come
  // before its intermediates.
  if (!key || X509_check_private_key(chain.front().get(), key.get()) != 1) return fail();

  X509* leaf = chain.front().get();
  if (isCA(leaf) || !validAt(leaf, t) || !hasExtendedUsage(leaf, XKU_SSL_SERVER)) return fail();

  auto state = std::make_shared<TLSServerConfig::State>();
  state->ctx.reset(SSL_CTX_new(TLS_server_method()));
  SSL_CTX* ctx = state->ctx.get();
  if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_use_certificate(ctx, leaf) != 1) {
    return fail();
  }
  for (std::size_t i = 1; i < chain.size(); ++i) {
    // The add1 form takes its own reference, so the pointers in chain may still free theirs on
    // return.
    if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1) return fail();
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
    return fail();
  SSL_CTX_set_alpn_select_cb(ctx, selectALPN, nullptr);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  // For TLS 1.3 the option above only changes the kind of ticket; setting the number to 0 is what
  // stops them being sent. A resumed session would skip the certificate exchange and with it the
  // client check.
  if (SSL_CTX_set_num_tickets(ctx, 0) != 1) return fail();
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // A tunnel's client sends one record per packet. The connection reads ahead,
  // so the size of this buffer decides how many records one receive takes:
  // about 50 tunnel records instead of about 13 with the default size.
  SSL_CTX_set_default_read_buffer_len(ctx, kReadBuffer);
  // The default is to ask the client for no certificate; the certificate branch below overrides
  // it.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);

  if (o.AuthMode == "password") {
    // A password profile that also carries a CA or CRL contradicts itself and is refused rather
    // than having them ignored.
    if (!o.ClientCAPEM.empty() || !o.CRLPEM.empty()) return fail();
    return TLSServerConfig{std::move(state)};
  }

  auto trust = buildTrust(o, t);
  if (!trust) return std::unexpected(trust.error());
  X509* ca = trust->parsed->ca.get();
  // The pool is exactly the one CA, trusted as an anchor even when it is not
  // self-signed itself.
  if (X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca) != 1 ||
      SSL_CTX_add_client_CA(ctx, ca) != 1 ||
      X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN) != 1) {
    return fail();
  }
  // The check shares ownership of the parsed trust and copies the policy and clock, so it depends
  // on no local of this function. The time is read anew on each call, which is how an expired CA
  // or CRL stops later handshakes.
  state->check = [parsed = trust->parsed, policy = o.CertificatePolicy,
                  clock](const ConnectionState& s) -> Status {
    return checkClient(*parsed, policy, now(clock), s);
  };
  auto verifier = std::make_unique<Verifier>(Verifier{state->check, clock});
  int index = verifierIndex();
  // The unique pointer keeps the verifier until the context has accepted it. From then on
  // freeVerifier deletes it, so release must follow success and not come before it.
  if (index < 0 || SSL_CTX_set_ex_data(ctx, index, verifier.get()) != 1) return fail();
  SSL_CTX_set_cert_verify_callback(ctx, verifyPeer, verifier.release());
  // The second flag makes a client without a certificate fail. Without it the handshake would go
  // on and verifyPeer would not run.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return TLSServerConfig{std::move(state)};
}

// Only the CA certificates of the trusts are used here. Their CRLs and any policy rules have to be
// applied by the given check, which runs after the library has built a chain to one of the CAs.
Status trustClients(TLSServerConfig& config, const std::vector<ClientTrust>& trusts, bool require,
                    CertificateCheck check, const Clock& clock) {
  ClearErrors clear;
  SSL_CTX* ctx = config.state->ctx.get();
  for (const auto& trust : trusts) {
    X509* ca = trust.parsed->ca.get();
    if (X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca) != 1 || SSL_CTX_add_client_CA(ctx, ca) != 1)
      return std::unexpected(errTLS());
  }
  if (X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN) != 1)
    return std::unexpected(errTLS());
  // This copy has to be made before the next statement moves the check into the verifier.
  config.state->check = check;
  auto verifier = std::make_unique<Verifier>(Verifier{std::move(check), clock});
  int index = verifierIndex();
  if (index < 0 || SSL_CTX_set_ex_data(ctx, index, verifier.get()) != 1) return std::unexpected(errTLS());
  SSL_CTX_set_cert_verify_callback(ctx, verifyPeer, verifier.release());
  // When not required, a client may connect without a certificate, and the check does not run for
  // it; one that does send a certificate must still pass.
  SSL_CTX_set_verify(ctx, require ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_PEER, nullptr);
  return {};
}

// Password mode yields a default-constructed time rather than an error, so callers must not take
// that value as a real end of trust.
Result<SystemTime> CertificateDeadline(const TLSOptions& options, const Clock& clock) {
  if (options.AuthMode == "password") return SystemTime{};
  if (options.AuthMode != "certificate") return std::unexpected(errTLS());
  auto trust = clientTrust(options, clock);
  if (!trust) return std::unexpected(trust.error());
  return trust->deadline();
}

}  // namespace kiv::sslgateway

namespace kiv::sslgateway {

// Lowers the given deadline to the earliest expiry among the certificates of the verified chains.
// With a deadline 60 minutes ahead, a client certificate lasting 90 and an intermediate lasting
// 40, the result is 40 minutes ahead. Without chains the deadline comes back unchanged.
SystemTime certificatePeerDeadline(SystemTime deadline, const ConnectionState& state) {
  ClearErrors clear;
  for (const auto& chain : state.verifiedChains) {
    for (const auto& der : chain) {
      X509Ptr cert = parseCertificate(der);
      auto notAfter = cert ? timeOf(X509_get0_notAfter(cert.get())) : std::nullopt;
      // A certificate that cannot be read gives the clock's epoch, a time long past, instead of
      // being skipped and leaving a later deadline standing.
      if (!notAfter) return SystemTime{};
      if (*notAfter < deadline) deadline = *notAfter;
    }
  }
  return deadline;
}

}  // namespace kiv::sslgateway
