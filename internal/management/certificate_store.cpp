/*
 * Keeps the whole certificate store, private keys included, in one JSON file and in
 * s.certificates. Loading goes from certificateRoot through certificateFile to an open handle,
 * then through strict decoding and validateCertificateStore before memory is filled. Saving
 * encodes the given store, writes it to a temporary file in the same directory and renames it over
 * the old one. Both paths share the directory checks, the file mode and the size limit, so these
 * must change together. Saving does not validate: the caller must pass a store that
 * validateCertificateStore accepts, or the next load refuses the file.
 */
#include "management/certificate_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>

#include "management/body.h"
#include "management/certificate_requests.h"
#include "management/certificate_rules.h"
#include "management/server.h"
#include "platform/crypto.h"
#include "platform/files_at.h"
#include "platform/encoding.h"
#include "platform/timefmt.h"

namespace kiv::management {

using platform::fail;
using platform::FileInfo;
using platform::Result;
using platform::Status;
using platform::UniqueFd;

namespace {

// Stands for a missing time in the file. decodeTime must keep reading this text back as nullopt,
// because importedAt is written even for a request that has no chain yet.
constexpr char kZeroTime[] = "0001-01-01T00:00:00Z";

// The mode must be exactly 0700, so a stricter one such as 0500 is refused too. The link test
// works only on information gathered without following links.
bool privateDirectory(const FileInfo& fi) { return fi.isDirectory() && !fi.isSymlink() && fi.perm() == 0700; }

// Opens "." below `dir` and compares it with what was examined, so a directory
// swapped between the check and the open is never used.
Status sameDirectory(int dir, const FileInfo& examined) {
  auto dot = platform::openDirectoryAt(dir, ".");
  if (!dot) return std::unexpected(dot.error());
  auto info = platform::statFd(dot->get());
  if (!info || !info->sameFile(examined)) return fail("private certificate directory changed while opening");
  return {};
}

Status decodeTime(const json::Value& v, storeTime& out) {
  if (!v.is_string()) return std::unexpected(json::mismatch("expected a time"));
  const std::string text = v.get<std::string>();
  // The zero time, written as RFC 3339 may write it.
  static const RE2 zero(R"(0001-01-01T00:00:00(\.0{1,9})?(Z|[+-]00:00))");
  // Tested before the general parser so that the year 1 never becomes a real time point; a 64-bit
  // count of nanoseconds from 1970, the unit used when writing, reaches back only to 1677.
  // Fractions of zeros and a zero offset count too: 0001-01-01T00:00:00.000+00:00 gives nullopt.
  if (RE2::FullMatch(text, zero)) {
    out.reset();
    return {};
  }
  auto t = platform::parseRFC3339(text);
  if (!t) return std::unexpected(json::mismatch("expected an RFC 3339 time"));
  out = std::chrono::time_point_cast<std::chrono::system_clock::duration>(*t);
  return {};
}

// The returned member holds a reference to t, so it may be used only while the record being filled
// is alive. The decoders below use it up within one readObject call.
json::Member timeMember(std::string_view name, storeTime& t) {
  return json::Member{name, [&t](const json::Value& v, const json::DecodeOptions&) -> Status {
                        return decodeTime(v, t);
                      }};
}

json::Value toValue(const certificateRecord& r) {
  json::Value v{{"id", r.ID},
                {"commonName", r.CommonName},
                {"dnsNames", r.DNSNames},
                {"ipAddresses", r.IPAddresses},
                {"web", r.Web},
                {"vpn", r.VPN}};
  if (r.SSL) v["ssl"] = true;
  v["createdAt"] = formatStoreTime(r.CreatedAt);
  v["importedAt"] = formatStoreTime(r.ImportedAt);
  v["csrPEM"] = r.CSRPEM;
  v["privateKeyPEM"] = r.PrivateKeyPEM;
  v["certificatePEM"] = r.CertificatePEM;
  return v;
}

json::Value toValue(const vpnCRLFetch& f) {
  json::Value v{{"url", f.URL}, {"status", f.Status}};
  if (f.CheckedAt) v["checkedAt"] = formatStoreTime(f.CheckedAt);
  if (!f.Error.empty()) v["error"] = f.Error;
  return v;
}

// Accepts both letter cases and does not fold them.
bool hexID(std::string_view id, std::size_t digits) {
  if (id.size() != digits) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

// The keys here and in the other decoders must match what toValue writes, or a saved store would
// not read back.
Status decodeValue(const json::Value& v, certificateRecord& r, const json::DecodeOptions& o) {
  return json::readObject(
      v, o,
      {json::member("id", r.ID), json::member("commonName", r.CommonName), json::member("dnsNames", r.DNSNames),
       json::member("ipAddresses", r.IPAddresses), json::member("web", r.Web), json::member("vpn", r.VPN),
       json::member("ssl", r.SSL), timeMember("createdAt", r.CreatedAt), timeMember("importedAt", r.ImportedAt),
       json::member("csrPEM", r.CSRPEM), json::member("privateKeyPEM", r.PrivateKeyPEM),
       json::member("certificatePEM", r.CertificatePEM)});
}

Status decodeValue(const json::Value& v, trustedCARecord& r, const json::DecodeOptions& o) {
  return json::readObject(v, o, {json::member("id", r.ID), json::member("certificatePEM", r.CertificatePEM)});
}

Status decodeValue(const json::Value& v, clientCertificateRecord& r, const json::DecodeOptions& o) {
  return json::readObject(
      v, o, {json::member("certificatePEM", r.CertificatePEM), timeMember("importedAt", r.ImportedAt)});
}

Status decodeValue(const json::Value& v, vpnFileRecord& r, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("pem", r.PEM), json::member("filename", r.Filename),
                           timeMember("importedAt", r.ImportedAt)});
}

Status decodeValue(const json::Value& v, vpnCRLFetch& r, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("url", r.URL), json::member("status", r.Status),
                           timeMember("checkedAt", r.CheckedAt), json::member("error", r.Error)});
}

