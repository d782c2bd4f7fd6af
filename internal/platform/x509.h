#pragma once
// X.509 certificates and their private keys over OpenSSL 3: PEM in and out, the
// questions a certificate store asks of a certificate, and self-signed issuing
// with a key that already exists. No OpenSSL type leaves this file pair.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/timefmt.h"

namespace kiv::platform {

class PrivateKey;

// One parsed certificate; copies share the same immutable certificate.
class Certificate {
 public:
  struct Impl;
  explicit Certificate(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

  // One PEM block of type "CERTIFICATE", 64 characters a line.
  std::string pem() const;
  std::string der() const;
  // Whether its signature verifies with its own public key, whatever the digest
  // (SHA-1 included).
  bool selfSigned() const;
  // Whether it names `host`: an IP address is matched against the IP address
  // names only, anything else against the DNS names (wildcards as TLS has them).
  bool validForHost(std::string_view host) const;
  std::vector<std::string> ipAddresses() const;  // in certificate order, as text
  std::vector<std::string> dnsNames() const;
  SystemTime notBefore() const;
  SystemTime notAfter() const;
  std::string serial() const;        // big-endian bytes without leading zeros
  std::string subject() const;       // RFC 2253 text
  std::string issuer() const;        // RFC 2253 text
  std::string publicKeyDER() const;  // SubjectPublicKeyInfo
  // Its basic constraints mark it as a CA.
  bool isCA() const;
  // Valid at `t`: not before its start and strictly before its end.
  bool validAt(SystemTime t) const;
  // It lists no extended key usage, or TLS client authentication or any purpose
  // among them.
  bool permitsClientAuth() const;

  // What a key and signature policy looks at.
  struct KeyInfo {
    enum class Kind { rsa, ec, other } kind = Kind::other;
    int bits = 0;                      // RSA modulus or EC field size
    bool exponentAtLeast65537 = false;  // RSA only
    std::string curve;                 // EC only: "P-256", "P-384", "P-521" or OpenSSL's name
  };
  KeyInfo publicKeyInfo() const;
  struct SignatureInfo {
    enum class Kind { rsa, rsaPSS, ecdsa, other } kind = Kind::other;
    std::string digest;  // "SHA256", "SHA384", "SHA512", ...; empty when none applies
  };
  // The issuer's signature over it.
  SignatureInfo signatureInfo() const;
  // Dotted object identifiers of its critical extensions, in certificate order.
  std::vector<std::string> criticalExtensions() const;
  // Key usage bits (kKeyUsage*), nullopt without the extension.
  std::optional<std::uint32_t> keyUsage() const;
  // Dotted object identifiers of its extended key usage, in certificate order;
  // empty without the extension.
  std::vector<std::string> extendedKeyUsages() const;
  // The subject's common name (the last one when it has several), "" without.
  std::string commonName() const;
  // It names an e-mail address or a URI among its alternative names.
  bool hasEmailOrURINames() const;
  std::string subjectDER() const;
  std::string issuerDER() const;
  // `parent` could have issued it: names and key identifiers chain, the parent's
  // key usage allows certificate signing, and the signature verifies with the
  // parent's key.
  bool issuedBy(const Certificate& parent) const;

  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

inline constexpr std::uint32_t kKeyUsageDigitalSignature = 0x80;
inline constexpr std::uint32_t kKeyUsageKeyEncipherment = 0x20;
inline constexpr std::uint32_t kKeyUsageCertSign = 0x04;

// One X.509 path validation (RFC 5280) at `t` of exactly `path` (leaf first,
// trust anchor last): the anchor is the only trusted certificate (also when it
// is not self-issued) and the certificates between are the only candidates.
// True when the library accepts and builds that very path. Any extended key
// usage is accepted; no host name is checked; critical extensions are left to
// the caller's policy.
bool verifyPath(const std::vector<Certificate>& path, SystemTime t);

// A private key; its memory is cleared when the last copy goes.
class PrivateKey {
 public:
  struct Impl;
  explicit PrivateKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

  bool canSign() const;
  // Whether it is the key of the certificate's public key.
  bool matches(const Certificate& cert) const;
  std::string publicKeyDER() const;  // SubjectPublicKeyInfo
  bool isRSA() const;
  int bits() const;
  // The full RSA key check (primes, exponents, CRT values); false for other kinds.
  bool rsaConsistent() const;
  // Unencrypted PKCS #8 as one PEM block "PRIVATE KEY". The caller wipes it.
  Result<std::string> pkcs8PEM() const;
  // An RSA key as unencrypted PKCS #1, one PEM block "RSA PRIVATE KEY"; fails
  // for other kinds. The caller wipes it.
  Result<std::string> pkcs1PEM() const;

  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

// The first certificate of a PEM chain.
Result<Certificate> parseCertificatePEM(std::string_view pem);
// One certificate, DER, nothing after it.
Result<Certificate> parseCertificateDER(std::string_view der);

// One PEM block: the word after BEGIN and the decoded body.
struct PEMBlock {
  std::string type;
  std::string body;
  bool headers = false;  // it carried header lines (Proc-Type and the like)
};
// Every PEM block of the text in order, until only white space is left; text
// before and between blocks is skipped. Fails when the rest is not white space
// and holds no whole block.
Result<std::vector<PEMBlock>> readPEMBlocks(std::string_view text);
// An unencrypted PEM private key (PKCS #8, PKCS #1 RSA or SEC 1 EC).
Result<PrivateKey> parsePrivateKeyPEM(std::string_view pem);

// One DER PKCS #8 PrivateKeyInfo, nothing after it.
Result<PrivateKey> parsePrivateKeyPKCS8(std::string_view der);
// A new RSA key with public exponent 65537 from the system's cryptographic source.
Result<PrivateKey> generateRSAKey(int bits);

// A certificate signing request (PKCS #10).
class CertificateRequest {
 public:
  struct Impl;
  explicit CertificateRequest(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

  std::string der() const;
  // Its signature verifies with its own public key.
  bool signatureValid() const;
  // Signed with SHA-384 and RSA PKCS #1 v1.5.
  bool sha384WithRSA() const;
  bool rsaKey() const;
  std::string publicKeyDER() const;  // SubjectPublicKeyInfo
  std::string commonName() const;    // the last one, "" without
  std::vector<std::string> dnsNames() const;
  std::vector<std::string> ipAddresses() const;  // as text, "" for a malformed one
  struct Extension {
    std::string oid;  // dotted
    bool critical = false;
    std::string value;  // the DER inside the extension's OCTET STRING
  };
  // The requested extensions in request order.
  std::vector<Extension> extensions() const;

 private:
  std::shared_ptr<const Impl> impl_;
};

Result<CertificateRequest> parseCertificateRequestDER(std::string_view der);

struct CertificateRequestFields {
  // PrintableString when every character allows it, else UTF8String.
  std::string commonName;
  // One subject alternative name extension, not critical, DNS names first.
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;  // IPv4 written in four bytes
  // The DER value of an extended key usage extension requested after the names,
  // not critical; empty: none.
  std::string extendedKeyUsageDER;
};

// A request for `key` with the fields, signed with SHA-384, as one PEM block
// "CERTIFICATE REQUEST".
Result<std::string> createCertificateRequest(const PrivateKey& key, const CertificateRequestFields& fields);

// A serial number drawn uniformly from 0 to 2^128 - 1 by the system's
// cryptographic source, as big-endian bytes.
Result<std::string> randomSerial();

struct SelfSignedFields {
  std::string serial;  // big-endian bytes; empty: randomSerial()
  SystemTime notBefore{};
  SystemTime notAfter{};
  std::string commonName;  // subject and issuer CN; may be empty
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;
  // A TLS server's leaf: basic constraints (critical) that deny a CA, key usage
  // digital signature and key encipherment, extended key usage TLS server
  // authentication.
  bool serverLeaf = false;
  // "SHA256", "SHA384" or "SHA512"; empty: the key's own choice.
  std::string digest;
};

// A new version 3 certificate for `key`, issued by itself.
Result<Certificate> createSelfSigned(const PrivateKey& key, const SelfSignedFields& fields);

struct Reissue {
  std::string serial;  // big-endian bytes; empty: randomSerial()
  SystemTime notBefore{};
  SystemTime notAfter{};
  std::vector<std::string> ipAddresses;  // replaces every IP address name
};

// A copy of `base` with a new serial, validity and IP address names, signed
// again by `key` as its own issuer. Subject, issuer, the other names, key usages
// and every other extension stay as in `base`; the digest stays unless it is
// SHA-1 or weaker, which is replaced by the key's own choice.
Result<Certificate> reissueSelfSigned(const Certificate& base, const PrivateKey& key,
                                      const Reissue& changes);

}  // namespace kiv::platform
