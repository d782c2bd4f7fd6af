/*
 * Wraps OpenSSL's certificates, private keys and certificate requests in types that own the
 * library's objects. Parsers and builders return a Result whose object sits in a shared Impl, and
 * the query methods read through that Impl and hand out copies as strings, numbers and times.
 * Builders fill in serial, validity, names and extensions first and sign last, because the
 * signature covers everything set before it. OpenSSL keeps its errors in a queue per thread, so
 * failures take their text from it and many queries clear it, lest an old entry be reported for a
 * later failure.
 */
#include "platform/x509.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <ctime>

#include "platform/crypto.h"
#include "platform/openssl_owned.h"

namespace kiv::platform {

// Owns one reference to the certificate and drops it on destruction, which does nothing for null.
// A copied Impl would drop the same reference twice, so it is shared by pointer.
struct Certificate::Impl {
  X509* x = nullptr;
  ~Impl() { X509_free(x); }
};

// Owns the key in the same way; code that borrows k must not free it.
struct PrivateKey::Impl {
  EVP_PKEY* k = nullptr;
  ~Impl() { EVP_PKEY_free(k); }
};

using ossl::asn1Time;
using ossl::BioFree;
using ossl::bioText;
using ossl::BNFree;
using ossl::ChainFree;
using ossl::P8Free;
using ossl::StoreCtxFree;
using ossl::StoreFree;
using ossl::X509Ptr;

namespace {

// Frees the list together with the names in it, so a name pushed to such a list must not be freed
// again.
struct NamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};
struct IntegerFree {
  void operator()(ASN1_INTEGER* i) const { ASN1_INTEGER_free(i); }
};
struct NameFree {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, NamesFree>;

// The reason OpenSSL left on its error queue, which it then forgets.
std::string sslReason() {
  // The newest entry is taken and the rest dropped with it, so this must be called once per
  // failure: a second call would find "unknown error".
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  const char* r = ERR_reason_error_string(e);
  return r ? r : "unknown error";
}

// The BIO reads the caller's bytes in place, so they must outlive it. Its length is an int, hence
// null for anything larger, which callers report as too large.
BioPtr memoryBio(std::string_view data) {
  if (data.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

Certificate wrapCert(X509Ptr x) {
  auto impl = std::make_shared<Certificate::Impl>();
  // The Impl exists before the pointer is released, so an allocation that throws leaves the
  // certificate with its first owner.
  impl->x = x.release();
  return Certificate(std::move(impl));
}

// The RFC 2253 form lists the parts in reverse of their encoded order: O=b followed by CN=a prints
// as "CN=a,O=b". A failure gives "".
std::string nameText(const X509_NAME* n) {
  BioPtr b(BIO_new(BIO_s_mem()));
  if (!b || X509_NAME_print_ex(b.get(), n, 0, XN_FLAG_RFC2253) < 0) return {};
  return bioText(b.get());
}

// Gives the whole SubjectPublicKeyInfo, algorithm included, so keys taken from a certificate, a
// private key or a request can be compared as bytes. A null key gives "".
std::string spkiDER(EVP_PKEY* k) {
  unsigned char* der = nullptr;
  // With a null target i2d_PUBKEY allocates the buffer itself, and the buffer must go back through
  // OPENSSL_free.
  int n = k ? i2d_PUBKEY(k, &der) : -1;
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}


// Changes the field in place, so it must belong to a certificate that is not signed yet.
Status setTime(ASN1_TIME* field, SystemTime t) {
  // floor rounds down for times before 1970 too: half a second before the epoch becomes -1, where
  // a plain cast would give 0.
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
  // The length alone tells the family: 4 bytes are IPv4 and 16 are IPv6. Any other length gives
  // "".
  if (n == 4 && inet_ntop(AF_INET, d, buf, sizeof buf)) return buf;
  if (n == 16 && inet_ntop(AF_INET6, d, buf, sizeof buf)) return buf;
  return {};
}

// Decodes a fresh list that the caller owns, or null without the extension. When critical is not
// null it receives 1 or 0, or -1 if there is no such extension.
NamesPtr altNames(X509* x, int* critical) {
  return NamesPtr(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, critical, nullptr)));
}

// The returned name is the caller's to free or to pass to push.
Result<GENERAL_NAME*> ipName(const std::string& ip) {
  ASN1_OCTET_STRING* oct = a2i_IPADDRESS(ip.c_str());
  if (!oct) return fail("invalid IP address " + ip + " for a certificate");
  GENERAL_NAME* gn = GENERAL_NAME_new();
  if (!gn) {
    ASN1_OCTET_STRING_free(oct);
    return fail("cannot build certificate names: " + sslReason());
  }
  // From here on the name owns the octets, so only the paths before this free them by hand.
  GENERAL_NAME_set0_value(gn, GEN_IPADD, oct);
  return gn;
}

// Works as ipName does, with the text kept as an IA5String; the name owns the string once it is
// set.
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

// Takes over the name whatever happens: the list owns it on success and it is freed on failure. An
// error passes straight through, so calls can be nested, and a null name, as GENERAL_NAME_dup
// gives on failure, becomes an error.
Status push(GENERAL_NAMES* names, Result<GENERAL_NAME*> gn) {
  if (!gn) return std::unexpected(gn.error());
  if (!*gn) return fail("cannot build certificate names: " + sslReason());
  if (!sk_GENERAL_NAME_push(names, *gn)) {
    GENERAL_NAME_free(*gn);
    return fail("cannot build certificate names: " + sslReason());
  }
  return {};
}

// Reads the serial as a big-endian unsigned number, so the bytes 1, 0 are 256 and leading zero
// bytes are lost. An empty serial asks for a random one.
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
  // The certificate stores a copy of the number, which is why i is still freed here.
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
      // The hash grows with the curve: 256 bits take SHA-256, 384 bits SHA-384 and 521 bits
      // SHA-512.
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
  // A base signed with another hash, such as SHA-1, or with a scheme that names none, falls
  // through to the choice made from the key.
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

// Basic constraints without CA, the key usages of an RSA key exchange or
// signature, and TLS server authentication as the only extended usage.
Status addServerLeafExtensions(X509* x) {
  std::unique_ptr<BASIC_CONSTRAINTS, decltype(&BASIC_CONSTRAINTS_free)> bc(BASIC_CONSTRAINTS_new(),
                                                                           &BASIC_CONSTRAINTS_free);
  std::unique_ptr<ASN1_BIT_STRING, decltype(&ASN1_BIT_STRING_free)> ku(ASN1_BIT_STRING_new(), &ASN1_BIT_STRING_free);
  std::unique_ptr<EXTENDED_KEY_USAGE, decltype(&EXTENDED_KEY_USAGE_free)> eku(sk_ASN1_OBJECT_new_null(),
                                                                              &EXTENDED_KEY_USAGE_free);
  // This object comes from the library's own table and is not freed here.
  ASN1_OBJECT* serverAuth = OBJ_nid2obj(NID_server_auth);
  if (!bc || !ku || !eku || !serverAuth) return fail("cannot build certificate extensions: " + sslReason());
  bc->ca = 0;
  // Bit 0 is digitalSignature and bit 2 keyEncipherment. The usage list frees its elements, so it
  // is given a duplicate of the object. The first two extensions are marked critical, the extended
  // usage is not.
  if (!ASN1_BIT_STRING_set_bit(ku.get(), 0, 1) || !ASN1_BIT_STRING_set_bit(ku.get(), 2, 1) ||
      !sk_ASN1_OBJECT_push(eku.get(), OBJ_dup(serverAuth)) ||
      !X509_add1_ext_i2d(x, NID_basic_constraints, bc.get(), 1, X509V3_ADD_REPLACE) ||
      !X509_add1_ext_i2d(x, NID_key_usage, ku.get(), 1, X509V3_ADD_REPLACE) ||
      !X509_add1_ext_i2d(x, NID_ext_key_usage, eku.get(), 0, X509V3_ADD_REPLACE))
    return fail("cannot set certificate extensions: " + sslReason());
  return {};
}

// Must be the last step, since a change to a signed field afterwards would break the signature. A
// null md is meant for algorithms like Ed25519 that have a fixed hash.
Result<Certificate> sign(X509Ptr x, EVP_PKEY* k, const EVP_MD* md) {
  // X509_sign returns the signature's size, so 0 or less is the failure.
  if (X509_sign(x.get(), k, md) <= 0) return fail("cannot sign certificate: " + sslReason());
  return wrapCert(std::move(x));
}

}  // namespace

std::string Certificate::pem() const {
  BioPtr b(BIO_new(BIO_s_mem()));
  if (!b || !PEM_write_bio_X509(b.get(), impl_->x)) return {};
  return bioText(b.get());
}

// Gives "" when the certificate cannot be encoded, which wrapParsed uses to refuse it.
std::string Certificate::der() const {
  unsigned char* der = nullptr;
  const int n = i2d_X509(impl_->x, &der);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

// Checks only that the certificate's own key made the signature; subject and issuer are not
// compared. An unreadable key gives false.
bool Certificate::selfSigned() const {
  EVP_PKEY* pub = X509_get0_pubkey(impl_->x);
  const bool ok = pub && X509_verify(impl_->x, pub) == 1;
  ERR_clear_error();
  return ok;
}

bool Certificate::validForHost(std::string_view host) const {
  // A string_view need not end in a zero byte, and inet_pton needs one.
  const std::string h(host);
  unsigned char buf[16];
  bool ok;
  // Text that parses as an address is compared with the IP names only. Anything else goes to the
  // host check, which by default accepts wildcards and falls back to the common name when there
  // are no DNS names.
  if (inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1)
    ok = X509_check_ip_asc(impl_->x, h.c_str(), 0) == 1;
  else
    ok = X509_check_host(impl_->x, h.data(), h.size(), 0, nullptr) == 1;
  ERR_clear_error();
  return ok;
}

// A malformed address still adds an entry, "", so the caller sees that it was there.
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
    // Copied by length, so a zero byte inside a name is kept and the name is not shortened to the
    // part before it.
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                     static_cast<std::size_t>(ASN1_STRING_length(gn->d.dNSName)));
  }
  return out;
}

