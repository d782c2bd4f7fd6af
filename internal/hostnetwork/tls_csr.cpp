// The gateway's server identity: certificate requests and their import, the
// checks of uploaded certificates, the temporary identity and the selection of
// the pair in use.
#include "hostnetwork/tls_csr.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "hostnetwork/netaddr.h"
#include "hostnetwork/patterns.h"
#include "hostnetwork/request.h"
#include "hostnetwork/safety.h"
#include "hostnetwork/tls_identity.h"
#include "platform/encoding.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/x509.h"

namespace kiv::hostnetwork {

namespace json = platform::json;
using platform::Error;
using platform::fail;
using platform::Result;
using platform::SecretBytes;
using platform::Status;
using platform::SystemTime;

namespace {

constexpr std::size_t kMaxChain = 65536;
constexpr std::size_t kMaxChainBlocks = 16;
constexpr std::size_t kMaxCSRFile = 32768;
constexpr std::size_t kMaxSelection = 4096;
// What an identity file replaced by an import may hold to be kept as its backup.
constexpr std::size_t kMaxIdentityFile = 1048576;
constexpr std::size_t kMaxDNSNames = 31;
constexpr std::string_view kBeginCertificate = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEndCertificate = "-----END CERTIFICATE-----";
constexpr char kServerAuth[] = "1.3.6.1.5.5.7.3.1";
// SEQUENCE { OBJECT IDENTIFIER serverAuth }, the value of the requested
// extended key usage.
constexpr std::string_view kServerAuthEKU{"\x30\x0a\x06\x08\x2b\x06\x01\x05\x05\x07\x03\x01", 12};

std::string join(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }

bool isIP(std::string_view text) { return parseAddr(text).has_value(); }

bool printable(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

bool lowerDNSLike(std::string_view s) {
  static const Pattern p("^[a-z0-9](?:[a-z0-9.-]*[a-z0-9])?$");
  return p.matches(s);
}

bool labelValid(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (char c : label)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// Whether the path holds anything: false when it is absent, an error when it
// cannot be looked at.
Result<bool> present(const std::string& path) {
  auto info = platform::lstatPath(path);
  if (info) return true;
  if (info.error().is(platform::kNotFound)) return false;
  return std::unexpected(info.error());
}

// A root-owned regular file read whole, within `limit` bytes.
Result<std::string> readRootFile(const std::string& path, std::size_t limit) {
  KIV_TRY(CheckRootPath(path, true));
  auto fd = platform::openNoFollow(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return platform::readBounded(fd->get(), limit, path);
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail(Error::fromErrno("remove " + path, errno));
  return {};
}

}  // namespace

// ---- Records ----

Status decodeValue(const json::Value& v, tlsCSR& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("commonName", out.commonName), json::member("dnsNames", out.dnsNames),
                           json::member("address", out.address), json::member("pem", out.pem)});
}

json::Value toValue(const tlsCSR& c) {
  return {{"commonName", c.commonName},
          {"dnsNames", c.dnsNames.empty() ? json::Value::array() : json::Value(c.dnsNames)},
          {"address", c.address},
          {"pem", c.pem}};
}

std::string tlsCSRHash(const tlsCSR& c) { return platform::hexEncode(platform::sha256(c.pem).substr(0, 8)); }

// ---- Checks ----

bool tlsPublicCertificateChain(std::string_view text) {
  std::string_view rest = platform::trimSpace(text);
  if (rest.empty() || rest.size() > kMaxChain) return false;
  std::size_t blocks = 0;
  while (rest.starts_with(kBeginCertificate)) {
    if (++blocks > kMaxChainBlocks) return false;
    const auto end = rest.find(kEndCertificate);
    if (end == std::string_view::npos) return false;
    const std::string_view block = rest.substr(0, end + kEndCertificate.size());
    auto parsed = platform::readPEMBlocks(block);
    if (!parsed || parsed->size() != 1) return false;
    const auto& b = parsed->front();
    if (b.type != "CERTIFICATE" || b.headers || !platform::parseCertificateDER(b.body)) return false;
    rest = platform::trimSpace(rest.substr(block.size()));
  }
  return rest.empty() && blocks > 0;
}

std::vector<std::string> tlsCSRNames(const tlsSetupRequest& r) {
  std::vector<std::string> names;
  std::string piece;
  for (char c : r.dnsNames + ",") {
    if (c == ' ' || c == '\t' || c == '\n' || c == ',') {
      if (!piece.empty()) names.push_back(std::move(piece));
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!isIP(r.commonName) && lowerDNSLike(r.commonName) &&
      std::find(names.begin(), names.end(), r.commonName) == names.end())
    names.insert(names.begin(), r.commonName);
  return names;
}

Status validateTLSCSR(const tlsSetupRequest& r) {
  if (!validIPv4(r.address) || !r.username.empty() || !r.password.empty() || !r.certificate.empty() ||
      !r.privateKey.empty() || r.commonName.empty() || r.commonName.size() > 64 || r.dnsNames.size() > 4096)
    return fail("Enter a common name, outside IPv4 address and optional DNS SANs for the CSR");
  if (!printable(r.commonName)) return fail("Common name must contain printable characters");
  const auto names = tlsCSRNames(r);
  if (names.size() > kMaxDNSNames) return fail("At most 31 DNS SANs are supported");
  std::set<std::string_view> seen;
  for (const auto& name : names) {
    bool lower = true;
    for (char c : name)
      if (c >= 'A' && c <= 'Z') lower = false;
    if (name.size() > 253 || !lower || isIP(name) || !seen.insert(name).second)
      return fail("Enter unique lowercase DNS SANs");
    std::string_view rest = name;
    for (;;) {
      const auto dot = rest.find('.');
      if (!labelValid(rest.substr(0, dot))) return fail("Invalid DNS SAN");
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
  }
  return {};
}

Status validateTLSServerCertificate(const tlsSetupRequest& r, SystemTime now) {
  auto leaf = platform::parseCertificatePEM(r.certificate);
  auto key = platform::parsePrivateKeyPEM(r.privateKey);
  if (!leaf || !key || !key->matches(*leaf)) return fail("Certificate and private key do not match");
  const auto ips = leaf->ipAddresses();
  if (leaf->isCA() || !leaf->validAt(now) || std::find(ips.begin(), ips.end(), r.address) == ips.end())
    return fail("Choose a current server certificate that covers the outside IPv4 address");
  const auto info = leaf->publicKeyInfo();
  using Kind = platform::Certificate::KeyInfo::Kind;
  if (info.kind == Kind::ec) {
    if (info.bits < 384) return fail("Use an EC key of at least 384 bits");
  } else if (info.kind == Kind::rsa) {
    if (info.bits < 3072) return fail("Use RSA 3072 bits or stronger");
  } else {
    return fail("Use an RSA or ECDSA server certificate");
  }
  const auto usages = leaf->extendedKeyUsages();
  if (std::find(usages.begin(), usages.end(), kServerAuth) == usages.end())
    return fail("Server certificate must allow TLS server authentication");
  return {};
}

// ---- The pending request ----

Result<tlsCSR> readTLSCSR(const std::string& dir) {
  const std::string path = join(dir, kTLSPendingCSR);
  KIV_TRY(CheckRootPath(path, true));
  auto fd = platform::openNoFollow(path, O_RDONLY);
  if (!fd) return fail("Pending CSR unavailable");
  auto bytes = platform::readBounded(fd->get(), kMaxCSRFile);
  if (!bytes) return fail("Pending CSR unavailable");
  return decodeTLSCSR(*bytes);
}

Result<tlsCSR> decodeTLSCSR(std::string_view bytes) {
  json::ParseOptions p;
  p.invalidUTF8 = json::InvalidUTF8::Replace;
  json::DecodeOptions d;
  d.refuseUnknown = false;
  tlsCSR out;
  KIV_TRY(json::decode(bytes, out, p, d));
  return out;
}

Status writeTLSCSR(const std::string& dir, const tlsSetupRequest& r) {
  constexpr char kPending[] = "A CSR is already pending; import its signed certificate before requesting another";
  const std::string recordPath = join(dir, kTLSPendingCSR), keyPath = join(dir, kTLSPendingKey);
  for (const auto& path : {recordPath, keyPath}) {
    auto there = present(path);
    if (!there || *there) return fail(kPending);
  }
  auto key = platform::generateRSAKey(3072);
  if (!key) return fail("Cannot generate CSR key");
  tlsCSR record{r.commonName, tlsCSRNames(r), r.address, ""};
  auto pem = platform::createCertificateRequest(*key, {.commonName = r.commonName,
                                                       .dnsNames = record.dnsNames,
                                                       .ipAddresses = {r.address},
                                                       .extendedKeyUsageDER = std::string(kServerAuthEKU)});
  if (!pem) return fail("Cannot generate CSR");
  record.pem = std::move(*pem);
  auto keyPEM = key->pkcs1PEM();
  if (!keyPEM) return fail("Cannot generate CSR key");
  const SecretBytes keyBytes(*keyPEM);
  platform::wipe(*keyPEM);
  if (!atomicFile(keyPath, keyBytes.view(), 0600)) return fail("Cannot retain private CSR key");
  if (!atomicFile(recordPath, json::encode(toValue(record)), 0600)) return fail("Cannot retain public CSR");
  return {};
}

Status importTLSCSR(const std::string& dir, const std::string& certPath, const std::string& keyPath,
                    const tlsSetupRequest& r, SystemTime now) {
  auto record = readTLSCSR(dir);
  if (!record) return fail("No pending CSR is available");
  if (r.address != record->address) return fail("Outside address differs from the pending CSR");
  const std::string pendingKey = join(dir, kTLSPendingKey);
  SecretBytes key;
  {
    auto read = readRootFile(pendingKey, kMaxCSRFile);
    if (!read) return fail("CSR key unavailable");
    key = SecretBytes(*read);
    platform::wipe(*read);
  }
  tlsSetupRequest upload;
  upload.action = "upload-certificate";
  upload.address = r.address;
  upload.certificate = r.certificate;
  upload.privateKey = std::string(key.view());
  auto checked = validateTLSSetup(upload, now);
  upload.wipeSecrets();
  KIV_TRY(checked);

  auto leaf = platform::parseCertificatePEM(r.certificate);
  if (!leaf) return fail("Signed certificate omits a requested DNS identity");
  const bool leafHasDNS = !leaf->dnsNames().empty();
  for (const auto& name : record->dnsNames)
    if (!leafHasDNS || !leaf->validForHost(name)) return fail("Signed certificate omits a requested DNS identity");

  std::map<std::string, bool> exists;
  for (const auto& path : {certPath, keyPath}) {
    auto there = present(path);
    if (!there) return std::unexpected(there.error());
    if (*there && !CheckRootPath(path, true)) return fail("Unsafe SSL identity destination");
    exists[path] = *there;
  }
  const std::string hash = tlsCSRHash(*record);
  for (const auto& path : {certPath, keyPath}) {
    if (!exists[path]) continue;
    auto fd = platform::openNoFollow(path, O_RDONLY);
    if (!fd) {
      if (fd.error().is(platform::kNotFound)) continue;
      return std::unexpected(fd.error());
    }
    auto bytes = platform::readBounded(fd->get(), kMaxIdentityFile, path);
    if (!bytes) return std::unexpected(bytes.error());
    const SecretBytes before(*bytes);
    platform::wipe(*bytes);
    const std::string backup = path + ".before-csr-" + hash;
    auto there = present(backup);
    if (!there) return fail("Unsafe SSL identity backup");
    if (*there) {
      if (!CheckRootPath(backup, true)) return fail("Unsafe SSL identity backup");
      continue;
    }
    if (!atomicFile(backup, before.view(), 0600)) return fail("Cannot retain previous SSL identity");
  }

  if (!atomicFile(keyPath, key.view(), 0600)) return fail("Cannot install CSR key");
  key.clear();
  if (!atomicFile(certPath, r.certificate, 0600)) return fail("Cannot install signed certificate");

  const std::string selection = join(dir, kTLSServerSelection);
  auto selected = present(selection);
  if (selected && *selected && !CheckRootPath(selection, true)) return fail("Unsafe server identity selector");
  json::Value names{{"certificate", platform::baseName(certPath)}, {"private_key", platform::baseName(keyPath)}};
  if (!atomicFile(selection, json::encode(names), 0600)) return fail("Cannot select prepared server identity");

  KIV_TRY(removeFile(join(dir, kTLSPendingCSR)));
  return removeFile(pendingKey);
}

// ---- The temporary identity ----

Result<tlsIdentityPEM> temporaryTLSIdentity(const std::string& address, SystemTime now) {
  using namespace std::chrono_literals;
  auto key = platform::generateRSAKey(3072);
  if (!key) return std::unexpected(key.error());
  // 20 random bytes with the top bit cleared: uniform below 2^159.
  auto serial = platform::randomBytes(20);
  if (!serial) return std::unexpected(serial.error());
  (*serial)[0] = static_cast<char>(static_cast<unsigned char>((*serial)[0]) & 0x7f);
  auto cert = platform::createSelfSigned(*key, {.serial = *serial,
                                                .notBefore = now - 60s,
                                                .notAfter = now + 1209600s,
                                                .commonName = address,
                                                .dnsNames = {},
                                                .ipAddresses = {address},
                                                .serverLeaf = true,
                                                .digest = "SHA384"});
  if (!cert) return std::unexpected(cert.error());
  auto pem = key->pkcs1PEM();
  if (!pem) return std::unexpected(pem.error());
  tlsIdentityPEM out{cert->pem(), SecretBytes(*pem)};
  platform::wipe(*pem);
  return out;
}

// ---- The selection ----

namespace {

struct tlsSelection {
  std::string certificate;
  std::string privateKey;
};

Status decodeValue(const json::Value& v, tlsSelection& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("certificate", out.certificate), json::member("private_key", out.privateKey)});
}

}  // namespace

Result<std::pair<std::string, std::string>> tlsServerIdentityPaths(const std::string& dir) {
  std::pair<std::string, std::string> paths{join(dir, kTLSServerCertificate), join(dir, kTLSServerKey)};
  const std::string path = join(dir, kTLSServerSelection);
  auto there = platform::lstatPath(path);
  if (!there && there.error().is(platform::kNotFound)) return paths;
  auto bytes = tlsPrivateRead(path, kMaxSelection);
  if (!bytes) return std::unexpected(bytes.error());
  return decodeTLSServerSelection(bytes->view(), dir);
}

Result<std::pair<std::string, std::string>> decodeTLSServerSelection(std::string_view bytes, const std::string& dir) {
  static const Pattern certName("^console-server(?:-[a-f0-9]{16})?\\.pem$");
  static const Pattern keyName("^console-server-key(?:-[a-f0-9]{16})?\\.pem$");
  tlsSelection s;
  if (!strictJSON(bytes, s) || !certName.matches(s.certificate) || !keyName.matches(s.privateKey))
    return fail("Invalid server identity selection");
  return std::pair{join(dir, s.certificate), join(dir, s.privateKey)};
}

}  // namespace kiv::hostnetwork
