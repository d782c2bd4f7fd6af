/*
 * Serves an inventory of client certificates kept in the server's certificate store and checks
 * that inventory as a whole. A request enters through the route function, which settles path and
 * method and then lists, imports, reads or deletes. One rule, clientCertificate, judges a record
 * in each of these uses except deletion; what differs is the time it is given: the present on
 * import, the recorded import time in the store check, and zero on reading. A change is made on a
 * copy of the store, saved, and only then moved into memory, so a failed save leaves memory as it
 * was.
 */
#include "management/client_certificates.h"

#include <algorithm>

#include "management/body.h"
#include "management/certificate_rules.h"
#include "management/server.h"

namespace kiv::management {

using platform::Certificate;
using platform::fail;
using platform::Result;
using platform::Status;
using platform::SystemTime;

namespace {

constexpr std::string_view kPrefix = "/api/certificates/clients";
constexpr char kNotFound[] = "Client certificate not found";

struct importBody {
  std::string CertificatePEM;
};
Status decodeValue(const json::Value& v, importBody& out, const json::DecodeOptions& o) {
  return json::readObject(v, o, {json::member("certificatePEM", out.CertificatePEM)});
}

SystemTime asSystemTime(std::chrono::system_clock::time_point t) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
}

// Upper-case digits pass here, but the route then compares the id exactly with the stored
// fingerprint.
bool fingerprintID(std::string_view id) {
  return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The stored fingerprint of each record, in store order.
std::string recordFingerprint(const clientCertificateRecord& r) {
  // Parsed anew on each call. Text that does not parse gives an empty string, which cannot equal
  // the 64-digit id the route looks for.
  auto certs = parseCertificatePEM(r.CertificatePEM);
  return certs && !certs->empty() ? fingerprint(certs->front()) : std::string();
}

void list(const Server& s, http::Response& w) {
  json::Value rows = json::Value::array();
  // A record that fails the rule is left out instead of failing the whole list; the zero time
  // keeps expired ones in it.
  for (const auto& r : s.certificates.ClientCertificates)
    if (auto cert = clientCertificate(r, SystemTime{})) rows.push_back(clientMetadata(*cert));
  respond(w, 200, json::Value{{"certificates", std::move(rows)}});
}

void importClient(Server& s, http::Response& w, http::Request& r) {
  importBody body;
  if (!decode(w, r, body)) return;
  const auto now = s.now();
  // The instant stored here is also the one checked below, and the store rule judges the
  // certificate by it again later.
  clientCertificateRecord record{body.CertificatePEM, now};
  auto cert = clientCertificate(record, asSystemTime(now));
  if (!cert) return respondError(w, 422, cert.error().message());
  const std::string id = fingerprint(*cert);
  const auto& stored = s.certificates.ClientCertificates;
  // Compared by fingerprint, so the same certificate in another PEM layout is still a duplicate.
  if (std::any_of(stored.begin(), stored.end(), [&](const auto& c) { return recordFingerprint(c) == id; }))
    return respondError(w, 409, "Client certificate already imported");
  // The store rule allows no more; refused before anything is written.
  if (stored.size() >= kClientCertificateCapacity)
    return respondError(w, 409, "Client certificate inventory capacity exceeded");
  // The certificate's own encoding replaces the submitted text, so stray white space and odd line
  // lengths are not stored.
  record.CertificatePEM = cert->pem();
  certificateStore next = s.certificates;
  next.ClientCertificates.push_back(std::move(record));
  if (!saveCertificates(s, next)) return respondError(w, 500, "Cannot store client certificate");
  s.certificates = std::move(next);
  respond(w, 201, clientMetadata(*cert));
}

void deleteClient(Server& s, http::Response& w, std::size_t at, const std::string& id) {
  // A plain text search of the draft: the id counts wherever it stands as a whole quoted string,
  // whichever member holds it.
  if (s.state.Config.find("\"" + id + "\"") != std::string::npos)
    return respondError(w, 409, "Remove this certificate from saved VPN profile authorizations before deleting it");
  certificateStore next = s.certificates;
  next.ClientCertificates.erase(next.ClientCertificates.begin() + static_cast<std::ptrdiff_t>(at));
  if (!saveCertificates(s, next)) return respondError(w, 500, "Cannot remove client certificate");
  s.certificates = std::move(next);
  respond(w, 200, json::Value{{"ok", true}});
}

}  // namespace

Result<Certificate> clientCertificate(const clientCertificateRecord& record, SystemTime now) {
  auto certs = parseCertificatePEM(record.CertificatePEM);
  if (!certs || certs->size() != 1) return fail("Import one public client certificate");
  const Certificate& cert = certs->front();
  const auto ekus = cert.extendedKeyUsages();
  const auto usage = cert.keyUsage();
  // Client authentication must be listed by its own OID, so anyExtendedKeyUsage alone is refused.
  // A missing key usage extension is refused too, not read as unrestricted.
  if (cert.isCA() || std::find(ekus.begin(), ekus.end(), oidClientAuth) == ekus.end() || !usage ||
      (*usage & platform::kKeyUsageDigitalSignature) == 0)
    return fail("Select a client-authentication certificate with digital-signature usage");
  if (now != SystemTime{} && !cert.validAt(now)) return fail("Client certificate must be currently valid");
  return cert;
}

json::Value clientMetadata(const Certificate& cert) {
  return json::Value{{"fingerprint", fingerprint(cert)},
                     {"subject", cert.subject()},
                     {"issuer", cert.issuer()},
                     {"notBefore", platform::formatRFC3339(cert.notBefore())},
                     {"notAfter", platform::formatRFC3339(cert.notAfter())}};
}

Status validateClientCertificates(const certificateStore& store) {
  const auto& list = store.ClientCertificates;
  // Exactly 256 records pass. Import refuses once 256 are stored, so it cannot build a list that
  // fails here.
  if (list.size() > kClientCertificateCapacity) return fail("Client certificate inventory capacity exceeded");
  std::vector<std::string> seen;
  for (const auto& r : list) {
    // Valid when it was imported; one that expired since still loads.
    if (!r.ImportedAt) return fail("Invalid stored client certificate");
    auto cert = clientCertificate(r, asSystemTime(*r.ImportedAt));
    if (!cert) return fail("Invalid stored client certificate");
    std::string id = fingerprint(*cert);
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) return fail("Duplicate client certificate");
    seen.push_back(std::move(id));
  }
  return {};
}