SystemTime Certificate::notBefore() const { return asn1Time(X509_get0_notBefore(impl_->x)); }
SystemTime Certificate::notAfter() const { return asn1Time(X509_get0_notAfter(impl_->x)); }

// Gives the serial's magnitude as big-endian bytes without leading zeros. A serial of 0 has no
// bytes and gives "", which setSerial would take as a request for a random one.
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

// The start belongs to the period and the end does not: at exactly notAfter the result is false.
bool Certificate::validAt(SystemTime t) const {
  return notBefore() <= t && t < notAfter();
}

bool Certificate::permitsClientAuth() const {
  // A certificate without the extended key usage extension is not restricted, so it passes. With
  // one, client authentication or the "any" usage must be listed.
  if ((X509_get_extension_flags(impl_->x) & EXFLAG_XKUSAGE) == 0) return true;
  return (X509_get_extended_key_usage(impl_->x) & (XKU_SSL_CLIENT | XKU_ANYEKU)) != 0;
}

bool PrivateKey::canSign() const { return EVP_PKEY_can_sign(impl_->k) == 1; }

// Compares only the public parts, so it does not show that the private numbers fit them; for RSA
// keys rsaConsistent checks that.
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
  // d2i_X509 moves p past what it read, so the second test demands that the new encoding was read
  // to its last byte.
  if (!again || p != reinterpret_cast<const unsigned char*>(der.data() + der.size()))
    return fail("invalid certificate: malformed encoding");
  return cert;
}

}  // namespace

