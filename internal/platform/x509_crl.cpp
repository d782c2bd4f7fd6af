/*
 * Reads a DER certificate revocation list with OpenSSL and answers questions about it, and adds
 * DER private key decoding, public key inspection and chain validation. parseRevocationListDER
 * builds the one shared Impl that the RevocationList methods read. A certificate arrives as the
 * wrapper type of x509.h and is parsed again from its DER, so the two sides share no OpenSSL
 * object. Signature, critical extensions and serial lookup are separate questions: revokes
 * compares serial numbers only, so its answer counts just for certificates of the list's own
 * issuer. OpenSSL's per-thread error queue is cleared after most parsing and verifying calls, so
 * an expected failure does not surface in a later, unrelated call.
 */
#include "platform/x509_crl.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "platform/openssl_owned.h"

namespace kiv::platform {

using ossl::asn1Time;
using ossl::BioFree;
using ossl::bioText;
using ossl::BNFree;
using ossl::ChainFree;
using ossl::KeyFree;
using ossl::P8Free;
using ossl::StoreCtxFree;
using ossl::StoreFree;
using ossl::X509Free;
using ossl::X509Ptr;

// Owns the CRL. The pointer stays null when parsing fails, which X509_CRL_free accepts.
struct RevocationList::Impl {
  X509_CRL* crl = nullptr;
  ~Impl() { X509_CRL_free(crl); }
};

namespace {

struct PSSFree {
  void operator()(RSA_PSS_PARAMS* p) const { RSA_PSS_PARAMS_free(p); }
};
struct DecoderFree {
  void operator()(OSSL_DECODER_CTX* d) const { OSSL_DECODER_CTX_free(d); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// Returns an independent copy that the caller owns, or null when the DER does not parse, so
// callers must test it.
X509Ptr openCertificate(const Certificate& c) {
  const std::string der = c.der();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  return x;
}

// Big-endian bytes without the leading zero that DER adds to keep a number positive: content 00 80
// becomes the single byte 80. Zero becomes an empty string.
std::string bnBytes(const ASN1_INTEGER* i) {
  std::unique_ptr<BIGNUM, BNFree> bn(ASN1_INTEGER_to_BN(i, nullptr));
  if (!bn) return {};
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn.get())), '\0');
  BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

}  // namespace

std::string RevocationList::der() const {
  unsigned char* out = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself, hence the OPENSSL_free after
  // copying.
  const int n = i2d_X509_CRL(impl_->crl, &out);
  if (n <= 0) return {};
  std::string s(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return s;
}

std::string RevocationList::pem() const {
  std::unique_ptr<BIO, BioFree> b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_X509_CRL(b.get(), impl_->crl) != 1) return {};
  return bioText(b.get());
}

std::string RevocationList::issuer() const {
  std::unique_ptr<BIO, BioFree> b(BIO_new(BIO_s_mem()));
  if (!b || X509_NAME_print_ex(b.get(), X509_CRL_get_issuer(impl_->crl), 0, XN_FLAG_RFC2253) < 0) return {};
  return bioText(b.get());
}

std::string RevocationList::issuerDER() const {
  const unsigned char* der = nullptr;
  std::size_t len = 0;
  const X509_NAME* n = X509_CRL_get_issuer(impl_->crl);
  // The pointer returned is borrowed from the name inside the CRL, so the bytes are copied out and
  // not freed.
  if (!n || X509_NAME_get0_der(n, &der, &len) != 1) return {};
  return std::string(reinterpret_cast<const char*>(der), len);
}

SystemTime RevocationList::thisUpdate() const { return asn1Time(X509_CRL_get0_lastUpdate(impl_->crl)); }

std::optional<SystemTime> RevocationList::nextUpdate() const {
  const ASN1_TIME* t = X509_CRL_get0_nextUpdate(impl_->crl);
  if (t == nullptr) return std::nullopt;
  return asn1Time(t);
}

// Splits the signature algorithm into key kind and digest: sha256WithRSAEncryption gives rsa and
// "SHA256". An identifier OpenSSL cannot split leaves kind other and an empty digest.
Certificate::SignatureInfo RevocationList::signatureInfo() const {
  using Info = Certificate::SignatureInfo;
  Info info;
  const ASN1_BIT_STRING* sig = nullptr;
  const X509_ALGOR* alg = nullptr;
  X509_CRL_get0_signature(impl_->crl, &sig, &alg);
  if (alg == nullptr) return info;
  const ASN1_OBJECT* oid = nullptr;
  int ptype = 0;
  const void* pval = nullptr;
  X509_ALGOR_get0(&oid, &ptype, &pval, alg);
  int md = NID_undef, pk = NID_undef;
  if (OBJ_find_sigid_algs(OBJ_obj2nid(oid), &md, &pk) != 1) {
    ERR_clear_error();
    return info;
  }
  // The PSS identifier names no digest of its own, unlike the combined RSA and ECDSA ones, so it
  // must be read from the parameters.
  if (pk == NID_rsassaPss) {
    info.kind = Info::Kind::rsaPSS;
    // The digest sits in the parameters; absent, it is SHA-1.
    md = NID_sha1;
    if (ptype == V_ASN1_SEQUENCE) {
      std::unique_ptr<RSA_PSS_PARAMS, PSSFree> params(static_cast<RSA_PSS_PARAMS*>(
          ASN1_item_unpack(static_cast<const ASN1_STRING*>(pval), ASN1_ITEM_rptr(RSA_PSS_PARAMS))));
      if (!params) {
        // Parameters that do not decode leave the digest empty instead of falling back to the
        // SHA-1 default.
        md = NID_undef;
      } else if (params->hashAlgorithm != nullptr) {
        const ASN1_OBJECT* h = nullptr;
        X509_ALGOR_get0(&h, nullptr, nullptr, params->hashAlgorithm);
        md = OBJ_obj2nid(h);
      }
    }
  } else if (pk == NID_rsaEncryption) {
    info.kind = Info::Kind::rsa;
  } else if (pk == NID_X9_62_id_ecPublicKey) {
    info.kind = Info::Kind::ecdsa;
  }
  // OBJ_nid2sn would turn NID_undef into the text "UNDEF", so an unknown digest stays empty.
  if (md != NID_undef) info.digest = OBJ_nid2sn(md);
  ERR_clear_error();
  return info;
}

bool RevocationList::criticalEntryExtension() const {
  STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(impl_->crl);
  // A CRL without revoked entries may have no stack at all; the count is then -1 and the loop does
  // not run.
  for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i) {
    const X509_REVOKED* r = sk_X509_REVOKED_value(revoked, i);
    for (int j = 0; j < X509_REVOKED_get_ext_count(r); ++j)
      if (X509_EXTENSION_get_critical(X509_REVOKED_get_ext(r, j))) return true;
  }
  return false;
}

