// The CRL of the staged gateway files fetched from the CA's distribution point:
// plain HTTP through the management VRF, to a screened address only.
#include <arpa/inet.h>

#include <re2/re2.h>

#include <cstring>

#include "management/body.h"
#include "management/server.h"
#include "management/vpn_files.h"
#include "platform/https_client.h"
#include "servicecontext/dial.h"

namespace kiv::management {

using platform::fail;
using platform::Result;
using platform::Status;

namespace {

using namespace std::chrono_literals;

constexpr char kURLRule[] = "CRL URL must be an explicit HTTP file URL without credentials, query or fragment";
constexpr char kFetchFailed[] = "CRL fetch failed; redirects and prohibited addresses are not allowed";
constexpr char kTooLarge[] = "CRL response exceeds 96 KiB or could not be read";
// Serves twice: as the client's own timeout and, in fetchVPNCRL, as the deadline of the context
// that also covers the name lookup.
constexpr auto kFetchLimit = 8s;

struct fetchBody {
  std::string URL;
};
Status decodeValue(const json::Value& v, fetchBody& out, const json::DecodeOptions& o) {
  return json::readObject(v, o, {json::member("url", out.URL)});
}

bool prohibitedIPv4(const unsigned char* a) {
  const std::uint32_t v = (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
  return v == 0x646464c8u       // 100.100.100.200, a cloud metadata service
         || v == 0xffffffffu    // limited broadcast
         || v == 0              // unspecified
         || a[0] == 127         // loopback
         || (a[0] == 169 && a[1] == 254)  // link-local
         || (a[0] >= 224 && a[0] <= 239);  // multicast
}

}  // namespace

// The pattern must cover the whole text, so a character outside its classes, such as @, ?, # or %,
// refuses the URL before it is parsed. The path needs at least one character after the first slash
// and a port has one to five digits, so :123456 fails. Both checks give the same message.
Result<platform::URL> validCRLURL(std::string_view text) {
  static const RE2 shape(R"(http://[A-Za-z0-9.-]+(?::[0-9]{1,5})?/[A-Za-z0-9/_.-]+)");
  if (text.size() > kCRLURLLimit || !RE2::FullMatch(text, shape)) return fail(kURLRule);
  auto u = platform::parseURL(text);
  if (!u || u->scheme != "http" || u->hostname.empty() || u->userinfo || u->query || u->fragment) return fail(kURLRule);
  return u;
}

// Takes a literal address only; text that inet_pton reads as neither family is refused.
bool crlAddressAllowed(std::string_view address) {
  const std::string text(address);
  unsigned char a[16] = {};
  if (inet_pton(AF_INET, text.c_str(), a) == 1) return !prohibitedIPv4(a);
  if (inet_pton(AF_INET6, text.c_str(), a) != 1) return false;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a, mapped, 12) == 0) return !prohibitedIPv4(a + 12);
  static const unsigned char zero[16] = {};
  const bool unspecified = std::memcmp(a, zero, 16) == 0;
  const bool loopback = std::memcmp(a, zero, 15) == 0 && a[15] == 1;
  // The mask keeps the top two bits of the second byte, which covers fe80 through febf: 0xbf &
  // 0xc0 is 0x80, but 0xc0 & 0xc0 is not.
  const bool linkLocal = a[0] == 0xfe && (a[1] & 0xc0) == 0x80;
  const bool multicast = a[0] == 0xff;
  return !(unspecified || loopback || linkLocal || multicast);
}

// A body with a PEM marker anywhere passes unchanged, because fetchVPNCRL hands the result to
// normalizeVPNFile for the strict parse. Other bodies must be DER and are re-encoded, so the
// caller gets PEM text either way.
Result<std::string> crlBodyPEM(std::string_view body) {
  if (body.find("-----BEGIN") != std::string_view::npos) return std::string(body);
  auto crl = platform::parseRevocationListDER(body);
  if (!crl) return fail("CRL response is neither PEM nor DER X.509 CRL");
  return crl->pem();
}

