#pragma once
// The firewalld rules that admit BGP peers: TCP 179 from each neighbour to each
// local address its session can use, in every zone that can classify that
// traffic. The Server side (prepare, apply, query) is declared in server.h;
// here the pure parts: the peer endpoints of a plan, the journal check and the
// reader of firewall-cmd's active-policy listing.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hostnetwork/routing_journal.h"
#include "hostnetwork/routing_plan.h"
#include "platform/context.h"
#include "platform/error.h"

namespace kiv::hostnetwork {

struct Server;

// More rules than this are refused when prepared and when read back.
inline constexpr std::size_t kRoutingFirewallLimit = 512;

// One way a neighbour's session can arrive: from `source` to the local
// `destination` through `device`, inside `vrf`.
struct routingPeerEndpoint {
  std::string source;
  std::string destination;
  std::string device;
  std::string vrf;
  friend bool operator==(const routingPeerEndpoint&, const routingPeerEndpoint&) = default;
};

// Every endpoint of every neighbour, in plan order, over the local addresses
// the BGP daemons may bind (bgpAddresses: the VRF's own, then those of its
// VLANs and access VLANs); a multihop neighbour adds one per device of its
// VRF, bridges included. Duplicates stay.
std::vector<routingPeerEndpoint> routingPeerEndpoints(const RoutingPlan& p);

// Every BGP neighbour of the plan must have an endpoint, else the first one
// without is refused, named by its field: no peer rule would admit its
// session, so it could never come up. A single-hop neighbour needs a usable
// peer address on a network of its VRF (or a local source address); a
// multihop one needs any local address in its VRF.
RoutingStatus routingPeersReachable(const RoutingPlan& p);

// The journaled peer rules against the record's own plan: bounded, every zone
// a zone name, every pair an endpoint pair, no rule twice, every pair covered
// (or, for a list written before access VLANs had peer rules, every pair the
// plan has without its access VLANs).
platform::Status validateFirewall(const routingRecord& record);

// The pre-flight of both routing firewalls, each with its own sentences:
// firewalld must run, name its zones plainly, hold no direct rules and have
// only active policies the system accepts.
struct routingFirewallRefusals {
  const char* notRunning;
  const char* badZone;
  const char* sources;       // listing a zone's sources failed
  const char* sourcesBound;  // a zone has sources; nullptr: such zones are collected
  const char* direct;
  const char* policies;
};
struct routingFirewallInventory {
  std::set<std::string> known;           // every zone
  std::vector<std::string> sourceZones;  // zones with source bindings, in listing order
};
platform::Result<routingFirewallInventory> routingFirewallPreflight(Server& server, const platform::Context& ctx,
                                                                   const routingFirewallRefusals& say);

// Whether firewalld holds the rich rule in the zone: a successful "yes" or a
// failed "no"; any other answer is `refusal`.
platform::Result<bool> routingFirewallRuleQuery(Server& server, const platform::Context& ctx, const std::string& zone,
                                                const std::string& rule, const char* refusal);

// The white-space separated words of firewall-cmd output.
std::vector<std::string_view> firewallWords(std::string_view text);

// The rich rule text of a peer rule, and its identity: zone, source, destination.
std::string rule(const routingFirewallRule& r);
std::string key(const routingFirewallRule& r);

// Whether firewalld holds the peer rule.
platform::Result<bool> routingFirewallQuery(Server& server, const platform::Context& ctx,
                                            const routingFirewallRule& r);

// Whether an active firewalld policy leaves the routing firewalls sound.
bool routingFirewallPolicyAllowed(Server& server, const platform::Context& ctx, const std::string& policy);

// The policy names of `firewall-cmd --get-active-policies`, in listing order.
platform::Result<std::vector<std::string>> routingActivePolicyNames(std::string_view output);

}  // namespace kiv::hostnetwork
