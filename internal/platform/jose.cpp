/*
 * Wraps OpenSSL for elliptic-curve and RSA keys, signatures, JSON Web Keys, compact signed tokens,
 * PEM text, AES-256-GCM and SHA-384. Raw EVP_PKEY handles become a Key through wrap or wrapRSA,
 * which take ownership and refuse a handle that fails validKey or validRSAKey, so later code can
 * rely on the type and curve stored beside it. Token checking runs from parseJWKS, which builds
 * the key list with parseJWK, to verifyCompact, which picks candidates and calls verify. Both sign
 * and verify ask fits whether the key suits the algorithm before they touch OpenSSL.
 */
#include "platform/jose.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "platform/encoding.h"

namespace kiv::platform::jose {

// Owns one EVP_PKEY reference and frees it on destruction. For an RSA key the curve has no meaning
// and keeps its default.
struct Key::Impl {
  EVP_PKEY* k = nullptr;
  KeyType type = KeyType::EC;
  Curve curve = Curve::P384;
  bool priv = false;
  // EC_KEY_free clears the private scalar with BN_clear_free.
  ~Impl() { EVP_PKEY_free(k); }
};

// The special members are defined here, after Impl, because unique_ptr needs the complete type to
// destroy it.
Key::Key() = default;
Key::Key(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Key::Key(Key&&) noexcept = default;
Key& Key::operator=(Key&&) noexcept = default;
Key::~Key() = default;
bool Key::isPrivate() const { return impl_ && impl_->priv; }
// Without an Impl (default-built, moved from or cleared) a Key still answers EC and P384, so
// callers must check for emptiness before they trust the type or curve.
KeyType Key::type() const { return impl_ ? impl_->type : KeyType::EC; }
Curve Key::curve() const { return impl_ ? impl_->curve : Curve::P384; }
void Key::clear() { impl_.reset(); }

namespace {

// The free function is part of the type, so these smart pointers carry no extra state and cannot
// be paired with the wrong function at run time.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO,
                              Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

// Gives a non-null pointer even for an empty view, whose data() may be null; the static byte is
// there only to be pointed at and is not part of the input.
const unsigned char* u8(std::string_view s) {
  static const unsigned char empty = 0;
  return s.empty() ? &empty : reinterpret_cast<const unsigned char*>(s.data());
}

std::string_view curveName(Curve c) { return c == Curve::P256 ? "prime256v1" : "secp384r1"; }
// The width of one coordinate and of one signature half: 256 / 8 = 32 and 384 / 8 = 48.
std::size_t curveBytes(Curve c) { return c == Curve::P256 ? 32 : 48; }

// Failures here say nothing the caller could use beyond "refused"; drop
// OpenSSL's queue so it does not leak into an unrelated later report.
std::unexpected<Error> refuse(std::string message) {
  ERR_clear_error();
  return fail(std::move(message));
}

// A named curve `c` (not explicit parameters that happen to describe it) and a
// public point on it; for a private key also 0 < d < n and d·G = the point.
bool validKey(EVP_PKEY* k, Curve c, bool priv) {
  if (k == nullptr || EVP_PKEY_get_base_id(k) != EVP_PKEY_EC) return false;
  char name[64];
  std::size_t len = 0;
  if (EVP_PKEY_get_group_name(k, name, sizeof name, &len) != 1 ||
      std::string_view(name, len) != curveName(c))
    return false;
  int explicitParams = 0;
  if (EVP_PKEY_get_int_param(k, OSSL_PKEY_PARAM_EC_DECODED_FROM_EXPLICIT_PARAMS,
                             &explicitParams) == 1 &&
      explicitParams != 0)
    return false;
  // The quick check (on the curve, not at infinity) is the whole check here:
  // both curves have cofactor 1, so every point on them has the group's order.
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr));
  if (!ctx || EVP_PKEY_public_check_quick(ctx.get()) != 1) return false;
  if (priv && (EVP_PKEY_private_check(ctx.get()) != 1 || EVP_PKEY_pairwise_check(ctx.get()) != 1))
    return false;
  return true;
}

// Takes ownership of raw at once, so a refused key is freed here and callers must not free it.
// Null is allowed and refused by validKey, which lets callers pass on an OpenSSL result unchecked.
Result<Key> wrap(EVP_PKEY* raw, Curve c, bool priv) {
  PkeyPtr k(raw);
  if (!validKey(k.get(), c, priv)) return refuse("invalid elliptic-curve key");
  auto impl = std::make_unique<Key::Impl>();
  // Released only after Impl is allocated; until then k still frees the key if the allocation
  // throws.
  impl->k = k.release();
  impl->curve = c;
  impl->priv = priv;
  return Key(std::move(impl));
}

// These limits hold for generated keys as well as for those read from a JWK.
constexpr int kRSAMinBits = 2048;
constexpr int kRSAMaxBits = 8192;

// An RSA key of a sensible size whose modulus and exponent pass OpenSSL's
// checks; for a private key also the pairwise check.
bool validRSAKey(EVP_PKEY* k, bool priv) {
  // RSA-PSS keys have a different id in OpenSSL and are refused here.
  if (k == nullptr || EVP_PKEY_get_base_id(k) != EVP_PKEY_RSA) return false;
  const int bits = EVP_PKEY_get_bits(k);
  if (bits < kRSAMinBits || bits > kRSAMaxBits) return false;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr));
  if (!ctx || EVP_PKEY_public_check(ctx.get()) != 1) return false;
  if (priv && EVP_PKEY_pairwise_check(ctx.get()) != 1) return false;
  return true;
}

