#include "platform/x509.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <ctime>

#include "platform/crypto.h"

namespace kiv::platform {

struct Certificate::Impl {
  X509* x = nullptr;
  ~Impl() { X509_free(x); }
};

struct PrivateKey::Impl {
  EVP_PKEY* k = nullptr;
  ~Impl() { EVP_PKEY_free(k); }
};

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};
struct BNFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct IntegerFree {
  void operator()(ASN1_INTEGER* i) const { ASN1_INTEGER_free(i); }
};
struct NameFree {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, NamesFree>;

// The reason OpenSSL left on its error queue, which it then forgets.
std::string sslReason() {
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  const char* r = ERR_reason_error_string(e);
  return r ? r : "unknown error";
}

BioPtr memoryBio(std::string_view data) {
  if (data.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

std::string bioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return n > 0 ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

Certificate wrapCert(X509Ptr x) {
  auto impl = std::make_shared<Certificate::Impl>();
  impl->x = x.release();
  return Certificate(std::move(impl));
}

std::string nameText(const X509_NAME* n) {
  BioPtr b(BIO_new(BIO_s_mem()));
  if (!b || X509_NAME_print_ex(b.get(), n, 0, XN_FLAG_RFC2253) < 0) return {};
  return bioText(b.get());
}

std::string spkiDER(EVP_PKEY* k) {
  unsigned char* der = nullptr;
  int n = k ? i2d_PUBKEY(k, &der) : -1;
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

SystemTime asn1Time(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return SystemTime{};
  return utcTime(tm).value_or(SystemTime{});
}

Status setTime(ASN1_TIME* field, SystemTime t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  if (!field || !ASN1_TIME_set(field, static_cast<time_t>(secs)))
    return fail("cannot set certificate validity: " + sslReason());
  return {};
}

// The text of an IP address name, or "" for a malformed one.
std::string ipText(const ASN1_OCTET_STRING* ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  const int n = ASN1_STRING_length(ip);
  const unsigned char* d = ASN1_STRING_get0_data(ip);
  if (n == 4 && inet_ntop(AF_INET, d, buf, sizeof buf)) return buf;
  if (n == 16 && inet_ntop(AF_INET6, d, buf, sizeof buf)) return buf;
  return {};
}

NamesPtr altNames(X509* x, int* critical) {
  return NamesPtr(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, critical, nullptr)));
}

Result<GENERAL_NAME*> ipName(const std::string& ip) {
  ASN1_OCTET_STRING* oct = a2i_IPADDRESS(ip.c_str());
  if (!oct) return fail("invalid IP address " + ip + " for a certificate");
  GENERAL_NAME* gn = GENERAL_NAME_new();
  if (!gn) {
    ASN1_OCTET_STRING_free(oct);
    return fail("cannot build certificate names: " + sslReason());
  }
  GENERAL_NAME_set0_value(gn, GEN_IPADD, oct);
  return gn;
}

Result<GENERAL_NAME*> dnsName(const std::string& name) {
  ASN1_IA5STRING* s = ASN1_IA5STRING_new();
  if (!s || !ASN1_STRING_set(s, name.data(), static_cast<int>(name.size()))) {
    ASN1_IA5STRING_free(s);
    return fail("cannot build certificate names: " + sslReason());
  }
  GENERAL_NAME* gn = GENERAL_NAME_new();
  if (!gn) {
    ASN1_IA5STRING_free(s);
    return fail("cannot build certificate names: " + sslReason());
  }
  GENERAL_NAME_set0_value(gn, GEN_DNS, s);
  return gn;
}

Status push(GENERAL_NAMES* names, Result<GENERAL_NAME*> gn) {
  if (!gn) return std::unexpected(gn.error());
  if (!*gn) return fail("cannot build certificate names: " + sslReason());
  if (!sk_GENERAL_NAME_push(names, *gn)) {
    GENERAL_NAME_free(*gn);
    return fail("cannot build certificate names: " + sslReason());
  }
  return {};
}

Status setSerial(X509* x, std::string serial) {
  if (serial.empty()) {
    auto r = randomSerial();
    if (!r) return std::unexpected(r.error());
    serial = std::move(*r);
  }
  std::unique_ptr<BIGNUM, BNFree> bn(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()),
                static_cast<int>(serial.size()), nullptr));
  std::unique_ptr<ASN1_INTEGER, IntegerFree> i(bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr)
                                                  : nullptr);
  if (!i || !X509_set_serialNumber(x, i.get()))
    return fail("cannot set certificate serial: " + sslReason());
  return {};
}

