/*
 * Splits URLs, queries and HTTP request targets into their parts and puts URLs and query values
 * back into text. parseURL stores path and fragment already escaped, so URL::text only has to join
 * the fields. percentDecode is the shared way back to raw bytes: parseQuery applies it to names
 * and values, and parseRequestTarget to the path, each after splitting, so that a decoded "&", "="
 * or "?" is not taken for a separator.
 */
#include "platform/url.h"

#include <algorithm>

namespace kiv::platform {

namespace {

bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool hexDigit(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool unreserved(char c) { return alpha(c) || digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool subDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }
bool pchar(char c) { return unreserved(c) || subDelim(c) || c == ':' || c == '@'; }

std::unexpected<Error> invalid(std::string_view reason) { return fail("invalid URL: " + std::string(reason)); }

// Keeps valid escapes and the bytes `keep` allows as written and escapes every
// other byte, so the result is what the canonical form prints.
Result<std::string> escape(std::string_view s, bool (*keep)(char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !hexDigit(s[i + 1]) || !hexDigit(s[i + 2])) return invalid("bad percent escape");
      // The escape is copied with its letters as they are, so "%2f" and "%2F" remain different
      // texts.
      out.append(s.substr(i, 3));
      i += 2;
    } else if (keep(c)) {
      out.push_back(c);
    } else {
      // Made unsigned first, because a negative char would index outside kHex. The byte 0xE9
      // becomes "%E9".
      auto b = static_cast<unsigned char>(c);
      out += {'%', kHex[b >> 4], kHex[b & 15]};
    }
  }
  return out;
}

// A path may hold "/" between segments; a "?" in it is escaped, since it would start a query when
// the text is parsed again.
bool pathChar(char c) { return pchar(c) || c == '/'; }
bool fragmentChar(char c) { return pchar(c) || c == '/' || c == '?'; }

// Expects the authority without its user information. For "[::1]:80" it sets host to "[::1]:80",
// hostname to "::1" and port to "80". The fields of u are assigned only after the checks on them
// have passed.
Status parseHost(std::string_view authority, URL& u) {
  std::string_view name = authority;
  std::string_view after;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return invalid("missing \"]\" in host");
    name = authority.substr(1, close - 1);
    for (char c : name)
      if (!hexDigit(c) && c != ':' && c != '.') return invalid("invalid character in IPv6 host");
    after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return invalid("invalid port after IPv6 host");
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    // Splitting at the last colon leaves an earlier one in the name, where the check below refuses
    // it: an IPv6 address such as "::1" needs its brackets.
    name = authority.substr(0, colon);
    after = authority.substr(colon);
    for (char c : name)
      if (!unreserved(c) && !subDelim(c)) return invalid("invalid character in host name");
  } else {
    for (char c : name)
      if (!unreserved(c) && !subDelim(c)) return invalid("invalid character in host name");
  }
  // When not empty, after starts with ":", so "host:" sets hasPort with an empty port while "host"
  // leaves hasPort false.
  if (!after.empty()) {
    for (char c : after.substr(1))
      if (!digit(c)) return invalid("invalid port");
    u.hasPort = true;
    u.port = std::string(after.substr(1));
  }
  u.host = std::string(authority);
  u.hostname = std::string(name);
  return {};
}

}  // namespace