// Reads the first certificate in the text and ignores what stands before or after it, unlike the
// DER parser, which refuses trailing data.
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
  // p now points behind the certificate; if that is not the end of the input, bytes were left
  // over.
  if (p != reinterpret_cast<const unsigned char*>(der.data() + der.size()))
    return fail("invalid certificate: data after the certificate");
  return wrapParsed(std::move(x));
}

// Returns the blocks in their order, or an error and none of them if one is bad. Empty or blank
// text gives an empty list.
Result<std::vector<PEMBlock>> readPEMBlocks(std::string_view text) {
  BioPtr b = memoryBio(text);
  if (!b) return fail("PEM text is too large");
  std::vector<PEMBlock> blocks;
  for (;;) {
    char* rest = nullptr;
    // Shows what the BIO has not yet read. Only white space left means a clean end; anything else
    // must hold another block, so stray text after the last one is an error.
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
    // The last field is true when the block has header lines, as a PEM key encrypted in the
    // traditional form does.
    blocks.push_back({name, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len)),
                      header != nullptr && *header != '\0'});
    OPENSSL_free(name);
    OPENSSL_free(header);
    // The block may be a private key, so its buffer is zeroed before it is freed.
    OPENSSL_clear_free(data, static_cast<std::size_t>(len));
  }
}

// Reads the first private key in the text, of whatever type OpenSSL's reader knows.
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

// RFC 5280 allows 20 octets for a serial. 16 bytes stay below that even when the top bit is set
// and DER puts a zero byte in front, which makes 17.
Result<std::string> randomSerial() { return randomBytes(16); }

// The same name becomes subject and issuer, and the key both goes into the certificate and signs
// it. Names are listed with DNS first and then IP.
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
  // The length of -1 makes OpenSSL measure the text up to its zero byte. Without a common name the
  // subject stays empty, which decides below whether the alternative names are critical.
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
  if (f.serverLeaf) KIV_TRY(addServerLeafExtensions(x.get()));
  const EVP_MD* md = keyDigest(k);
  // A digest given by name, spelled exactly as here, replaces the key's default. Null means an
  // unknown name only in this branch; from keyDigest it is a valid choice.
  if (!f.digest.empty()) {
    md = f.digest == "SHA256"   ? EVP_sha256()
         : f.digest == "SHA384" ? EVP_sha384()
         : f.digest == "SHA512" ? EVP_sha512()
                                : nullptr;
    if (!md) return fail("unsupported certificate digest");
  }
  return sign(std::move(x), k, md);
}

