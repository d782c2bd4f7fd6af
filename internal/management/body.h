#pragma once
// Request bodies and JSON answers: every route reads its JSON body with decode and
// answers with respond; files and other documents are read with strictDecode.
// Every refusal of the service itself is the record {"error": sentence}.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/http_server.h"
#include "platform/json.h"

namespace kiv::management {

namespace json = platform::json;

inline constexpr std::size_t kBodyLimit = 262144;
inline constexpr std::size_t kCertificateSetBodyLimit = 524288;
inline constexpr std::string_view kCertificateSetPath = "/api/vpn/profiles/certificate-set";
inline constexpr int kMaxJSONDepth = 24;

// The body limit of a request path.
std::size_t bodyLimit(std::string_view path);

// Writes the status and the value as compact JSON with one line feed; the headers
// are those the gate set. A failure to write is ignored.
void respond(platform::http::Response& w, int status, const json::Value& value);
// respond with {"error": message}.
void respondError(platform::http::Response& w, int status, std::string_view message);

// Exactly one JSON value: no member name twice in one object, nothing deeper than
// 24 containers, nothing but white space after it; bytes that are not UTF-8 become
// U+FFFD. Messages: "duplicate key", "JSON too deep", "trailing JSON", or the
// tokenizer's own.
platform::Result<json::Value> uniqueJSON(std::string_view bytes);

// A media type as Content-Type carries it is application/json (ignoring case;
// parameters allowed).
bool jsonContentType(std::string_view header);

// Member names are matched exactly or, without an exact match, ignoring case; an
// undeclared member is refused; absent and null members leave the field alone.
inline constexpr json::DecodeOptions kStrictDecode{.refuseUnknown = true, .caseInsensitive = true};

template <class T>
platform::Status strictDecode(std::string_view bytes, T& out) {
  auto v = uniqueJSON(bytes);
  if (!v) return std::unexpected(v.error());
  using json::decodeValue;
  return decodeValue(*v, out, kStrictDecode);
}

// Steps of decode before the record: the content type and the body read through
// the path's limit. The body's bytes, or nullopt after the refusal was answered.
std::optional<std::string_view> readJSONBody(platform::http::Response& w, platform::http::Request& r);

// Reads and decodes the request body into `out`; false after it has answered the
// refusal, and the caller then writes nothing.
template <class T>
bool decode(platform::http::Response& w, platform::http::Request& r, T& out) {
  auto body = readJSONBody(w, r);
  if (!body) return false;
  if (!strictDecode(*body, out)) {
    respondError(w, 400, "invalid JSON request");
    return false;
  }
  return true;
}

}  // namespace kiv::management
