/*
 * Creates certificate requests and checks the signed chains that come back for them. createCSR
 * runs the decoded request through normalizeCSR, generates the key and the CSR, and saves the
 * record before it becomes visible in memory. Later validateSigned has loadRecordKey prove that
 * the stored key, CSR and names still belong together, checks the uploaded certificates one by one
 * and lets pathSearch find a chain to a trusted CA. extendedKeyUsageDER serves both the creation
 * and the later check, so a change of its bytes makes records already stored fail.
 */
#include "management/certificate_requests.h"

#include <algorithm>
#include <functional>

#include "management/body.h"
#include "management/certificate_rules.h"
#include "management/server.h"
#include "platform/crypto.h"
#include "platform/encoding.h"

namespace kiv::management {

using platform::Certificate;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

// Work limits of the path search: far above any honest chain of at most eight
// certificates, low enough that a bundle built to branch cannot hold the lock.
constexpr int kIssuerChecks = 512;
// This counts complete candidate paths ending at a trusted CA, whereas kIssuerChecks counts single
// comparisons of child and parent. Once either is used up the search ends with what it has, and a
// valid chain not reached by then is reported as a failure.
constexpr int kPathValidations = 64;

constexpr std::string_view kSpace = " \t\r\n\v\f";

// The one PEM block of `type` a stored text holds, with nothing but white space
// after it.
std::optional<std::string> storedBlock(std::string_view text, std::string_view type) {
  auto blocks = platform::readPEMBlocks(text);
  // A second block, another type or PEM headers are refused, so a stored text has a single
  // reading.
  if (!blocks || blocks->size() != 1 || (*blocks)[0].type != type || (*blocks)[0].headers) return std::nullopt;
  return std::move((*blocks)[0].body);
}

// The fixed part is tag 06, length 08 and seven bytes of the identifier; lastArc adds the eighth.
// An arc of 128 or more needs more than one byte and would make the length wrong.
std::string oidDER(std::string_view lastArc) {
  // 1.3.6.1.5.5.7.3.<n> for n below 128.
  std::string der("\x06\x08\x2b\x06\x01\x05\x05\x07\x03", 9);
  der += lastArc;
  return der;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Looks for chains from the leaf to a trusted CA: every anchor that could have
// issued the current end, then every uploaded certificate that could have, in
// their orders, depth first. Each candidate path is validated on its own, so
// the choice among several valid paths is ours, not the library's.
struct pathSearch {
  // The lists and the accept function are held by reference, so they must outlive the search; in
  // validateSigned they are locals declared before it.
  const std::vector<Certificate>& roots;
  const std::vector<Certificate>& intermediates;
  platform::SystemTime t;
  const std::function<bool(const std::vector<Certificate>&)>& accept;
  int checks = 0;
  int validations = 0;
  // Set once a path verifies, even if accept then turns it down. validateSigned uses it to choose
  // between its last two error messages.
  bool anyValid = false;
  std::optional<std::vector<Certificate>> found;

  bool issued(const Certificate& child, const Certificate& parent) {
    // The first 512 comparisons are real. After that each pair counts as unrelated, so the
    // recursion runs out without further signature work.
    if (++checks > kIssuerChecks) return false;
    return child.issuedBy(parent);
  }

  // Comparing the encoded bytes stops loops between CAs that signed each other, and keeps a root
  // that was also uploaded from appearing twice.
  bool inPath(const std::vector<Certificate>& path, const Certificate& c) const {
    const std::string der = c.der();
    return std::any_of(path.begin(), path.end(), [&](const Certificate& p) { return p.der() == der; });
  }

  // Extends path in place and returns it as it was: each push has its pop, and the early returns
  // come before a push. path must not be empty, since its last entry is the one whose issuer is
  // sought.
  void from(std::vector<Certificate>& path) {
    for (const auto& root : roots) {
      if (found || validations >= kPathValidations) return;
      if (inPath(path, root) || !issued(path.back(), root)) continue;
      path.push_back(root);
      ++validations;
      const bool current = std::all_of(path.begin(), path.end(), [&](const Certificate& c) { return c.validAt(t); });
      if (current && platform::verifyPath(path, t)) {
        anyValid = true;
        if (accept(path)) found = path;
      }
      path.pop_back();
    }
    // One place has to stay free for the root. With a capacity of eight, a path of seven can still
    // take a root above but no further intermediate.
    if (path.size() + 1 >= kCertificateBundleCapacity) return;
    for (const auto& next : intermediates) {
      if (found || validations >= kPathValidations) return;
      if (inPath(path, next) || !issued(path.back(), next)) continue;
      path.push_back(next);
      from(path);
      path.pop_back();
    }
  }
};

}  // namespace

Status decodeValue(const json::Value& v, csrRequest& r, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("commonName", r.CommonName), json::member("dnsNames", r.DNSNames),
                           json::member("ipAddresses", r.IPAddresses), json::member("web", r.Web),
                           json::member("vpn", r.VPN), json::member("ssl", r.SSL)});
}