// The RSA counterpart of wrap, with the same ownership rule. It leaves the curve at the Impl
// default, so two RSA keys compare equal on that field in samePublicKey.
Result<Key> wrapRSA(EVP_PKEY* raw, bool priv) {
  PkeyPtr k(raw);
  if (!validRSAKey(k.get(), priv)) return refuse("invalid RSA key");
  auto impl = std::make_unique<Key::Impl>();
  impl->k = k.release();
  impl->type = KeyType::RSA;
  impl->priv = priv;
  return Key(std::move(impl));
}

KeyType algorithmKeyType(Algorithm a) { return a == Algorithm::RS256 ? KeyType::RSA : KeyType::EC; }
// For RS256 the P256 answer means nothing; fits looks at the key type first and never compares the
// curve of an RSA key.
Curve algorithmCurve(Algorithm a) { return a == Algorithm::ES384 ? Curve::P384 : Curve::P256; }
const char* algorithmDigest(Algorithm a) { return a == Algorithm::ES384 ? "SHA384" : "SHA256"; }
std::string_view algorithmName(Algorithm a) {
  switch (a) {
    case Algorithm::ES384: return "ES384";
    case Algorithm::ES256: return "ES256";
    case Algorithm::RS256: return "RS256";
  }
  return "";
}

// Whether the key is of the kind (and curve) the algorithm signs with.
bool fits(Algorithm alg, const Key& key) {
  if (key.empty() || key.type() != algorithmKeyType(alg)) return false;
  return key.type() == KeyType::RSA || key.curve() == algorithmCurve(alg);
}

// The raw signature of EVP_DigestSign/Verify (DER for ECDSA, the RSA block).
Result<std::string> rawSign(Algorithm alg, const Key& key, std::string_view input) {
  MdCtxPtr md(EVP_MD_CTX_new());
  std::size_t len = 0;
  if (!md ||
      EVP_DigestSignInit_ex(md.get(), nullptr, algorithmDigest(alg), nullptr, nullptr, key.impl().k, nullptr) !=
          1 ||
      EVP_DigestSign(md.get(), nullptr, &len, u8(input), input.size()) != 1)
    return refuse("signing failed");
  std::string out(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(out.data()), &len, u8(input), input.size()) != 1)
    return refuse("signing failed");
  // An ECDSA signature in DER varies in length, since leading zero bytes of r and s are dropped,
  // so the real length may be below the size reported first.
  out.resize(len);
  return out;
}

