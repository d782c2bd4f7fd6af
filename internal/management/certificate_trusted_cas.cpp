/*
 * Serves the trusted CA list of the server's certificate store over HTTP: listing, reading,
 * importing and deleting. Reads answer straight from `s.certificates`. Import and delete build a
 * changed copy of the whole store, save it and only then install it in the server, so a failed
 * save leaves memory as it was. A CA is known by its certificate's fingerprint, which is both its
 * id in the store and the value that detects duplicates.
 */
#include "management/certificate_trusted_cas.h"

#include <algorithm>
#include <set>

#include "management/body.h"
#include "management/certificate_rules.h"
#include "management/certificate_store.h"
#include "management/server.h"
#include "platform/timefmt.h"

namespace kiv::management {

namespace {

struct caImport {
  std::string CertificatePEM;
};

platform::Status decodeValue(const json::Value& v, caImport& out, const json::DecodeOptions& o) {
  return json::readObject(v, o, {json::member("certificatePEM", out.CertificatePEM)});
}

json::Value metadata(const std::string& id, const platform::Certificate& c) {
  return json::Value{{"id", id},
                     {"fingerprint", id},
                     {"subject", c.subject()},
                     {"issuer", c.issuer()},
                     {"notBefore", platform::formatRFC3339(c.notBefore())},
                     {"notAfter", platform::formatRFC3339(c.notAfter())}};
}

// Both letter cases pass, but the lookup that follows compares ids exactly.
bool hex64(std::string_view id) {
  return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

json::Value publicCA(const std::string& id, std::string_view pem) {
  auto certs = parseCertificatePEM(pem);
  // An entry whose PEM does not parse is still listed, with only its id, so one such entry does
  // not fail the whole list.
  if (!certs) return json::Value{{"id", id}, {"fingerprint", id}};
  return metadata(id, certs->front());
}

void listCAs(Server& s, http::Response& w) {
  json::Value list = json::Value::array();
  for (const auto& ca : s.certificates.TrustedCAs) list.push_back(publicCA(ca.ID, ca.CertificatePEM));
  respond(w, 200, json::Value{{"trustedCAs", std::move(list)}});
}

void readCA(Server& s, http::Response& w, std::string_view id) {
  for (const auto& ca : s.certificates.TrustedCAs)
    if (ca.ID == id) return respond(w, 200, json::Value{{"certificatePEM", ca.CertificatePEM}});
  respondError(w, 404, "Trusted CA not found");
}

// All or nothing: one certificate that fails `validCA` refuses the whole bundle, since `list` is
// only a working copy until the save.
void importCAs(Server& s, http::Response& w, http::Request& r) {
  caImport body;
  if (!decode(w, r, body)) return;
  auto certs = parseCertificatePEM(body.CertificatePEM);
  if (!certs) return respondError(w, 400, certs.error().message());
  std::vector<trustedCARecord> list = s.certificates.TrustedCAs;
  std::set<std::string> ids;
  for (const auto& ca : list) ids.insert(ca.ID);
  // Taken once, so the certificates of one bundle are judged at the same moment.
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(s.now());
  json::Value answer = json::Value::array();
  for (const auto& c : *certs) {
    if (auto valid = validCA(c, now, true); !valid) return respondError(w, 400, valid.error().message());
    const std::string id = fingerprint(c);
    // A CA already stored or repeated in the bundle is added once but answered each time.
    // Importing A twice when A is stored leaves `list` unchanged and returns two entries.
    if (ids.insert(id).second) list.push_back({id, encodeCertificates({c})});
    answer.push_back(metadata(id, c));
  }
  // Counted after duplicates are dropped, so a full store still accepts a CA it already has.
  if (list.size() > kTrustedCACapacity) return respondError(w, 409, "trusted CA capacity reached");
  certificateStore next = s.certificates;
  next.TrustedCAs = std::move(list);
  if (!saveCertificates(s, next)) return respondError(w, 500, "could not store trusted CA");
  s.certificates = std::move(next);
  respond(w, 201, json::Value{{"trustedCAs", std::move(answer)}});
}

void deleteCA(Server& s, http::Response& w, std::string_view id) {
  if (!hex64(id)) return respondError(w, 404, "trusted CA not found");
  const auto& cas = s.certificates.TrustedCAs;
  auto at = std::find_if(cas.begin(), cas.end(), [&](const trustedCARecord& ca) { return ca.ID == id; });
  if (at == cas.end()) return respondError(w, 404, "trusted CA not found");
  // A CA that occurs in a stored chain must stay, because start-up refuses a store whose chain has
  // lost its anchor. Requests without a certificate yet have no chain to check.
  for (const auto& record : s.certificates.Certificates) {
    if (record.CertificatePEM.empty()) continue;
    auto chain = parseCertificatePEM(record.CertificatePEM);
    if (!chain) continue;
    for (const auto& c : *chain)
      if (fingerprint(c) == id)
        return respondError(w, 409, "trusted CA is used by a prepared certificate; remove that certificate request first");
  }
  certificateStore next = s.certificates;
  // `at` points into the server's own list, so its offset is applied to the copy.
  next.TrustedCAs.erase(next.TrustedCAs.begin() + (at - cas.begin()));
  if (!saveCertificates(s, next)) return respondError(w, 500, "could not remove trusted CA");
  s.certificates = std::move(next);
  respond(w, 200, json::Value{{"ok", true}});
}

}  // namespace kiv::management