// Works on a copy, so base is unchanged. Subject, issuer, public key and the other extensions stay
// as they are; since the public key is not replaced, key must be the one base was made with for
// the result to verify.
Result<Certificate> reissueSelfSigned(const Certificate& base, const PrivateKey& key,
                                      const Reissue& changes) {
  EVP_PKEY* k = key.impl().k;
  X509Ptr x(X509_dup(base.impl().x));
  if (!x) return fail("cannot copy certificate: " + sslReason());
  KIV_TRY(setSerial(x.get(), changes.serial));
  KIV_TRY(setTime(X509_getm_notBefore(x.get()), changes.notBefore));
  KIV_TRY(setTime(X509_getm_notAfter(x.get()), changes.notAfter));

  int critical = -1;
  // The old list must live to the end of the function, because uris points into it.
  NamesPtr old = altNames(x.get(), &critical);
  NamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) return fail("cannot build certificate names: " + sslReason());
  // Every other name is kept in its order, the IP addresses take their place
  // before any URI, as a certificate built from these fields would list them.
  std::vector<const GENERAL_NAME*> uris;
  for (int i = 0; old && i < sk_GENERAL_NAME_num(old.get()); ++i) {
    // With the old names DNS a, IP x, URI u, email e and a new address y, the result is a, e, y,
    // u. Old addresses are dropped even when no new ones are given.
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(old.get(), i);
    if (gn->type == GEN_IPADD) continue;
    if (gn->type == GEN_URI) {
      uris.push_back(gn);
      continue;
    }
    // Each list frees its own names, so a kept name is duplicated and not moved over.
    KIV_TRY(push(names.get(), GENERAL_NAME_dup(gn)));
  }
  for (const auto& ip : changes.ipAddresses) KIV_TRY(push(names.get(), ipName(ip)));
  for (const GENERAL_NAME* gn : uris) KIV_TRY(push(names.get(), GENERAL_NAME_dup(gn)));
  if (critical < 0)  // no names before
    critical = X509_NAME_entry_count(X509_get_subject_name(x.get())) == 0 ? 1 : 0;
  // With no names left the extension is deleted, not written empty, and only if there was one to
  // delete.
  if (sk_GENERAL_NAME_num(names.get()) == 0) {
    if (old && X509_add1_ext_i2d(x.get(), NID_subject_alt_name, nullptr, 0, X509V3_ADD_DELETE) != 1)
      return fail("cannot set certificate names: " + sslReason());
  } else if (!X509_add1_ext_i2d(x.get(), NID_subject_alt_name, names.get(), critical,
                                X509V3_ADD_REPLACE)) {
    return fail("cannot set certificate names: " + sslReason());
  }
  // Read before signing, while the copy still carries the algorithm of the base's signature.
  const EVP_MD* md = baseDigest(x.get(), k);
  return sign(std::move(x), k, md);
}

namespace {

struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
// Frees the extensions along with their stack, so an extension that was pushed belongs to the
// stack.
struct ExtsFree {
  void operator()(STACK_OF(X509_EXTENSION) * e) const { sk_X509_EXTENSION_pop_free(e, X509_EXTENSION_free); }
};
struct EKUFree {
  void operator()(EXTENDED_KEY_USAGE* e) const { EXTENDED_KEY_USAGE_free(e); }
};
// Frees only the stack: the certificates in it are borrowed from their Certificate objects.
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using ReqPtr = std::unique_ptr<X509_REQ, ReqFree>;
using ExtsPtr = std::unique_ptr<STACK_OF(X509_EXTENSION), ExtsFree>;

std::string oidText(const ASN1_OBJECT* o) {
  char buf[128];
  const int n = OBJ_obj2txt(buf, sizeof buf, o, 1);
  // The result is the full length needed even if the text was cut to fit, so a length of 128 or
  // more means a cut text, and "" is returned instead.
  if (n <= 0 || n >= static_cast<int>(sizeof buf)) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

// The last common name of a name as UTF-8, "" without one.
std::string lastCommonName(const X509_NAME* name) {
  // Each search starts after the index it is given, so -1 begins at the first entry. The loop ends
  // on the last match: CN=a then CN=b gives "b".
  int at = -1, last = -1;
  while ((at = X509_NAME_get_index_by_NID(name, NID_commonName, at)) >= 0) last = at;
  if (last < 0) return {};
  const ASN1_STRING* v = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last));
  unsigned char* utf8 = nullptr;
  // Converts from whatever string type the entry uses into a new buffer, which is freed below.
  const int n = ASN1_STRING_to_UTF8(&utf8, v);
  if (n < 0) {
    ERR_clear_error();
    return {};
  }
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

std::string nameDER(const X509_NAME* n) {
  const unsigned char* der = nullptr;
  std::size_t len = 0;
  // The bytes belong to the name and are only copied, never freed here.
  if (!n || X509_NAME_get0_der(n, &der, &len) != 1) return {};
  return std::string(reinterpret_cast<const char*>(der), len);
}

// A null list gives no names. Apart from IP addresses, type must be DNS, email or URI, as only
// these store their value as the IA5 string read below.
std::vector<std::string> namesOfType(const GENERAL_NAMES* names, int type) {
  std::vector<std::string> out;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type != type) continue;
    if (type == GEN_IPADD) {
      out.push_back(ipText(gn->d.iPAddress));
    } else {
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.ia5)),
                       static_cast<std::size_t>(ASN1_STRING_length(gn->d.ia5)));
    }
  }
  return out;
}

}  // namespace