Result<URL> parseURL(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return invalid("control character");
  URL u;
  std::string_view rest = text;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    auto fragment = escape(rest.substr(hash + 1), fragmentChar);
    if (!fragment) return fail(fragment.error());
    u.fragment = std::move(*fragment);
    rest = rest.substr(0, hash);
  }
  // A scheme is letters, digits, "+", "-" and "." after a letter, up to ":";
  // any other byte first means there is none.
  if (rest.starts_with(":")) return invalid("missing scheme");
  // If the loop ends without meeting ":", rest is still whole and the text is treated as a
  // reference without a scheme.
  if (!rest.empty() && alpha(rest.front())) {
    for (std::size_t i = 0; i < rest.size(); ++i) {
      char c = rest[i];
      if (c == ':') {
        for (char s : rest.substr(0, i)) u.scheme.push_back(s >= 'A' && s <= 'Z' ? static_cast<char>(s + 32) : s);
        rest.remove_prefix(i + 1);
        break;
      }
      if (!alpha(c) && !digit(c) && c != '+' && c != '-' && c != '.') break;
    }
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("/")) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    // Only the part before the first "/" counts: "1a:b" is refused because it looks like a scheme,
    // while "a/b:c" is a valid relative path.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos)
      return invalid("first path segment cannot contain a colon");
  }
  if (rest.starts_with("//") && (!u.scheme.empty() || !rest.starts_with("///"))) {
    u.hasAuthority = true;
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last "@" ends the user information. In "a@b@host" the user is "a@b", which the check
    // below then refuses.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view user = authority.substr(0, at);
      auto checked = escape(user, [](char c) { return unreserved(c) || subDelim(c) || c == ':'; });
      if (!checked) return fail(checked.error());
      // The escaped copy serves only for comparison: a byte that escape had to change may not
      // stand here, so the user information is refused rather than rewritten.
      if (*checked != user) return invalid("invalid character in user information");
      u.userinfo = std::string(user);
      authority.remove_prefix(at + 1);
    }
    KIV_TRY(parseHost(authority, u));
  }
  auto path = escape(rest, pathChar);
  if (!path) return fail(path.error());
  u.path = std::move(*path);
  return u;
}

Result<std::string> percentDecode(std::string_view text) {
  // Valid only for a character that hexDigit has accepted. Setting bit 0x20 lower-cases a letter:
  // "F" becomes "f", which gives 15.
  auto value = [](char c) { return digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size() || !hexDigit(text[i + 1]) || !hexDigit(text[i + 2])) return fail("invalid URL escape");
    // For "%2F" this is 2 << 4 | 15 = 47, the byte "/".
    out.push_back(static_cast<char>(value(text[i + 1]) << 4 | value(text[i + 2])));
    i += 2;
  }
  return out;
}

Result<QueryPairs> parseQuery(std::string_view query) {
  QueryPairs out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first "=" separates, so "a=b=c" is the name "a" with the value "b=c".
    const auto eq = pair.find('=');
    std::string name(pair.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // Has to happen before decoding: "a%2Bb+c" must give "a+b c", and the other order would turn
    // the escaped plus into a space as well.
    std::ranges::replace(name, '+', ' ');
    std::ranges::replace(value, '+', ' ');
    auto n = percentDecode(name);
    auto v = percentDecode(value);
    if (!n || !v) return fail("invalid URL escape");
    out.emplace_back(std::move(*n), std::move(*v));
  }
  return out;
}

std::vector<std::string> queryValues(const QueryPairs& q, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : q)
    if (n == name) out.push_back(v);
  return out;
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unlike escape, this does not keep existing escapes: "%" is escaped too, so "a%20" becomes
  // "a%2520". Pass it raw text.
  for (unsigned char c : s) {
    if (unreserved(static_cast<char>(c))) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Takes the path from the target's own text, not from parseURL's result, which is used in the
// absolute form for validation and the host. A query is dropped, and an escaped "/" can no longer
// be told from a plain one once the path is decoded.
Result<RequestTarget> parseRequestTarget(std::string_view target) {
  auto invalidTarget = [] { return fail("invalid request target"); };
  if (target == "*") return RequestTarget{.path = "*", .host = std::nullopt};
  RequestTarget out;
  std::string_view path = target.substr(0, target.find('?'));
  if (!path.starts_with("/")) {
    auto u = parseURL(target);
    if (!u || (u->scheme != "http" && u->scheme != "https") || !u->hasAuthority || u->userinfo || u->hostname.empty() ||
        u->fragment)
      return invalidTarget();
    out.host = u->host;
    // The path as written: from the first "/" after the authority to the query.
    std::string_view rest = path.substr(path.find("//") + 2);
    auto slash = rest.find('/');
    path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  auto decoded = percentDecode(path);
  if (!decoded) return invalidTarget();
  out.path = std::move(*decoded);
  return out;
}

std::string URL::text() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (hasAuthority) {
      out += "//";
      if (userinfo) out += *userinfo + "@";
      out += host;
    }
    out += path;
  }
  // Presence decides, not content: "/p?" has an empty query and keeps its "?", as comparing with
  // the given text requires.
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

}  // namespace kiv::platform
