/*
 * Decides which certificates are acceptable and puts names, addresses and PEM text into one form
 * for comparing and storing. `parseCertificatePEM` turns a bundle into certificates or refuses it
 * whole at the first fault, and `encodeCertificates` writes certificates back as text.
 * `strongCertificate` judges keys, signature digest and critical extensions; `validCA` runs it
 * first, then adds the CA's role, dates and self-signature. `validDNS` and `sameIPs` both build on
 * `canonicalIP`. The functions share no changing state.
 */
#include "management/certificate_rules.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "platform/crypto.h"
#include "platform/encoding.h"

namespace kiv::management {

using platform::Certificate;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
constexpr std::string_view kSpace = " \t\r\n\v\f";

// The extensions the X.509 parser interprets; a critical one outside this set
// means a rule the appliance would silently ignore.
constexpr std::array<std::string_view, 13> kInterpretedExtensions{
    "2.5.29.15",          // key usage
    "2.5.29.19",          // basic constraints
    "2.5.29.17",          // subject alternative name
    "2.5.29.30",          // name constraints
    "2.5.29.37",          // extended key usage
    "2.5.29.14",          // subject key identifier
    "2.5.29.35",          // authority key identifier
    "2.5.29.31",          // CRL distribution points
    "2.5.29.32",          // certificate policies
    "2.5.29.33",          // policy mappings
    "2.5.29.36",          // policy constraints
    "2.5.29.54",          // inhibit any-policy
    "1.3.6.1.5.5.7.1.1",  // authority information access
};

std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(kSpace);
  // A text of nothing but space must return here, because `substr` throws when it is given npos as
  // its start.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

bool lowerLabelChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

// The hash covers the DER bytes, so the layout of the PEM has no influence. Its 32 bytes give 64
// digits.
std::string fingerprint(const Certificate& cert) { return platform::hexEncode(platform::sha256(cert.der())); }

// Returns an empty string for text that is no address, which `validDNS` uses as its test.
std::string canonicalIP(std::string_view text) {
  const std::string t(text);
  unsigned char b[16];
  if (inet_pton(AF_INET, t.c_str(), b) == 1) {
    char out[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, b, out, sizeof out) ? out : "";
  }
  if (inet_pton(AF_INET6, t.c_str(), b) != 1) return "";
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped, kMapped + 12, b)) {
    char out[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, b + 12, out, sizeof out) ? out : "";
  }
  // RFC 5952 by hand: the C library writes addresses with 96 leading zero bits
  // in the mixed dotted form.
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  int bestAt = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Only a longer run replaces the best one, so the first of two equal runs wins:
    // 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
    if (j - i > bestLen) bestAt = i, bestLen = j - i;
    i = j;
  }
  // A single zero group is written as 0, not shortened to "::".
  if (bestLen < 2) bestAt = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestAt) {
      out += "::";
      // The loop's own increment steps over the last group of the run.
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    char g[8];
    std::snprintf(g, sizeof g, "%x", groups[i]);
    out += g;
  }
  return out;
}

bool validDNS(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  for (char c : name)
    if (c >= 'A' && c <= 'Z') return false;
  if (!canonicalIP(name).empty()) return false;
  std::size_t at = 0;
  for (;;) {
    const auto dot = name.find('.', at);
    const auto label = name.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    // An empty label covers a leading, trailing or doubled dot, as in "a..b".
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), lowerLabelChar)) return false;
    if (dot == std::string_view::npos) return true;
    at = dot + 1;
  }
}

Result<std::vector<Certificate>> parseCertificatePEM(std::string_view text) {
  if (text.empty() || text.size() > kCertificateBundleLimit)
    return fail("provide a PEM certificate bundle of at most 96 KiB");
  std::vector<Certificate> certs;
  std::string_view rest = text;
  for (;;) {
    rest = trim(rest);
    if (rest.empty()) {
      if (certs.empty()) return fail("certificate bundle is empty");
      return certs;
    }
    // The start is capped at the length of the text, as `substr` would throw on a rest shorter
    // than the marker.
    const std::string_view after = rest.substr(std::min(rest.size(), kBegin.size()));
    if (!rest.starts_with(kBegin) || !(after.starts_with("\n") || after.starts_with("\r\n")))
      return fail("only PEM CERTIFICATE blocks are accepted");
    // The block ends with its END line, which ends the text or its own line.
    const auto end = rest.find(kEnd);
    // `stop` is the offset just past the END marker. npos stands for both a missing marker and one
    // with other text behind it on the same line.
    std::size_t stop = end == std::string_view::npos ? std::string_view::npos : end + kEnd.size();
    if (stop != std::string_view::npos && stop < rest.size() && rest[stop] != '\n' && rest[stop] != '\r')
      stop = std::string_view::npos;
    if (stop == std::string_view::npos) return fail("invalid PEM certificate");
    auto blocks = platform::readPEMBlocks(rest.substr(0, stop));
    if (!blocks || blocks->size() != 1 || (*blocks)[0].type != "CERTIFICATE" || (*blocks)[0].headers)
      return fail("invalid PEM certificate");
    auto cert = platform::parseCertificateDER((*blocks)[0].body);
    if (!cert) return fail("invalid X.509 certificate");
    certs.push_back(std::move(*cert));
    // The count is checked after adding, so it is the ninth certificate that fails.
    if (certs.size() > kCertificateBundleCapacity)
      return fail("certificate bundle may contain at most eight certificates");
    rest = rest.substr(stop);
  }
}

