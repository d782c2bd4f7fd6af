#pragma once
// The bridge to the outside IKEv2 VPN profile script: the staged apply request,
// the job file, and the readers of what the administrators and the script send
// us, as pure functions. The routes, the apply task, the script runs and the
// suspend and recover steps around network changes are Server's
// (vpn_profiles.cpp).

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/json.h"

namespace kiv::hostnetwork {

// The staging and job files, directly in the state directory.
inline constexpr char kVPNRequestFile[] = "vpn-profiles-request.json";
inline constexpr char kVPNJobFile[] = "vpn-profiles-job.json";
inline constexpr char kVPNPrivateRequestFile[] = "vpn-profiles-private-request.json";
inline constexpr char kVPNManagementAccessFile[] = "vpn-profiles-management-access.json";
// The prefix of a staging file's temporary name.
inline constexpr char kVPNTempPrefix[] = ".vpn-profile-";

// The most a body or a script output may hold.
inline constexpr std::size_t kVPNApplyBodyLimit = 262144;
inline constexpr std::size_t kVPNCredentialBodyLimit = 524288;
inline constexpr std::size_t kVPNStatusOutputLimit = 262144;
inline constexpr std::size_t kVPNCertificateOutputLimit = 16384;

// The staged apply request: the profile configuration exactly as kiv-api sent
// it (only the script interprets it) and the revision of the saved
// configuration it comes from.
struct vpnProfileRequest {
  platform::json::Value Config;  // "config"
  std::int64_t Revision = 0;     // "revision", at least 1
};
platform::json::Value toValue(const vpnProfileRequest& r);

// The state of the last apply or recovery.
struct vpnProfileJob {
  std::string State;          // "state": "applying", "applied" or "failed"
  std::int64_t Revision = 0;  // "revision": 0 when written by recovery
  std::string Error;          // "error", left out when empty
};
platform::Status decodeValue(const platform::json::Value& v, vpnProfileJob& out,
                             const platform::json::DecodeOptions& o);
platform::json::Value toValue(const vpnProfileJob& j);

// An apply body: one JSON value, an object with "config" (any value but null)
// and "revision" of at least 1 and nothing else. `exceeded`: the body was cut
// at its limit. Any failure is the one refusal of the route.
platform::Result<vpnProfileRequest> vpnProfileRequestDecode(std::string_view body, bool exceeded);

// A credential or material body: one JSON object whose members are all strings.
platform::Result<std::map<std::string, std::string>> vpnPrivateRequestDecode(std::string_view body,
                                                                            bool exceeded);

// The job file's bytes as a job record, strictly.
platform::Result<vpnProfileJob> vpnProfileJobDecode(std::string_view bytes);

// The status answer from the script's "status" output and the job file's bytes
// (none when it could not be read): the output must be JSON within its limit
// (kVPNStatusUnavailable otherwise) and an object (kVPNObservationInvalid
// otherwise); a job that decodes replaces its "job" member.
inline constexpr platform::ErrorKind kVPNStatusUnavailable{"IKEv2 status unavailable; inspect the VPN runtime"};
inline constexpr platform::ErrorKind kVPNObservationInvalid{"Invalid IKEv2 observation"};
platform::Result<platform::json::Value> vpnProfileStatus(std::string_view output,
                                                         const std::optional<std::string>& job);

// Whether a certificate preparation names a valid pair: "trust" without an id,
// or 32 lower-case hexadecimal digits with "ssl", "ike" or "web".
bool vpnCertificateServiceValid(std::string_view certificateId, std::string_view service);

}  // namespace kiv::hostnetwork
