#pragma once
// Remote syslog forwarding in kiv-network: the record of the settings in force
// (remote-logging.json in the state directory) with the rollback record of a
// change being applied. The apply, restore, recovery and control route are
// methods of `Server` (remote_logging.cpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/json.h"
#include "remotelog/config.h"

namespace kiv::hostnetwork {

// What a change replaces, kept until the change is committed or undone.
struct remoteLogRecovery {
  std::string previous;  // "previous": the whole earlier drop-in ("" when there was none)
  bool existed = false;  // "existed": whether the drop-in existed
  friend bool operator==(const remoteLogRecovery&, const remoteLogRecovery&) = default;
};

struct remoteLogRecord {
  // "config": forwarding off over TLS to port 6514 at severity 6 until saved.
  remotelog::Config config{.Enabled = false, .Host = "", .Port = 6514, .Transport = "tls", .Severity = 6};
  std::int64_t revision = 0;                // "revision": successful saves
  std::string material;                     // "material": 32 lower-case hex digits, or "" when never uploaded
  bool client = false;                      // "client": the material holds a client certificate and key
  std::optional<remoteLogRecovery> pending;  // "pending", left out when absent
  std::string error;                        // "error", left out when empty
  friend bool operator==(const remoteLogRecord&, const remoteLogRecord&) = default;
};

platform::Status decodeValue(const platform::json::Value& v, remoteLogRecovery& out,
                             const platform::json::DecodeOptions& o);
platform::Status decodeValue(const platform::json::Value& v, remoteLogRecord& out,
                             const platform::json::DecodeOptions& o);
platform::json::Value toValue(const remoteLogRecovery& r);
platform::json::Value toValue(const remoteLogRecord& r);

// The stored record: strict JSON decoded onto the defaults, its settings
// valid and its material reference well formed.
platform::Result<remoteLogRecord> remoteLogDecode(std::string_view bytes);
std::string remoteLogEncode(const remoteLogRecord& r);

// Whether `name` is "kiv-remote-tls-" and a well-formed material reference.
bool remoteLogMaterialName(std::string_view name);

}  // namespace kiv::hostnetwork
