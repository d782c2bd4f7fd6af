/*
 * Resolves a group name to its numeric id through platform::lookupGroup.
 */
#include "hostnetwork/safety.h"

namespace kiv::hostnetwork {

platform::Result<gid_t> groupID(const std::string& name) { return platform::lookupGroup(name); }

}  // namespace kiv::hostnetwork
