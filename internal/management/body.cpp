/*
 * Handles JSON bodies on both sides of a request. Answers go out through respond, which
 * respondError wraps for failures. For input, readJSONBody checks the content type, then fetches
 * the body under the path's size limit and answers any failure itself. Separate helpers turn bytes
 * into a value through uniqueJSON and lift one member out of a parsed tree as raw text.
 */
#include "management/body.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace kiv::management {

using platform::Result;

namespace {

bool strcasecmpEqual(std::string_view a, std::string_view b) {
  // Sizes are compared first, since strncasecmp is bounded by a's length and would otherwise read
  // past a shorter b.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::size_t bodyLimit(std::string_view path) {
  return path == kCertificateSetPath ? kCertificateSetBodyLimit : kBodyLimit;
}

void respond(platform::http::Response& w, int status, const json::Value& value) {
  w.setStatus(status);
  w.write(json::encode(value, {.finalNewline = true}));
}

void respondError(platform::http::Response& w, int status, std::string_view message) {
  respond(w, status, json::Value{{"error", message}});
}

Result<json::Value> uniqueValue(std::string_view bytes) {
  auto tree = uniqueJSON(bytes);
  if (!tree) return std::unexpected(tree.error());
  return toValue(*tree);
}

// Lifts a member out in compact form, matching its name in any ASCII letter case. The last
// non-null match wins and raw stays untouched if there is none. For {"A":1,"a":null} and name "a",
// raw becomes 1.
void takeRawMember(jsonNode& object, std::string_view name, std::string& raw) {
  if (!object.isObject()) return;
  auto named = [&](const std::string& k) { return strcasecmpEqual(k, name); };
  for (const auto& [k, v] : object.members)
    if (named(k) && v.kind != jsonNode::Kind::Null) raw = compactJSON(v);
  // Runs after the copy and removes null matches as well, so no spelling of the name stays in the
  // object.
  std::erase_if(object.members, [&](const auto& m) { return named(m.first); });
}

namespace {

bool tokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

std::string_view skipSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Takes the longest run of token characters off the front of s. An empty result means none was
// there, and s is unchanged.
std::string_view token(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && tokenChar(static_cast<unsigned char>(s[n]))) ++n;
  auto t = s.substr(0, n);
  s.remove_prefix(n);
  return t;
}

// A quoted string with backslash escapes; false when it does not close.
bool quoted(std::string_view& s) {
  if (s.empty() || s.front() != '"') return false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      // Skips the escaped character, so \" does not close the string. A backslash at the very end
      // runs past the size and the result is false.
      ++i;
    } else if (s[i] == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
  }
  return false;
}

}  // namespace

// Parses the whole header before judging the type, so malformed parameters refuse even
// application/json.
bool jsonContentType(std::string_view header) {
  std::string_view s = skipSpace(header);
  auto type = token(s);
  if (type.empty() || s.empty() || s.front() != '/') return false;
  s.remove_prefix(1);
  auto sub = token(s);
  if (sub.empty()) return false;
  std::vector<std::string> seen;
  for (;;) {
    s = skipSpace(s);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    // A single trailing semicolon is tolerated, as in "application/json;".
    if (s.empty() || s == ";") break;
    if (s.front() != ';') return false;
    s = skipSpace(s.substr(1));
    auto name = token(s);
    if (name.empty() || s.empty() || s.front() != '=') return false;
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '"') {
      if (!quoted(s)) return false;
    } else if (token(s).empty()) {
      return false;
    }
    std::string lower(name);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Names are compared in lower case, so "a=1; A=2" counts as a repeated parameter and is
    // refused.
    if (std::find(seen.begin(), seen.end(), lower) != seen.end()) return false;
    seen.push_back(std::move(lower));
  }
  return type.size() == 11 && strncasecmp(type.data(), "application", 11) == 0 && sub.size() == 4 &&
         strncasecmp(sub.data(), "json", 4) == 0;
}

// An empty optional means the error answer has already been written, so the caller must just
// return.
std::optional<std::string_view> readJSONBody(platform::http::Response& w, platform::http::Request& r) {
  auto ct = r.header("Content-Type");
  if (!ct || !jsonContentType(*ct)) {
    respondError(w, 415, "JSON content type required");
    return std::nullopt;
  }
  // The gate has read the body of a state-changing request already; this gives
  // that read back.
  const auto& body = r.readBody(bodyLimit(r.path()));
  if (body.exceeded) {
    w.closeAfter();
    respondError(w, 413, "request body is too large");
    return std::nullopt;
  }
  if (body.timedOut) {
    respondError(w, 408, "request body read timed out");
    return std::nullopt;
  }
  if (body.error) {
    respondError(w, 400, "cannot read request body");
    return std::nullopt;
  }
  // The view borrows the bytes of the body that was read and must not outlive them. The text has
  // not been parsed yet.
  return std::string_view(body.bytes);
}

}  // namespace kiv::management
