/*
 * Parses, checks, stores and lists the staged gateway files: certificate bundle, private key,
 * issuing CA and CRL. Requests enter through vpnFileRoute, which picks the listing, an upload, a
 * download or the CRL fetch. An upload is normalized and put into a copy of the certificate store,
 * and that copy replaces the one in memory only after it has been saved. vpnSetValidation judges
 * the files against one another, and the listing shows its verdict per file, so a certificate and
 * key that do not match can be staged but are reported.
 */
#include "management/vpn_files.h"

#include <re2/re2.h>

#include <algorithm>

#include "management/body.h"
#include "management/certificate_rules.h"
#include "management/server.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/text.h"

namespace kiv::management {

using platform::Certificate;
using platform::fail;
using platform::PrivateKey;
using platform::Result;
using platform::RevocationList;
using platform::Status;
using platform::SystemTime;

namespace {

constexpr std::string_view kPrefix = "/api/certificates/vpn-files";
constexpr char kRouteNotFound[] = "VPN file route not found";

// Owns decoded PEM bodies and wipes them on destruction, so key bytes do not linger on whichever
// return parseVPNKey takes.
struct PEMBlocks {
  std::vector<platform::PEMBlock> blocks;
  ~PEMBlocks() {
    for (auto& b : blocks) platform::wipe(b.body);
  }
};

// For EC the size alone decides: P-384 and P-521 pass, P-256 does not. RSA also needs an exponent
// of at least 65537 and key parts that agree with each other. Other key kinds are refused.
Status keySize(const PrivateKey& key) {
  using Kind = Certificate::KeyInfo::Kind;
  const auto info = platform::publicKeyInfo(key.publicKeyDER());
  if (info.kind == Kind::ec) {
    if (info.bits < 384) return fail("EC private keys must be at least 384 bits");
    return {};
  }
  if (info.kind == Kind::rsa) {
    if (info.bits < 3072 || !info.exponentAtLeast65537 || !key.rsaConsistent())
      return fail("RSA private keys must be valid and at least 3072 bits");
    return {};
  }
  return fail("private key must be RSA 3072+ or EC 384+");
}

// Each certificate must pass the strength rule and, when current is set, be valid at now. The
// stored text is encoded from the parsed certificates rather than copied from the upload.
Result<std::string> normalizeCertificates(std::string_view kind, std::string_view text, SystemTime now,
                                          bool current) {
  auto certs = parseCertificatePEM(text);
  if (!certs) return std::unexpected(certs.error());
  for (const auto& c : *certs) {
    KIV_TRY(strongCertificate(c));
    if (current && !c.validAt(now)) return fail("certificate is not currently valid");
  }
  if (kind == "certificate") {
    const Certificate& leaf = certs->front();
    // A certificate without a key usage extension is refused as well, not treated as unrestricted.
    const auto usage = leaf.keyUsage();
    if (leaf.isCA() || !usage || (*usage & platform::kKeyUsageDigitalSignature) == 0 ||
        !permitsPurposes(leaf, false, true))
      return fail("gateway certificate must permit VPN digital signatures and must not be a CA");
    // What follows the leaf must be CA certificates, so the order in the upload matters: leaf
    // first, then the intermediates.
    for (std::size_t i = 1; i < certs->size(); ++i) KIV_TRY(validCA((*certs)[i], now, current));
  } else {
    if (certs->size() != 1) return fail("import exactly one issuing CA certificate");
    KIV_TRY(validCA(certs->front(), now, current));
  }
  return encodeCertificates(*certs);
}

// The staged set, parsed; a record that no longer parses counts as not staged.
struct stagedSet {
  std::vector<Certificate> bundle;  // the certificate kind, leaf first
  std::optional<PrivateKey> key;
  std::optional<Certificate> ca;
  std::optional<RevocationList> crl;
};

// A missing or unreadable record leaves its member empty, and callers test for that instead of
// handling parse errors. The result is built anew on each call and nothing is cached.
stagedSet parseSet(const std::map<std::string, vpnFileRecord>& files) {
  stagedSet set;
  if (auto f = files.find("certificate"); f != files.end())
    if (auto certs = parseCertificatePEM(f->second.PEM)) set.bundle = std::move(*certs);
  if (auto f = files.find("private_key"); f != files.end())
    if (auto key = parseVPNKey(f->second.PEM)) set.key = std::move(*key);
  if (auto f = files.find("ca_certificate"); f != files.end())
    if (auto certs = parseCertificatePEM(f->second.PEM)) set.ca = certs->front();
  if (auto f = files.find("crl"); f != files.end())
    if (auto crl = parseVPNCRL(f->second.PEM)) set.crl = std::move(*crl);
  return set;
}

std::string rfc3339(SystemTime t) { return platform::formatRFC3339(t); }

SystemTime nowOf(const Server& s) { return std::chrono::time_point_cast<std::chrono::nanoseconds>(s.now()); }

void describeCertificate(json::Value& row, const Certificate& c) {
  row["subject"] = c.subject();
  row["issuer"] = c.issuer();
  row["fingerprint"] = fingerprint(c);
  row["notBefore"] = rfc3339(c.notBefore());
  row["notAfter"] = rfc3339(c.notAfter());
}

// An empty status means no fetch has been recorded and is shown as "never". The time and the error
// appear only when they are set.
json::Value crlFetchView(const vpnCRLFetch& f) {
  json::Value v{{"url", f.URL}, {"status", f.Status.empty() ? std::string("never") : f.Status}};
  if (f.CheckedAt) v["checkedAt"] = rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(*f.CheckedAt));
  if (!f.Error.empty()) v["error"] = f.Error;
  return v;
}

struct stageBody {
  std::string PEM, Filename;
};
Status decodeValue(const json::Value& v, stageBody& out, const json::DecodeOptions& o) {
  return json::readObject(v, o, {json::member("pem", out.PEM), json::member("filename", out.Filename)});
}

bool knownKind(std::string_view kind) {
  return std::any_of(vpnFileKinds.begin(), vpnFileKinds.end(), [&](const auto& k) { return k.kind == kind; });
}

// The private key is refused before the lookup, so the answer is 403 whether or not one is staged.
void download(const Server& s, http::Response& w, std::string_view kind) {
  if (kind == "private_key") return respondError(w, 403, "private keys cannot be downloaded");
  const auto f = s.certificates.VPNFiles.find(std::string(kind));
  if (f == s.certificates.VPNFiles.end()) return respondError(w, 404, "staged VPN file not found");
  respond(w, 200, json::Value{{"filename", f->second.Filename}, {"pem", f->second.PEM}});
}

void stage(Server& s, http::Request& r, http::Response& w, std::string_view kind) {
  stageBody body;
  if (!decode(w, r, body)) return;
  // Declared after body, so it is destroyed first, while the string it refers to still exists.
  // From here on each return wipes the uploaded text, which may be a private key.
  struct Wipe {
    std::string& t;
    ~Wipe() { platform::wipe(t); }
  } wipeUpload{body.PEM};
  if (!validVPNFilename(body.Filename))
    return respondError(w, 400,
                        "filename must be 1–96 letters, digits, dots, underscores or hyphens and begin with a letter "
                        "or digit");
  const auto now = s.now();
  auto text = normalizeVPNFile(kind, body.PEM, nowOf(s), true);
  if (!text) return respondError(w, 400, text.error().message());
  certificateStore next = s.certificates;
  next.VPNFiles[std::string(kind)] = vpnFileRecord{std::move(*text), body.Filename, now};
  // Only a CRL must fit the files already staged, which means its CA has to be uploaded first.
  // Certificate, key and CA may arrive in any order, because a mismatch among them is only
  // reported in the inventory.
  if (kind == "crl") {
    auto check = vpnSetValidation(next.VPNFiles, nowOf(s));
    if (!check.crlErr.empty()) return respondError(w, 400, check.crlErr);
  }
  // Save first, then swap: on failure the store in memory still matches the state before the
  // upload.
  if (!saveCertificates(s, next)) return respondError(w, 500, "could not store staged VPN file");
  s.certificates = std::move(next);
  vpnFileInventory(s, w);
}

}  // namespace

