// The pure half of the interface firewall on the host: allowed interfaces,
// device membership, the readers of the tools' answers, the fingerprint and
// the inside SSH unit texts.
#include <algorithm>
#include <map>

#include "hostnetwork/interface_firewall_host.h"
#include "hostnetwork/patterns.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/ipv4.h"
#include "platform/json.h"
#include "platform/text.h"

namespace kiv::hostnetwork {

namespace json = platform::json;
using platform::fail;
using platform::Result;

namespace {

// Bound on the passes that spread the allowed set up stacked links.
constexpr int kAllowedPasses = 16;

// A parent given by name takes precedence over one given by index, and a named parent that is
// absent from the map gives nullptr without trying the index. An index of zero or below means the
// link has no parent.
const routingLink* parentOf(const routingLinkMap& links, const routingLink& link) {
  if (!link.parent.empty()) {
    auto it = links.find(link.parent);
    return it == links.end() ? nullptr : &it->second;
  }
  if (link.parentIndex <= 0) return nullptr;
  // The map is keyed by name, so an index can only be found by walking it.
  for (const auto& [name, l] : links)
    if (l.index == link.parentIndex) return &l;
  return nullptr;
}

bool isKind(const routingLinkMap& links, const std::string& name, std::string_view kind) {
  auto it = links.find(name);
  return it != links.end() && it->second.kind == kind;
}

// These fields decide which link changes the fingerprint can notice: one left out here can change
// on the host without altering the result.
json::Value linkValue(const routingLink& l) {
  return {{"ifname", l.name},   {"ifindex", l.index},     {"link", l.parent}, {"link_index", l.parentIndex},
          {"master", l.master}, {"group", l.group},       {"ifalias", l.alias}, {"address", l.address},
          {"operstate", l.operState}, {"flags", l.flags}, {"kind", l.kind},   {"table", l.table},
          {"id", l.vlanID}};
}

}  // namespace

// Starts from the role interfaces that exist, spreads to links stacked on them and to bridges
// above them, then drops the bridge ports. With LAN roles eth1 and eth2, management mgmt0 and eth2
// a port of br0, the first pass adds br0, the second adds nothing, and eth2 is erased, leaving
// br0, eth1 and mgmt0.
std::set<std::string> interfaceFirewallAllowed(const Roles& roles, const routingLinkMap& links) {
  std::set<std::string> allowed;
  auto role = [&](const std::string& name) {
    if (!name.empty() && links.contains(name)) allowed.insert(name);
  };
  role(roles.managementInterface);
  role(roles.wanInterface);
  for (const auto& lan : roles.lanInterfaces) role(lan);

  // Links are visited in name order, so a child that sorts before its parent is only reached one
  // pass later. The loop ends at the first pass that adds nothing, or at the bound for deeper
  // stacks.
  for (int pass = 0; pass < kAllowedPasses; ++pass) {
    bool added = false;
    for (const auto& [name, link] : links) {
      // The spread does not add a VRF; interfaceFirewallBindings brings it in when one of its
      // members is filtered.
      if (link.kind == "vrf") continue;
      if (!allowed.contains(name)) {
        const routingLink* parent = parentOf(links, link);
        if (parent && allowed.contains(parent->name)) {
          allowed.insert(name);
          added = true;
        }
      }
      // This tests the set again, so a link added just above can bring in its bridge during the
      // same pass.
      if (allowed.contains(name) && !link.master.empty() && isKind(links, link.master, "bridge") &&
          !allowed.contains(link.master)) {
        allowed.insert(link.master);
        added = true;
      }
    }
    if (!added) break;
  }
  // A bridge's ports are never filtered themselves: the bridge is.
  std::erase_if(allowed, [&](const std::string& name) {
    // Erasing has to wait until the passes are over, because a port's membership is what led to
    // its bridge.
    auto it = links.find(name);
    return it != links.end() && !it->second.master.empty() && isKind(links, it->second.master, "bridge");
  });
  return allowed;
}

// Returns, sorted and without duplicates, the configured interfaces plus the VRFs found above
// them. It climbs the chain of masters from each interface and refuses the configuration when a
// link is unknown or when a bridge or VRF member on the way would be left without a policy.
Result<std::vector<std::string>> interfaceFirewallBindings(const interfacefirewall::Config& config,
                                                           const std::set<std::string>& allowed,
                                                           const routingLinkMap& links) {
  std::set<std::string> configured;
  for (const auto& i : config.Interfaces) configured.insert(i.Name);
  std::set<std::string> result;
  for (const auto& name : configured) {
    // An interface may have lost its role or become a bridge port since the configuration was
    // stored, so membership is checked again here.
    if (!allowed.contains(name)) return fail("Firewall interface no longer belongs to a configured port");
    result.insert(name);
    auto at = links.find(name);
    if (at == links.end()) return fail("Incomplete firewall membership observation");
    std::set<std::string> seen;
    std::string master = at->second.master;
    while (!master.empty()) {
      // Guards against a loop of masters: with a under b and b under a, the second visit to b
      // fails instead of climbing forever.
      if (!seen.insert(master).second) return fail("Invalid firewall interface membership");
      auto m = links.find(master);
      if (m == links.end()) return fail("Incomplete firewall membership observation");
      if (m->second.kind == "vrf") {
        // Filtering binds the VRF as a whole, so each member needs a policy of its own. With eth1
        // and eth2 in one VRF and only eth1 configured, the answer names eth2.
        for (const auto& [member, l] : links)
          if (l.master == master && !configured.contains(member))
            return fail("Add a firewall policy for " + member + " before filtering VRF " + master);
        result.insert(master);
        break;
      }
      if (m->second.kind == "bridge" && !configured.contains(master))
        return fail("Add a firewall policy for VLAN interface " + master);
      master = m->second.master;
    }
  }
  return std::vector<std::string>(result.begin(), result.end());
}

// Reads the zone listing line by line; if several lines start with "target:", the last one counts.
// A listing without one leaves the target unset, which compares unequal to "ACCEPT", so the zone
// counts as not open.
bool interfaceFirewallTrustedZoneOpen(std::string_view listAll) {
  std::optional<std::string_view> target;
  std::size_t start = 0;
  // The bound includes the size so that a last line without a newline is still read; start then
  // moves past the size and ends the loop.
  while (start <= listAll.size()) {
    std::size_t end = listAll.find('\n', start);
    if (end == std::string_view::npos) end = listAll.size();
    std::string_view line = platform::trimSpace(listAll.substr(start, end - start));
    if (line.starts_with("target:")) target = platform::trimSpace(line.substr(7));
    start = end + 1;
  }
  return target == "ACCEPT" && listAll.find("masquerade: yes") == std::string_view::npos;
}

// Looks for the words anywhere in the text, so a match inside a longer word also makes the answer
// false.
bool interfaceFirewallTrustedRulesOpen(std::string_view richRules, std::string_view forwardPorts) {
  for (std::string_view word : {"drop", "reject", "mark"})
    if (richRules.find(word) != std::string_view::npos) return false;
  return forwardPorts.empty();
}

bool interfaceFirewallZoneName(std::string_view zone) {
  return zone == kNoZone || routingZone().matches(zone);
}

// An unreadable listing is an error, while a readable one without the marked table is plain false.
// Callers can thus tell "not ours" from "unknown".
Result<bool> interfaceFirewallTableOwned(std::string_view listing) {
  auto doc = json::parse(listing);
  if (!doc || !doc->is_object()) return fail("Cannot inspect interface firewall ownership");
  auto entries = doc->find("nftables");
  if (entries == doc->end() || !entries->is_array()) return fail("Cannot inspect interface firewall ownership");
  for (const auto& e : *entries) {
    if (!e.is_object()) continue;
    auto t = e.find("table");
    if (t == e.end() || !t->is_object()) continue;
    auto c = t->find("comment");
    if (c != t->end() && c->is_string() && c->get_ref<const std::string&>() == interfacefirewall::kTableComment)
      return true;
  }
  return false;
}

// An empty result is not an error here; interfaceFirewallSSH turns it into its refusal. Entries of
// other families or of an unexpected shape are skipped.
Result<std::vector<std::string>> interfaceFirewallListenAddresses(std::string_view listing) {
  auto doc = json::parse(listing);
  if (!doc || !doc->is_array()) return fail("Cannot read the inside SSH listen addresses");
  std::vector<std::string> addresses;
  for (const auto& link : *doc) {
    if (!link.is_object()) continue;
    auto info = link.find("addr_info");
    if (info == link.end() || !info->is_array()) continue;
    for (const auto& a : *info) {
      if (!a.is_object()) continue;
      auto family = a.find("family");
      auto local = a.find("local");
      if (family == a.end() || local == a.end() || !family->is_string() || !local->is_string()) continue;
      if (family->get_ref<const std::string&>() != "inet") continue;
      const auto& text = local->get_ref<const std::string&>();
      std::size_t at = 0;
      std::uint32_t v = 0;
      // The parser must consume the whole text, so an address followed by anything else is left
      // out.
      if (!platform::readIPv4(text, at, v) || at != text.size()) continue;
      addresses.push_back(text);
    }
  }
  return addresses;
}

// Address lifetimes count down, so keeping them would change the fingerprint at each reading of a
// leased address. Input that is not a JSON array is passed on unchanged.
std::string interfaceFirewallAddressInput(std::string_view listing) {
  auto doc = json::parse(listing);
  if (!doc || !doc->is_array()) return std::string(listing);
  for (auto& link : *doc) {
    if (!link.is_object()) continue;
    auto info = link.find("addr_info");
    if (info == link.end() || !info->is_array()) continue;
    for (auto& a : *info) {
      if (!a.is_object()) continue;
      a.erase("valid_life_time");
      a.erase("preferred_life_time");
    }
  }
  return json::encode(*doc);
}

// Hashes configuration, links and addresses together, so a change in any of them gives another
// value. Callers should pass the address listing through interfaceFirewallAddressInput first.
std::string interfaceFirewallFingerprint(const interfacefirewall::Config& config, const routingLinkMap& links,
                                         std::string_view addressInput) {
  json::Value observed = json::Value::array();
  for (const auto& [name, link] : links) observed.push_back(linkValue(link));  // ascending: a sorted map
  json::Value v{{"Config", interfacefirewall::toValue(config)},
                {"Links", std::move(observed)},
                {"Addresses", std::string(addressInput)}};
  return platform::hexEncode(platform::sha256(json::encode(v)));
}

// Six bytes of the hash become twelve hex digits, which keeps the unit name at a fixed length and
// free of characters systemd would need escaped.
std::string interfaceFirewallUnitBase(std::string_view interface) {
  return "kiv-inside-ssh-" + platform::hexEncode(platform::sha256(interface).substr(0, 6));
}

// Falls back to the interface itself when the link is unknown, its VRF cannot be determined or it
// has none.
std::string interfaceFirewallBindDevice(const routingLinkMap& links, const std::string& interface) {
  auto it = links.find(interface);
  if (it == links.end()) return interface;
  auto vrf = linkVRF(links, it->second);
  return vrf && !vrf->empty() ? *vrf : interface;
}

std::string interfaceFirewallSocketUnit(std::string_view bindDevice, const std::vector<std::string>& addresses) {
  std::string text =
      "[Unit]\nDescription=KIV inside SSH listener\nPartOf=kiv-network.service\n[Socket]\nAccept=yes\nBindToDevice=";
  text += bindDevice;
  text += "\nFreeBind=yes\n";
  for (const auto& a : addresses) text += "ListenStream=" + a + ":22\n";
  return text;
}

// The dash before the environment file lets it be absent, and the one before the command keeps a
// non-zero sshd exit from marking the unit failed. KillMode=process stops only the main process of
// the instance.
const std::string_view kInsideSSHConnectionUnit =
    "[Unit]\nDescription=KIV inside SSH connection\n[Service]\nEnvironmentFile=-/etc/sysconfig/sshd\n"
    "ExecStart=-/usr/sbin/sshd -i -f /etc/ssh/sshd_config $OPTIONS $CRYPTO_POLICY\nStandardInput=socket\n"
    "StandardOutput=inherit\nStandardError=journal\nKillMode=process\n";

}  // namespace kiv::hostnetwork