bool rawVerify(Algorithm alg, const Key& key, std::string_view input, const unsigned char* sig, std::size_t n) {
  MdCtxPtr md(EVP_MD_CTX_new());
  const bool ok =
      md &&
      EVP_DigestVerifyInit_ex(md.get(), nullptr, algorithmDigest(alg), nullptr, nullptr, key.impl().k, nullptr) ==
          1 &&
      EVP_DigestVerify(md.get(), sig, n, u8(input), input.size()) == 1;
  // A signature that does not match may leave entries in OpenSSL's error queue, so it is emptied
  // whatever the outcome.
  ERR_clear_error();
  return ok;
}

// A JWK member that holds base64url bytes; empty when absent or not a text.
std::string jwkBytes(const json::Value& jwk, const char* name) {
  auto it = jwk.find(name);
  if (it == jwk.end() || !it->is_string()) return {};
  auto bytes = base64URLDecode(it->get<std::string>());
  return bytes ? *bytes : std::string();
}

std::string jwkText(const json::Value& jwk, const char* name) {
  auto it = jwk.find(name);
  return it != jwk.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Big-endian bytes of a number. Width 0 means the shortest form: 65537 becomes the three bytes 01
// 00 01. Otherwise the number is padded with zeros on the left to the given width, and one that
// does not fit gives an empty string.
std::string bnBytes(const BIGNUM* bn, std::size_t width = 0) {
  const std::size_t n = width != 0 ? width : static_cast<std::size_t>(BN_num_bytes(bn));
  std::string out(n, '\0');
  if (BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) < 0) return {};
  return out;
}

}  // namespace

Result<Key> generateKey(Curve curve) {
  EVP_PKEY* k = EVP_EC_gen(std::string(curveName(curve)).c_str());
  if (k == nullptr) return refuse("elliptic-curve key generation failed");
  return wrap(k, curve, true);
}

// Reads a SubjectPublicKeyInfo structure that must fill the whole input and hold a key on the
// given curve.
Result<Key> parsePublicKeyDER(Curve curve, std::string_view spki) {
  if (spki.empty() || spki.size() > INT_MAX) return refuse("invalid public key");
  const unsigned char* p = u8(spki);
  EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  // d2i_PUBKEY moves p past what it has read, so any other end position means trailing bytes. The
  // key has no owner yet at this point and must be freed by hand.
  if (k != nullptr && p != u8(spki) + spki.size()) {
    EVP_PKEY_free(k);
    return refuse("invalid public key");
  }
  return wrap(k, curve, false);
}

Result<std::string> publicKeyDER(const Key& key) {
  if (key.empty()) return refuse("no key");
  unsigned char* buf = nullptr;
  // With a null buf OpenSSL allocates the output itself, so it has to be released with
  // OPENSSL_free once copied.
  const int n = i2d_PUBKEY(key.impl().k, &buf);
  if (n <= 0) return refuse("public key encoding failed");
  std::string out(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
  OPENSSL_free(buf);
  return out;
}

// Reads an unencrypted PKCS#8 structure, again without trailing bytes. The conversion may return
// null, which wrap refuses; wrap also checks that the private and public parts belong together.
Result<Key> parsePrivateKeyDER(Curve curve, std::string_view pkcs8) {
  if (pkcs8.empty() || pkcs8.size() > INT_MAX) return refuse("invalid private key");
  const unsigned char* p = u8(pkcs8);
  P8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(pkcs8.size())));
  if (!info || p != u8(pkcs8) + pkcs8.size()) return refuse("invalid private key");
  return wrap(EVP_PKCS82PKEY(info.get()), curve, true);
}