// A null key gives the default values. A key that is neither RSA nor EC has its size set and its
// kind left at the default.
Certificate::KeyInfo ossl::keyInfo(EVP_PKEY* k) {
  using KeyInfo = Certificate::KeyInfo;
  KeyInfo info;
  if (!k) return info;
  info.bits = EVP_PKEY_get_bits(k);
  switch (EVP_PKEY_get_base_id(k)) {
    case EVP_PKEY_RSA: {
      info.kind = KeyInfo::Kind::rsa;
      BIGNUM* e = nullptr;
      if (EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_E, &e) == 1) {
        // The call allocated e, so it is owned here and freed at the end of the block.
        std::unique_ptr<BIGNUM, BNFree> own(e);
        std::unique_ptr<BIGNUM, BNFree> min(BN_new());
        // Stays false if the number cannot be built; an exponent of 3 gives false and 65537 itself
        // true.
        info.exponentAtLeast65537 = min && BN_set_word(min.get(), 65537) && BN_cmp(e, min.get()) >= 0;
      }
      break;
    }
    case EVP_PKEY_EC: {
      info.kind = KeyInfo::Kind::ec;
      char group[80] = {};
      std::size_t len = 0;
      if (EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) == 1) {
        const int nid = OBJ_sn2nid(group);
        const char* nist = nid != NID_undef ? EC_curve_nid2nist(nid) : nullptr;
        // The NIST name is preferred, so "prime256v1" becomes "P-256"; a curve without one keeps
        // OpenSSL's name.
        info.curve = nist ? nist : group;
      }
      break;
    }
    default:
      break;
  }
  ERR_clear_error();
  return info;
}

// The key is borrowed from the certificate. One that cannot be decoded is null, and keyInfo then
// returns its defaults.
Certificate::KeyInfo Certificate::publicKeyInfo() const {
  EVP_PKEY* k = X509_get0_pubkey(impl_->x);
  ERR_clear_error();
  return ossl::keyInfo(k);
}

Certificate::SignatureInfo Certificate::signatureInfo() const {
  SignatureInfo info;
  int md = NID_undef, pk = NID_undef;
  if (X509_get_signature_info(impl_->x, &md, &pk, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return info;
  }
  // A scheme that names no separate digest leaves the field at its default.
  if (md != NID_undef) info.digest = OBJ_nid2sn(md);
  // A signature algorithm outside these three leaves the kind at its default.
  if (pk == NID_rsaEncryption) info.kind = SignatureInfo::Kind::rsa;
  else if (pk == NID_rsassaPss) info.kind = SignatureInfo::Kind::rsaPSS;
  else if (pk == NID_X9_62_id_ecPublicKey) info.kind = SignatureInfo::Kind::ecdsa;
  return info;
}

// Lists the critical extensions by dotted number in the certificate's order, so a caller can look
// for ones it does not handle.
std::vector<std::string> Certificate::criticalExtensions() const {
  std::vector<std::string> out;
  for (int i = 0; i < X509_get_ext_count(impl_->x); ++i) {
    X509_EXTENSION* e = X509_get_ext(impl_->x, i);
    if (X509_EXTENSION_get_critical(e)) out.push_back(oidText(X509_EXTENSION_get_object(e)));
  }
  return out;
}

std::optional<std::uint32_t> Certificate::keyUsage() const {
  // Presence is read from the flag, because without the extension X509_get_key_usage returns all
  // bits set, which would look like every usage being allowed.
  const bool present = (X509_get_extension_flags(impl_->x) & EXFLAG_KUSAGE) != 0;
  const std::uint32_t bits = X509_get_key_usage(impl_->x);
  ERR_clear_error();
  if (!present) return std::nullopt;
  return bits;
}

// Usages are given as dotted numbers. An extension that is absent and one that cannot be decoded
// both give an empty list.
std::vector<std::string> Certificate::extendedKeyUsages() const {
  std::vector<std::string> out;
  std::unique_ptr<EXTENDED_KEY_USAGE, EKUFree> eku(
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(impl_->x, NID_ext_key_usage, nullptr, nullptr)));
  ERR_clear_error();
  for (int i = 0; eku && i < sk_ASN1_OBJECT_num(eku.get()); ++i)
    out.push_back(oidText(sk_ASN1_OBJECT_value(eku.get(), i)));
  return out;
}

std::string Certificate::commonName() const { return lastCommonName(X509_get_subject_name(impl_->x)); }

bool Certificate::hasEmailOrURINames() const {
  NamesPtr names = altNames(impl_->x, nullptr);
  ERR_clear_error();
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const int type = sk_GENERAL_NAME_value(names.get(), i)->type;
    if (type == GEN_EMAIL || type == GEN_URI) return true;
  }
  return false;
}

std::string Certificate::subjectDER() const { return nameDER(X509_get_subject_name(impl_->x)); }
std::string Certificate::issuerDER() const { return nameDER(X509_get_issuer_name(impl_->x)); }

// Tests first whether parent fits as issuer by its names, key identifiers and key usage, and only
// then the costlier signature. The validity dates play no part.
bool Certificate::issuedBy(const Certificate& parent) const {
  bool ok = X509_check_issued(parent.impl_->x, impl_->x) == X509_V_OK;
  if (ok) {
    EVP_PKEY* pub = X509_get0_pubkey(parent.impl_->x);
    ok = pub && X509_verify(impl_->x, pub) == 1;
  }
  ERR_clear_error();
  return ok;
}

