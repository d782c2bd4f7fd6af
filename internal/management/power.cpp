// The power request queue and POST /api/system/power.
#include "management/power.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "management/body.h"
#include "management/network.h"
#include "management/updates.h"
#include "platform/files.h"
#include "platform/log.h"

namespace kiv::management {

using platform::fail;
using platform::Result;
using platform::Status;

// Gives up on an ended context before touching the disk, then leaves the temporary file and the
// link to its final name to atomicCreate. Mode and owner are set explicitly, so the file carries
// the effective user and group of this process.
Status writeRequestFile(const platform::Context& ctx, const std::string& path, std::string_view tempPrefix,
                        std::string_view bytes, platform::ErrorKind pending) {
  if (auto e = ctx.err()) return fail(*e);
  // The agent runs as root and trusts only what this service's own user wrote.
  auto written = platform::atomicCreate(
      path, bytes, {.mode = 0600, .uid = ::geteuid(), .gid = ::getegid(), .tempPrefix = std::string(tempPrefix)});
  // EEXIST alone is not enough: only a failure of the link step means that the final name is
  // taken. The message prefix tells the two apart, so this depends on atomicCreate's wording.
  // Other errors go back unchanged.
  if (!written && written.error().sysErrno() == EEXIST && written.error().message().starts_with("link "))
    return fail(std::string(pending.name), pending);
  return written;
}

Status PowerQueue::Schedule(const platform::Context& ctx, std::string_view action) {
  if (action != "restart" && action != "shutdown") return fail("invalid power action");
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // For a restart at second 1000 the file holds {"action":"restart","requestedAt":1000} and a
  // newline.
  const std::string bytes =
      json::encode(json::Value{{"action", std::string(action)}, {"requestedAt", now.count()}}) + "\n";
  return writeRequestFile(ctx, RequestPath, ".power-request-", bytes, ErrPowerPending);
}

Result<bool> PowerQueue::Pending() const { return requestFilePresent(RequestPath); }

Result<bool> requestFilePresent(const std::string& path) {
  // lstat does not follow a symlink, so even a dangling one counts as present.
  auto info = platform::lstatPath(path);
  if (info) return true;
  if (info.error().is(platform::kNotFound)) return false;
  return std::unexpected(info.error());
}

Result<bool> powerScheduled(Server& s) {
  if (s.powerPending) return true;
  // Only PowerQueue has a file to look at. The cast gives null for another controller and for an
  // empty PowerControl, and both mean that nothing is pending.
  if (auto* queue = dynamic_cast<PowerQueue*>(s.options.PowerControl.get())) return queue->Pending();
  return false;
}

std::string maintenancePrincipal(const currentSession& cur) {
  const Principal& p = cur.session.Principal;
  return p.Backend + ":" + p.Issuer + ":" + p.Subject;
}

namespace {

struct powerRequest {
  std::string action, confirmation;
};

Status decodeValue(const json::Value& v, powerRequest& out, const json::DecodeOptions& o) {
  return json::readObject(v, o, {json::member("action", out.action), json::member("confirmation", out.confirmation)});
}

}  // namespace

// Each refusal returns true because the answer is already written. The checks run from the request
// itself to the appliance's state, and Schedule comes last, so a refused request leaves no file.
bool systemPower(Server& s, http::Request& r, http::Response& w, currentSession& cur) {
  powerRequest body;
  if (!decode(w, r, body)) return true;
  if ((body.action != "restart" && body.action != "shutdown") || body.confirmation != body.action) {
    respondError(w, 400, "explicit restart or shutdown confirmation required");
    return true;
  }
  if (!s.options.PowerControl) {
    respondError(w, 503, "host power control is unavailable");
    return true;
  }
  if (!requireNetworkIdle(s, w, r)) return true;
  // This flag outlives the request file: once the agent has taken the file, only the flag still
  // blocks a second action.
  if (s.powerPending) {
    respondError(w, 409, "a host power action is already scheduled");
    return true;
  }
  auto update = updateStatus(s);
  if (!update) {
    respondError(w, 503, "cannot determine whether an update is running");
    return true;
  }
  if (update->Busy()) {
    respondError(w, 409, "wait for the current update operation before restarting or shutting down");
    return true;
  }
  const std::string principal = platform::quote(maintenancePrincipal(cur));
  if (auto queued = s.options.PowerControl->Schedule(r.context(), body.action); !queued) {
    // A file this process did not queue gives the same 409 as the flag, but the flag stays unset.
    if (queued.error().is(ErrPowerPending)) {
      respondError(w, 409, "a host power action is already scheduled");
      return true;
    }
    platform::logf("KIV power request failed: principal={} action={}", principal, body.action);
    respondError(w, 503, "could not schedule host power action; inspect appliance logs");
    return true;
  }
  // Set only after Schedule succeeded, since a failed attempt must leave the way open for another
  // try.
  s.powerPending = true;
  platform::logf("KIV power request scheduled: principal={} action={}", principal, body.action);
  respond(w, 202, json::Value{{"action", body.action}, {"status", "scheduled"}});
  return true;
}

}  // namespace kiv::management