Result<SecretBytes> privateKeyDER(const Key& key) {
  if (!key.isPrivate()) return refuse("no private key");
  P8Ptr info(EVP_PKEY2PKCS8(key.impl().k));
  if (!info) return refuse("private key encoding failed");
  unsigned char* buf = nullptr;
  const int n = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &buf);
  if (n <= 0) return refuse("private key encoding failed");
  SecretBytes out(std::string_view(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n)));
  // The buffer holds the private key in the clear, so it is wiped before it is freed.
  OPENSSL_clear_free(buf, static_cast<std::size_t>(n));
  return out;
}

// Drops the private part by encoding only the public half and reading it back, which gives a key
// with its own EVP_PKEY instead of a shared one.
Result<Key> publicKey(const Key& key) {
  auto der = publicKeyDER(key);
  if (!der) return std::unexpected(der.error());
  return parsePublicKeyDER(key.curve(), *der);
}

// Compares public parts only, so a private key matches its own public key. Two empty keys do not
// count as the same.
bool samePublicKey(const Key& a, const Key& b) {
  return !a.empty() && !b.empty() && a.type() == b.type() && a.curve() == b.curve() &&
         EVP_PKEY_eq(a.impl().k, b.impl().k) == 1;
}

// Reads the first block in the text and returns what follows it as rest, so a caller can go
// through several blocks in turn. Whether the block had header lines is only reported; the
// decision is left to the caller.
Result<PemBlock> readPem(std::string_view text) {
  if (text.size() > INT_MAX) return refuse("invalid PEM text");
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return refuse("invalid PEM text");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Secure allocation: the body may be a private key.
  if (PEM_read_bio_ex(bio.get(), &name, &header, &data, &len, PEM_FLAG_SECURE | PEM_FLAG_ONLY_B64) !=
      1)
    return refuse("invalid PEM text");
  PemBlock block;
  block.type = name;
  block.hasHeaders = header != nullptr && header[0] != '\0';
  block.der = SecretBytes(std::string_view(reinterpret_cast<char*>(data), static_cast<std::size_t>(len)));
  // What the BIO has not consumed is the tail of the text: with 100 bytes in all and 30 pending,
  // rest starts at 70.
  const auto left = static_cast<std::size_t>(BIO_pending(bio.get()));
  block.rest = text.substr(text.size() - left);
  // PEM_FLAG_SECURE makes OpenSSL allocate all three buffers with its secure allocator, so they
  // need the matching free functions; the body is also wiped.
  OPENSSL_secure_free(name);
  OPENSSL_secure_free(header);
  OPENSSL_secure_clear_free(data, static_cast<std::size_t>(len));
  return block;
}

SecretBytes writePem(std::string_view type, std::string_view der) {
  // OpenSSL refuses to write a block without a body.
  if (der.empty())
    return SecretBytes("-----BEGIN " + std::string(type) + "-----\n-----END " + std::string(type) + "-----\n");
  BioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio || der.size() > INT_MAX ||
      PEM_write_bio(bio.get(), std::string(type).c_str(), "", u8(der), static_cast<long>(der.size())) <= 0)
    std::abort();  // writing to memory fails only when memory does
  char* p = nullptr;
  // p points into the BIO's own buffer, so the bytes must be copied before bio is destroyed.
  const long n = BIO_get_mem_data(bio.get(), &p);
  return SecretBytes(std::string_view(p, static_cast<std::size_t>(n)));
}

// RS256 output is used as OpenSSL gives it. For ECDSA the DER structure is unpacked into r
// followed by s, each at full curve width, as JWS requires: 64 bytes for ES256 and 96 for ES384.
Result<std::string> sign(Algorithm alg, const Key& key, std::string_view input) {
  if (!key.isPrivate() || !fits(alg, key)) return refuse("unsuitable signing key");
  auto der = rawSign(alg, key, input);
  if (!der) return der;
  if (alg == Algorithm::RS256) return der;
  const unsigned char* p = u8(*der);
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der->size())));
  if (!sig) return refuse("signing failed");
  const std::size_t half = curveBytes(algorithmCurve(alg));
  std::string out(2 * half, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // The padding matters: an r that needs only 47 bytes under ES384 still fills 48, otherwise s
  // would start at the wrong offset.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), o, static_cast<int>(half)) < 0 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), o + half, static_cast<int>(half)) < 0)
    return refuse("signing failed");
  return out;
}

