#pragma once
// SSL VPN activation from the saved draft: the setup console and the five
// lifecycle routes under /api/vpn/tls, the request that turns the saved draft
// into kiv-network's SSL VPN transaction, and the flag that tells whether the
// active SSL VPN still matches the draft.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "hostnetwork/tls_plan.h"
#include "management/routes.h"
#include "management/server.h"
#include "platform/context.h"

namespace kiv::management {

// The console's client CA and its CRL, which every certificate profile trusts.
inline constexpr std::string_view kConsoleClientCA = "/etc/kiv/vpn/console-client-ca.pem";
inline constexpr std::string_view kConsoleClientCRL = "/etc/kiv/vpn/console-client-ca.crl.pem";

// From the saved draft to the activation request: resolves the pool
// references, reads the SSL VPN view, builds one plan per enabled profile,
// stamps the digests and checks the whole request with kiv-network's rules.
// Pure; a refusal is the 422 sentence. The draft need not have passed any
// check before.
std::expected<hostnetwork::TLSRequest, std::string> tlsActivationRequest(std::string_view draft,
                                                                         std::int64_t revision);

// The whole check of a saved draft before activation: the draft schema, the
// renderer's validation (nothing is rendered), then tlsActivationRequest, and
// the encoded body within kiv-network's limit (kTLSBodyLimit). The encoded
// body, or the 422 sentence.
std::expected<std::string, std::string> checkTLSDraft(Compiler& compiler, const platform::Context& ctx,
                                                      std::string_view draft, std::int64_t revision);

// kiv-network's SSL VPN status with "matchesSavedConfiguration" added, written
// compact with its members in byte order; the answer unchanged when it is not
// an object with an "active" record (or null).
std::string tlsStatusWithMatch(std::string_view answer, std::string_view draft);

// GET and POST /api/vpn/tls/setup, GET /api/vpn/tls/activation and POST
// /api/vpn/tls/activate, confirm, rollback and stop (RouteHandler); any other
// request is not handled.
bool tlsActivationRoute(Server& s, http::Request& r, http::Response& w, currentSession& cur);

}  // namespace kiv::management