// Accepts exactly one PEM block, allowing only white space around the trimmed start. The label
// selects the DER encoding, and the key must then pass keySize.
Result<PrivateKey> parseVPNKey(std::string_view text) {
  if (text.empty() || text.size() > kVPNFileLimit) return fail("provide a private key of at most 96 KiB");
  const std::string_view trimmed = platform::trimSpace(text);
  PEMBlocks read;
  if (auto blocks = platform::readPEMBlocks(trimmed)) read.blocks = std::move(*blocks);
  // Unreadable PEM leaves the block list empty, so the count covers that case too. Headers are
  // refused because traditional encrypted PEM keys announce their encryption there.
  if (!trimmed.starts_with("-----BEGIN ") || read.blocks.size() != 1 || read.blocks[0].headers)
    return fail("provide one unencrypted PEM private key");
  const auto& block = read.blocks[0];
  using Encoding = platform::PrivateKeyEncoding;
  Encoding encoding;
  // PKCS8 keys in encrypted form carry the label "ENCRYPTED PRIVATE KEY" and so end in the last
  // branch.
  if (block.type == "PRIVATE KEY")
    encoding = Encoding::pkcs8;
  else if (block.type == "RSA PRIVATE KEY")
    encoding = Encoding::pkcs1;
  else if (block.type == "EC PRIVATE KEY")
    encoding = Encoding::sec1;
  else
    return fail("provide an unencrypted PKCS8, RSA or EC private key");
  auto key = platform::parsePrivateKeyDER(block.body, encoding);
  if (!key) return fail("invalid private key");
  KIV_TRY(keySize(*key));
  return key;
}