// The reverse of sign: the fixed-width halves are packed back into DER for OpenSSL. Every failure
// gives plain false, with no reason.
bool verify(Algorithm alg, const Key& key, std::string_view input, std::string_view signature) {
  if (!fits(alg, key)) return false;
  if (alg == Algorithm::RS256) {
    // The signature must be exactly as long as the modulus, for example 256 bytes for a 2048-bit
    // key.
    if (signature.size() != static_cast<std::size_t>(EVP_PKEY_get_size(key.impl().k))) return false;
    return rawVerify(alg, key, input, u8(signature), signature.size());
  }
  const std::size_t half = curveBytes(algorithmCurve(alg));
  if (signature.size() != 2 * half) return false;
  SigPtr sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(u8(signature), static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(u8(signature) + half, static_cast<int>(half), nullptr);
  // On success ECDSA_SIG_set0 takes over r and s, and sig frees them. On this failure path they
  // still belong to this function; BN_free accepts null.
  if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ERR_clear_error();
    return false;
  }
  unsigned char* der = nullptr;
  const int n = i2d_ECDSA_SIG(sig.get(), &der);
  const bool ok = n > 0 && rawVerify(alg, key, input, der, static_cast<std::size_t>(n));
  OPENSSL_free(der);
  ERR_clear_error();
  return ok;
}

// The match is exact and case-sensitive, so "none" or "es256" gives no algorithm.
std::optional<Algorithm> algorithmNamed(std::string_view name) {
  for (Algorithm a : {Algorithm::ES384, Algorithm::ES256, Algorithm::RS256})
    if (algorithmName(a) == name) return a;
  return std::nullopt;
}

Result<Key> generateRSAKey(int bits) {
  if (bits < kRSAMinBits || bits > kRSAMaxBits) return refuse("unsupported RSA key size");
  EVP_PKEY* k = EVP_RSA_gen(static_cast<unsigned int>(bits));
  if (k == nullptr) return refuse("RSA key generation failed");
  return wrapRSA(k, true);
}

// Builds a public key from an EC or RSA JWK. The members are only checked for form and size here;
// whether they make a valid key is decided by wrap or wrapRSA at the end.
Result<Key> parseJWK(const json::Value& jwk) {
  if (!jwk.is_object()) return refuse("invalid JSON Web Key");
  // Members that carry private or symmetric key material make the whole key refused, even when its
  // public part is complete.
  for (const char* secret : {"d", "p", "q", "dp", "dq", "qi", "oth", "k"})
    if (jwk.contains(secret)) return refuse("invalid JSON Web Key");
  const std::string kty = jwkText(jwk, "kty");
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld) return refuse("invalid JSON Web Key");
  const char* type = nullptr;
  Curve curve = Curve::P256;
  // The builder keeps pointers to these until the parameters are made.
  std::string point, group;
  BnPtr n, e;
  if (kty == "EC") {
    const std::string crv = jwkText(jwk, "crv");
    if (crv != "P-256" && crv != "P-384") return refuse("invalid JSON Web Key");
    curve = crv == "P-256" ? Curve::P256 : Curve::P384;
    const std::string x = jwkBytes(jwk, "x"), y = jwkBytes(jwk, "y");
    // Coordinates must have the full curve width, leading zeros included, so that x and y meet at
    // the right place in the joined point.
    if (x.size() != curveBytes(curve) || y.size() != curveBytes(curve)) return refuse("invalid JSON Web Key");
    // The byte 04 marks an uncompressed point; with both coordinates it makes 65 bytes for P-256
    // and 97 for P-384.
    point = "\x04" + x + y;
    group = curveName(curve);
    if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group.c_str(), 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
      return refuse("invalid JSON Web Key");
    type = "EC";
  } else if (kty == "RSA") {
    const std::string nb = jwkBytes(jwk, "n"), eb = jwkBytes(jwk, "e");
    // The modulus may take 8192 / 8 + 1 = 1025 bytes, which leaves room for one leading zero byte
    // at the largest size. The bound comes before any big-number work; validRSAKey checks the
    // exact bit count later.
    if (nb.empty() || eb.empty() || nb.size() > kRSAMaxBits / 8 + 1 || eb.size() > 8)
      return refuse("invalid JSON Web Key");
    n.reset(BN_bin2bn(u8(nb), static_cast<int>(nb.size()), nullptr));
    e.reset(BN_bin2bn(u8(eb), static_cast<int>(eb.size()), nullptr));
    if (!n || !e || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
      return refuse("invalid JSON Web Key");
    type = "RSA";
  } else {
    return refuse("invalid JSON Web Key");
  }
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* k = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return refuse("invalid JSON Web Key");
  if (kty == "RSA") return wrapRSA(k, false);
  return wrap(k, curve, false);
}

