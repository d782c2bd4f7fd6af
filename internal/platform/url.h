#pragma once
// URLs taken apart (RFC 3986) and printed back in one canonical form. Callers that
// need an exact URL parse it and compare text() with what they were given: the
// canonical form lower-cases the scheme and percent-escapes what may not stand
// unescaped, so a URL that differs from it was not written exactly.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace kiv::platform {

struct URL {
  std::string scheme;                   // lower case
  std::optional<std::string> userinfo;  // as written, without the "@"
  std::string host;                     // as written, with the port when there is one
  std::string hostname;                 // without port and brackets
  std::string port;                     // digits, possibly empty after a ":"
  bool hasPort = false;                 // the authority had a ":" after the host
  bool hasAuthority = false;            // "//" followed the scheme
  std::string path;                     // escaped, as the canonical form prints it
  std::string opaque;                   // "scheme:opaque" without "//" nor a leading "/"
  std::optional<std::string> query;     // after "?", as written
  std::optional<std::string> fragment;  // after "#", escaped as the canonical form prints it

  // The canonical text form.
  std::string text() const;
};

// Parses an absolute URL or a reference. Fails with "invalid URL: <reason>" for
// control characters, a bad percent escape, a host with characters a host may not
// hold, a port that is not digits, or a first path segment with ":" and no scheme.
Result<URL> parseURL(std::string_view text);

// Every "%XX" replaced by its byte; "invalid URL escape" when a "%" is not
// followed by two hexadecimal digits.
Result<std::string> percentDecode(std::string_view text);

// The pairs of a query in the form encoding (application/x-www-form-urlencoded):
// "&"-separated, "+" for a space, escapes decoded; a pair without "=" has an
// empty value; empty pairs are skipped. "invalid URL escape" on a bad escape.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;
Result<QueryPairs> parseQuery(std::string_view query);
// Every value of `name`, in order.
std::vector<std::string> queryValues(const QueryPairs& q, std::string_view name);
// A text as one query name or value: everything but the unreserved characters
// escaped, a space as "%20".
std::string queryEscape(std::string_view s);

// What an HTTP request target says: the path, percent-decoded, and for the
// absolute form ("http://host/path") the authority, which then stands in for
// the Host header.
struct RequestTarget {
  std::string path;
  std::optional<std::string> host;
};

// Origin form ("/p?q"), absolute form with the scheme http or https, or "*".
// Fails with "invalid request target" for anything else, a bad escape included.
Result<RequestTarget> parseRequestTarget(std::string_view target);

}  // namespace kiv::platform
