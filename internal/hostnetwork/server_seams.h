#pragma once
// The journal records that the dispatcher and the passes read, as far as they
// read them, while the code that keeps each journal is still to come. Each record
// here is replaced by its journal's own when that lands; the stand-in operations
// that return them are in server_seams.cpp.

#include <optional>
#include <string>

#include "hostnetwork/transaction.h"

namespace kiv::hostnetwork {

// The routing journal (routing.json).
struct routingTransaction {
  std::string status;  // "pending", "confirmed", "rolled_back", "rollback_failed"
};
struct routingState {
  std::optional<routingTransaction> transaction;
  std::string recoveryError;
};

// The policy edit of a VRF member's profile, kept in the interface change
// journal; no member is edited yet, so no record carries one.
struct profilePolicyEdit {};

}  // namespace kiv::hostnetwork