// Works on copies of the lists and writes them back only at the end, so a refused request keeps
// its lists as they were. After success both optional lists hold a value, possibly an empty one,
// and createCSR dereferences them without asking again.
Status normalizeCSR(csrRequest& req) {
  if (!req.Web && !req.VPN && !req.SSL) return fail("select at least one certificate purpose");
  const std::string& cn = req.CommonName;
  // The empty test has to come first, because front() and back() need a character. size() counts
  // bytes, which equal characters once the next check has limited the name to ASCII.
  if (cn.empty() || cn.size() > 64 || kSpace.find(cn.front()) != std::string_view::npos ||
      kSpace.find(cn.back()) != std::string_view::npos)
    return fail("common name must contain 1\u201364 characters without surrounding whitespace");
  if (!std::all_of(cn.begin(), cn.end(), [](char c) { return c >= ' ' && c <= '~'; }))
    return fail("common name must contain printable ASCII characters");
  std::vector<std::string> dns = req.DNSNames.value_or(std::vector<std::string>{});
  std::vector<std::string> ips = req.IPAddresses.value_or(std::vector<std::string>{});
  if (dns.size() + ips.size() < 1 || dns.size() + ips.size() > 32)
    return fail("provide between 1 and 32 DNS or IP subject alternative names");
  for (std::size_t i = 0; i < dns.size(); ++i) {
    std::string lowered = dns[i];
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    // Only the entries before i are searched, and they are already in lower case. With
    // "gw.example.test" followed by "GW.example.test", the second is lowered, found at index 0 and
    // refused.
    if (!validDNS(lowered) || std::find(dns.begin(), dns.begin() + static_cast<std::ptrdiff_t>(i), lowered) !=
                                  dns.begin() + static_cast<std::ptrdiff_t>(i))
      return fail("DNS SANs must be unique valid hostnames without wildcards");
    dns[i] = std::move(lowered);
  }
  for (std::size_t i = 0; i < ips.size(); ++i) {
    std::string canonical = canonicalIP(ips[i]);
    // An empty result means the text was no address. Duplicates are compared in the form
    // canonicalIP returns, so two spellings it maps to the same text are refused as one address.
    if (canonical.empty() || std::find(ips.begin(), ips.begin() + static_cast<std::ptrdiff_t>(i), canonical) !=
                                 ips.begin() + static_cast<std::ptrdiff_t>(i))
      return fail("IP SANs must be unique IPv4 or IPv6 addresses");
    ips[i] = std::move(canonical);
  }
  req.DNSNames = std::move(dns);
  req.IPAddresses = std::move(ips);
  return {};
}

std::string extendedKeyUsageDER(bool serverAuth, bool ike) {
  std::string body;
  if (serverAuth) body += oidDER("\x01");
  if (ike) body += oidDER("\x11");
  // With both purposes the body is 2 × 10 = 20 bytes and the result starts 30 14. The single
  // length byte is enough for a body below 128 bytes. serverAuth stays first, because
  // loadRecordKey compares the whole value byte for byte.
  return std::string(1, '\x30') + static_cast<char>(body.size()) + body;
}

Result<recordKey> loadRecordKey(const certificateRecord& record) {
  auto keyDER = storedBlock(record.PrivateKeyPEM, "PRIVATE KEY");
  if (!keyDER) return fail("invalid stored private key");
  auto key = platform::parsePrivateKeyPKCS8(*keyDER);
  // Wiped before the result is looked at, so the decoded key bytes are cleared whether parsing
  // worked or not.
  platform::wipe(*keyDER);
  if (!key) return fail("invalid stored private key");
  // The size must match the one createCSR generates. Changing only one of the two would make new
  // records fail here.
  if (!key->isRSA() || key->bits() != 3072 || !key->rsaConsistent()) return fail("invalid stored RSA key");
  auto csrDER = storedBlock(record.CSRPEM, "CERTIFICATE REQUEST");
  if (!csrDER) return fail("invalid stored CSR");
  auto csr = platform::parseCertificateRequestDER(*csrDER);
  if (!csr || !csr->signatureValid() || !csr->sha384WithRSA()) return fail("invalid stored CSR signature");
  if (!csr->rsaKey() || csr->publicKeyDER() != key->publicKeyDER()) return fail("stored CSR key mismatch");
  if (csr->commonName() != record.CommonName || !sameNames(csr->dnsNames(), record.DNSNames) ||
      !sameIPs(csr->ipAddresses(), record.IPAddresses))
    return fail("stored CSR identity mismatch");
  // Web and SSL both ask for serverAuth, so the CSR alone cannot tell them apart.
  const std::string wanted = extendedKeyUsageDER(record.Web || record.SSL, record.VPN);
  bool accepted = false;
  for (const auto& ext : csr->extensions()) {
    if (ext.oid != oidEKU) continue;
    // A second extended key usage extension is refused even if its value is right, and a CSR
    // without one is caught after the loop.
    if (accepted || ext.value != wanted) return fail("stored CSR purpose mismatch");
    accepted = true;
  }
  if (!accepted) return fail("stored CSR purpose is missing");
  return recordKey{std::move(*key), std::move(*csr)};
}