// The digest a key of this kind signs with when nothing else decides it.
const EVP_MD* keyDigest(EVP_PKEY* k) {
  switch (EVP_PKEY_get_base_id(k)) {
    case EVP_PKEY_ED25519:
    case EVP_PKEY_ED448:
      return nullptr;  // the algorithm fixes its own hash
    case EVP_PKEY_EC: {
      const int bits = EVP_PKEY_get_bits(k);
      if (bits > 384) return EVP_sha512();
      if (bits > 256) return EVP_sha384();
      return EVP_sha256();
    }
    default:
      return EVP_sha256();
  }
}

// The base certificate's digest when it is of the SHA-2 family.
const EVP_MD* baseDigest(X509* base, EVP_PKEY* k) {
  int md = NID_undef;
  if (X509_get_signature_info(base, &md, nullptr, nullptr, nullptr)) {
    switch (md) {
      case NID_sha256:
        return EVP_sha256();
      case NID_sha384:
        return EVP_sha384();
      case NID_sha512:
        return EVP_sha512();
      default:
        break;
    }
  }
  return keyDigest(k);
}

Result<Certificate> sign(X509Ptr x, EVP_PKEY* k, const EVP_MD* md) {
  if (X509_sign(x.get(), k, md) <= 0) return fail("cannot sign certificate: " + sslReason());
  return wrapCert(std::move(x));
}

}  // namespace

std::string Certificate::pem() const {
  BioPtr b(BIO_new(BIO_s_mem()));
  if (!b || !PEM_write_bio_X509(b.get(), impl_->x)) return {};
  return bioText(b.get());
}

std::string Certificate::der() const {
  unsigned char* der = nullptr;
  const int n = i2d_X509(impl_->x, &der);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

bool Certificate::selfSigned() const {
  EVP_PKEY* pub = X509_get0_pubkey(impl_->x);
  const bool ok = pub && X509_verify(impl_->x, pub) == 1;
  ERR_clear_error();
  return ok;
}

bool Certificate::validForHost(std::string_view host) const {
  const std::string h(host);
  unsigned char buf[16];
  bool ok;
  if (inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1)
    ok = X509_check_ip_asc(impl_->x, h.c_str(), 0) == 1;
  else
    ok = X509_check_host(impl_->x, h.data(), h.size(), 0, nullptr) == 1;
  ERR_clear_error();
  return ok;
}

std::vector<std::string> Certificate::ipAddresses() const {
  std::vector<std::string> out;
  NamesPtr names = altNames(impl_->x, nullptr);
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
    if (gn->type == GEN_IPADD) out.push_back(ipText(gn->d.iPAddress));
  }
  return out;
}

std::vector<std::string> Certificate::dnsNames() const {
  std::vector<std::string> out;
  NamesPtr names = altNames(impl_->x, nullptr);
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
    if (gn->type != GEN_DNS) continue;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                     static_cast<std::size_t>(ASN1_STRING_length(gn->d.dNSName)));
  }
  return out;
}

SystemTime Certificate::notBefore() const { return asn1Time(X509_get0_notBefore(impl_->x)); }
SystemTime Certificate::notAfter() const { return asn1Time(X509_get0_notAfter(impl_->x)); }

std::string Certificate::serial() const {
  std::unique_ptr<BIGNUM, BNFree> bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(impl_->x), nullptr));
  if (!bn) return {};
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn.get())), '\0');
  BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string Certificate::subject() const { return nameText(X509_get_subject_name(impl_->x)); }