Result<json::Value> publicJWK(const Key& key) {
  if (key.empty()) return refuse("no key");
  EVP_PKEY* k = key.impl().k;
  if (key.type() == KeyType::RSA) {
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    // The results need no check of their own: a failed read leaves the pointer null, which is
    // tested once both are owned.
    EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_E, &e);
    BnPtr nn(n), ee(e);
    if (!nn || !ee) return refuse("public key encoding failed");
    return json::Value{
        {"kty", "RSA"}, {"n", base64URLEncode(bnBytes(nn.get()))}, {"e", base64URLEncode(bnBytes(ee.get()))}};
  }
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_EC_PUB_X, &x);
  EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_EC_PUB_Y, &y);
  BnPtr xx(x), yy(y);
  if (!xx || !yy) return refuse("public key encoding failed");
  // EC coordinates are written at full width, as parseJWK demands on reading, while the RSA
  // numbers above use their shortest form.
  const std::size_t width = curveBytes(key.curve());
  return json::Value{{"kty", "EC"},
                     {"crv", key.curve() == Curve::P256 ? "P-256" : "P-384"},
                     {"x", base64URLEncode(bnBytes(xx.get(), width))},
                     {"y", base64URLEncode(bnBytes(yy.get(), width))}};
}

// A malformed document, more than 100 entries or an entry that is not an object fails the whole
// set. A key meant for another use, or one that parseJWK cannot accept, is only skipped, so one
// unsupported key does not disable the others. The result may therefore be empty.
Result<std::vector<JWK>> parseJWKS(std::string_view text) {
  constexpr std::size_t kMaxKeys = 100;
  auto doc = json::parse(text, {.maxDepth = 8, .refuseDuplicates = true});
  if (!doc || !doc->is_object()) return refuse("invalid JSON Web Key Set");
  auto keys = doc->find("keys");
  if (keys == doc->end() || !keys->is_array() || keys->size() > kMaxKeys) return refuse("invalid JSON Web Key Set");
  std::vector<JWK> out;
  for (const auto& v : *keys) {
    if (!v.is_object()) return refuse("invalid JSON Web Key Set");
    JWK j{.kid = jwkText(v, "kid"), .use = jwkText(v, "use"), .alg = jwkText(v, "alg"), .key = {}};
    if (!j.use.empty() && j.use != "sig") continue;
    auto key = parseJWK(v);
    if (!key) continue;
    j.key = std::move(*key);
    out.push_back(std::move(j));
  }
  return out;
}