Result<std::vector<Certificate>> validateSigned(std::string_view pem, const std::vector<trustedCARecord>& cas,
                                                platform::SystemTime t, const certificateRecord& record) {
  // Parsed here only so that an unreadable upload is reported before a problem with the stored
  // key; the overload below parses the text again.
  auto certs = parseCertificatePEM(pem);
  if (!certs) return std::unexpected(certs.error());
  auto key = loadRecordKey(record);
  if (!key) return std::unexpected(key.error());
  return validateSigned(pem, cas, t, record, *key);
}

Result<std::vector<Certificate>> validateSigned(std::string_view pem, const std::vector<trustedCARecord>& cas,
                                                platform::SystemTime t, const certificateRecord& record,
                                                const recordKey& key) {
  auto certs = parseCertificatePEM(pem);
  if (!certs) return std::unexpected(certs.error());
  // The first certificate of the upload is taken as the leaf, so its place matters. The others may
  // come in a different order, since pathSearch tries them all as issuers.
  const Certificate& leaf = certs->front();
  if (leaf.publicKeyDER() != key.key.publicKeyDER())
    return fail("signed certificate does not match this CSR's private key");
  const auto usage = leaf.keyUsage();
  if (leaf.isCA() || !usage || (*usage & platform::kKeyUsageDigitalSignature) == 0)
    return fail("leaf must be a non-CA certificate with digital-signature key usage");
  if (leaf.commonName() != record.CommonName || !sameNames(leaf.dnsNames(), record.DNSNames) ||
      !sameIPs(leaf.ipAddresses(), record.IPAddresses) || leaf.hasEmailOrURINames())
    return fail("signed certificate common name and SANs must exactly match the CSR");
  const bool serverAuth = record.Web || record.SSL;
  // Only a leaf without any extended key usage is refused here, and only for web or ssl. Whether a
  // list that is present fits the purposes is left to permitsPurposes, which looks at each member
  // of the chain.
  if (serverAuth && leaf.extendedKeyUsages().empty())
    return fail("web certificate requires the serverAuth extended key usage");
  std::vector<Certificate> roots;
  for (const auto& ca : cas) {
    auto anchor = parseCertificatePEM(ca.CertificatePEM);
    // One stored CA that cannot be read fails the whole import, even if the chain would end at
    // another.
    if (!anchor) return std::unexpected(anchor.error());
    roots.push_back(anchor->front());
  }
  std::vector<std::string> uploaded;
  std::vector<Certificate> intermediates;
  for (std::size_t i = 0; i < certs->size(); ++i) {
    const Certificate& c = (*certs)[i];
    std::string id = fingerprint(c);
    if (contains(uploaded, id)) return fail("duplicate certificate in chain");
    uploaded.push_back(std::move(id));
    KIV_TRY(strongCertificate(c));
    // The leaf has to pass the duplicate and strength checks too, but it is no CA and must not
    // become an intermediate.
    if (i == 0) continue;
    KIV_TRY(validCA(c, t, true));
    intermediates.push_back(c);
  }
  const std::function<bool(const std::vector<Certificate>&)> qualifies = [&](const std::vector<Certificate>& chain) {
    // The limits apply to the chain including its root, so an upload that fits can still be turned
    // down once the root is added.
    if (chain.size() > kCertificateBundleCapacity || encodeCertificates(chain).size() > kCertificateBundleLimit)
      return false;
    std::vector<std::string> members;
    for (const auto& c : chain) {
      if (!strongCertificate(c) || !permitsPurposes(c, serverAuth, record.VPN)) return false;
      members.push_back(fingerprint(c));
    }
    // Each uploaded certificate has to be part of the chain, so unrelated extras cause a refusal.
    // A shorter valid path that leaves one out is passed over, and the search goes on to one that
    // uses them all.
    return std::all_of(uploaded.begin(), uploaded.end(), [&](const std::string& id) { return contains(members, id); });
  };
  pathSearch search{roots, intermediates, t, qualifies};
  std::vector<Certificate> path{leaf};
  search.from(path);
  if (search.found) return std::move(*search.found);
  if (!search.anyValid) return fail("certificate chain is not currently valid against an imported trusted CA");
  return fail("certificate chain has incompatible purpose EKUs, weak cryptography or unrelated certificates");
}