std::string Certificate::issuer() const { return nameText(X509_get_issuer_name(impl_->x)); }
std::string Certificate::publicKeyDER() const { return spkiDER(X509_get0_pubkey(impl_->x)); }

bool Certificate::isCA() const {
  // The flags are worked out on first use; EXFLAG_CA is set only by basic
  // constraints with the CA flag, unlike X509_check_ca, which also counts old
  // version 1 roots.
  const bool ca = (X509_get_extension_flags(impl_->x) & EXFLAG_CA) != 0;
  ERR_clear_error();
  return ca;
}

bool Certificate::validAt(SystemTime t) const {
  return notBefore() <= t && t < notAfter();
}

bool Certificate::permitsClientAuth() const {
  if ((X509_get_extension_flags(impl_->x) & EXFLAG_XKUSAGE) == 0) return true;
  return (X509_get_extended_key_usage(impl_->x) & (XKU_SSL_CLIENT | XKU_ANYEKU)) != 0;
}

bool PrivateKey::canSign() const { return EVP_PKEY_can_sign(impl_->k) == 1; }

bool PrivateKey::matches(const Certificate& cert) const {
  const bool ok = X509_check_private_key(cert.impl().x, impl_->k) == 1;
  ERR_clear_error();
  return ok;
}

std::string PrivateKey::publicKeyDER() const { return spkiDER(impl_->k); }

