#pragma once
// The primitives of JOSE (JWS and JWE) over OpenSSL 3: elliptic-curve and RSA
// keys with the full validity checks, public keys as JSON Web Keys, JWS
// signatures in their fixed-size JOSE form and the check of a compact JWS
// against a key set, the AES-256-GCM content cipher, SHA-384 and PEM key texts.
// Claim rules belong to the callers; no OpenSSL type leaves this file pair.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/json.h"

namespace kiv::platform::jose {

enum class Curve { P256, P384 };
enum class KeyType { EC, RSA };

// A public or private elliptic-curve key that passed every check of its kind:
// a named curve, a point on it; for a private key also 0 < d < n and d·G equal
// to the public point. Move-only; the private scalar is overwritten with zeros
// when the key is cleared or destroyed. A default key is empty and valid for
// nothing.
class Key {
 public:
  struct Impl;
  Key();
  explicit Key(std::unique_ptr<Impl> impl);
  Key(Key&&) noexcept;
  Key& operator=(Key&&) noexcept;
  ~Key();

  bool empty() const { return !impl_; }
  bool isPrivate() const;
  KeyType type() const;
  Curve curve() const;  // of an EC key
  void clear();

  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// A fresh private key from the system's cryptographic source.
Result<Key> generateKey(Curve curve);
// A fresh RSA private key of `bits` (2048 at least) with the exponent 65537.
Result<Key> generateRSAKey(int bits);

// DER SubjectPublicKeyInfo (named curve, no trailing bytes) of a key of `curve`;
// a private key's public half.
Result<Key> parsePublicKeyDER(Curve curve, std::string_view spki);
Result<std::string> publicKeyDER(const Key& key);  // uncompressed point
// DER PKCS #8 PrivateKeyInfo holding an ECPrivateKey of `curve`.
Result<Key> parsePrivateKeyDER(Curve curve, std::string_view pkcs8);
Result<SecretBytes> privateKeyDER(const Key& key);
// The public half of a key (itself when public).
Result<Key> publicKey(const Key& key);
// Whether two keys have the same curve and public point.
bool samePublicKey(const Key& a, const Key& b);

// One PEM block: what lay in front of it is skipped; `rest` is the text after
// its end line.
struct PemBlock {
  std::string type;
  bool hasHeaders = false;
  SecretBytes der;
  std::string_view rest;
};
// The first PEM block of `text`; fails when there is none or it is malformed.
Result<PemBlock> readPem(std::string_view text);
// A block of `type`: 64 characters a line, line feeds, no header lines.
SecretBytes writePem(std::string_view type, std::string_view der);

// JWS signature algorithms (RFC 7518).
enum class Algorithm { ES384, ES256, RS256 };
// "ES384", "ES256", "RS256"; any other name is none of them.
std::optional<Algorithm> algorithmNamed(std::string_view name);

// The JOSE signature over `input`: for ECDSA, r and s each left-padded to the
// curve's size (64 bytes for ES256, 96 for ES384); for RS256 RSASSA-PKCS1-v1_5
// with SHA-256. The key must be private and fit `alg`.
Result<std::string> sign(Algorithm alg, const Key& key, std::string_view input);
// Whether `signature` is exactly that form and verifies with `key` (public or private).
bool verify(Algorithm alg, const Key& key, std::string_view input, std::string_view signature);

// A public JSON Web Key (RFC 7517, 7518): "kty" "EC" with "crv" "P-256" or
// "P-384", "x" and "y"; or "kty" "RSA" with "n" and "e" of 2048 to 8192 bits.
// One with private members ("d" and the RSA factors) is refused.
Result<Key> parseJWK(const json::Value& jwk);
// The public half of a key as a JSON Web Key (no "kid", "use" or "alg").
Result<json::Value> publicJWK(const Key& key);

// One key of a key set with the members that limit its use.
struct JWK {
  std::string kid;
  std::string use;  // empty, or "sig" for signing keys
  std::string alg;  // empty, or the one algorithm the key is for
  Key key;
};
// A JWK Set ({"keys": [...]}) of at most 100 keys. Keys of another kind or
// curve, with private members, or for another use than signing are left out:
// a provider may publish them beside its signing keys.
Result<std::vector<JWK>> parseJWKS(std::string_view text);

// The payload of a compact JWS (header.payload.signature, base64url without
// padding) whose protected header names one of `allowed` in "alg", carries no
// "crit", and whose signature verifies with a key of `keys` that fits the
// algorithm: the key its "kid" names, or without a "kid" any fitting key.
Result<std::string> verifyCompact(std::string_view token, const std::vector<JWK>& keys,
                                  const std::vector<Algorithm>& allowed);

// AES-256-GCM with a 12-byte nonce and a 16-byte tag.
struct Sealed {
  std::string ciphertext;
  std::string tag;
};
Result<Sealed> aes256GcmSeal(const SecretBytes& key, std::string_view iv, std::string_view aad,
                             std::string_view plaintext);
// Fails, returning nothing of the plaintext, unless the tag authenticates.
Result<SecretBytes> aes256GcmOpen(const SecretBytes& key, std::string_view iv,
                                  std::string_view aad, std::string_view ciphertext,
                                  std::string_view tag);

std::string sha384(std::string_view data);  // 48 raw bytes

}  // namespace kiv::platform::jose
