#pragma once
// Request bodies and JSON answers: every route reads its JSON body with decode and
// answers with respond; files and other documents are read with strictDecode.
// Every refusal of the service itself is the record {"error": sentence}.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "management/config_json.h"
#include "platform/error.h"
#include "platform/http_server.h"
#include "platform/json.h"

namespace kiv::management {

namespace json = platform::json;

inline constexpr std::size_t kBodyLimit = 262144;
inline constexpr std::size_t kCertificateSetBodyLimit = 524288;
inline constexpr std::string_view kCertificateSetPath = "/api/vpn/profiles/certificate-set";

// The body limit of a request path.
std::size_t bodyLimit(std::string_view path);

// Writes the status and the value as compact JSON with one line feed; the headers
// are those the gate set. A failure to write is ignored.
void respond(platform::http::Response& w, int status, const json::Value& value);
// respond with {"error": message}.
void respondError(platform::http::Response& w, int status, std::string_view message);

// uniqueJSON as a tree of json::Value, for readers of records.
platform::Result<json::Value> uniqueValue(std::string_view bytes);

// A media type as Content-Type carries it is application/json (ignoring case;
// parameters allowed).
bool jsonContentType(std::string_view header);

// Member names are matched exactly or, without an exact match, ignoring case; an
// undeclared member is refused; absent and null members leave the field alone.
inline constexpr json::DecodeOptions kStrictDecode{.refuseUnknown = true, .caseInsensitive = true};

template <class T>
platform::Status strictDecode(std::string_view bytes, T& out) {
  auto v = uniqueValue(bytes);
  if (!v) return std::unexpected(v.error());
  using json::decodeValue;
  return decodeValue(*v, out, kStrictDecode);
}

// Takes the members called `name` (matched as strictDecode matches names) out of
// an object; the last non-null one's compact JSON text goes to `raw`, so its
// numbers stay as written. Null leaves `raw` alone.
void takeRawMember(jsonNode& object, std::string_view name, std::string& raw);

// strictDecode with one member kept as JSON text in `raw` (a saved draft).
template <class T>
platform::Status strictDecodeRaw(std::string_view bytes, T& out, std::string_view name, std::string& raw) {
  auto tree = uniqueJSON(bytes);
  if (!tree) return std::unexpected(tree.error());
  std::string taken = raw;
  takeRawMember(*tree, name, taken);
  auto v = toValue(*tree);
  if (!v) return std::unexpected(v.error());
  using json::decodeValue;
  KIV_TRY(decodeValue(*v, out, kStrictDecode));
  raw = std::move(taken);
  return {};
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
