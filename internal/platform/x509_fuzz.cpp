// Fuzz target of certificate, private key and certificate request parsing. The
// first byte picks the kind and whether the rest is PEM text as given or DER
// that the target wraps in a PEM block (so mutations reach the DER parser
// rather than base64). A certificate that parses answers every question and its
// PEM parses to the same certificate; so does a request, whose DER reads back
// the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/jose.h"
#include "platform/x509.h"

namespace p = kiv::platform;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string pem(std::string_view type, std::string_view der) { return std::string(p::jose::writePem(type, der).view()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  static constexpr std::string_view kKeyTypes[] = {"PRIVATE KEY", "EC PRIVATE KEY",
                                                   "RSA PRIVATE KEY", "ENCRYPTED PRIVATE KEY"};
  const bool raw = (mode & 1) != 0;
  if ((mode & 0x10) != 0) {
    std::string der(bytes);
    if (raw) {
      auto blocks = p::readPEMBlocks(bytes);
      if (!blocks || blocks->empty()) return 0;
      der = blocks->front().body;
    }
    auto r = p::parseCertificateRequestDER(der);
    if (!r) return 0;
    (void)r->signatureValid();
    (void)r->sha384WithRSA();
    (void)r->rsaKey();
    (void)r->publicKeyDER();
    (void)r->commonName();
    (void)r->dnsNames();
    (void)r->ipAddresses();
    (void)r->extensions();
    auto again = p::parseCertificateRequestDER(r->der());
    check(again.has_value() && again->der() == r->der());
  } else if ((mode & 2) == 0) {
    auto c = p::parseCertificatePEM(raw ? std::string(bytes) : pem("CERTIFICATE", bytes));
    if (!c) return 0;
    (void)c->selfSigned();
    (void)c->validForHost("vpn.example");
    (void)c->validForHost("192.0.2.1");
    (void)c->validForHost("*.example");
    (void)c->ipAddresses();
    (void)c->dnsNames();
    (void)c->serial();
    (void)c->subject();
    (void)c->issuer();
    (void)c->publicKeyDER();
    check(!(c->notAfter() < p::SystemTime::min()));
    auto again = p::parseCertificatePEM(c->pem());
    check(again.has_value() && again->der() == c->der());
  } else {
    auto k = p::parsePrivateKeyPEM(raw ? std::string(bytes)
                                       : pem(kKeyTypes[(mode >> 2) & 3], bytes));
    if (!k) return 0;
    (void)k->canSign();
    (void)k->publicKeyDER();
  }
  return 0;
}