// Checks the form of a CRL alone: one block without headers, a SHA-384 or SHA-512 signature and no
// unsupported critical extension. The signature itself and the dates are checked elsewhere,
// against the staged CA and the clock.
Result<RevocationList> parseVPNCRL(std::string_view text) {
  if (text.empty() || text.size() > kVPNFileLimit) return fail("provide a CRL of at most 96 KiB");
  auto blocks = platform::readPEMBlocks(text);
  if (!blocks || blocks->size() != 1 || (*blocks)[0].type != "X509 CRL" || (*blocks)[0].headers)
    return fail("provide one PEM X509 CRL");
  auto crl = platform::parseRevocationListDER((*blocks)[0].body);
  if (!crl) return fail("invalid X.509 CRL");
  using Sig = Certificate::SignatureInfo::Kind;
  const auto sig = crl->signatureInfo();
  if (sig.kind == Sig::other || (sig.digest != "SHA384" && sig.digest != "SHA512"))
    return fail("CRL signatures must use SHA-384 or SHA-512");
  // A critical extension that is not understood may change what the list means, so the CRL is
  // refused rather than read without it.
  if (crl->criticalEntryExtension()) return fail("unsupported critical CRL entry extension");
  if (crl->criticalExtension()) return fail("unsupported critical CRL extension");
  return crl;
}

// Turns an upload or a stored record into the text to keep. With current unset the date checks are
// left out, which lets validateVPNFileStore reuse the same rules for files staged long ago.
Result<std::string> normalizeVPNFile(std::string_view kind, std::string_view text, SystemTime now, bool current) {
  if (kind == "certificate" || kind == "ca_certificate") return normalizeCertificates(kind, text, now, current);
  if (kind == "private_key") {
    auto key = parseVPNKey(text);
    if (!key) return std::unexpected(key.error());
    auto pem = key->pkcs8PEM();
    if (!pem) return fail("could not encode private key");
    return pem;
  }
  if (kind == "crl") {
    auto crl = parseVPNCRL(text);
    if (!crl) return std::unexpected(crl.error());
    if (current) {
      const auto next = crl->nextUpdate();
      // The CRL is valid from thisUpdate up to but not including nextUpdate: at the very moment of
      // nextUpdate it is already refused. A CRL without nextUpdate never passes.
      if (!next || now < crl->thisUpdate() || now >= *next) return fail("CRL must be current with a future nextUpdate");
    }
    return crl->pem();
  }
  return fail("unknown VPN file kind");
}