// The path runs from the leaf to its anchor, and OpenSSL must arrive at exactly this chain at time
// t. An empty path is false; with a single certificate it is leaf and anchor at once.
bool verifyPath(const std::vector<Certificate>& path, SystemTime t) {
  if (path.empty()) return false;
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  std::unique_ptr<STACK_OF(X509), StackFree> between(sk_X509_new_null());
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!store || !between || !ctx || !X509_STORE_add_cert(store.get(), path.back().impl().x)) {
    ERR_clear_error();
    return false;
  }
  // Takes what lies between the first and the last: index 1 of three certificates, nothing for one
  // or two.
  for (std::size_t i = 1; i + 1 < path.size(); ++i)
    if (!sk_X509_push(between.get(), path[i].impl().x)) return false;
  if (!X509_STORE_CTX_init(ctx.get(), store.get(), path.front().impl().x, between.get())) {
    ERR_clear_error();
    return false;
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  const auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  // Replaces the current time, so the validity periods are judged at t.
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(secs));
  // A trusted intermediate is an anchor of its own; critical extensions are the
  // caller's policy, which has already accepted them.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_IGNORE_CRITICAL);
  // Leaves the intended use open, so the caller must check key usages itself.
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_ANY);
  const bool verified = X509_verify_cert(ctx.get()) == 1;
  bool same = false;
  if (verified) {
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
    // OpenSSL may find another chain than the one given, for instance a shorter one, so the length
    // and then each certificate are compared with the path.
    same = chain && sk_X509_num(chain) == static_cast<int>(path.size());
    for (int i = 0; same && i < sk_X509_num(chain); ++i)
      same = X509_cmp(sk_X509_value(chain, i), path[static_cast<std::size_t>(i)].impl().x) == 0;
  }
  ERR_clear_error();
  return verified && same;
}

// Keys restricted to RSA-PSS have an id of their own and give false.
bool PrivateKey::isRSA() const { return EVP_PKEY_get_base_id(impl_->k) == EVP_PKEY_RSA; }
int PrivateKey::bits() const { return EVP_PKEY_get_bits(impl_->k); }

bool PrivateKey::rsaConsistent() const {
  if (!isRSA()) return false;
  // The library's own full check tests both primes for primality, a tenth of a
  // second for each 3072-bit key, and its public check a compositeness test of n;
  // a store of 32 keys is read at every start. The checks here are those that
  // catch a damaged or mismatched key: the library's range check of d, n = p·q,
  // and e·d ≡ 1 modulo p − 1 and q − 1.
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, impl_->k, nullptr));
  bool ok = ctx && EVP_PKEY_private_check(ctx.get()) == 1;
  BIGNUM *n = nullptr, *e = nullptr, *d = nullptr, *p = nullptr, *q = nullptr;
  // Stops at the first number that cannot be read and leaves the later pointers null, which the
  // owners below accept.
  ok = ok && EVP_PKEY_get_bn_param(impl_->k, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
       EVP_PKEY_get_bn_param(impl_->k, OSSL_PKEY_PARAM_RSA_E, &e) == 1 &&
       EVP_PKEY_get_bn_param(impl_->k, OSSL_PKEY_PARAM_RSA_D, &d) == 1 &&
       EVP_PKEY_get_bn_param(impl_->k, OSSL_PKEY_PARAM_RSA_FACTOR1, &p) == 1 &&
       EVP_PKEY_get_bn_param(impl_->k, OSSL_PKEY_PARAM_RSA_FACTOR2, &q) == 1;
  // d, p and q are secret, so the numbers are zeroed before they are freed.
  struct ClearFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
  };
  using Owned = std::unique_ptr<BIGNUM, ClearFree>;
  const Owned own[] = {Owned(n), Owned(e), Owned(d), Owned(p), Owned(q)};
  BN_CTX* bn = ok ? BN_CTX_new() : nullptr;
  if (bn) {
    BN_CTX_start(bn);
    BIGNUM* t = BN_CTX_get(bn);
    BIGNUM* ed = BN_CTX_get(bn);
    BIGNUM* m = BN_CTX_get(bn);
    // Checks n = p·q first. With p = 5, q = 11, n = 55, e = 3 and d = 27 this holds, and ed
    // becomes 81.
    ok = t && ed && m && BN_mul(t, p, q, bn) && BN_cmp(t, n) == 0 && BN_mul(ed, e, d, bn);
    for (BIGNUM* prime : {p, q}) {
      // In that example 81 leaves 1 both modulo 4 and modulo 10, so the key passes. The test for
      // zero comes before the division because a factor of 1 would make the modulus 0.
      ok = ok && BN_sub(m, prime, BN_value_one()) && !BN_is_zero(m) && BN_mod(t, ed, m, bn) && BN_is_one(t);
    }
    BN_CTX_end(bn);
    BN_CTX_free(bn);
  } else {
    ok = false;
  }
  ERR_clear_error();
  return ok;
}

namespace {

// What a memory BIO holding a key says; the BIO's own buffer held the key too
// and is wiped behind the copy.
std::string keyText(BIO* b) {
  std::string out = bioText(b);
  char* p = nullptr;
  const long n = BIO_get_mem_data(b, &p);
  // The wipe must follow the copy, since both use the same buffer.
  if (n > 0) OPENSSL_cleanse(p, static_cast<std::size_t>(n));
  return out;
}

}  // namespace

