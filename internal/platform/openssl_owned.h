#pragma once
// Ownership of OpenSSL objects and the small readings the X.509 code shares,
// for platform's own sources only.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <string>

#include "platform/timefmt.h"
#include "platform/x509.h"

namespace kiv::platform::ossl {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BNFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct ChainFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// What a memory BIO holds.
inline std::string bioText(BIO* b) {
  char* p = nullptr;
  const long n = BIO_get_mem_data(b, &p);
  return n > 0 ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

// An ASN.1 time as a clock reading; the zero time when it cannot be read.
inline SystemTime asn1Time(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return SystemTime{};
  return utcTime(tm).value_or(SystemTime{});
}

// Kind, size, RSA exponent and curve of a public key; the empty reading for
// none.
Certificate::KeyInfo keyInfo(EVP_PKEY* k);

}  // namespace kiv::platform::ossl
