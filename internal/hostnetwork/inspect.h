#pragma once
// The live inspection request, POST /network/inspect, and its check, which
// kiv-api runs too before it forwards an administrator's inspection.

#include <string>

#include "platform/error.h"
#include "platform/json.h"

namespace kiv::hostnetwork {

struct InspectRequest {
  std::string Kind;    // "kind"
  std::string VRF;     // "vrf", left out when empty
  std::string Prefix;  // "prefix", left out when empty

  // The first rule that fails gives its sentence.
  platform::Status Validate() const;
};

platform::Status decodeValue(const platform::json::Value& v, InspectRequest& out,
                             const platform::json::DecodeOptions& o);
platform::json::Value toValue(const InspectRequest& r);

}  // namespace kiv::hostnetwork