Result<std::string> fetchCRL(const platform::Context& ctx, std::string_view url) {
  auto parsed = validCRLURL(url);
  if (!parsed) return std::unexpected(parsed.error());
  auto dialer = servicecontext::ManagementDialer();
  if (!dialer) return std::unexpected(dialer.error());
  auto addresses = dialer->resolve(ctx, "ip", parsed->hostname);
  if (!addresses || addresses->empty()) return fail("CRL host could not be resolved");
  // One prohibited address refuses the whole host, even though only the first address is dialled.
  for (const auto& a : *addresses)
    if (!crlAddressAllowed(a)) return fail("CRL host resolves to a prohibited local or metadata address");

  // The one screened address is the only one the client may reach: no second
  // lookup can hand it another.
  platform::https::Options o;
  o.systemRoots = false;
  o.plainHTTP = true;
  o.timeout = kFetchLimit;
  o.handshake = 4s;
  o.headerTimeout = 4s;
  o.maxBodyBytes = kVPNFileLimit;
  // The route ignores the host it is asked for and answers with the captured address. With an
  // empty VRF name the socket stays unbound.
  o.route = [address = addresses->front(), vrf = dialer->vrf()](const platform::Context&,
                                                                  std::string_view) -> Result<platform::https::Route> {
    return platform::https::Route{{address}, [vrf](int fd) -> Status {
                                    if (vrf.empty()) return {};
                                    return servicecontext::bindControl(fd, vrf);
                                  }};
  };
  auto client = platform::https::Client::make(std::move(o));
  if (!client) return fail("invalid CRL request");
  auto answer = client->send(ctx, {.method = "GET", .url = std::string(url)});
  if (!answer) {
    if (answer.error().is(platform::https::kBodyTooLarge)) return fail(kTooLarge);
    return fail(kFetchFailed);
  }
  // A redirect counts as a failure even when its target would pass the rules.
  if (answer->status >= 300 && answer->status < 400) return fail(kFetchFailed);
  if (answer->status != 200) return fail("CRL server did not return HTTP 200");
  if (answer->body.size() > kVPNFileLimit) return fail(kTooLarge);
  return crlBodyPEM(answer->body);
}

// A failed fetch or check still answers 200 with the inventory, whose crlFetch entry carries the
// error. A refused URL answers 400 and records nothing; a failed save answers 500.
void fetchVPNCRL(Server& s, http::Request& r, http::Response& w) {
  fetchBody body;
  if (!decode(w, r, body)) return;
  if (auto u = validCRLURL(body.URL); !u) return respondError(w, 400, u.error().message());
  // The server lock stays held: the fetch is bounded and nothing else may
  // change the staged set meanwhile.
  const platform::Context ctx = r.context().withTimeout(kFetchLimit);
  auto fetched = fetchCRL(ctx, body.URL);
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(s.now());
  Result<std::string> text = fetched ? normalizeVPNFile("crl", *fetched, now, true) : fetched;
  const auto t = s.now();
  // Changes go into a copy, so a failed save leaves the store in memory as it was.
  certificateStore next = s.certificates;
  next.CRLFetch = vpnCRLFetch{body.URL, "succeeded", t, ""};
  std::string failure;
  if (!text) {
    failure = text.error().message();
  } else {
    auto files = next.VPNFiles;
    files["crl"] = vpnFileRecord{std::move(*text), kFetchedCRLName, t};
    // Only crlErr blocks staging. A CRL that revokes the staged gateway certificate sets certErr
    // instead and is still taken in.
    auto check = vpnSetValidation(files, std::chrono::time_point_cast<std::chrono::nanoseconds>(s.now()));
    if (!check.crlErr.empty())
      failure = check.crlErr;
    else
      next.VPNFiles = std::move(files);
  }
  if (!failure.empty()) {
    next.CRLFetch.Status = "failed";
    next.CRLFetch.Error = failure;
  }
  if (!saveCertificates(s, next)) return respondError(w, 500, "could not save CRL fetch status");
  s.certificates = std::move(next);
  vpnFileInventory(s, w);
}

}  // namespace kiv::management
