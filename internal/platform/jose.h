#pragma once
// The primitives of JOSE (JWS and JWE) over OpenSSL 3: elliptic-curve keys with
// the full validity checks, JWS signatures in their fixed-size JOSE form, the
// AES-256-GCM content cipher, SHA-384 and PEM key texts. Token layouts and
// header rules belong to the callers; no OpenSSL type leaves this file pair.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/crypto.h"
#include "platform/error.h"

namespace kiv::platform::jose {

enum class Curve { P256, P384 };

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
  Curve curve() const;
  void clear();

  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// A fresh private key from the system's cryptographic source.
Result<Key> generateKey(Curve curve);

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
enum class Algorithm { ES384 };

// The JOSE signature over `input`: for ECDSA, r and s each left-padded to the
// curve's size (96 bytes for ES384). The key must be private and fit `alg`.
Result<std::string> sign(Algorithm alg, const Key& key, std::string_view input);
// Whether `signature` is exactly that form and verifies with `key` (public or private).
bool verify(Algorithm alg, const Key& key, std::string_view input, std::string_view signature);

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