std::string formatStoreTime(const storeTime& t) {
  if (!t) return kZeroTime;
  return platform::formatRFC3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(*t));
}

Status decodeValue(const json::Value& v, certificateStore& s, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("clientCertificates", s.ClientCertificates), json::member("format", s.Format),
                           json::member("vpnFiles", s.VPNFiles), json::member("crlFetch", s.CRLFetch),
                           json::member("certificates", s.Certificates), json::member("trustedCAs", s.TrustedCAs)});
}

json::Value toValue(const certificateStore& s) {
  json::Value v = json::Value::object();
  // Empty client certificates and VPN files leave no key at all, whereas crlFetch, certificates
  // and trustedCAs are written even when they hold nothing.
  if (!s.ClientCertificates.empty()) {
    json::Value clients = json::Value::array();
    for (const auto& c : s.ClientCertificates)
      clients.push_back(json::Value{{"certificatePEM", c.CertificatePEM}, {"importedAt", formatStoreTime(c.ImportedAt)}});
    v["clientCertificates"] = std::move(clients);
  }
  v["format"] = s.Format;
  if (!s.VPNFiles.empty()) {
    json::Value files = json::Value::object();
    for (const auto& [kind, f] : s.VPNFiles)
      files[kind] = json::Value{{"pem", f.PEM}, {"filename", f.Filename}, {"importedAt", formatStoreTime(f.ImportedAt)}};
    v["vpnFiles"] = std::move(files);
  }
  v["crlFetch"] = toValue(s.CRLFetch);
  json::Value certs = json::Value::array();
  for (const auto& r : s.Certificates) certs.push_back(toValue(r));
  v["certificates"] = std::move(certs);
  json::Value cas = json::Value::array();
  for (const auto& ca : s.TrustedCAs) cas.push_back(json::Value{{"id", ca.ID}, {"certificatePEM", ca.CertificatePEM}});
  v["trustedCAs"] = std::move(cas);
  return v;
}

// Each directory is examined without following a link, opened, and then compared with what was
// examined. From the first handle on, all steps work relative to a handle and not to the path, so
// renaming a parent directory meanwhile cannot redirect them.
Result<UniqueFd> certificateRoot(const Server& s) {
  const std::string& stateDir = s.options.StateDir;
  auto examined = platform::lstatPath(stateDir);
  if (!examined) return std::unexpected(examined.error());
  if (!privateDirectory(*examined)) return fail("state directory is not a private directory");
  auto state = platform::openDirectory(stateDir);
  if (!state) return std::unexpected(state.error());
  KIV_TRY(sameDirectory(state->get(), *examined));
  auto made = platform::makeDirectoryAt(state->get(), "certificates", 0700);
  // An existing entry is the normal case after the first run. Whatever holds the name, new or old,
  // still has to pass the examination that follows, so a link or a directory with mode 0755 is
  // refused there.
  if (!made && !made.error().is(platform::kAlreadyExists)) return std::unexpected(made.error());
  auto info = platform::lstatAt(state->get(), "certificates");
  if (!info) return std::unexpected(info.error());
  if (!privateDirectory(*info)) return fail("certificate directory is not a private directory");
  auto dir = platform::openDirectoryAt(state->get(), "certificates");
  if (!dir) return std::unexpected(dir.error());
  KIV_TRY(sameDirectory(dir->get(), *info));
  return dir;
}

