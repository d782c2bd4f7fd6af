#include "management/updates.h"

namespace kiv::management {

platform::Result<UpdateStatus> updateStatus(Server& s) {
  if (!s.options.UpdateControl) {
    UpdateStatus idle;
    idle.State = "idle";
    idle.Message = "Updates are unavailable on this appliance.";
    return idle;
  }
  // The request this process queued and the power queue are merged in by the
  // update and power requests.
  return s.options.UpdateControl->Status();
}

}  // namespace kiv::management
