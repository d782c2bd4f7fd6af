// GET and POST /api/system/updates: the merged update status, and the requests
// for a check, an installation or an activation.
#include "management/body.h"
#include "management/network.h"
#include "management/power.h"
#include "management/updates.h"
#include "platform/log.h"

namespace kiv::management {

namespace {

constexpr char kUnavailable[] = "update information is unavailable; inspect appliance logs";
constexpr char kAlreadyPending[] = "an update operation is already pending";

struct updateRequest {
  std::string action, confirmation, version;
  bool acknowledgeBackup = false;
};

// Members left out of the body keep the empty strings and false of updateRequest. An empty
// "version" sent explicitly therefore looks the same as none, and requestUpdate accepts both for a
// check.
platform::Status decodeValue(const json::Value& v, updateRequest& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("action", out.action), json::member("confirmation", out.confirmation),
                           json::member("version", out.version),
                           json::member("acknowledgeBackup", out.acknowledgeBackup)});
}

}  // namespace

bool getUpdates(Server& s, http::Request&, http::Response& w, currentSession&) {
  auto status = updateStatus(s);
  if (!status) {
    respondError(w, 503, kUnavailable);
    return true;
  }
  respond(w, 200, toValue(*status));
  return true;
}

// The body is judged first, then the state of the appliance, and Schedule comes last. Each refusal
// returns before the pending id is stored, so a refused request leaves no trace in the merged
// status.
bool requestUpdate(Server& s, http::Request& r, http::Response& w, currentSession& cur) {
  updateRequest body;
  if (!decode(w, r, body)) return true;
  if (body.action != "check" && body.action != "install" && body.action != "activate") {
    respondError(w, 400, "invalid update action");
    return true;
  }
  if (body.action == "check") {
    if (!body.confirmation.empty() || !body.version.empty() || body.acknowledgeBackup) {
      respondError(w, 400, "invalid update check request");
      return true;
    }
  } else if (body.confirmation != body.action || !body.acknowledgeBackup || !validUpdateVersion(body.version)) {
    respondError(w, 400, "explicit action and backup acknowledgement required");
    return true;
  }
  if (!s.options.UpdateControl) {
    respondError(w, 503, "updates are unavailable on this appliance");
    return true;
  }
  if (!requireNetworkIdle(s, w, r)) return true;
  auto power = powerScheduled(s);
  if (!power) {
    respondError(w, 503, "cannot determine whether a host power action is pending");
    return true;
  }
  if (*power) {
    respondError(w, 409, "a host power action is already scheduled");
    return true;
  }
  auto status = updateStatus(s);
  if (!status) {
    respondError(w, 503, kUnavailable);
    return true;
  }
  if (status->Busy()) {
    respondError(w, 409, kAlreadyPending);
    return true;
  }
  // The client confirmed one exact version, which may no longer be the one on offer. If it
  // confirmed 1.2.3-1.el9 and the updater now offers 1.2.4-1.el9, the answer is 409 rather than an
  // installation nobody confirmed. An absent AvailableVersion equals no string, so it is refused
  // too.
  if (body.action == "install" && !(status->UpdateAvailable && status->AvailableVersion == body.version)) {
    respondError(w, 409, "available update changed; check for updates again");
    return true;
  }
  if (body.action == "activate" && !(status->ActivationRequired && status->InstalledVersion == body.version)) {
    respondError(w, 409, "installed update changed; refresh update information");
    return true;
  }
  // The time is taken before the request exists, because updateStatus counts a failure as this
  // request's when the status file is newer. Taken after Schedule, it could be later than a quick
  // failure, and the request would stay pending.
  const Time at = s.now();
  auto id = s.options.UpdateControl->Schedule(r.context(), body.action, body.version);
  if (!id) {
    // A request file can appear between the status read above and this call, so the queue's own
    // refusal gets the same 409 as a busy status.
    if (id.error().is(ErrUpdatePending)) {
      respondError(w, 409, kAlreadyPending);
      return true;
    }
    respondError(w, 503, "could not schedule update; inspect appliance logs");
    return true;
  }
  // Id and time belong together: updateStatus reports Pending while the id is set and compares the
  // status file's time with this one.
  s.updatePendingID = *id;
  s.updatePendingAt = at;
  platform::logf("KIV update request scheduled: principal={} action={} version={} request={}",
                 platform::quote(maintenancePrincipal(cur)), body.action, body.version, *id);
  respond(w, 202, json::Value{{"requestId", *id}, {"status", "scheduled"}});
  return true;
}

}  // namespace kiv::management