// Gives separate verdicts for the certificate and the CRL, with an empty string meaning no error
// was found. The certificate checks stop at the first problem, while the later CRL checks
// overwrite earlier messages.
vpnSetCheck vpnSetValidation(const std::map<std::string, vpnFileRecord>& files, SystemTime now) {
  const stagedSet set = parseSet(files);
  vpnSetCheck out;
  const Certificate* leaf = set.bundle.empty() ? nullptr : &set.bundle.front();
  // Stays unset unless both the certificate and the key are present and parse; the inventory shows
  // that as null, not as false.
  if (leaf && set.key) out.match = leaf->publicKeyDER() == set.key->publicKeyDER();
  if (leaf) {
    if (!set.ca) {
      out.certErr = "import the issuing CA to validate the gateway chain";
    } else if (!platform::verifyChain(*leaf, std::vector<Certificate>(set.bundle.begin() + 1, set.bundle.end()),
                                      *set.ca, now)) {
      out.certErr = "gateway chain is not currently valid against the staged CA";
    } else if (!set.key) {
      out.certErr = "import the gateway private key to check the match";
    } else if (!*out.match) {
      // Reading the match is valid here, since this branch is reached only with both a leaf and a
      // key.
      out.certErr = "gateway certificate and private key do not match";
    }
    // Runs after the chain above, so a revocation replaces any other certificate error.
    if (set.crl && set.crl->revokes(leaf->serial())) out.certErr = "gateway certificate is revoked by the staged CRL";
  }
  if (set.crl) {
    const RevocationList& crl = *set.crl;
    if (!set.ca)
      out.crlErr = "import the issuing CA before importing a CRL";
    else if (!validCA(*set.ca, now, true))
      out.crlErr = "staged CA is not currently valid";
    else if (!crl.signedBy(*set.ca))
      out.crlErr = "CRL signature does not match the staged CA";
    const auto next = crl.nextUpdate();
    if (now < crl.thisUpdate() || !next || now >= *next) out.crlErr = "CRL is not current";
    // The last check wins. For a CRL from another CA with a different name, the signature error
    // set above is replaced by this message.
    if (leaf && crl.issuerDER() != leaf->issuerDER()) out.crlErr = "CRL must cover the gateway certificate issuing CA";
  }
  return out;
}

// One leading letter or digit plus up to 95 more characters gives the limit of 96. A slash is not
// in the set, so a name cannot contain a path.
bool validVPNFilename(std::string_view name) {
  static const RE2 pattern(R"([A-Za-z0-9][A-Za-z0-9._-]{0,95})");
  return RE2::FullMatch(name, pattern);
}

Status validateVPNFileStore(const certificateStore& store) {
  if (store.VPNFiles.size() > vpnFileKinds.size()) return fail("invalid staged VPN file capacity");
  for (const auto& [kind, record] : store.VPNFiles) {
    if (!knownKind(kind) || !validVPNFilename(record.Filename) || !record.ImportedAt)
      return fail("invalid staged VPN file metadata");
    // With current unset, a CRL past its nextUpdate does not make the store invalid; the inventory
    // reports it instead.
    if (!normalizeVPNFile(kind, record.PEM, SystemTime{}, false)) return fail("invalid staged VPN file");
  }
  const std::string& status = store.CRLFetch.Status;
  if (!status.empty() && status != "never" && status != "succeeded" && status != "failed")
    return fail("invalid CRL fetch status");
  return {};
}