Result<std::string> PrivateKey::pkcs8PEM() const {
  BioPtr b(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase are given, so the key is written unencrypted in PKCS #8 form.
  if (!b || !PEM_write_bio_PrivateKey(b.get(), impl_->k, nullptr, nullptr, 0, nullptr, nullptr))
    return fail("cannot encode private key: " + sslReason());
  return keyText(b.get());
}

Result<std::string> PrivateKey::pkcs1PEM() const {
  // The traditional writer would give another key type a different format, so only RSA passes.
  if (!isRSA()) return fail("only an RSA key has a PKCS #1 form");
  BioPtr b(BIO_new(BIO_s_mem()));
  if (!b || !PEM_write_bio_PrivateKey_traditional(b.get(), impl_->k, nullptr, nullptr, 0, nullptr, nullptr))
    return fail("cannot encode private key: " + sslReason());
  return keyText(b.get());
}

Result<PrivateKey> parsePrivateKeyPKCS8(std::string_view der) {
  if (der.size() > static_cast<std::size_t>(INT_MAX)) return fail("private key is too large");
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  // Bytes left over after the structure are refused, as in the other DER parsers.
  if (!info || p != reinterpret_cast<const unsigned char*>(der.data() + der.size())) {
    ERR_clear_error();
    return fail("invalid PKCS #8 private key");
  }
  // Builds a new key from the decoded structure, which is still freed on its own.
  EVP_PKEY* k = EVP_PKCS82PKEY(info.get());
  if (!k) return fail("invalid PKCS #8 private key: " + sslReason());
  auto impl = std::make_shared<PrivateKey::Impl>();
  impl->k = k;
  return PrivateKey(std::move(impl));
}

// EVP_RSA_gen uses 65537 as the public exponent, so such a key meets exponentAtLeast65537 in
// keyInfo.
Result<PrivateKey> generateRSAKey(int bits) {
  EVP_PKEY* k = EVP_RSA_gen(static_cast<unsigned int>(bits));
  if (!k) return fail("cannot generate RSA key: " + sslReason());
  auto impl = std::make_shared<PrivateKey::Impl>();
  impl->k = k;
  return PrivateKey(std::move(impl));
}

// Owns the request and frees it with the last user of the Impl.
struct CertificateRequest::Impl {
  X509_REQ* r = nullptr;
  ~Impl() { X509_REQ_free(r); }
};

std::string CertificateRequest::der() const {
  unsigned char* der = nullptr;
  const int n = i2d_X509_REQ(impl_->r, &der);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

// Verifies the request with the key it carries, which shows that its sender held the private key.
// Errors return a negative number, hence the comparison with 1.
bool CertificateRequest::signatureValid() const {
  EVP_PKEY* pub = X509_REQ_get0_pubkey(impl_->r);
  const bool ok = pub && X509_REQ_verify(impl_->r, pub) == 1;
  ERR_clear_error();
  return ok;
}

// True only for PKCS #1 v1.5 signatures with SHA-384, which is what createCertificateRequest makes
// with an RSA key; RSA-PSS has a different identifier.
bool CertificateRequest::sha384WithRSA() const {
  return X509_REQ_get_signature_nid(impl_->r) == NID_sha384WithRSAEncryption;
}

bool CertificateRequest::rsaKey() const {
  EVP_PKEY* pub = X509_REQ_get0_pubkey(impl_->r);
  ERR_clear_error();
  return pub && EVP_PKEY_get_base_id(pub) == EVP_PKEY_RSA;
}

std::string CertificateRequest::publicKeyDER() const {
  EVP_PKEY* pub = X509_REQ_get0_pubkey(impl_->r);
  ERR_clear_error();
  return spkiDER(pub);
}

std::string CertificateRequest::commonName() const { return lastCommonName(X509_REQ_get_subject_name(impl_->r)); }

namespace {

// Decodes a new stack from the request's attributes, which the caller owns; a request without
// extensions gives null.
ExtsPtr requestExtensions(X509_REQ* r) {
  ExtsPtr e(X509_REQ_get_extensions(r));
  ERR_clear_error();
  return e;
}

NamesPtr requestNames(X509_REQ* r) {
  ExtsPtr exts = requestExtensions(r);
  // The names are decoded into a list of their own, so they outlive the extensions, which are
  // freed on return.
  NamesPtr names(exts ? static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts.get(), NID_subject_alt_name, nullptr, nullptr))
                      : nullptr);
  ERR_clear_error();
  return names;
}

}  // namespace

std::vector<std::string> CertificateRequest::dnsNames() const {
  NamesPtr names = requestNames(impl_->r);
  return namesOfType(names.get(), GEN_DNS);
}

std::vector<std::string> CertificateRequest::ipAddresses() const {
  NamesPtr names = requestNames(impl_->r);
  return namesOfType(names.get(), GEN_IPADD);
}

// Returns each extension undecoded, in the request's order: its dotted number, whether it is
// critical, and the DER bytes inside its octet string.
std::vector<CertificateRequest::Extension> CertificateRequest::extensions() const {
  std::vector<Extension> out;
  ExtsPtr exts = requestExtensions(impl_->r);
  for (int i = 0; exts && i < sk_X509_EXTENSION_num(exts.get()); ++i) {
    X509_EXTENSION* e = sk_X509_EXTENSION_value(exts.get(), i);
    const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(e);
    out.push_back({oidText(X509_EXTENSION_get_object(e)), X509_EXTENSION_get_critical(e) != 0,
                   std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                               static_cast<std::size_t>(ASN1_STRING_length(v)))});
  }
  return out;
}