std::string encodeCertificates(const std::vector<Certificate>& certs) {
  std::string out;
  for (const auto& c : certs) {
    const std::string b64 = platform::base64Encode(c.der());
    out += kBegin;
    out += '\n';
    for (std::size_t at = 0; at < b64.size(); at += 64) {
      // `append` stops at the end of the string, so 100 characters give lines of 64 and 36.
      out.append(b64, at, 64);
      out += '\n';
    }
    out += kEnd;
    out += '\n';
  }
  return out;
}

Status strongCertificate(const Certificate& cert) {
  using Key = Certificate::KeyInfo::Kind;
  const auto key = cert.publicKeyInfo();
  if (key.kind == Key::rsa) {
    if (key.bits < 3072 || !key.exponentAtLeast65537) return fail("RSA certificate keys must be at least 3072 bits");
  } else if (key.kind == Key::ec) {
    if (key.curve != "P-384" && key.curve != "P-521") return fail("ECDSA certificate keys must be at least 384 bits");
  } else {
    return fail("certificate key must be RSA 3072+ or ECDSA 384+");
  }
  using Sig = Certificate::SignatureInfo::Kind;
  const auto sig = cert.signatureInfo();
  if (sig.kind == Sig::other || (sig.digest != "SHA384" && sig.digest != "SHA512"))
    return fail("certificate signatures must use SHA-384 or SHA-512");
  // A critical extension must not be ignored by those who do not understand it, so an unlisted one
  // fails the certificate.
  for (const auto& oid : cert.criticalExtensions())
    if (std::find(kInterpretedExtensions.begin(), kInterpretedExtensions.end(), oid) == kInterpretedExtensions.end())
      return fail("unsupported critical certificate extension");
  return {};
}

Status validCA(const Certificate& cert, platform::SystemTime t, bool current) {
  KIV_TRY(strongCertificate(cert));
  const auto usage = cert.keyUsage();
  if (!cert.isCA() || !usage || (*usage & platform::kKeyUsageCertSign) == 0)
    return fail("trusted certificate must be a CA with basic constraints and certificate-signing key usage");
  // With `current` false only the dates are left out; the other checks still apply.
  if (current && !cert.validAt(t)) return fail("trusted CA certificate is not currently valid");
  // Equal subject and issuer claim a self-signed certificate, so its own key must verify it.
  // Otherwise the issuer is not at hand here and the signature is not checked.
  if (cert.subjectDER() == cert.issuerDER() && !cert.selfSigned()) return fail("invalid self-signed CA signature");
  return {};
}

// Both lists are taken by value so that sorting leaves the caller's alone. Repeats count: a, a, b
// does not equal a, b, b.
bool sameNames(std::vector<std::string> a, std::vector<std::string> b) {
  if (a.size() != b.size()) return false;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

// Only `addresses` is rewritten; `names` must already be in canonical form.
bool sameIPs(const std::vector<std::string>& addresses, const std::vector<std::string>& names) {
  std::vector<std::string> canonical;
  canonical.reserve(addresses.size());
  for (const auto& a : addresses) canonical.push_back(canonicalIP(a));
  return sameNames(std::move(canonical), names);
}

bool permitsPurposes(const Certificate& cert, bool serverAuth, bool ike) {
  const auto list = cert.extendedKeyUsages();
  auto has = [&](std::string_view oid) { return std::find(list.begin(), list.end(), oid) != list.end(); };
  // A certificate without the extension is not limited to any purpose. Otherwise each requested
  // one must be listed: with both flags set, serverAuth alone is not enough.
  if (list.empty() || has(oidAnyExtendedKeyUsage)) return true;
  if (serverAuth && !has(oidServerAuth)) return false;
  if (ike && !has(oidIKE)) return false;
  return true;
}

}  // namespace kiv::management
