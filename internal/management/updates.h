#pragma once
// The update status of the appliance as kiv-api sees it: what the updater
// reports, merged with what this process queued. Other routes read it to tell
// whether appliance maintenance is under way.

#include <cstdint>
#include <optional>
#include <string>

#include "management/routes.h"
#include "management/server.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json.h"

namespace kiv::management {

struct UpdateStatus {
  bool Enabled = false;
  std::string State;  // "idle", "checking", "installing", "activating" or "failed"
  std::string InstalledVersion;
  std::string ActiveVersion;
  std::optional<std::string> AvailableVersion;
  std::optional<std::int64_t> CheckedAt;  // seconds since 1970 UTC
  bool UpdateAvailable = false;
  bool ActivationRequired = false;
  std::string RequestID;
  std::string Message;
  bool BackupAvailable = false;
  bool Pending = false;       // an update request waits or runs
  bool PowerPending = false;  // a power action is pending
  Time StatusUpdatedAt{};     // modification time of the status file; not a member

  // An update request waits or runs, or the updater is at work.
  bool Busy() const { return Pending || State == "checking" || State == "installing" || State == "activating"; }
  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

// Schedule found an update request file in place already.
inline constexpr platform::ErrorKind ErrUpdatePending{"an update request already exists"};

inline constexpr std::size_t kUpdateStatusLimit = 16384;

// The status before the updater's file is read.
UpdateStatus defaultUpdateStatus();
// The members of the status file and of GET /api/system/updates, in order.
platform::json::Value toValue(const UpdateStatus& u);
// The status file's bytes decoded strictly over the default status, with every
// value checked; a file that breaks a rule is refused whole.
platform::Result<UpdateStatus> decodeUpdateStatus(std::string_view bytes);
// A version and release of the host distribution ("1.2.3-1.el9").
bool validUpdateVersion(std::string_view version);

// The update request file the updater takes, and the status file it keeps.
class UpdateQueue : public UpdateController {
 public:
  UpdateQueue(std::string requestPath, std::string statusPath)
      : RequestPath(std::move(requestPath)), StatusPath(std::move(statusPath)) {}

  // "check" with no version, "install" or "activate" with a valid one (else
  // "invalid update action"); the new request's id.
  platform::Result<std::string> Schedule(const platform::Context& ctx, std::string_view action,
                                         std::string_view version) override;
  // The status file (the default status without one) with the request file's
  // presence as `Pending`; `Enabled` always set.
  platform::Result<UpdateStatus> Status() override;

  std::string RequestPath;
  std::string StatusPath;
};

// The merged status, under `mu`. Without an update controller: idle, updates
// unavailable.
platform::Result<UpdateStatus> updateStatus(Server& s);

// GET /api/system/updates (RouteHandler).
bool getUpdates(Server& s, http::Request& r, http::Response& w, currentSession& cur);
// POST /api/system/updates: a check, installation or activation (RouteHandler).
bool requestUpdate(Server& s, http::Request& r, http::Response& w, currentSession& cur);

}  // namespace kiv::management
