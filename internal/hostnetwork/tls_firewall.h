#pragma once
// The firewalld rich rules an SSL VPN profile owns: the record of one rule, the
// ten roles and their texts as they follow from a profile plan, and the
// normalisation under which rule texts are compared. Pure: nothing here reads
// the host.

#include <string>
#include <string_view>
#include <vector>

#include "hostnetwork/tls_plan.h"
#include "platform/error.h"
#include "platform/json.h"

namespace kiv::hostnetwork {

// The packaged zone and policy the rules fill.
inline constexpr std::string_view kTLSZone = "kiv-tls";
inline constexpr std::string_view kTLSForwardPolicy = "kiv-tls-forward";
// The forward guard's priority: after the forward rules' -30000.
inline constexpr std::string_view kTLSForwardGuardPriority = "-29999";

struct tlsRule {
  std::string role;          // "role"
  bool policy = false;       // "policy": a firewalld policy rather than a zone
  std::string zone;          // "zone": the zone or policy name
  std::string rule;          // "rule": the rich rule text
  bool preexisting = false;  // "preexisting": present before the profile; never removed

  // firewall-cmd's scope argument: "--policy=<zone>" or "--zone=<zone>".
  std::string scope() const;
  friend bool operator==(const tlsRule&, const tlsRule&) = default;
};

// A family-first text at one of the four owned priorities rewritten priority
// first; any other text unchanged.
std::string tlsNormalizeRule(std::string_view text);
// The journal's older order: a priority-first text at one of the four owned
// priorities written family first; any other text unchanged.
std::string tlsLegacyRuleText(std::string_view text);

// The rules of one profile plan, in order. The baseline gives the WAN, input
// and management zones (roles listener, input-guard, management-web; the last
// of each wins) and the preexisting flags of rules it already holds.
std::vector<tlsRule> tlsRules(const std::vector<tlsRule>& baseline, const TLSPlan& plan);

platform::Status decodeValue(const platform::json::Value& v, tlsRule& out, const platform::json::DecodeOptions& o);
platform::json::Value toValue(const tlsRule& r);

}  // namespace kiv::hostnetwork