// Only decodes the request. The signature is not checked here, so a caller that relies on it must
// ask signatureValid.
Result<CertificateRequest> parseCertificateRequestDER(std::string_view der) {
  if (der.size() > static_cast<std::size_t>(INT_MAX)) return fail("certificate request is too large");
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ReqPtr r(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
  if (!r || p != reinterpret_cast<const unsigned char*>(der.data() + der.size())) {
    ERR_clear_error();
    return fail("invalid certificate request");
  }
  auto impl = std::make_shared<CertificateRequest::Impl>();
  impl->r = r.release();
  return CertificateRequest(std::move(impl));
}

// Builds and signs a request and returns it as PEM. Alternative names come first among the
// extensions, followed by the extended key usage.
Result<std::string> createCertificateRequest(const PrivateKey& key, const CertificateRequestFields& f) {
  EVP_PKEY* k = key.impl().k;
  ReqPtr r(X509_REQ_new());
  if (!r || !X509_REQ_set_version(r.get(), X509_REQ_VERSION_1))
    return fail("cannot build certificate request: " + sslReason());
  std::unique_ptr<X509_NAME, NameFree> name(X509_NAME_new());
  if (!name) return fail("cannot build certificate request: " + sslReason());
  if (!f.commonName.empty()) {
    // The PrintableString set of X.680: letters, digits, space and '()+,-./:=?
    const bool printable = f.commonName.find_first_not_of(
                               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 '()+,-./:=?") ==
                           std::string::npos;
    // The string type is fixed here and not left to OpenSSL: "host-1" is stored as
    // PrintableString, while "host_1" becomes UTF8String because of the underscore. The explicit
    // length means no closing zero byte is needed.
    if (!X509_NAME_add_entry_by_NID(name.get(), NID_commonName,
                                    printable ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING,
                                    reinterpret_cast<const unsigned char*>(f.commonName.data()),
                                    static_cast<int>(f.commonName.size()), -1, 0))
      return fail("cannot build certificate request subject: " + sslReason());
  }
  if (!X509_REQ_set_subject_name(r.get(), name.get()) || !X509_REQ_set_pubkey(r.get(), k))
    return fail("cannot build certificate request: " + sslReason());
  ExtsPtr exts(sk_X509_EXTENSION_new_null());
  if (!exts) return fail("cannot build certificate request: " + sslReason());
  if (!f.dnsNames.empty() || !f.ipAddresses.empty()) {
    NamesPtr names(sk_GENERAL_NAME_new_null());
    if (!names) return fail("cannot build certificate names: " + sslReason());
    for (const auto& d : f.dnsNames) KIV_TRY(push(names.get(), dnsName(d)));
    for (const auto& ip : f.ipAddresses) KIV_TRY(push(names.get(), ipName(ip)));
    // Encodes the names into a new extension that is not critical, so the list itself is still
    // freed at the end of the block.
    X509_EXTENSION* e = X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get());
    if (!e || !sk_X509_EXTENSION_push(exts.get(), e)) {
      // The stack did not take the extension, so it is freed by hand; null is allowed.
      X509_EXTENSION_free(e);
      return fail("cannot build certificate names: " + sslReason());
    }
  }
  // The caller's bytes become the extension's value as they are, in the form that extensions()
  // returns, so a usage list can be carried over without decoding it.
  if (!f.extendedKeyUsageDER.empty()) {
    std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> value(ASN1_OCTET_STRING_new(),
                                                                              ASN1_OCTET_STRING_free);
    X509_EXTENSION* e = nullptr;
    if (value && ASN1_OCTET_STRING_set(value.get(), reinterpret_cast<const unsigned char*>(f.extendedKeyUsageDER.data()),
                                       static_cast<int>(f.extendedKeyUsageDER.size())))
      e = X509_EXTENSION_create_by_NID(nullptr, NID_ext_key_usage, 0, value.get());
    if (!e || !sk_X509_EXTENSION_push(exts.get(), e)) {
      X509_EXTENSION_free(e);
      return fail("cannot build extended key usage: " + sslReason());
    }
  }
  // Without extensions the attribute is left out altogether instead of being added empty.
  if (sk_X509_EXTENSION_num(exts.get()) > 0 && !X509_REQ_add_extensions(r.get(), exts.get()))
    return fail("cannot build certificate request: " + sslReason());
  // Signing comes last, as it covers the subject, key and extensions. The hash is SHA-384 for
  // every key, so a key whose algorithm accepts no separate digest, such as Ed25519, ends in this
  // error.
  if (X509_REQ_sign(r.get(), k, EVP_sha384()) <= 0) return fail("cannot sign certificate request: " + sslReason());
  BioPtr b(BIO_new(BIO_s_mem()));
  if (!b || !PEM_write_bio_X509_REQ(b.get(), r.get())) return fail("cannot encode certificate request: " + sslReason());
  return bioText(b.get());
}

}  // namespace kiv::platform
