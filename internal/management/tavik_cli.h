#pragma once
// Terminal sign-in: a terminal without a browser starts a request, shows its
// operator a confirmation code and an approval URL, and polls; a Tavik
// administrator approves it in a browser with that code, and the terminal's
// next poll receives a session with the approver's identity, access token and
// expiry. Also the two HTML pages of that approval.

#include <string>
#include <string_view>

#include "management/server.h"
#include "platform/error.h"

namespace kiv::management {

// POST /api/auth/tavik/cli/start, /poll, /cancel and /decision (RouteHandler).
bool tavikCLIRoute(Server& s, http::Request& r, http::Response& w, currentSession& cur);
// GET /api/auth/tavik/cli/approval (RouteHandler, open).
bool tavikCLIPage(Server& s, http::Request& r, http::Response& w, currentSession& cur);
// The page that ends a browser sign-in started for terminal request `id`.
void tavikCLIContinue(Server& s, http::Response& w, const std::string& id);
// The headers of an HTML page whose only script carries `nonce`.
void tavikHTMLHeaders(http::Response& w, std::string_view nonce);
// Drops the requests that expired or whose terminal session is gone or expired.
void pruneTavikCLI(Server& s);

// Parses both pages once; a step of New, whose failure stops the program.
platform::Status loadTavikCLIPages();

}  // namespace kiv::management
