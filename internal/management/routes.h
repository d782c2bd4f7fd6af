#pragma once
// The route table of kiv-api: which routes the gate lets through without an
// authenticated session, and the dispatch of a request that passed the gate.

#include <string_view>

#include "management/server.h"

namespace kiv::management {

// A route's handler: true when it claimed the request and answered it, false when
// the request is not its own and dispatch goes on.
using RouteHandler = bool (*)(Server& s, http::Request& r, http::Response& w, currentSession& cur);

inline constexpr std::string_view kVersion = "0.1.0";

// Any method but GET and HEAD (compared exactly).
bool stateChanging(std::string_view method);
// Paths whose Tavik sessions are not revalidated with the identity provider.
bool skipsTavikRevalidation(std::string_view path);
// The POST routes that take any session, anonymous too, with its CSRF token.
bool sessionRoute(std::string_view method, std::string_view path);
// POST /api/setup and POST /api/login, counted against the sign-in attempt limit.
bool signInAttempt(std::string_view method, std::string_view path);

// Counts one sign-in attempt in the service's window budget; false when the
// budget is spent (the caller answers 429).
bool countSignInAttempt(Server& s);

// The open routes of the Tavik sign-ins, offered before the session checks; true
// when answered.
bool openSignInRoutes(Server& s, http::Request& r, http::Response& w, currentSession& cur);
// GET /health.
void health(http::Response& w);
// The dispatch after the gate, under `mu`.
void dispatch(Server& s, http::Request& r, http::Response& w, currentSession& cur);

}  // namespace kiv::management