// Lists only kinds that have a record, in the order of vpnFileKinds. A record that no longer
// parses still gets its row, but without the details read from its content.
void vpnFileInventory(Server& s, http::Response& w) {
  const SystemTime now = nowOf(s);
  const auto& files = s.certificates.VPNFiles;
  const vpnSetCheck check = vpnSetValidation(files, now);
  const stagedSet set = parseSet(files);
  json::Value rows = json::Value::array();
  for (const auto& k : vpnFileKinds) {
    const auto f = files.find(std::string(k.kind));
    if (f == files.end()) continue;
    json::Value row{{"kind", k.kind}, {"filename", f->second.Filename}, {"targetPath", k.targetPath}, {"status", "staged"}};
    std::string error;
    std::optional<Certificate> described;
    if (k.kind == "certificate" && !set.bundle.empty()) {
      described = set.bundle.front();
      error = check.certErr;
    } else if (k.kind == "ca_certificate" && set.ca) {
      described = *set.ca;
    } else if (k.kind == "private_key") {
      // The key has no verdict of its own, so its row repeats the certificate's error, such as a
      // mismatch.
      error = check.certErr;
    } else if (k.kind == "crl" && set.crl) {
      row["issuer"] = set.crl->issuer();
      row["fingerprint"] = platform::hexEncode(platform::sha256(set.crl->der()));
      row["thisUpdate"] = rfc3339(set.crl->thisUpdate());
      if (auto next = set.crl->nextUpdate()) row["nextUpdate"] = rfc3339(*next);
      error = check.crlErr;
    }
    if (described) {
      describeCertificate(row, *described);
      // Replaces the error from the set check. For the CA row this is the only error that can
      // appear.
      if (!described->validAt(now)) error = "certificate is not currently valid";
    }
    row["keyMatch"] = check.match ? json::Value(*check.match) : json::Value(nullptr);
    if (!error.empty()) row["validationError"] = error;
    if (described) {
      if (auto names = described->dnsNames(); !names.empty()) row["dnsNames"] = names;
      if (auto ips = described->ipAddresses(); !ips.empty()) row["ipAddresses"] = ips;
    }
    rows.push_back(std::move(row));
  }
  respond(w, 200,
          json::Value{{"crlFetch", crlFetchView(s.certificates.CRLFetch)},
                      {"files", std::move(rows)},
                      {"installationCommand", "sudo kiv certificates-vpn-install"},
                      {"installationRequired", true}});
}

// Returns false only for paths outside the prefix, which leaves the request to others. Otherwise
// it has answered, if only with 404, and returns true.
bool vpnFileRoute(Server& s, http::Request& r, http::Response& w) {
  const std::string_view path = r.path(), method = r.method();
  // The added slash keeps a longer name such as /api/certificates/vpn-filesystem from matching.
  if (path != kPrefix && !path.starts_with(std::string(kPrefix) + "/")) return false;
  std::string_view rest = path.substr(kPrefix.size());
  if (rest.empty() && method == "GET") {
    vpnFileInventory(s, w);
    return true;
  }
  // Must come before the split below, where "crl" and "fetch" would match no branch and end in
  // 404.
  if (rest == "/crl/fetch" && method == "POST") {
    fetchVPNCRL(s, r, w);
    return true;
  }
  if (rest.starts_with("/")) rest.remove_prefix(1);
  // Splits the rest at slashes: "crl/download" gives "crl" and "download", and "crl/" gives "crl"
  // and an empty segment, which leads to 404. At least one segment is pushed, so reading the first
  // is valid even for an empty rest.
  std::vector<std::string_view> segments;
  for (;;) {
    const auto slash = rest.find('/');
    segments.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (!knownKind(segments[0])) {
    respondError(w, 404, kRouteNotFound);
  } else if (segments.size() == 2 && segments[1] == "download" && method == "GET") {
    download(s, w, segments[0]);
  } else if (segments.size() == 1 && method == "POST") {
    stage(s, r, w, segments[0]);
  } else {
    respondError(w, 404, kRouteNotFound);
  }
  return true;
}

}  // namespace kiv::management
