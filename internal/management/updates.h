#pragma once
// The update status of the appliance as kiv-api sees it: what the updater
// reports, merged with what this process queued. Other routes read it to tell
// whether appliance maintenance is under way.

#include <cstdint>
#include <optional>
#include <string>

#include "management/server.h"
#include "platform/error.h"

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

  // An update request waits or runs, or the updater is at work.
  bool Busy() const { return Pending || State == "checking" || State == "installing" || State == "activating"; }
};

// The merged status, under `mu`. Without an update controller: idle, updates
// unavailable.
platform::Result<UpdateStatus> updateStatus(Server& s);

}  // namespace kiv::management