namespace {

// OpenSSL reads a few malformed encodings (a constructed end-of-contents as the
// signature algorithm's parameters, say) that it then writes in a form it
// refuses to read: such a certificate could be saved but never loaded again, so
// it is refused as it comes in.
Result<Certificate> wrapParsed(X509Ptr x) {
  Certificate cert = wrapCert(std::move(x));
  const std::string der = cert.der();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr again(der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (!again || p != reinterpret_cast<const unsigned char*>(der.data() + der.size()))
    return fail("invalid certificate: malformed encoding");
  return cert;
}

}  // namespace

Result<Certificate> parseCertificatePEM(std::string_view pem) {
  BioPtr b = memoryBio(pem);
  if (!b) return fail("certificate PEM is too large");
  X509Ptr x(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
  if (!x) return fail("invalid certificate: " + sslReason());
  return wrapParsed(std::move(x));
}

Result<Certificate> parseCertificateDER(std::string_view der) {
  if (der.size() > static_cast<std::size_t>(INT_MAX)) return fail("certificate is too large");
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) return fail("invalid certificate: " + sslReason());
  if (p != reinterpret_cast<const unsigned char*>(der.data() + der.size()))
    return fail("invalid certificate: data after the certificate");
  return wrapParsed(std::move(x));
}

Result<std::vector<PEMBlock>> readPEMBlocks(std::string_view text) {
  BioPtr b = memoryBio(text);
  if (!b) return fail("PEM text is too large");
  std::vector<PEMBlock> blocks;
  for (;;) {
    char* rest = nullptr;
    const long left = BIO_get_mem_data(b.get(), &rest);
    if (left <= 0 || std::string_view(rest, static_cast<std::size_t>(left)).find_first_not_of(" \t\r\n\v\f") ==
                         std::string_view::npos)
      return blocks;
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(b.get(), &name, &header, &data, &len) != 1) {
      ERR_clear_error();
      return fail("invalid PEM block");
    }
    blocks.push_back({name, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_clear_free(data, static_cast<std::size_t>(len));
  }
}

Result<PrivateKey> parsePrivateKeyPEM(std::string_view pem) {
  BioPtr b = memoryBio(pem);
  if (!b) return fail("private key PEM is too large");
  // An empty passphrase: an encrypted key fails instead of prompting on a terminal.
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, const_cast<char*>(""));
  if (!k) return fail("invalid private key: " + sslReason());
  auto impl = std::make_shared<PrivateKey::Impl>();
  impl->k = k;
  return PrivateKey(std::move(impl));
}

Result<std::string> randomSerial() { return randomBytes(16); }

Result<Certificate> createSelfSigned(const PrivateKey& key, const SelfSignedFields& f) {
  EVP_PKEY* k = key.impl().k;
  X509Ptr x(X509_new());
  if (!x || !X509_set_version(x.get(), X509_VERSION_3))
    return fail("cannot build certificate: " + sslReason());
  KIV_TRY(setSerial(x.get(), f.serial));
  KIV_TRY(setTime(X509_getm_notBefore(x.get()), f.notBefore));
  KIV_TRY(setTime(X509_getm_notAfter(x.get()), f.notAfter));
  std::unique_ptr<X509_NAME, NameFree> name(X509_NAME_new());
  if (!name) return fail("cannot build certificate: " + sslReason());
  if (!f.commonName.empty() &&
      !X509_NAME_add_entry_by_NID(name.get(), NID_commonName, MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(f.commonName.c_str()), -1,
                                  -1, 0))
    return fail("cannot build certificate subject: " + sslReason());
  if (!X509_set_subject_name(x.get(), name.get()) || !X509_set_issuer_name(x.get(), name.get()) ||
      !X509_set_pubkey(x.get(), k))
    return fail("cannot build certificate: " + sslReason());
  if (!f.dnsNames.empty() || !f.ipAddresses.empty()) {
    NamesPtr names(sk_GENERAL_NAME_new_null());
    if (!names) return fail("cannot build certificate names: " + sslReason());
    for (const auto& d : f.dnsNames) KIV_TRY(push(names.get(), dnsName(d)));
    for (const auto& ip : f.ipAddresses) KIV_TRY(push(names.get(), ipName(ip)));
    // RFC 5280: the names must be critical when the subject is empty.
    if (!X509_add1_ext_i2d(x.get(), NID_subject_alt_name, names.get(), f.commonName.empty(),
                           X509V3_ADD_REPLACE))
      return fail("cannot set certificate names: " + sslReason());
  }
  return sign(std::move(x), k, keyDigest(k));
}

Result<Certificate> reissueSelfSigned(const Certificate& base, const PrivateKey& key,
                                      const Reissue& changes) {
  EVP_PKEY* k = key.impl().k;
  X509Ptr x(X509_dup(base.impl().x));
  if (!x) return fail("cannot copy certificate: " + sslReason());
  KIV_TRY(setSerial(x.get(), changes.serial));
  KIV_TRY(setTime(X509_getm_notBefore(x.get()), changes.notBefore));
  KIV_TRY(setTime(X509_getm_notAfter(x.get()), changes.notAfter));

  int critical = -1;
  NamesPtr old = altNames(x.get(), &critical);
  NamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) return fail("cannot build certificate names: " + sslReason());
  // Every other name is kept in its order, the IP addresses take their place
  // before any URI, as a certificate built from these fields would list them.
  std::vector<const GENERAL_NAME*> uris;
  for (int i = 0; old && i < sk_GENERAL_NAME_num(old.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(old.get(), i);
    if (gn->type == GEN_IPADD) continue;
    if (gn->type == GEN_URI) {
      uris.push_back(gn);
      continue;
    }
    KIV_TRY(push(names.get(), GENERAL_NAME_dup(gn)));
  }
  for (const auto& ip : changes.ipAddresses) KIV_TRY(push(names.get(), ipName(ip)));
  for (const GENERAL_NAME* gn : uris) KIV_TRY(push(names.get(), GENERAL_NAME_dup(gn)));
  if (critical < 0)  // no names before
    critical = X509_NAME_entry_count(X509_get_subject_name(x.get())) == 0 ? 1 : 0;
  if (sk_GENERAL_NAME_num(names.get()) == 0) {
    if (old && X509_add1_ext_i2d(x.get(), NID_subject_alt_name, nullptr, 0, X509V3_ADD_DELETE) != 1)
      return fail("cannot set certificate names: " + sslReason());
  } else if (!X509_add1_ext_i2d(x.get(), NID_subject_alt_name, names.get(), critical,
                                X509V3_ADD_REPLACE)) {
    return fail("cannot set certificate names: " + sslReason());
  }
  const EVP_MD* md = baseDigest(x.get(), k);
  return sign(std::move(x), k, md);
}

}  // namespace kiv::platform