// Checks a compact JWS and returns its decoded payload only after a key has verified the
// signature. The header is read before that, but it can only narrow the choice: its algorithm must
// be in allowed, and its kid selects among the given keys.
Result<std::string> verifyCompact(std::string_view token, const std::vector<JWK>& keys,
                                  const std::vector<Algorithm>& allowed) {
  const auto first = token.find('.');
  // The npos case is kept apart because npos + 1 wraps to 0 and would search from the start again.
  const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return refuse("invalid JWS");
  auto headerText = base64URLDecode(token.substr(0, first));
  // In "a.b.c" the dots are at 1 and 3, so the payload is one character from position 2.
  auto payload = base64URLDecode(token.substr(first + 1, second - first - 1));
  auto signature = base64URLDecode(token.substr(second + 1));
  if (!headerText || !payload || !signature) return refuse("invalid JWS");
  auto header = json::parse(*headerText, {.maxDepth = 8, .refuseDuplicates = true});
  // "crit" lists extensions that a reader must understand; none are implemented here, so its
  // presence is enough to refuse the token.
  if (!header || !header->is_object() || header->contains("crit")) return refuse("invalid JWS");
  auto algMember = header->find("alg");
  if (algMember == header->end() || !algMember->is_string()) return refuse("invalid JWS");
  auto alg = algorithmNamed(algMember->get<std::string>());
  if (!alg || std::ranges::find(allowed, *alg) == allowed.end()) return refuse("JWS algorithm not allowed");
  std::optional<std::string> kid;
  if (auto it = header->find("kid"); it != header->end()) {
    if (!it->is_string()) return refuse("invalid JWS");
    kid = it->get<std::string>();
  }
  // The signature covers the encoded header and payload with the dot between them, exactly as
  // received, not their decoded form.
  const std::string_view input = token.substr(0, second);
  for (const JWK& j : keys) {
    // Without a kid in the header every key is a candidate. Several keys may share one kid, so the
    // loop goes on after a failed attempt.
    if (kid && j.kid != *kid) continue;
    if (!j.alg.empty() && j.alg != algorithmName(*alg)) continue;
    if (verify(*alg, j.key, input, *signature)) return std::move(*payload);
  }
  return refuse("JWS signature not verified");
}

// Encrypts with a 32-byte key and a 12-byte IV and returns a 16-byte tag beside a ciphertext as
// long as the plaintext. The caller supplies the IV and must never use one twice with the same
// key, because GCM then loses both secrecy and authenticity.
Result<Sealed> aes256GcmSeal(const SecretBytes& key, std::string_view iv, std::string_view aad,
                             std::string_view plaintext) {
  if (key.size() != 32 || iv.size() != 12 || aad.size() > INT_MAX || plaintext.size() > INT_MAX)
    return refuse("invalid sealing parameters");
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  Sealed out;
  out.ciphertext.resize(plaintext.size());
  out.tag.resize(16);
  int n = 0, fin = 0;
  // The order is fixed: cipher, IV length, then key and IV, then the additional data (a null
  // output marks it as such), then the text. The tag exists only after the final step.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), u8(iv)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, u8(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.ciphertext.data()), &n,
                        u8(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.ciphertext.data()) + n,
                          &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.tag.data()) != 1)
    return refuse("sealing failed");
  return out;
}

Result<SecretBytes> aes256GcmOpen(const SecretBytes& key, std::string_view iv,
                                  std::string_view aad, std::string_view ciphertext,
                                  std::string_view tag) {
  if (key.size() != 32 || iv.size() != 12 || tag.size() != 16 || aad.size() > INT_MAX ||
      ciphertext.size() > INT_MAX)
    return refuse("invalid opening parameters");
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  SecretBytes out(ciphertext.size());
  // The control call takes a non-const pointer, hence the copy.
  std::string tagCopy(tag);
  int n = 0, fin = 0;
  // Decryption writes plaintext before it is authenticated; only the final step compares the tag,
  // which must be set before it. On any failure the output is cleared, so unauthenticated bytes
  // never reach the caller.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), u8(iv)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, u8(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &n, u8(ciphertext),
                        static_cast<int>(ciphertext.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tagCopy.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &fin) != 1) {
    out.clear();
    return refuse("authenticated decryption failed");
  }
  return out;
}

// Returns the 48 raw digest bytes, not hexadecimal text; empty input is valid and has a digest
// too.
std::string sha384(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(u8(data), data.size(), out, &len, EVP_sha384(), nullptr) != 1) std::abort();
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace kiv::platform::jose
