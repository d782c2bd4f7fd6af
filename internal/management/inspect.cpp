/*
 * Answers live inspection requests by decoding and checking them here, then forwarding them to the
 * network helper and relaying its answer; a false return means the path belongs to another route.
 */
#include "management/inspect.h"

#include "hostnetwork/inspect.h"
#include "management/body.h"
#include "management/identity.h"
#include "management/network.h"

namespace kiv::management {

bool inspectRoute(Server& s, http::Request& r, http::Response& w, currentSession&) {
  if (r.path() != "/api/routing/inspect") return false;
  if (r.method() != "POST") {
    respondError(w, 405, "POST required");
    return true;
  }
  hostnetwork::InspectRequest request;
  if (!decode(w, r, request)) return true;
  // Runs before the NetworkControl check, so a malformed request gets 400 even where inspection is
  // unavailable.
  if (auto valid = request.Validate(); !valid) {
    respondError(w, 400, valid.error().message());
    return true;
  }
  if (!s.options.NetworkControl) {
    respondError(w, 503, "live inspection is unavailable on this appliance");
    return true;
  }
  // The session's owner goes along, and the checked request is encoded afresh instead of passing
  // on the client's bytes.
  auto reply = readOnlyNetworkRequest(s, r.context(), "/inspect", sessionOwner(s, r),
                                      json::encode(hostnetwork::toValue(request)));
  if (!reply) {
    respondError(w, 503, "live inspection helper is unavailable; inspect kiv-network.service");
    return true;
  }
  // The client has checked status and JSON already; the inspection has a
  // tighter bound of its own.
  if (reply->body.size() > kInspectionAnswerLimit) {
    respondError(w, 503, "invalid live inspection helper response");
    return true;
  }
  relay(w, *reply);
  return true;
}

}  // namespace kiv::management