bool RevocationList::criticalExtension() const {
  for (int i = 0; i < X509_CRL_get_ext_count(impl_->crl); ++i)
    if (X509_EXTENSION_get_critical(X509_CRL_get_ext(impl_->crl, i))) return true;
  return false;
}

// `serial` must have the form bnBytes produces, big-endian without leading zeros, since the
// comparison is byte for byte: 00 80 would not match an entry listed as 80.
bool RevocationList::revokes(std::string_view serial) const {
  STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(impl_->crl);
  for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i)
    if (bnBytes(X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(revoked, i))) == serial) return true;
  return false;
}

// Checks the signature alone; issuer name and key usage are not compared. The public key is
// borrowed from `x`, which therefore has to live until the verification is done.
bool RevocationList::signedBy(const Certificate& issuer) const {
  X509Ptr x = openCertificate(issuer);
  EVP_PKEY* pub = x ? X509_get0_pubkey(x.get()) : nullptr;
  const bool ok = pub != nullptr && X509_CRL_verify(impl_->crl, pub) == 1;
  ERR_clear_error();
  return ok;
}

Result<RevocationList> parseRevocationListDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  auto impl = std::make_shared<RevocationList::Impl>();
  impl->crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
  ERR_clear_error();
  // d2i moves `p` past what it consumed, so any trailing byte leaves it short of `end` and the
  // input is refused.
  if (impl->crl == nullptr || p != end) return fail("invalid X.509 CRL");
  return RevocationList(std::move(impl));
}

