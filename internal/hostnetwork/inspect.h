#pragma once
// The live inspection request, POST /network/inspect, and its check, which
// kiv-api runs too before it forwards an administrator's inspection.

#include <cstddef>
#include <string>
#include <string_view>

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

// The readers of the inspection's command output, pure so they can be tested
// and fuzzed without a host.
//
// `ip -j address show` as the "interfaces" view: every link with its members
// in name order and "addr_info" holding only its "inet" entries (the empty
// list when it has none). Fails with "invalid interface inventory", "invalid
// interface addresses" or "invalid interface address family".
platform::Result<platform::json::Value> inspectInterfaceList(std::string_view listing);
// journalctl's JSON lines as BGP log entries: "__REALTIME_TIMESTAMP",
// "_SYSTEMD_UNIT" and "MESSAGE" where the journal gave them as strings, each
// cut to kInspectLogFieldLimit bytes. Fails with "invalid BGP log output".
platform::Result<platform::json::Value> inspectLogEntries(std::string_view output);
inline constexpr std::size_t kInspectLogFieldLimit = 4096;

// One command's JSON output as it goes into an answer: compact, with <, >, &,
// U+2028 and U+2029 escaped. `json` must be valid JSON.
std::string inspectCompact(std::string_view json);
// The answer record: "kind", "vrf" (left out when empty), "source", then
// `data`, which is already in its final JSON form.
std::string inspectAnswer(std::string_view kind, std::string_view vrf, std::string_view data);

}  // namespace kiv::hostnetwork
