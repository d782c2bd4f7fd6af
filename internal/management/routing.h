#pragma once
// Routing activation from the saved draft: the four routes under /api/routing
// that show, start, confirm and roll back kiv-network's routing transaction,
// and the checks that turn the saved draft into the activation body.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "management/routes.h"
#include "management/server.h"
#include "platform/context.h"

namespace kiv::management {

// A refusal of an activation before anything is sent: the status and the
// answer record {"error": sentence} with "field" when a routing rule names the
// offending member.
struct RoutingRefusal {
  int status = 0;
  std::string error;
  std::string field;
  friend bool operator==(const RoutingRefusal&, const RoutingRefusal&) = default;
};

// What the administrator chose beside the reviewed revision.
struct RoutingChoices {
  std::int64_t revision = 0;
  bool commitImmediately = false;
  bool restartTLS = false;
};

// Lower-case hex SHA-256 of the saved draft bytes, exactly as stored.
std::string routingConfigDigest(std::string_view draft);
// Lower-case hex SHA-256 of the rendered files as one compact JSON object,
// members in byte order of the file names.
std::string routingRenderDigest(const std::map<std::string, std::string>& files);

// From the routing view of the draft to the activation body: reads the view,
// refuses policy routing and NAT, applies the defaults, stamps the digests and
// checks the plan with the routing engine's rules. Pure; the draft need not
// have passed any check before.
std::expected<std::string, RoutingRefusal> routingActivationBody(std::string_view draft,
                                                                 const std::map<std::string, std::string>& files,
                                                                 const RoutingChoices& choices);

// The whole check of a saved draft before activation: the draft schema, the
// renderer's validation and rendering, then routingActivationBody.
std::expected<std::string, RoutingRefusal> checkRoutingDraft(Compiler& compiler, const platform::Context& ctx,
                                                             std::string_view draft, const RoutingChoices& choices);

// GET /api/routing/activation and POST /api/routing/activate, confirm and
// rollback (RouteHandler); any other request is not handled.
bool routingRoute(Server& s, http::Request& r, http::Response& w, currentSession& cur);

}  // namespace kiv::management