json::Value publicCertificate(const certificateRecord& r) {
  json::Value v{{"id", r.ID},   {"commonName", r.CommonName}, {"dnsNames", r.DNSNames}, {"ipAddresses", r.IPAddresses},
                {"web", r.Web}, {"vpn", r.VPN}};
  if (r.SSL) v["ssl"] = true;
  v["createdAt"] = formatStoreTime(r.CreatedAt);
  // An empty text is turned into a failed result, so it takes the same branch as a stored chain
  // that cannot be parsed, and both show as csr_pending.
  auto chain = r.CertificatePEM.empty() ? Result<std::vector<Certificate>>(fail("none"))
                                        : parseCertificatePEM(r.CertificatePEM);
  if (!chain) {
    v["status"] = "csr_pending";
    return v;
  }
  const Certificate& leaf = chain->front();
  v["status"] = "prepared";
  if (auto subject = leaf.subject(); !subject.empty()) v["subject"] = subject;
  if (auto issuer = leaf.issuer(); !issuer.empty()) v["issuer"] = issuer;
  v["notBefore"] = platform::formatRFC3339(leaf.notBefore());
  v["notAfter"] = platform::formatRFC3339(leaf.notAfter());
  v["fingerprint"] = fingerprint(leaf);
  // This relies on the stored order, leaf first and trusted root last, which is the order
  // validateSigned returns.
  v["trustAnchorFingerprint"] = fingerprint(chain->back());
  return v;
}

void createCSR(Server& s, http::Response& w, http::Request& r) {
  csrRequest req;
  if (!decode(w, r, req)) return;
  if (auto normalized = normalizeCSR(req); !normalized) return respondError(w, 400, normalized.error().message());
  // Checked before the key is generated, so a full store costs no RSA work.
  if (s.certificates.Certificates.size() >= kCertificateRecordCapacity)
    return respondError(w, 409, "certificate request capacity reached; remove an old request");
  auto key = platform::generateRSAKey(3072);
  if (!key) return respondError(w, 500, "could not generate private key");
  auto csr = platform::createCertificateRequest(
      *key, {.commonName = req.CommonName,
             .dnsNames = *req.DNSNames,
             .ipAddresses = *req.IPAddresses,
             .extendedKeyUsageDER = extendedKeyUsageDER(req.Web || req.SSL, req.VPN)});
  if (!csr) return respondError(w, 500, "could not generate CSR");
  auto pkcs8 = key->pkcs8PEM();
  if (!pkcs8) return respondError(w, 500, "could not encode private key");
  // 16 random bytes give an identifier of 32 hexadecimal digits.
  auto id = platform::randomBytes(16);
  if (!id) {
    platform::wipe(*pkcs8);
    return respondError(w, 500, "could not create certificate identity");
  }
  certificateRecord record{.ID = platform::hexEncode(*id),
                           .CommonName = req.CommonName,
                           .DNSNames = *req.DNSNames,
                           .IPAddresses = *req.IPAddresses,
                           .Web = req.Web,
                           .VPN = req.VPN,
                           .SSL = req.SSL,
                           .CreatedAt = s.now(),
                           .ImportedAt = std::nullopt,
                           .CSRPEM = *csr,
                           .PrivateKeyPEM = std::move(*pkcs8),
                           .CertificatePEM = ""};
  // The new record goes into a copy, and the copy replaces the store in memory only after it was
  // saved. If saving fails, the list in memory is unchanged and the client gets no CSR whose key
  // was not kept.
  certificateStore next = s.certificates;
  next.Certificates.push_back(record);
  if (!saveCertificates(s, next)) return respondError(w, 500, "could not store CSR and private key");
  s.certificates = std::move(next);
  json::Value answer = publicCertificate(record);
  answer["csrPEM"] = record.CSRPEM;
  // Clears this function's own copy only; the store keeps the key, which loadRecordKey needs at
  // import. The answer was built before this and takes nothing from the key.
  platform::wipe(record.PrivateKeyPEM);
  respond(w, 201, answer);
}

}  // namespace kiv::management
