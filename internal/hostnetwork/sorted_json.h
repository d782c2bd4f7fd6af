#pragma once
// JSON written with the members of every object in ascending name order, as a
// generic decode-and-encode writes them: the form of journaled records and of
// documents handed to tools that are compared byte for byte.

#include "platform/json.h"

namespace kiv::hostnetwork {

// A copy whose objects list their members in sorted order, at every depth.
platform::json::Value sortedCopy(const platform::json::Value& v);

}  // namespace kiv::hostnetwork
