// The XML authentication exchange of a profile (POST /): the rate window per
// client address, challenges in password mode, the certificate check in
// certificate mode, and single-use tickets for the tunnel.
#include <pugixml.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/utf8.h"
#include "sslgateway/server.h"
#include "sslgateway/server_http.h"

namespace kiv::sslgateway {

namespace http = platform::http;

namespace {

// Passed to readBody as the limit. A body of exactly 16384 bytes is still decoded, while one byte
// more sets exceeded and ends in the 400 answer.
constexpr std::size_t kMaxBody = 16384;
// Applies to the challenge table and the ticket table separately. A full table refuses new entries
// with 503 until prune drops expired ones; no live entry is evicted to make room.
constexpr std::size_t kMaxTableEntries = 1024;
constexpr std::size_t kMaxAttemptAddresses = 4096;
// Compared with the count before it is incremented, so the 20th request of a window is served and
// the 21st gets 429.
constexpr std::int64_t kRequestsPerWindow = 20;
constexpr auto kWindow = std::chrono::seconds(60);
// Life of a challenge and upper limit for that of a ticket. The cookie in issue spells the same 30
// as a literal Max-Age, so the two must change together.
constexpr auto kTokenLife = std::chrono::seconds(30);
constexpr std::size_t kMaxUsername = 128;
constexpr std::size_t kMaxPassword = 128;

// The request document; other elements and attributes are ignored.
struct authRequest {
  std::string type;
  std::string group;
  std::string challenge;
  std::string username;
  std::string password;

