/*
 * Decides whether bindings and records are well formed, and makes the digests and random IDs that
 * go into them. Record::ValidateStructure tests the shared fields and the embedded binding first,
 * then the rules of the record's Kind; Record::Validate adds the time window. Each failure gives
 * the same ErrInvalid, without saying which rule was broken.
 */
#include "ppkexchange/types.h"

#include <arpa/inet.h>

#include <re2/re2.h>

#include <cstdio>

#include "platform/encoding.h"
#include "platform/ipv4.h"

namespace kiv::ppkexchange {

namespace {

// Allows 1 to 253 characters, starting and ending with a letter or digit. Consecutive dots pass
// the pattern, so validGateway tests for them separately.
const RE2& dnsName() {
  static const RE2 re("^[a-z0-9](?:[a-z0-9.-]{0,251}[a-z0-9])?$");
  return re;
}

// RFC 5952: lower case, no leading zeros, the longest run of two or more zero
// fields (the first of equal runs) as "::". Written here rather than taken
// from inet_ntop, which prints ::a.b.c.d for the deprecated compatible form.
std::string canonicalIPv6(const unsigned char (&b)[16]) {
  unsigned fields[8];
  for (int i = 0; i < 8; ++i) fields[i] = static_cast<unsigned>(b[2 * i]) << 8 | b[2 * i + 1];
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (fields[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && fields[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 has two runs of
    // two and becomes 2001:db8::1:0:0:1.
    if (j - i > bestLen) best = i, bestLen = j - i;
    i = j;
  }
  // A lone zero field is written as 0.
  if (bestLen < 2) best = -1;
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own increment takes the last step: a run of two at field 2 moves i to 3 here,
      // then to 4.
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", fields[i]);
    out += buf;
  }
  return out;
}

// Accepts an IPv4 address, a canonical IPv6 address or a lower-case DNS name. Text with a colon
// that does not parse as IPv6 falls through to the name pattern, which has no colon and refuses
// it.
bool validGateway(const std::string& g) {
  if (platform::parseIPv4(g)) return true;
  unsigned char v6[16];
  if (g.find(':') != std::string::npos && inet_pton(AF_INET6, g.c_str(), v6) == 1) {
    // A mapped IPv4 address is canonically written as the plain address,
    // which is not what this text is.
    static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(mapped, mapped + 12, v6)) return false;
    // Only one spelling passes: 2001:db8::1 is accepted, 2001:DB8::1 and 2001:db8:0::1 are not.
    return g == canonicalIPv6(v6);
  }
  return RE2::FullMatch(g, dnsName()) && g.find("..") == std::string::npos;
}

bool boundEndpoint(const Binding& b, const std::string& id) {
  return id == b.ClientID || id == b.GatewayID;
}

Status invalid() { return std::unexpected(ErrInvalid); }

}  // namespace

// Accepts printable ASCII without the space; the limit counts bytes.
bool identifier(std::string_view s, std::size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (unsigned char c : s)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

bool digestValid(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Status Binding::Validate() const {
  if (!identifier(KeyID, 255) || !identifier(ClientID, 128) || !identifier(GatewayID, 128) ||
      ClientID == GatewayID)
    return invalid();
  if (Version == 0) return invalid();
  if (Layer != "inner" && Layer != "outer") return invalid();
  if (!validGateway(Gateway)) return invalid();
  return {};
}

// ValidateStructure accepts exactly these values, so changing one also makes stored tokens with
// the old values invalid.
Provenance DefaultProvenance() {
  return {"Velkaron", "HashDRBG-SHA512-JavaSecureRandom", 256, "not-evaluated"};
}

Status Record::ValidateStructure() const {
  if (Version != RecordVersion) return invalid();
  if (!identifier(ID, 128) || !identifier(IssuerID, 128) || !identifier(RecipientID, 128) ||
      IssuerID == RecipientID)
    return invalid();
  if (!Binding.Validate()) return invalid();
  if (!(Provenance == DefaultProvenance())) return invalid();
  if (Sequence == 0 || IssuedAt <= 0 || NotBefore < IssuedAt || ExpiresAt <= NotBefore)
    return invalid();
  // Issuer-made records travel to a bound endpoint; a receipt travels back.
  const bool fromIssuer = boundEndpoint(Binding, RecipientID) && !boundEndpoint(Binding, IssuerID);
  if (Kind == "install") {
    if (!fromIssuer || Status != "staged" || Key.size() != 32 || !PackageID.empty() ||
        !PackageDigest.empty() || !ReceiptDigests.empty())
      return invalid();
    return {};
  }
  if (Kind == "receipt") {
    if (!boundEndpoint(Binding, IssuerID) || boundEndpoint(Binding, RecipientID) ||
        Status != "staged" || !Key.empty() || !identifier(PackageID, 128) ||
        !digestValid(PackageDigest) || !ReceiptDigests.empty())
      return invalid();
    return {};
  }
  if (Kind == "lifecycle") {
    if (!fromIssuer || !Key.empty() || !identifier(PackageID, 128) || !digestValid(PackageDigest))
      return invalid();
    // Exactly two distinct digests are required, and validLifecycle relies on that when it indexes
    // both.
    if (Status == "active") {
      if (ReceiptDigests.size() != 2 || !digestValid(ReceiptDigests[0]) ||
          !digestValid(ReceiptDigests[1]) || ReceiptDigests[0] == ReceiptDigests[1])
        return invalid();
      return {};
    }
    // A withdrawal must name no receipts, and any other status is refused.
    if ((Status == "revoked" || Status == "superseded") && ReceiptDigests.empty()) return {};
    return invalid();
  }
  return invalid();
}

Status Record::Validate(std::chrono::system_clock::time_point now) const {
  KIV_TRY(ValidateStructure());
  const std::int64_t t =
      std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  // The start is included and the end is not: 100 to 110 covers seconds 100 to 109.
  if (!(NotBefore <= t && t < ExpiresAt)) return invalid();
  return {};
}

std::string Digest(std::string_view token) { return platform::hexEncode(platform::sha256(token)); }

Result<std::string> NewID() {
  auto b = platform::randomBytes(16);
  if (!b) return std::unexpected(ErrInvalid);
  return platform::hexEncode(*b);
}

}  // namespace kiv::ppkexchange
