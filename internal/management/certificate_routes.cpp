/*
 * Answers the requests under /api/certificates. certificateRoute first offers a request to the VPN
 * file and client certificate routes, then matches the fixed paths, and last looks up a record by
 * its id and picks the handler by action and method. Handlers that change the store work on a
 * copy, save it, and replace s.certificates only once the save has succeeded. Provisioning and
 * trust synchronization check everything they can locally and then go through prepare to the
 * network service, relaying its answer.
 */
#include "management/certificate_routes.h"

#include <algorithm>

#include "management/body.h"
#include "management/certificate_requests.h"
#include "management/certificate_rules.h"
#include "management/certificate_trusted_cas.h"
#include "management/client_certificates.h"
#include "management/network.h"
#include "management/server.h"
#include "management/vpn_files.h"

namespace kiv::management {

namespace {

constexpr std::string_view kPrefix = "/api/certificates";
constexpr char kRouteNotFound[] = "certificate route not found";
constexpr char kHelperUnavailable[] = "Certificate deployment helper unavailable";

// Shared by the import of a signed chain and the inspection of a pasted certificate.
struct pemBody {
  std::string CertificatePEM;
};
platform::Status decodeValue(const json::Value& v, pemBody& out, const json::DecodeOptions& o) {
  return json::readObject(v, o, {json::member("certificatePEM", out.CertificatePEM)});
}

struct serviceBody {
  std::string Service;
};
platform::Status decodeValue(const json::Value& v, serviceBody& out, const json::DecodeOptions& o) {
  return json::readObject(v, o, {json::member("service", out.Service)});
}

// Has no members to read, but lets applyCertificateTrust put its body through the same decoding as
// the other handlers.
struct emptyBody {};
platform::Status decodeValue(const json::Value& v, emptyBody&, const json::DecodeOptions& o) {
  return json::readObject(v, o, {});
}

// Gives the server's clock as the nanosecond time that validateSigned and validCA take.
platform::SystemTime now(const Server& s) { return std::chrono::time_point_cast<std::chrono::nanoseconds>(s.now()); }

// Checks the form only. Upper-case digits pass, but the later lookup compares ids exactly, so an
// id in the wrong case ends as "certificate request not found".
bool hex32(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

void listCertificates(Server& s, http::Response& w) {
  json::Value list = json::Value::array();
  for (const auto& record : s.certificates.Certificates) list.push_back(publicCertificate(record));
  respond(w, 200, json::Value{{"certificates", std::move(list)}});
}

// Adds the two public PEM texts to the public view; the private key is not among them. Before an
// import certificatePEM is an empty string.
void readCertificate(http::Response& w, const certificateRecord& record) {
  json::Value v = publicCertificate(record);
  v["csrPEM"] = record.CSRPEM;
  v["certificatePEM"] = record.CertificatePEM;
  respond(w, 200, v);
}

// The index must come from a lookup in the current s.certificates. If the save fails, the list in
// memory still holds the record and agrees with what was last stored.
void deleteCertificate(Server& s, http::Response& w, std::size_t at) {
  certificateStore next = s.certificates;
  next.Certificates.erase(next.Certificates.begin() + static_cast<std::ptrdiff_t>(at));
  if (!saveCertificates(s, next)) return respondError(w, 500, "could not remove certificate request");
  s.certificates = std::move(next);
  respond(w, 200, json::Value{{"ok", true}});
}

void importSigned(Server& s, http::Response& w, http::Request& r, std::size_t at) {
  pemBody body;
  if (!decode(w, r, body)) return;
  // One instant for the check and the record, so a reload checks the chain at
  // the very time it was accepted.
  const auto importedAt = s.now();
  auto chain = validateSigned(body.CertificatePEM, s.certificates.TrustedCAs,
                              std::chrono::time_point_cast<std::chrono::nanoseconds>(importedAt),
                              s.certificates.Certificates[at]);
  if (!chain) return respondError(w, 400, chain.error().message());
  certificateStore next = s.certificates;
  // This reference points into the copy and must not be used after the move below, which is why
  // the answer indexes s.certificates again.
  certificateRecord& record = next.Certificates[at];
  // Stores the verified chain re-encoded, leaf first and trust anchor last, rather than the text
  // that was pasted.
  record.CertificatePEM = encodeCertificates(*chain);
  record.ImportedAt = importedAt;
  if (!saveCertificates(s, next)) return respondError(w, 500, "could not store signed certificate");
  s.certificates = std::move(next);
  respond(w, 200, publicCertificate(s.certificates.Certificates[at]));
}

// The one call to kiv-network, with `mu` released around it; its answer goes
// back unchanged.
void prepare(Server& s, http::Response& w, http::Request& r, const std::string& id, const std::string& service,
             std::string_view failed) {
  auto reply = releasedCall(s, r, "/certificates/prepare",
                            json::encode(json::Value{{"certificateId", id}, {"service", service}}));
  // Only a call without a reply becomes a 503 with the caller's text; a reply that reports an
  // error is relayed like any other.
  if (!reply) return respondError(w, 503, failed);
  relay(w, *reply);
}

}  // namespace

void inspectCertificateIdentities(Server&, http::Response& w, http::Request& r) {
  pemBody body;
  if (!decode(w, r, body)) return;
  // Looks at the raw text before parsing, so any label ending in these words, such as "RSA PRIVATE
  // KEY", is refused wherever it stands in the body.
  if (body.CertificatePEM.find("PRIVATE KEY") != std::string::npos)
    return respondError(w, 400, "only public PEM CERTIFICATE blocks are accepted");
  auto certs = parseCertificatePEM(body.CertificatePEM);
  if (!certs) return respondError(w, 400, certs.error().message());
  const auto& leaf = certs->front();
  if (leaf.isCA()) return respondError(w, 400, "provide a leaf certificate first, not a CA certificate");
  std::vector<std::string> names;
  for (std::string name : leaf.dnsNames()) {
    // Lowers ASCII letters only, independent of the locale, before the duplicate check:
    // "Gw.Example" and "gw.example" give one entry. Names that fail validDNS are dropped without
    // failing the request, and the certificate's order is kept.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (validDNS(name) && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  respond(w, 200, json::Value{{"dnsNames", names}, {"fingerprint", fingerprint(leaf)}});
}

// Takes the record by value, so it does not depend on s.certificates staying unchanged while
// prepare has the lock released.
void provisionCertificate(Server& s, http::Response& w, http::Request& r, certificateRecord record) {
  serviceBody body;
  if (!decode(w, r, body)) return;
  const std::string& service = body.Service;
  if (service != "ssl" && service != "ike" && service != "web")
    return respondError(w, 422, "Select a supported certificate service");
  if (record.CertificatePEM.empty()) return respondError(w, 422, "Import the signed certificate first");
  // A web certificate also serves "ssl", but not the other way round: with only Web set, "ssl" and
  // "web" are allowed and "ike" is refused.
  const bool allowed = service == "ssl" ? (record.SSL || record.Web) : service == "ike" ? record.VPN : record.Web;
  if (!allowed) return respondError(w, 422, "Certificate purpose does not match this service");
  // Verified again although the import did so, because the chain may have expired or the trusted
  // CAs may have changed since.
  auto chain = validateSigned(record.CertificatePEM, s.certificates.TrustedCAs, now(s), record);
  if (!chain) return respondError(w, 422, chain.error().message());
  if (!s.options.NetworkControl) return respondError(w, 503, kHelperUnavailable);
  // requireNetworkIdle has already answered when it returns false, as decode has above, so nothing
  // more may be written.
  if (!requireNetworkIdle(s, w, r)) return;
  prepare(s, w, r, record.ID, service, "Certificate preparation did not complete; check its status before retrying");
}

void applyCertificateTrust(Server& s, http::Response& w, http::Request& r) {
  emptyBody body;
  if (!decode(w, r, body)) return;
  if (!s.options.NetworkControl) return respondError(w, 503, kHelperUnavailable);
  if (!requireNetworkIdle(s, w, r)) return;
  // One instant serves for the whole list, and a single CA that fails stops the hand-over before
  // anything is sent.
  const auto t = now(s);
  for (const auto& ca : s.certificates.TrustedCAs) {
    auto certs = parseCertificatePEM(ca.CertificatePEM);
    if (!certs || !validCA(certs->front(), t, true)) return respondError(w, 422, "A trusted CA is invalid or expired");
  }
  // The empty id goes with the service "trust", which concerns the whole CA list and no single
  // certificate.
  prepare(s, w, r, "", "trust", "Trust synchronization did not complete; check its status before retrying");
}

// Returns false only for a path outside the prefix; otherwise the request has been answered, if
// only with a 404.
bool certificateRoute(Server& s, http::Request& r, http::Response& w, currentSession&) {
  if (vpnFileRoute(s, r, w) || clientCertificateRoute(s, r, w)) return true;
  const std::string_view path = r.path();
  // Requires the end of the path or a slash after the prefix, so "/api/certificatesx" is not
  // claimed.
  if (path != kPrefix && !path.starts_with(std::string(kPrefix) + "/")) return false;
  const std::string_view rest = path.substr(kPrefix.size());
  const std::string_view method = r.method();
  if (rest.empty() && method == "GET") {
    listCertificates(s, w);
    return true;
  }
  if (method == "POST") {
    if (rest == "/inspect-identities") {
      inspectCertificateIdentities(s, w, r);
      return true;
    }
    if (rest == "/trust/apply") {
      applyCertificateTrust(s, w, r);
      return true;
    }
    if (rest == "/csr") {
      createCSR(s, w, r);
      return true;
    }
  }
  // Other methods fall through to the id check below, where "trusted-cas" is not 32 hex digits and
  // gets the 404.
  if (rest == "/trusted-cas" && (method == "GET" || method == "POST")) {
    if (method == "GET")
      listCAs(s, w);
    else
      importCAs(s, w, r);
    return true;
  }
  constexpr std::string_view kCAPrefix = "/trusted-cas/";
  if (rest.starts_with(kCAPrefix) && (method == "GET" || method == "DELETE")) {
    const std::string_view id = rest.substr(kCAPrefix.size());
    if (method == "GET")
      readCA(s, w, id);
    else
      deleteCA(s, w, id);
    return true;
  }
  // For "/<id>/import" this gives the id and the action "import". A trailing slash as in "/<id>/"
  // gives an empty action too, so the read and delete branches test slash itself and such a path
  // ends in a 404.
  std::string_view segments = rest.starts_with("/") ? rest.substr(1) : rest;
  const auto slash = segments.find('/');
  const std::string_view id = segments.substr(0, slash);
  const std::string_view action = slash == std::string_view::npos ? std::string_view() : segments.substr(slash + 1);
  if (action.find('/') != std::string_view::npos || !hex32(id)) {
    respondError(w, 404, kRouteNotFound);
    return true;
  }
  const auto& list = s.certificates.Certificates;
  auto found = std::find_if(list.begin(), list.end(), [&](const certificateRecord& c) { return c.ID == id; });
  if (found == list.end()) {
    respondError(w, 404, "certificate request not found");
    return true;
  }
  // Delete and import get the index because they change a copy of the store, where an iterator
  // into the current list would be of no use.
  const auto at = static_cast<std::size_t>(found - list.begin());
  if (slash == std::string_view::npos && method == "GET")
    readCertificate(w, *found);
  else if (slash == std::string_view::npos && method == "DELETE")
    deleteCertificate(s, w, at);
  else if (action == "provision" && method == "POST")
    provisionCertificate(s, w, r, *found);
  else if (action == "import" && method == "POST")
    importSigned(s, w, r, at);
  else
    respondError(w, 404, kRouteNotFound);
  return true;
}

}  // namespace kiv::management