// The lookup error is passed on unchanged because both callers test it for kNotFound: loading
// takes it as an empty store, saving as a first write.
Result<FileInfo> certificateFile(int dir) {
  auto info = platform::lstatAt(dir, kCertificateStoreFile);
  if (!info) return std::unexpected(info.error());
  if (!info->isRegular() || info->perm() != 0600 || info->size > static_cast<std::int64_t>(kCertificateStoreLimit))
    return fail("certificate store is not a private regular file within its size limit");
  return info;
}

Status validateCertificateStore(const certificateStore& store) {
  KIV_TRY(validateClientCertificates(store));
  KIV_TRY(validateVPNFileStore(store));
  // The capacities are checked before the loops, which parse certificates and load keys for each
  // entry.
  if (store.Format != 1 || store.Certificates.size() > kCertificateRecordCapacity ||
      store.TrustedCAs.size() > kTrustedCACapacity)
    return fail("certificate store format or capacity is invalid");
  // One list serves both kinds of entry. A CA id is a fingerprint of 64 digits and a request id
  // has 32, so the two cannot collide and a match means a repeat within one kind.
  std::vector<std::string> ids;
  auto seen = [&](const std::string& id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
  // The CAs come first because the chains of the second loop are validated against them.
  for (const auto& ca : store.TrustedCAs) {
    auto certs = parseCertificatePEM(ca.CertificatePEM);
    if (!certs) return std::unexpected(certs.error());
    if (certs->size() != 1) return fail("trusted CA entry must hold one certificate");
    if (ca.ID != fingerprint(certs->front())) return fail("trusted CA id is not its fingerprint");
    if (seen(ca.ID)) return fail("duplicate certificate store id");
    ids.push_back(ca.ID);
    // Checked without regard to time, so a CA that has expired since it was added does not make
    // the whole store unreadable.
    KIV_TRY(validCA(certs->front(), {}, false));
  }
  for (const auto& r : store.Certificates) {
    if (!hexID(r.ID, 32) || seen(r.ID)) return fail("invalid or duplicate certificate request id");
    ids.push_back(r.ID);
    if (!r.CreatedAt) return fail("certificate request has no creation time");
    csrRequest req{r.CommonName, r.DNSNames, r.IPAddresses, r.Web, r.VPN, r.SSL};
    // Normalises a copy and compares it with the record, which is never rewritten here. Names
    // stored in another form fail the store.
    KIV_TRY(normalizeCSR(req));
    if (*req.DNSNames != r.DNSNames || *req.IPAddresses != r.IPAddresses)
      return fail("stored names are not in normalized form");
    // Every record needs a key that loads, even one still waiting for its certificate.
    auto key = loadRecordKey(r);
    if (!key) return std::unexpected(key.error());
    // A request without a chain is complete at this point, and its import time may be missing.
    if (r.CertificatePEM.empty()) continue;
    if (!r.ImportedAt) return fail("stored chain has no import time");
    // Passes the time of import, not the present. A certificate imported while valid for another
    // 90 days and loaded 100 days later is therefore still judged as of its import, and its expiry
    // does not block the start.
    auto chain = validateSigned(r.CertificatePEM, store.TrustedCAs,
                                std::chrono::time_point_cast<std::chrono::nanoseconds>(*r.ImportedAt), r, *key);
    if (!chain) return std::unexpected(chain.error());
  }
  return {};
}

Result<certificateStore> decodeCertificateStore(std::string_view bytes) {
  certificateStore store;
  // Replaces the default of 1, so a file that lacks "format" keeps 0 and fails validation where it
  // would otherwise pass as format 1.
  store.Format = 0;
  KIV_TRY(strictDecode(bytes, store));
  KIV_TRY(validateCertificateStore(store));
  return store;
}

Status loadCertificates(Server& s) {
  // Cleared first, so a failure at any later step leaves the empty store in memory and never a
  // partial one.
  s.certificates = certificateStore{};
  auto dir = certificateRoot(s);
  if (!dir) return fail("cannot open private certificate directory");
  auto info = certificateFile(dir->get());
  if (!info) {
    if (info.error().is(platform::kNotFound)) return {};
    return fail("invalid private certificate store");
  }
  // Without O_NONBLOCK, opening a FIFO put in the file's place after the check would wait for a
  // writer and hang the start. The comparison below then notices the exchange.
  auto fd = platform::openAt(dir->get(), kCertificateStoreFile, O_RDONLY | O_NONBLOCK);
  if (!fd) return fail("cannot read certificate store");
  auto opened = platform::statFd(fd->get());
  if (!opened || !opened->sameFile(*info)) return fail("certificate store changed while reading");
  // The read has its own bound because the file may have grown since its size was examined.
  auto bytes = platform::readBounded(fd->get(), kCertificateStoreLimit, "certificate store");
  if (!bytes) return fail("cannot read bounded certificate store");
  auto store = decodeCertificateStore(*bytes);
  // Wiped before the result is looked at, so the raw text with its private keys is cleared when
  // decoding fails as well.
  platform::wipe(*bytes);
  // Must stay an error. Falling back to an empty store would let the next save replace the file
  // and lose its keys.
  if (!store) return fail("invalid certificate store; refusing to discard private keys");
  s.certificates = std::move(*store);
  return {};
}

Status saveCertificates(const Server& s, const certificateStore& store) {
  std::string text = json::encode(toValue(store));
  // Clears the encoded private keys on every way out, including the early returns.
  struct Wipe {
    std::string& t;
    ~Wipe() { platform::wipe(t); }
  } wipeText{text};
  // The same limit that certificateFile and the bounded read apply, so a larger store is refused
  // before it replaces a file that can still be loaded.
  if (text.size() > kCertificateStoreLimit) return fail("certificate store capacity exceeded");
  auto dir = certificateRoot(s);
  if (!dir) return std::unexpected(dir.error());
  auto existing = certificateFile(dir->get());
  if (!existing && !existing.error().is(platform::kNotFound)) return std::unexpected(existing.error());
  // 17 bytes are 136 bits, which take 28 characters at five bits each. The first 26 therefore hold
  // 130 random bits and no filler.
  auto random = platform::randomBytes(17);
  if (!random) return std::unexpected(random.error());
  const std::string temp = ".store-" + platform::base32Encode(*random, false).substr(0, 26);
  // O_EXCL refuses a name that already exists, even as a link, so the file written is new.
  auto fd = platform::openAt(dir->get(), temp, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return std::unexpected(fd.error());
  // Removes the temporary file on each early return. After a successful rename the name is gone
  // and the failed unlink is ignored. It must be declared after dir and temp, since it is then
  // destroyed before them and still has an open handle and a live name.
  struct Remove {
    int dir;
    const std::string& name;
    ~Remove() { (void)platform::unlinkAt(dir, name); }
  } removeTemp{dir->get(), temp};
  // The umask can take bits from the mode given at creation, while certificateFile demands exactly
  // 0600.
  Status written = ::fchmod(fd->get(), 0600) == 0 ? Status{} : fail(platform::Error::fromErrno("chmod", errno));
  if (written) written = platform::writeAll(fd->get(), text);
  // Synced before the rename, so that a crash cannot leave store.json naming a file whose content
  // never reached the disk.
  if (written) written = platform::syncFd(fd->get());
  // Closed even after a failed write; the write error is the one reported.
  Status closed = fd->close();
  if (!written) return written;
  if (!closed) return closed;
  // Examines the target once more because writing and syncing took time. Only a private regular
  // file or no file at all may be replaced.
  auto again = certificateFile(dir->get());
  if (!again && !again.error().is(platform::kNotFound)) return std::unexpected(again.error());
  // Both names are in one directory, so the rename is atomic: a reader sees the old store or the
  // new one, complete.
  KIV_TRY(platform::renameAt(dir->get(), temp, kCertificateStoreFile));
  // Syncing the directory makes the rename itself last through a crash. A failure is ignored
  // because the new store is already in place.
  if (auto dot = platform::openDirectoryAt(dir->get(), ".")) (void)platform::syncFd(dot->get());
  return {};
}

}  // namespace kiv::management
