#pragma once
// The name patterns of hostnetwork, each compiled once (RE2 syntax) and matched
// against the whole text.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace kiv::hostnetwork {

class Pattern {
 public:
  explicit Pattern(std::string_view expression);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  bool matches(std::string_view text) const;
  // The capture groups of the first match anywhere in the text (an anchored
  // pattern matches the whole text only); nothing when there is no match.
  std::optional<std::vector<std::string>> search(std::string_view text) const;

 private:
  std::unique_ptr<re2::RE2> re_;
};

// 64 lower-case hexadecimal characters: owner digests and configuration digests.
const Pattern& ownerPattern();
// Interface names as NetworkManager and the kernel report them.
const Pattern& interfacePattern();
// NetworkManager profile UUIDs, either letter case.
const Pattern& uuidPattern();
// Management, WAN, VRF and port names of the routing plan.
const Pattern& routingName();
// VLAN and profile-preserved interface names ("." allowed, as in eth0.100).
const Pattern& routingVLANName();
// firewalld zone and policy names.
const Pattern& routingZone();
// BGP keychain names.
const Pattern& bgpChainName();
// BIRD peer summaries: imported, filtered (when BIRD keeps them) and exported
// route counts.
const Pattern& birdRouteCounts();
// PCI addresses of network devices, and VMware's "EthernetN" slot labels (any case).
const Pattern& pciAddressPattern();
const Pattern& vmwareEthernetLabel();
// Packet trace identifiers and trace table names.
const Pattern& traceIDPattern();
const Pattern& traceTablePattern();
// firewalld rich rules of the management firewall and the SSL VPN: the legacy
// rule prefix (family, priority), a rule's priority, a BGP peer input rule
// (source, destination).
const Pattern& tlsLegacyRulePrefix();
const Pattern& tlsPriority();
const Pattern& tlsPeerBGPInput();
// SSL VPN identity store ids, credential file names and console user names.
const Pattern& tlsStoreID();
const Pattern& tlsMaterialName();
const Pattern& tlsUsername();

}  // namespace kiv::hostnetwork
