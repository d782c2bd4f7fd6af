#pragma once
// The SSL VPN's firewalld protection on the host (tls_firewall_host.cpp): the
// read-only preflight that fills a profile record's rule list, the live rich
// rules of the list's scopes, the global and packaged-object checks, apply and
// removal scope by scope, one scope's rich rules replaced by a set of texts,
// and the check before a confirmed profile is applied again. Also the pure
// readers these judge firewalld's answers with. Every operation runs under the
// daemon lock of the Server it is given and reaches the host only through its
// command runner.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hostnetwork/netaddr.h"
#include "hostnetwork/tls.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json.h"

namespace kiv::hostnetwork {

struct Server;

// The largest rich rule listing and busctl settings answer read.
inline constexpr std::size_t kTLSRichRuleListingLimit = 1048576;
inline constexpr std::size_t kTLSBusSettingsLimit = 65536;

// The live rich rules of each scope ("--zone=Z", "--policy=P"), normalised.
using tlsFirewallScopes = std::map<std::string, std::set<std::string>>;

// The normalised non-empty lines of a rich rule listing.
std::set<std::string> tlsRichRuleSet(std::string_view listing);

// Whether a zone's rich rules hold a rule that would act on pool traffic before
// the profile's own rules: one at priority -32766 or earlier that is neither
// owned (normalised texts) nor a BGP peer permission for a source outside the
// pool.
bool tlsEarlyInputConflict(std::string_view rules, const std::set<std::string>& owned,
                           const std::vector<Prefix4>& pool);
// Whether a rich rule is the routing firewall's BGP peer permission for a
// source that no pool block overlaps.
bool tlsDisjointBGPPermission(std::string_view rule, const std::vector<Prefix4>& pool);

// One value of a busctl --json=short a{sv} answer.
struct tlsFirewallBusValue {
  std::string type;            // "type": its D-Bus signature
  platform::json::Value data;  // "data"
};
platform::Status decodeValue(const platform::json::Value& v, tlsFirewallBusValue& out,
                             const platform::json::DecodeOptions& o);
// The settings map of a busctl getZoneSettings2 or getPolicySettings answer: at
// most 65,536 bytes of strict JSON holding exactly one a{sv} map.
platform::Result<std::map<std::string, tlsFirewallBusValue>> tlsFirewallBusSettings(std::string_view answer);

// The firewall questions of one activation are asked once for all of its
// profiles: a context carrying a fresh answer store for that activation.
platform::Context tlsFirewallSnapshotContext(const platform::Context& ctx);
// The store of the activation, none outside one (key: the question's arguments
// joined by NUL bytes; the global check leaves its mark under
// "tls-global-read-only-check").
std::map<std::string, std::string>* tlsFirewallSnapshot(const platform::Context& ctx);

// Fills the record's `firewall` list and `vrfZonePreexisting` from the live
// zones, or refuses what the profile could not own cleanly. Changes nothing.
platform::Status tlsFirewallPreflight(Server& server, const platform::Context& ctx, tlsRecord& record);
// The live rules of every scope of the list, read fresh.
platform::Result<tlsFirewallScopes> tlsFirewallInventory(Server& server, const platform::Context& ctx,
                                                         const std::vector<tlsRule>& rules);
// The packaged objects' runtime target and priority over busctl.
platform::Status tlsFirewallRuntimeTargets(Server& server, const platform::Context& ctx);
// No direct rules or passthroughs, no active policy but the packaged one and
// allow-host-ipv6; passes at once when the activation already passed it.
platform::Status tlsFirewallGlobalCheck(Server& server, const platform::Context& ctx);
// The zone guarding management HTTPS input on the management interface (or
// its master device).
platform::Result<std::string> tlsManagementInputZone(Server& server, const platform::Context& ctx,
                                                     const std::string& management);
// The record's protection put in place (remove false) or taken away (true),
// leaving every rule and binding it does not own.
platform::Status tlsFirewallApply(Server& server, const platform::Context& ctx, const tlsRecord& record, bool remove);
// Replaces the runtime rich rules of `scope`'s zone or policy with `texts`.
platform::Status tlsFirewallSetRules(Server& server, const platform::Context& ctx, const std::set<std::string>& texts,
                                     const tlsRule& scope);
// Whether firewalld still holds nothing that a replay of the record would
// have to override.
platform::Status tlsFirewallReplayCheck(Server& server, const platform::Context& ctx, const tlsRecord& record);

}  // namespace kiv::hostnetwork
