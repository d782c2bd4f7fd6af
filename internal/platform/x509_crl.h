#pragma once
// Certificate revocation lists and the few key and chain questions that staged
// IKEv2 gateway files raise, over OpenSSL 3. Works on the DER of the x509.h
// types, so no OpenSSL type leaves this file pair either.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/timefmt.h"
#include "platform/x509.h"

namespace kiv::platform {

// One parsed X.509 CRL; copies share it.
class RevocationList {
 public:
  struct Impl;
  explicit RevocationList(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

  std::string der() const;
  // One PEM block of type "X509 CRL", 64 characters a line.
  std::string pem() const;
  std::string issuer() const;  // RFC 2253 text
  std::string issuerDER() const;
  SystemTime thisUpdate() const;
  std::optional<SystemTime> nextUpdate() const;
  Certificate::SignatureInfo signatureInfo() const;
  // Some revoked entry carries a critical extension.
  bool criticalEntryExtension() const;
  // The list itself carries a critical extension.
  bool criticalExtension() const;
  // Some entry revokes the serial (big-endian bytes without leading zeros, as
  // Certificate::serial gives it).
  bool revokes(std::string_view serial) const;
  // Its signature verifies with the certificate's public key.
  bool signedBy(const Certificate& issuer) const;

 private:
  std::shared_ptr<const Impl> impl_;
};

// One DER CRL, nothing after it.
Result<RevocationList> parseRevocationListDER(std::string_view der);

enum class PrivateKeyEncoding { pkcs8, pkcs1, sec1 };
// One unencrypted DER private key of the named encoding, nothing after it.
Result<PrivateKey> parsePrivateKeyDER(std::string_view der, PrivateKeyEncoding encoding);

// Kind, size, RSA exponent and curve of a SubjectPublicKeyInfo.
Certificate::KeyInfo publicKeyInfo(std::string_view spkiDER);

// Whether `leaf` verifies at `t` up to `root`, the only trusted certificate (a
// trust anchor also when it is not self-issued), with `intermediates` as the
// untrusted candidates. Any extended key usage; no host name.
bool verifyChain(const Certificate& leaf, const std::vector<Certificate>& intermediates, const Certificate& root,
                 SystemTime t);

}  // namespace kiv::platform