  // With the copy operations deleted there is no implicit move either, so the password stays in
  // the one object whose destructor wipes it.
  authRequest() = default;
  authRequest(const authRequest&) = delete;
  authRequest& operator=(const authRequest&) = delete;
  ~authRequest() { platform::wipe(password); }
};

// The Char production of XML 1.0. It leaves out NUL and most control characters, the surrogates
// D800 to DFFF, and FFFE and FFFF, so a reference such as "&#0;" is refused.
bool xmlChar(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Expects a code point that xmlChar has accepted; it does no range check of its own. For example,
// 0x20AC falls in the three-byte branch and becomes E2 82 AC.
void appendUTF8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out += {static_cast<char>(0xC0 | c >> 6), static_cast<char>(0x80 | (c & 0x3F))};
  } else if (c < 0x10000) {
    out += {static_cast<char>(0xE0 | c >> 12), static_cast<char>(0x80 | (c >> 6 & 0x3F)),
            static_cast<char>(0x80 | (c & 0x3F))};
  } else {
    out += {static_cast<char>(0xF0 | c >> 18), static_cast<char>(0x80 | (c >> 12 & 0x3F)),
            static_cast<char>(0x80 | (c >> 6 & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
  }
}

// Character data with its references resolved: the five predefined entities and
// character references. Any other "&" fails, since no entity is ever declared
// (a document type is never read), so the document is not well-formed.
bool unescapeXML(std::string_view s, std::string& out) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
  while (!s.empty()) {
    auto amp = s.find('&');
    // Without an "&", amp is npos and substr takes the whole rest, so the tail is appended before
    // the return below.
    out.append(s.substr(0, amp));
    if (amp == std::string_view::npos) return true;
    s.remove_prefix(amp + 1);
    auto semi = s.find(';');
    if (semi == std::string_view::npos) return false;
    std::string_view name = s.substr(0, semi);
    s.remove_prefix(semi + 1);
    if (name.starts_with("#")) {
      const bool hex = name.starts_with("#x");
      std::string_view digits = name.substr(hex ? 2 : 1);
      // Eight digits are at most FFFFFFFF in hex or 99999999 in decimal, and both fit 32 bits.
      // Longer input could wrap c round to a permitted character. Leading zeros count towards the
      // eight.
      if (digits.empty() || digits.size() > 8) return false;
      std::uint32_t c = 0;
      for (char d : digits) {
        // Hex letters count as digits only after "#x". An upper-case "#X" is taken as decimal, and
        // its X then gives -1 and fails.
        int v = d >= '0' && d <= '9' ? d - '0' : hex && d >= 'a' && d <= 'f' ? d - 'a' + 10
                                               : hex && d >= 'A' && d <= 'F' ? d - 'A' + 10 : -1;
        if (v < 0) return false;
        c = c * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
      }
      if (!xmlChar(c)) return false;
      appendUTF8(out, c);
      continue;
    }
    bool known = false;
    for (const auto& [entity, c] : kEntities) {
      if (name == entity) {
        out.push_back(c);
        known = true;
      }
    }
    if (!known) return false;
  }
  return true;
}

// Every reference in character data and attribute values is one XML defines.
struct referenceCheck : pugi::xml_tree_walker {
  bool ok = true;
  // Receives the decoded form of each checked value, the password among them, which is why the
  // destructor wipes it.
  std::string scratch;
  bool check(const char* value) {
    scratch.clear();
    return unescapeXML(value, scratch);
  }
  // Returning false stops the walk, so ok is still true whenever a new node is entered and the
  // first assignment can overwrite it. CDATA and comments are not checked, because "&" is an
  // ordinary character there.
  bool for_each(pugi::xml_node& n) override {
    if (n.type() == pugi::node_pcdata) ok = check(n.value());
    for (auto a : n.attributes()) ok = ok && check(a.value());
    return ok;
  }
  ~referenceCheck() override { platform::wipe(scratch); }
};

// The character data of an element itself, not of its children. The document
// passed referenceCheck.
std::string text(const pugi::xml_node& n) {
  // A comment or CDATA section splits the text of an element into several nodes, which are joined
  // here in document order. A null node has no children, so a missing element reads as an empty
  // string.
  std::string out;
  for (auto c : n.children()) {
    if (c.type() == pugi::node_pcdata) (void)unescapeXML(c.value(), out);
    if (c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

// One `config-auth` element with nothing but text, comments and processing
// instructions after it, well-formed to the end.
bool decodeAuthRequest(std::string& body, authRequest& out) {
  if (!platform::validUTF8(body)) return false;
  // The nodes point into body, and parsing alters its bytes. Body must therefore outlive doc, and
  // the caller can't use it as the original text afterwards.
  pugi::xml_document doc;
  // Parsed in place, so the password exists in no buffer of pugixml's own.
  // References are resolved here, not by pugixml, which keeps an undefined
  // entity as text.
  auto parsed = doc.load_buffer_inplace(body.data(), body.size(),
                                (pugi::parse_default & ~pugi::parse_escapes) | pugi::parse_comments | pugi::parse_pi |
                                    pugi::parse_doctype | pugi::parse_declaration |
                                    pugi::parse_ws_pcdata,
                                pugi::encoding_utf8);
  if (!parsed) return false;
  referenceCheck references;
  doc.traverse(references);
  if (!references.ok) return false;
  pugi::xml_node root;
  // The parser accepts several elements at the top level, so the single root is enforced here.
  // Document types show up as nodes only because parse_doctype is set.
  for (auto n : doc.children()) {
    switch (n.type()) {
      case pugi::node_element:
        if (root) return false;
        root = n;
        break;
      case pugi::node_comment:
      case pugi::node_pi:
      case pugi::node_declaration:
      case pugi::node_pcdata:
      case pugi::node_cdata:
        break;
      default:  // a document type declaration counts only before the element
        if (root) return false;
        break;
    }
  }
  if (!root || std::string_view(root.name()) != "config-auth") return false;
  // A missing attribute gives an empty type and still counts as decoded, so "<config-auth/>" ends
  // in 401 and not in the 400 for malformed input.
  if (!unescapeXML(root.attribute("type").value(), out.type)) return false;
  out.group = text(root.child("group-select"));
  out.challenge = text(root.child("opaque").child("kiv-challenge"));
  out.username = text(root.child("auth").child("username"));
  out.password = text(root.child("auth").child("password"));
  return true;
}

// As html.EscapeString: the five characters that matter in markup.
std::string escapeHTML(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

// Writes document as it is, so callers must escape any text they put into it.
void answerXML(http::Response& w, const std::string& document) {
  w.setStatus(200);
  w.setHeader("Content-Type", "application/xml; charset=utf-8");
  w.write(document);
}

}  // namespace

// 32 random bytes become 64 hex digits, none of which needs escaping in XML or in a cookie.
platform::Result<std::string> token() {
  auto bytes = platform::randomBytes(32);
  if (!bytes) return std::unexpected(bytes.error());
  return platform::hexEncode(*bytes);
}

// Hashes the first peer certificate, but only when the TLS layer also reports a verified chain.
// The empty string means "no usable certificate", and callers must test for it.
std::string fingerprint(const http::Request& r) {
  const auto* tls = r.tls();
  if (tls == nullptr || tls->verifiedChains.empty() || tls->peerCertificates.empty()) return {};
  return platform::hexEncode(platform::sha256(tls->peerCertificates.front()));
}

// The caller holds mu. An entry is already dead at the exact instant of its expiry, the same rule
// authenticate applies to a challenge.
void Server::prune(SystemTime now) {
  std::erase_if(*challenges, [&](const auto& e) { return !(now < e.second.expires); });
  std::erase_if(tickets, [&](const auto& e) { return !(now < e.second.expires); });
  std::erase_if(*attempts, [&](const auto& e) { return !(now < e.second.expires); });
}

std::string Server::profileOptions() const {
  std::vector<std::string> names = cfg.profileNames;
  if (names.empty()) names.push_back(cfg.ProfileName.empty() ? "KIV" : cfg.ProfileName);
  std::string options;
  for (const auto& name : names) options += "<option>" + escapeHTML(name) + "</option>";
  return options;
}

// Body is taken by value because decoding alters it and the wipe clears it; the caller's own
// string is untouched. nullopt means malformed, while an empty string means that no group was
// named.
std::optional<std::string> authRequestGroup(std::string body) {
  authRequest req;
  bool decoded = decodeAuthRequest(body, req);
  platform::wipe(body);
  if (!decoded) return std::nullopt;
  return req.group;
}

// The lock is held only for short table accesses and never while the body is read or an account is
// checked, so a slow client or check does not hold up other requests.
void Server::authenticate(http::Response& w, http::Request& r) {
  const SystemTime now = systemNow();
  const std::string peer = clientHost(r);
  {
    std::lock_guard l(*mu);
    // Must come before the lookup: it removes a window that has run out, so the address starts
    // again from zero.
    prune(now);
    auto it = attempts->find(peer);
    if (closed || (it != attempts->end() && it->second.count >= kRequestsPerWindow)) {
      return answerError(w, 429, "Authentication unavailable");
    }
    if (it == attempts->end()) {
      if (attempts->size() >= kMaxAttemptAddresses) {
        return answerError(w, 429, "Authentication unavailable");
      }
      it = attempts->emplace(peer, attempt{0, now + kWindow}).first;
    }
    // Counted before the body is read, so malformed requests use up the window as well.
    ++it->second.count;
  }

  const auto& body = r.readBody(kMaxBody);
  authRequest req;
  bool decoded = false;
  if (!body.error && !body.exceeded) {
    std::string copy = body.bytes;
    decoded = decodeAuthRequest(copy, req);
    platform::wipe(copy);
  }
  // The body holds the password too; the request keeps it for nobody after this.
  platform::wipe(const_cast<std::string&>(body.bytes));
  if (!decoded) return answerError(w, 400, "Invalid authentication request");
  const std::string group = cfg.ProfileName.empty() ? "KIV" : cfg.ProfileName;
  if (!req.group.empty() && req.group != group) return answerError(w, 401, "Authentication failed");

  if (cfg.AuthMode == "certificate") {
    // This mode has a single step: "init" is answered with a ticket at once, with no challenge.
    if (req.type != "init") return answerError(w, 401, "Authentication failed");
    const std::string fp = fingerprint(r);
    grant g{.peer = peer, .cert = fp};
    bool passed = false;
    // Under "ca" a verified chain is enough. No account is asked, the user name is built from the
    // fingerprint, and the revision keeps its default.
    if (cfg.CertificatePolicy == "ca") {
      g.user = "certificate:" + fp;
      passed = !fp.empty();
    } else {
      if (cfg.CertificateUsers) {
        auto it = cfg.CertificateUsers->find(fp);
        if (it != cfg.CertificateUsers->end()) g.user = it->second;
      }
      if (!fp.empty() && !g.user.empty() && auth) {
        auto revision = auth->ActiveRevision(g.user, true);
        passed = revision.has_value();
        g.revision = revision.value_or(0);
      }
    }
    if (fp.empty() || g.user.empty() || !passed || r.tls() == nullptr) {
      return answerError(w, 401, "Authentication failed");
    }
    g.expires = certificatePeerDeadline(cfg.CertificateDeadline, connectionState(*r.tls()));
    // Also refuses a default-constructed deadline, which issue would otherwise read as "no limit".
    if (!(now < g.expires)) return answerError(w, 401, "Authentication failed");
    return issue(w, g);
  }

  if (req.type == "init") {
    auto challenge = token();
    if (!challenge) return answerError(w, 503, "Authentication unavailable");
    {
      std::lock_guard l(*mu);
      if (challenges->size() >= kMaxTableEntries) {
        return answerError(w, 503, "Authentication unavailable");
      }
      (*challenges)[*challenge] = grant{.peer = peer, .expires = now + kTokenLife};
    }
    const std::string options = profileOptions();
    return answerXML(
        w, "<config-auth type=\"auth-request\"><auth-method>username-password</auth-method><opaque>"
           "<kiv-challenge>" +
               *challenge + "</kiv-challenge></opaque><auth id=\"main\"><form><select name=\"group_list\">" +
               options +
               "</select><input name=\"username\" type=\"text\"/><input name=\"password\" "
               "type=\"password\"/></form></auth></config-auth>");
  }

  // Checked before the challenge is looked up, so a reply refused here neither spends the
  // challenge nor reaches the accounts. The sizes are in bytes.
  if (req.type != "auth-reply" || req.username.size() > kMaxUsername || req.password.empty() ||
      req.password.size() > kMaxPassword) {
    return answerError(w, 401, "Authentication failed");
  }
  std::optional<grant> challenge;
  {
    std::lock_guard l(*mu);
    // Taken out under the lock before anything about it is judged. Two simultaneous replies can't
    // both use it, and a reply from the wrong address or with a wrong password spends it too.
    auto it = challenges->find(req.challenge);
    if (it != challenges->end()) {
      challenge = it->second;
      challenges->erase(it);
    }
  }
  if (!challenge || challenge->peer != peer || !(now < challenge->expires) || !auth) {
    return answerError(w, 401, "Authentication failed");
  }
  std::optional<std::uint64_t> revision =
      contextAuth != nullptr ? contextAuth->VerifyPasswordContext(r.context(), req.username, req.password)
                             : auth->VerifyPassword(req.username, req.password);
  platform::wipe(req.password);
  req.password.clear();
  // A request canceled during the check gets no ticket even if the password was right.
  if (!revision || r.context().done()) return answerError(w, 401, "Authentication failed");
  issue(w, grant{.user = req.username, .revision = *revision, .peer = peer});
}

void Server::issue(http::Response& w, const grant& g) {
  auto ticket = token();
  if (!ticket) return answerError(w, 503, "Authentication unavailable");
  grant stored = g;
  stored.expires = systemNow() + kTokenLife;
  // The earlier end wins: a certificate with 10 s left gives a ticket of 10 s, not 30. The
  // password path leaves expires unset and gets the full life.
  if (g.expires != SystemTime{} && g.expires < stored.expires) stored.expires = g.expires;
  {
    std::lock_guard l(*mu);
    // closed is tested again because the lock was released after authenticate tested it, and the
    // profile may have closed since.
    if (closed || tickets.size() >= kMaxTableEntries) {
      return answerError(w, 503, "Authentication unavailable");
    }
    tickets[*ticket] = std::move(stored);
  }
  w.setHeader("Set-Cookie",
              "webvpn=" + *ticket + "; Path=/; Max-Age=30; HttpOnly; Secure; SameSite=Strict");
  answerXML(w, "<config-auth type=\"complete\"><session-token>" + *ticket +
                   "</session-token></config-auth>");
}

}  // namespace kiv::sslgateway
