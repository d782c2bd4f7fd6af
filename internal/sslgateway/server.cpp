#include "sslgateway/server.h"

#include <algorithm>
#include <chrono>

namespace kiv::sslgateway {

namespace json = platform::json;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

const std::vector<std::string> kNone;

const std::vector<std::string>& list(const std::optional<std::vector<std::string>>& l) {
  return l ? *l : kNone;
}

bool lowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// One UTF-8 sequence at the front of `s` when it is Unicode white space; its
// length, else 0.
std::size_t spaceAt(std::string_view s) {
  static constexpr std::string_view kSpaces[] = {"\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80",
                                                 "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
                                                 "\xe2\x81\x9f", "\xe3\x80\x80"};
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // U+2000 to U+200A
  if (s.size() >= 3 && c == 0xe2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8a) {
    return 3;
  }
  for (auto sp : kSpaces) {
    if (s.starts_with(sp)) return sp.size();
  }
  return 0;
}

// Nothing is left of `s` once white space is trimmed from both ends.
bool blankText(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = spaceAt(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

platform::Error err(const char* message) { return platform::Error(message); }

}  // namespace

bool Server::allowedAddress(IPv4 a) const {
  if (!globalUnicast(a)) return false;
  for (const auto& d : denied) {
    if (d.contains(a)) return false;
  }
  for (const auto& n : allowed) {
    if (n.contains(a)) return true;
  }
  return false;
}

bool Server::current(const grant& g) const {
  bool certificate = cfg.AuthMode == "certificate";
  if (certificate && cfg.CertificatePolicy == "ca") {
    return !g.cert.empty() && g.revision == 0 &&
           SystemTime(std::chrono::system_clock::now()) < cfg.CertificateDeadline;
  }
  if (grantAuth != nullptr) return grantAuth->ActiveGrant(g.user, g.revision, certificate);
  if (!auth) return false;
  auto revision = auth->ActiveRevision(g.user, certificate);
  return revision && *revision == g.revision;
}

std::optional<std::string_view> Server::clientPacketDrop(std::string_view packet,
                                                         IPv4 assigned) const {
  auto addr = ipv4Packet(packet);
  if (!addr) return "invalid_ipv4_packet";
  if (addr->source != assigned) return "source_address_mismatch";
  if (!allowedAddress(addr->destination)) return "destination_not_allowed";
  if (managementHTTPS.contains(addr->destination) && !managementHTTPSPacket(packet, 22)) {
    return "management_service_not_allowed";
  }
  return std::nullopt;
}

std::optional<IPv4> Server::devicePacketDestination(std::string_view packet) const {
  auto addr = ipv4Packet(packet);
  if (!addr || !allowedAddress(addr->source)) return std::nullopt;
  if (managementHTTPS.contains(addr->source) && !managementHTTPSPacket(packet, 20)) {
    return std::nullopt;
  }
  return addr->destination;
}

Result<std::shared_ptr<Server>> New(std::shared_ptr<Authenticator> authenticator,
                                    std::shared_ptr<PacketDevice> device, Config c) {
  const bool certificate = c.AuthMode == "certificate";
  const bool caPolicy = c.CertificatePolicy == "ca";
  if (!authenticator && !(certificate && caPolicy)) {
    return fail(err("invalid gateway dependencies or authentication mode"));
  }
  if (!device || (c.AuthMode != "password" && !certificate)) {
    return fail(err("invalid gateway dependencies or authentication mode"));
  }
  if (c.MaxSessions < 1 || c.MaxSessions > 256 || c.SessionSeconds < 60 ||
      c.SessionSeconds > 3600) {
    return fail(err("invalid gateway session limits"));
  }
  if (list(c.AllowedNetworks).empty() || list(c.DeniedNetworks).empty() || list(c.DNS).empty()) {
    return fail(err("explicit protected, management-exclusion and DNS networks are required"));
  }

  auto s = std::make_shared<Server>();
  for (auto [texts, out] :
       {std::pair{&c.AllowedNetworks, &s->allowed}, std::pair{&c.DeniedNetworks, &s->denied}}) {
    for (const auto& text : **texts) {
      auto prefix = parseIPv4Prefix(text);
      if (!prefix || !prefix->canonical()) return fail(err("invalid gateway network"));
      out->push_back(*prefix);
    }
  }

  auto start = parseIPv4(c.PoolStart);
  auto end = parseIPv4(c.PoolEnd);
  if (!start || !end || *end < *start) return fail(err("invalid address pool"));
  // Only the denied networks bound the pool; the allowed ones are what clients
  // reach, not where they live.
  for (std::uint64_t a = *start; a <= *end; ++a) {
    auto address = static_cast<IPv4>(a);
    bool deniedAddress = false;
    for (const auto& d : s->denied) deniedAddress = deniedAddress || d.contains(address);
    if (!globalUnicast(address) || deniedAddress || s->addresses.size() >= 256) {
      return fail(err("invalid or oversized address pool"));
    }
    s->addresses.push_back(address);
  }

  for (const auto& text : *c.DNS) {
    auto address = parseIPv4(text);
    if (!address || !s->allowedAddress(*address)) {
      return fail(err("DNS must lie in an authorized network"));
    }
  }

  if (c.ManagementHTTPSAddresses.size() > 32) {
    return fail(err("too many management HTTPS addresses"));
  }
  for (const auto& text : c.ManagementHTTPSAddresses) {
    auto address = parseIPv4(text);
    bool asDNS = std::find(c.DNS->begin(), c.DNS->end(), text) != c.DNS->end();
    if (!address || !s->allowedAddress(*address) || asDNS ||
        !s->managementHTTPS.insert(*address).second) {
      return fail(err("invalid management HTTPS policy"));
    }
  }

  const bool noUsers = !c.CertificateUsers || c.CertificateUsers->empty();
  if (!c.CertificatePolicy.empty() &&
      (!caPolicy || !certificate || !noUsers || !c.CertificateVerifier)) {
    return fail(err("invalid certificate CA policy"));
  }
  if (certificate && (!(SystemTime(std::chrono::system_clock::now()) < c.CertificateDeadline) ||
                      (!caPolicy && noUsers))) {
    return fail(err("certificate trust and a current authorization deadline are required"));
  }
  if (c.CertificateUsers) {
    for (const auto& [fingerprint, user] : *c.CertificateUsers) {
      if (!lowerHex64(fingerprint) || blankText(user)) {
        return fail(err("invalid certificate principal mapping"));
      }
    }
  }

  s->cfg = std::move(c);
  s->auth = std::move(authenticator);
  s->device = std::move(device);
  s->mu = std::make_shared<std::mutex>();
  s->deviceWrite = std::make_shared<std::mutex>();
  s->contextAuth = dynamic_cast<ContextAuthenticator*>(s->auth.get());
  s->grantAuth = dynamic_cast<GrantAuthenticator*>(s->auth.get());
  s->accounting = dynamic_cast<SessionAccounting*>(s->auth.get());
  return s;
}

json::Value toValue(const Config& c) {
  auto nullable = [](const std::optional<std::vector<std::string>>& l) {
    return l ? json::Value(*l) : json::Value(nullptr);
  };
  json::Value v = json::Value::object();
  if (!c.ProfileName.empty()) v["profile_name"] = c.ProfileName;
  if (!c.ManagementHTTPSAddresses.empty()) {
    v["management_https_addresses"] = c.ManagementHTTPSAddresses;
  }
  v["auth_mode"] = c.AuthMode;
  v["pool_start"] = c.PoolStart;
  v["pool_end"] = c.PoolEnd;
  v["dns"] = nullable(c.DNS);
  v["allowed_networks"] = nullable(c.AllowedNetworks);
  v["denied_networks"] = nullable(c.DeniedNetworks);
  if (!c.CertificatePolicy.empty()) v["certificate_policy"] = c.CertificatePolicy;
  if (c.CertificateUsers) {
    json::Value users = json::Value::object();
    for (const auto& [k, name] : *c.CertificateUsers) users[k] = name;  // std::map: byte order
    v["certificate_users"] = std::move(users);
  } else {
    v["certificate_users"] = nullptr;
  }
  v["max_sessions"] = c.MaxSessions;
  v["session_seconds"] = c.SessionSeconds;
  return v;
}

Status decodeValue(const json::Value& v, Config& c, const json::DecodeOptions& o) {
  return json::readObject(
      v, o,
      {json::member("profile_name", c.ProfileName),
       json::member("management_https_addresses", c.ManagementHTTPSAddresses),
       json::member("auth_mode", c.AuthMode), json::member("pool_start", c.PoolStart),
       json::member("pool_end", c.PoolEnd), json::member("dns", c.DNS),
       json::member("allowed_networks", c.AllowedNetworks),
       json::member("denied_networks", c.DeniedNetworks),
       json::member("certificate_policy", c.CertificatePolicy),
       json::member("certificate_users", c.CertificateUsers),
       json::member("max_sessions", c.MaxSessions),
       json::member("session_seconds", c.SessionSeconds)});
}

}  // namespace kiv::sslgateway
