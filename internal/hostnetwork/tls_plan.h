#pragma once
// The SSL VPN activation request that kiv-api builds from its draft and
// kiv-network carries out: a tree of at most sixteen SSL profiles behind one TLS
// listener, each with the gateway settings of the runtime file, and the rules
// both programs check it by. Pure: kiv-api links the same rules.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hostnetwork/netaddr.h"
#include "platform/error.h"
#include "platform/json.h"
#include "sslvpnruntime/runtime.h"

namespace kiv::hostnetwork {

// One SSL profile; the primary's `profiles` hold the others.
struct TLSPlan {
  std::int64_t profileID = 0;                   // "profile_id", left out when 0
  std::string name;                             // "name", left out when empty
  std::string insideInterface;                  // "inside_interface", left out when empty
  std::vector<TLSPlan> profiles;                // "profiles", left out when empty
  bool allowManagementWeb = false;              // "allow_management_web", left out when false
  bool allowInsidePing = false;                 // "allow_inside_ping", left out when false
  bool allowManagementNetworks = false;         // "allow_management_networks", left out when false
  std::string management;                       // "management"
  std::string wan;                              // "wan"
  std::optional<std::vector<std::string>> managementCIDRs;  // "management_cidrs": null when absent
  std::string ipsecPool;                        // "ipsec_pool"
  std::string vrf;                              // "vrf"
  std::string probeAddress;                     // "probe_address"
  sslvpnruntime::TLSRuntime runtime;               // "runtime"

  // The whole tree; the first rule that fails gives its sentence.
  platform::Status Validate() const;
  // One profile, its `profiles` ignored.
  platform::Status validateLeaf() const;
};

// The most kiv-network reads of the body of any SSL VPN call under
// /network/tls. kiv-api refuses to send an activation any larger, since no
// draft of that size could be carried out.
inline constexpr std::size_t kTLSBodyLimit = 131072;

// The body of POST /network/tls/activate.
struct TLSRequest {
  std::string policyDigest;  // "policyDigest", left out when empty
  std::int64_t revision = 0;  // "revision"
  std::string configDigest;  // "configDigest"
  TLSPlan plan;              // "plan"

  platform::Status Validate() const;
};

// Whether two profile plans may share one client pool and TUN device.
bool sharedTLSPool(const TLSPlan& a, const TLSPlan& b);
// A clean path of a file directly in /etc/kiv/vpn with a permitted name.
bool tlsMaterialPath(std::string_view path);
// Whether a runtime's authentication members have an acceptable shape.
bool tlsRuntimeAuthenticationValid(const sslvpnruntime::TLSRuntime& runtime);
// The shortest list of prefixes covering exactly pool_start to pool_end, in
// ascending order (empty when either bound is no IPv4 address or the end lies
// below the start).
std::vector<Prefix4> tlsPoolPrefixes(const sslgateway::Config& gateway);
// address/length.
std::string tlsPrefixText(const Prefix4& p);
// A listener's host and port, split at its last colon; none without a colon.
std::optional<std::pair<std::string, std::string>> tlsListenHostPort(std::string_view listen);

// Deep equality of two plans: the same JSON form.
bool samePlan(const TLSPlan& a, const TLSPlan& b);

platform::Status decodeValue(const platform::json::Value& v, TLSPlan& out,
                             const platform::json::DecodeOptions& o);
platform::Status decodeValue(const platform::json::Value& v, TLSRequest& out,
                             const platform::json::DecodeOptions& o);
platform::json::Value toValue(const TLSPlan& p);
platform::json::Value toValue(const TLSRequest& r);

}  // namespace kiv::hostnetwork
