#pragma once
// Sessions live in memory only. A client holds a random token in a cookie; the
// service keeps the session under the SHA-256 of that token, never the token.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace kiv::management {

using Time = std::chrono::system_clock::time_point;

// Who a session belongs to; empty for an anonymous session.
struct Principal {
  std::string Issuer;
  std::string Subject;
  std::string Username;
  std::string Backend;  // "local", "tavik" or empty
  std::vector<std::string> Roles;
  friend bool operator==(const Principal&, const Principal&) = default;
};

platform::json::Value toValue(const Principal& p);

struct session {
  management::Principal Principal;
  std::string AccessToken;  // the identity provider's token of a Tavik session
  std::string CSRF;
  bool Auth = false;
  Time Expires{};
};

// The session that a request's cookie names. `key` is set whenever the request
// carries the cookie, also when nothing is stored under it.
struct currentSession {
  std::string key;
  management::session session;
  bool valid = false;
};

inline constexpr std::size_t kSessionCapacity = 512;
inline constexpr std::chrono::seconds kAnonymousLifetime{900};
inline constexpr std::chrono::seconds kAuthenticatedLifetime{28800};
inline constexpr std::string_view kSessionCookie = "__Host-kiv-session";
inline constexpr std::string_view kDevSessionCookie = "kiv-dev-session";

// 26 characters of A-Z and 2-7: 130 bits from the system's random source. A
// random source that fails stops the program: no session may do without one.
std::string newToken();
// SHA-256 of the token as 64 lower-case hexadecimal characters.
std::string sessionKey(std::string_view token);
// The value of the first valid cookie called `name` in the Cookie header lines.
std::optional<std::string> findCookie(const std::vector<std::pair<std::string, std::string>>& headers,
                                      std::string_view name);

}  // namespace kiv::management
