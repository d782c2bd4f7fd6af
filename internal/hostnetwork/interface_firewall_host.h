#pragma once
// The interface firewall on the host, as pure functions of what the host
// tells: which interfaces may be filtered and which devices a configuration
// binds, the readers of firewall-cmd's, nft's and ip's answers, the fingerprint
// the reconciliation compares and the inside SSH unit texts. The steps that
// run the commands are methods of Server (interface_firewall_host.cpp,
// interface_firewall_ssh.cpp, interface_firewall_route.cpp).

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hostnetwork/roles.h"
#include "hostnetwork/routing_links.h"
#include "interfacefirewall/firewall.h"
#include "platform/error.h"

namespace kiv::hostnetwork {

// The zone the filtered devices move into, and what firewall-cmd says of a
// device that has none.
inline constexpr std::string_view kTrustedZone = "trusted";
inline constexpr std::string_view kNoZone = "no zone";

// What the inventory gives: the interfaces that may be filtered and the links
// it saw.
struct interfaceFirewallHost {
  std::set<std::string> allowed;
  routingLinkMap links;
};

// The role interfaces that exist, what is stacked on them and the bridges any
// of those is a port of; never a bridge port, never a VRF.
std::set<std::string> interfaceFirewallAllowed(const Roles& roles, const routingLinkMap& links);

// The devices a configuration filters, ascending: its interfaces and the VRFs
// all of whose members it names; refuses part of a VRF and a port below an
// unfiltered bridge.
platform::Result<std::vector<std::string>> interfaceFirewallBindings(const interfacefirewall::Config& config,
                                                                     const std::set<std::string>& allowed,
                                                                     const routingLinkMap& links);

// The trusted zone's three listings (trimmed): `--list-all` with target ACCEPT
// and no masquerading; rich rules that neither drop, reject nor mark; no
// forward ports.
bool interfaceFirewallTrustedZoneOpen(std::string_view listAll);
bool interfaceFirewallTrustedRulesOpen(std::string_view richRules, std::string_view forwardPorts);

// A zone name firewall-cmd may answer for a device: "no zone" or a zone name.
bool interfaceFirewallZoneName(std::string_view zone);

// Whether `nft -j list table inet kiv_interface_acl` shows the table as ours:
// true with the ownership comment, false without; unreadable JSON is an error.
platform::Result<bool> interfaceFirewallTableOwned(std::string_view listing);

// The IPv4 addresses of `ip -j address show dev <name>` in listing order.
platform::Result<std::vector<std::string>> interfaceFirewallListenAddresses(std::string_view listing);

// The address listing as the fingerprint takes it: a dynamic address's
// lifetimes count down every second, so they are left out; everything else
// stays as read. Output that is no JSON list is taken whole.
std::string interfaceFirewallAddressInput(std::string_view listing);

// 64 lower-case hexadecimal digits over the configuration, the links and the
// address input.
std::string interfaceFirewallFingerprint(const interfacefirewall::Config& config, const routingLinkMap& links,
                                         std::string_view addressInput);

// The inside SSH units of an interface: "kiv-inside-ssh-" and 12 hexadecimal
// digits of its name's SHA-256; the first VRF above it (else itself) as the
// device its socket binds to; the two unit texts.
std::string interfaceFirewallUnitBase(std::string_view interface);
std::string interfaceFirewallBindDevice(const routingLinkMap& links, const std::string& interface);
std::string interfaceFirewallSocketUnit(std::string_view bindDevice, const std::vector<std::string>& addresses);
extern const std::string_view kInsideSSHConnectionUnit;

}  // namespace kiv::hostnetwork
