// The discovery document: the SSL entries of the group, then whatever the
// additional source (the IKEv2 catalogue) offers, asked again on every request.
#include "sslgateway/discovery.h"

#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/utf8.h"
#include "sslgateway/profiles.h"
#include "sslgateway/server_http.h"

namespace kiv::sslgateway {

namespace json = platform::json;
namespace http = platform::http;

namespace {

constexpr std::size_t kMaxAdditional = 32;

// One code point at the front of valid UTF-8 text, and its length.
std::pair<char32_t, std::size_t> rune(std::string_view s) {
  // Going through unsigned char stops a byte such as 0xC3 from being sign-extended where char is
  // signed, which would break the range tests below.
  auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  char32_t c = b(0);
  if (c < 0x80) return {c, 1};
  // The lead byte gives the high bits and each following byte six more: C3 A9 becomes 3 << 6 |
  // 0x29, which is U+00E9. Nothing checks the length here, so the text must be validated and not
  // empty.
  if (c < 0xE0) return {(c & 0x1F) << 6 | (b(1) & 0x3F), 2};
  if (c < 0xF0) return {(c & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F), 3};
  return {(c & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F), 4};
}

bool unicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

// The UTF-8 check has to come before the loop, since rune reads continuation bytes unchecked.
// Length is counted in code points, so a two-byte letter counts once. White space is refused only
// at the ends; a space between words passes.
bool validDisplayName(std::string_view name, std::size_t maxRunes) {
  if (name.empty() || !platform::validUTF8(name)) return false;
  std::size_t runes = 0;
  char32_t first = 0, last = 0;
  for (std::size_t i = 0; i < name.size();) {
    auto [c, n] = rune(name.substr(i));
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
    if (runes == 0) first = c;
    last = c;
    ++runes;
    i += n;
  }
  return runes <= maxRunes && !unicodeSpace(first) && !unicodeSpace(last);
}

// The first four keys are always written, even when empty; the others are left out when empty.
json::Value toValue(const DiscoveryProfile& p) {
  json::Value v = json::Value::object();
  v["id"] = p.ID;
  v["name"] = p.Name;
  v["protocol"] = p.Protocol;
  v["auth_method"] = p.AuthMethod;
  if (!p.EAPMethod.empty()) v["eap_method"] = p.EAPMethod;
  if (!p.RemoteID.empty()) v["remote_id"] = p.RemoteID;
  if (!p.ClientID.empty()) v["client_id"] = p.ClientID;
  if (!p.ProbeTarget.empty()) v["probe_target"] = p.ProbeTarget;
  if (!p.Proposal.empty()) v["proposal"] = p.Proposal;
  if (!p.ESPProposal.empty()) v["esp_proposal"] = p.ESPProposal;
  return v;
}

DiscoveryProfile sslDiscoveryEntry(const Config& c) {
  // The explicit length 4 keeps the NUL between the prefix and the name; without it the string
  // would end at "ssl".
  std::string digest = platform::sha256(std::string("ssl\0", 4) + c.ProfileName);
  DiscoveryProfile p;
  // Sixteen digest bytes make 32 hex digits, so an id has 36 characters. It stays the same while
  // the name does, and renaming a profile changes it.
  p.ID = "ssl-" + platform::hexEncode(std::string_view(digest).substr(0, 16));
  p.Name = c.ProfileName;
  p.Protocol = "ssl";
  // Any mode other than "certificate" is announced as a user name and password.
  p.AuthMethod = c.AuthMode == "certificate" ? "certificate" : "username-password";
  p.ProbeTarget = c.ProbeTarget;
  return p;
}

std::string discoveryDocument(const std::vector<DiscoveryProfile>& profiles) {
  json::Value doc = json::Value::object();
  doc["vendor"] = "kiv";
  doc["version"] = 1;
  json::Value list = json::Value::array();
  for (const auto& p : profiles) list.push_back(toValue(p));
  doc["profiles"] = std::move(list);
  return json::encode(doc, json::EncodeOptions{.finalNewline = true});
}

void Profiles::discovery(http::Response& w, http::Request& r) {
  // Set before the method check, so the 405 answer carries both headers too.
  w.setHeader("Cache-Control", "no-store");
  w.setHeader("X-Content-Type-Options", "nosniff");
  if (r.method() != "GET" && r.method() != "HEAD") {
    w.setHeader("Allow", "GET, HEAD");
    return answerError(w, 405, "Method not allowed");
  }
  std::vector<DiscoveryProfile> entries;
  for (const auto& m : members) entries.push_back(sslDiscoveryEntry(m->cfg));
  if (AdditionalDiscovery) {
    auto extra = AdditionalDiscovery();
    // An oversized list is dropped whole, not cut: 32 extra entries are all added, 33 add none,
    // and the SSL entries are served either way.
    if (extra.size() <= kMaxAdditional) entries.insert(entries.end(), extra.begin(), extra.end());
  }
  w.setHeader("Content-Type", "application/json");
  w.setStatus(200);
  // A HEAD answer carries the length of this body but not the body.
  w.write(discoveryDocument(entries));
}

}  // namespace kiv::sslgateway
