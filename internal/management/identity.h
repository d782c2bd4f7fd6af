#pragma once
// The local identity of kiv-api: state.json (the administrators and the draft),
// the local sign-in, the named administrators and the owner digest that every
// request to kiv-network carries.

#include <string>
#include <string_view>

#include "management/server.h"
#include "platform/error.h"
#include "platform/json.h"

namespace kiv::management {

inline constexpr int kIterations = 600000;
inline constexpr std::size_t kStateFileLimit = 266240;
inline constexpr std::size_t kNamedAdministratorCapacity = 31;

// The whole text matches ^[A-Za-z][A-Za-z0-9_.-]{2,63}$.
bool validUsername(std::string_view name);
// 12 to 128 bytes.
bool validPassword(std::string_view password);

// state.json as saved (compact, members in the record's order) and read back.
platform::json::Value toValue(const credential& c);
platform::json::Value toValue(const diskState& s);
// The state file's text: toValue, with the draft written as the text it was saved
// with.
std::string encodeState(const diskState& s);
platform::Status decodeValue(const platform::json::Value& v, credential& c, const platform::json::DecodeOptions& o);
platform::Status decodeValue(const platform::json::Value& v, diskState& s, const platform::json::DecodeOptions& o);

// The start-up rule for the named administrators.
platform::Status validateAdministrators(const diskState& s);

// Replaces <state dir>/state.json with `next`; the caller takes `next` into
// `state` only after this succeeded. Refuses, with nothing changed, a record
// whose file would exceed what loadState accepts.
platform::Status save(const Server& s, const diskState& next);

// A step of New: state.json, when it exists, replaces the start values in `state`.
platform::Status loadState(Server& s);

// SHA-256 of the request's owner as 64 lower-case hexadecimal characters.
std::string sessionOwner(const Server& s, const http::Request& r);

// Route handlers (RouteHandler), all under `mu`.
bool authenticate(Server& s, http::Request& r, http::Response& w, currentSession& cur);  // setup, login
bool me(Server& s, http::Request& r, http::Response& w, currentSession& cur);            // GET /api/me
bool logout(Server& s, http::Request& r, http::Response& w, currentSession& cur);        // POST /api/logout
// /api/administrators and every path below it.
bool administratorsRoute(Server& s, http::Request& r, http::Response& w, currentSession& cur);

}  // namespace kiv::management
