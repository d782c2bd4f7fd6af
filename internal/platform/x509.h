#pragma once
// X.509 certificates and their private keys over OpenSSL 3: PEM in and out, the
// questions a certificate store asks of a certificate, and self-signed issuing
// with a key that already exists. No OpenSSL type leaves this file pair.

#include <memory>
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

  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

// A private key; its memory is cleared when the last copy goes.
class PrivateKey {
 public:
  struct Impl;
  explicit PrivateKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

  bool canSign() const;
  // Whether it is the key of the certificate's public key.
  bool matches(const Certificate& cert) const;
  std::string publicKeyDER() const;  // SubjectPublicKeyInfo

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
};
// Every PEM block of the text in order, until only white space is left; text
// before and between blocks is skipped. Fails when the rest is not white space
// and holds no whole block.
Result<std::vector<PEMBlock>> readPEMBlocks(std::string_view text);
// An unencrypted PEM private key (PKCS #8, PKCS #1 RSA or SEC 1 EC).
Result<PrivateKey> parsePrivateKeyPEM(std::string_view pem);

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
