#pragma once
// Host power requests: `PowerQueue`, which hands a restart or shutdown to the
// outside power agent as a request file, and the route that queues one.

#include <string>
#include <string_view>

#include "management/routes.h"
#include "management/server.h"
#include "platform/context.h"
#include "platform/error.h"

namespace kiv::management {

// Schedule found a request file in place already.
inline constexpr platform::ErrorKind ErrPowerPending{"power request already exists"};

// The request file the power agent takes: written once, 0600, never rewritten.
class PowerQueue : public PowerController {
 public:
  explicit PowerQueue(std::string requestPath) : RequestPath(std::move(requestPath)) {}

  // Queues "restart" or "shutdown" (else "invalid power action").
  platform::Status Schedule(const platform::Context& ctx, std::string_view action) override;
  // Whether anything stands at the request path.
  platform::Result<bool> Pending() const;

  std::string RequestPath;
};

// Writes a request file for an outside root agent: complete the moment it
// appears, never over one in place (then an error of kind `pending`), no
// temporary `tempPrefix` name left behind on any path.
platform::Status writeRequestFile(const platform::Context& ctx, const std::string& path, std::string_view tempPrefix,
                                  std::string_view bytes, platform::ErrorKind pending);

// Whether anything (of any kind) stands at a request file's path.
platform::Result<bool> requestFilePresent(const std::string& path);

// A power action is pending for this appliance: one this process queued, or a
// request file of the configured queue.
platform::Result<bool> powerScheduled(Server& s);

// "backend:issuer:subject" of the session, for the maintenance log lines.
std::string maintenancePrincipal(const currentSession& cur);

// POST /api/system/power (RouteHandler).
bool systemPower(Server& s, http::Request& r, http::Response& w, currentSession& cur);

}  // namespace kiv::management