bool clientCertificateRoute(Server& s, http::Request& r, http::Response& w) {
  const std::string_view path = r.path(), method = r.method();
  // The added slash keeps a longer name such as /api/certificates/clientsX out of this route.
  if (path != kPrefix && !path.starts_with(std::string(kPrefix) + "/")) return false;
  const std::string_view rest = path.substr(kPrefix.size());
  if (rest.empty()) {
    if (method == "GET")
      list(s, w);
    else if (method == "POST")
      importClient(s, w, r);
    else
      respondError(w, 404, kNotFound);
    return true;
  }
  const std::string_view id = rest.substr(1);
  if (!fingerprintID(id) || (method != "GET" && method != "DELETE")) {
    respondError(w, 404, kNotFound);
    return true;
  }
  const auto& stored = s.certificates.ClientCertificates;
  for (std::size_t at = 0; at < stored.size(); ++at) {
    if (recordFingerprint(stored[at]) != id) continue;
    if (method == "GET") {
      auto cert = clientCertificate(stored[at], SystemTime{});
      // Leaves the loop for the 404 below.
      if (!cert) break;
      respond(w, 200, json::Value{{"certificate", clientMetadata(*cert)}, {"certificatePEM", stored[at].CertificatePEM}});
    } else {
      // Deleting replaces the vector that `stored` refers to, so the loop must not go on
      // afterwards; the return below sees to that.
      deleteClient(s, w, at, std::string(id));
    }
    return true;
  }
  respondError(w, 404, kNotFound);
  return true;
}

}  // namespace kiv::management
