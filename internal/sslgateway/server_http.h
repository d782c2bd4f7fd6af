#pragma once
// What the HTTP entry points of a profile share: the plain-text error answer,
// the client's address and the TLS state of a request.

#include <optional>
#include <string>
#include <string_view>

#include "platform/http_server.h"
#include "sslgateway/tls.h"

namespace kiv::sslgateway {

// The status, "text/plain; charset=utf-8", "nosniff", and the sentence with a
// line feed; never naming the check that failed.
void answerError(platform::http::Response& w, int status, std::string_view sentence);

// The host part of the request's remote address; empty when it cannot be split.
std::string clientHost(const platform::http::Request& r);

// The request's TLS state in the form the certificate checks take.
ConnectionState connectionState(const platform::http::TLSState& tls);

SystemTime systemNow();

// The group-select of an authentication request body, or nothing when the body
// is no valid request. The copy taken (password included) is wiped.
std::optional<std::string> authRequestGroup(std::string body);

}  // namespace kiv::sslgateway