Result<PrivateKey> parsePrivateKeyDER(std::string_view der, PrivateKeyEncoding encoding) {
  if (encoding == PrivateKeyEncoding::pkcs8) return parsePrivateKeyPKCS8(der);
  const bool rsa = encoding == PrivateKeyEncoding::pkcs1;
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> dec(OSSL_DECODER_CTX_new_for_pkey(
      &raw, "DER", "type-specific", rsa ? "RSA" : "EC", EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!dec) return fail("invalid private key");
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::size_t left = der.size();
  const bool decoded = OSSL_DECODER_from_data(dec.get(), &p, &left) == 1;
  // The decoder fills `raw` only while running, so ownership can be taken only after the call.
  KeyPtr key(raw);
  ERR_clear_error();
  if (!decoded || !key || left != 0) return fail("invalid private key");
  // Handed on as PKCS #8, the one form the key type of x509.h reads.
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> info(EVP_PKEY2PKCS8(key.get()));
  unsigned char* out = nullptr;
  const int n = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out) : -1;
  ERR_clear_error();
  if (n <= 0) return fail("invalid private key");
  auto parsed = parsePrivateKeyPKCS8(std::string_view(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n)));
  // The buffer holds the unencrypted key, so it is wiped as well as freed, and only after the
  // parse above has read it.
  OPENSSL_clear_free(out, static_cast<std::size_t>(n));
  return parsed;
}

Certificate::KeyInfo publicKeyInfo(std::string_view spkiDER) {
  const auto* p = reinterpret_cast<const unsigned char*>(spkiDER.data());
  KeyPtr k(d2i_PUBKEY(nullptr, &p, static_cast<long>(spkiDER.size())));
  ERR_clear_error();
  return ossl::keyInfo(k.get());
}

// True when OpenSSL builds a valid path from `leaf` to `root` at `t`. Intermediates are mere
// candidates, so unused ones do no harm, but one that cannot be parsed fails the whole call. No
// CRL checking is switched on.
bool verifyChain(const Certificate& leaf, const std::vector<Certificate>& intermediates, const Certificate& root,
                 SystemTime t) {
  X509Ptr end = openCertificate(leaf), anchor = openCertificate(root);
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  std::unique_ptr<STACK_OF(X509), ChainFree> untrusted(sk_X509_new_null());
  // Declared last so that it is destroyed first: the context borrows the store, the stack and the
  // leaf.
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!end || !anchor || !store || !untrusted || !ctx || X509_STORE_add_cert(store.get(), anchor.get()) != 1) {
    ERR_clear_error();
    return false;
  }
  for (const auto& c : intermediates) {
    X509Ptr x = openCertificate(c);
    // Pushing takes no reference of its own, so `x` gives up ownership once the push has
    // succeeded; releasing earlier would leak on failure.
    if (!x || !sk_X509_push(untrusted.get(), x.get())) return false;
    (void)x.release();
  }
  if (X509_STORE_CTX_init(ctx.get(), store.get(), end.get(), untrusted.get()) != 1) {
    ERR_clear_error();
    return false;
  }
  // The parameters exist only after X509_STORE_CTX_init, so they are set between it and the
  // verification.
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count()));
  // Lets the path end at `root` even when it is not self-signed.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_ANY);
  const bool ok = X509_verify_cert(ctx.get()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace kiv::platform
