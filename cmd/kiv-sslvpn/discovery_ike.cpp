// The IKEv2 side of the discovery document: the VPN profile script's committed
// plan, the strongSwan instances that answer on their control sockets, and the
// interface addresses a client can probe. Every doubt lists nothing.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <set>

#include "platform/files.h"
#include "platform/ipv4.h"
#include "platform/socket.h"
#include "kiv-sslvpn/discovery.h"
#include "sslvpnruntime/runtime.h"

namespace kiv::sslgateway {

namespace json = platform::json;
using sslvpnruntime::readPrivate;

namespace {

// Turns the committed plan file into discovery entries, with an empty list as the answer to any
// failure. activeIKEProfilesFrom reads the file, compares it with a pending plan, hands the text
// to catalogIKEProfiles and reads the file again before it trusts the result. The catalog first
// converts the whole JSON document into plain structs, then probes the groups' sockets to collect
// the active profile ids, and last filters the profiles and looks up their probe addresses. No
// state is kept between calls.
constexpr std::size_t kMaxPlanProfiles = 32;
constexpr std::size_t kMaxPlanGroups = 8;
constexpr char kSocketDirectory[] = "/run/kiv-vpn-profiles/";

// A member of the plan that is read: absent or null leaves `out` alone; any other
// type than the expected one makes the whole plan unreadable.
bool text(const json::Value& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Same contract as text: the string "true" or the number 1 is a wrong type and fails the plan, it
// is not converted.
bool boolean(const json::Value& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// An object or array member: a pointer to it, null when absent or null; false
// when of another type.
bool container(const json::Value& obj, const char* key, bool array, const json::Value*& out) {
  // Cleared first because callers reuse the pointer: without this, a plan with no "groups" would
  // leave the catalog walking the profiles list as groups.
  out = nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (array ? !it->is_array() : !it->is_object()) return false;
  // Points into the document, so the parsed value must outlive the pointer.
  out = &*it;
  return true;
}

// The defaults decide what an absent member means: no "enabled" keeps the profile out, while an
// empty ppkMode counts as disabled.
struct planProfile {
  std::string id, name, kind, outsideAddress, insideInterface, authMethod, localID, remoteID, ikeProposal,
      espProposal, ppkMode;
  bool enabled = false;
};

struct planGroup {
  std::string id, socket;
  std::vector<std::string> profiles;
};

bool readProfile(const json::Value& v, planProfile& p) {
  // A null element stays as a default profile, which the catalog later skips because it is not
  // enabled.
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  const json::Value* ppk = nullptr;
  if (!text(v, "id", p.id) || !text(v, "name", p.name) || !boolean(v, "enabled", p.enabled) ||
      !text(v, "kind", p.kind) || !text(v, "outside_address", p.outsideAddress) ||
      !text(v, "inside_interface", p.insideInterface) || !text(v, "auth_method", p.authMethod) ||
      !text(v, "local_id", p.localID) || !text(v, "remote_id", p.remoteID) ||
      !text(v, "ike_proposal", p.ikeProposal) || !text(v, "esp_proposal", p.espProposal) ||
      !container(v, "ppk", false, ppk)) {
    return false;
  }
  return ppk == nullptr || text(*ppk, "mode", p.ppkMode);
}

bool readGroup(const json::Value& v, planGroup& g) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  const json::Value* ids = nullptr;
  if (!text(v, "id", g.id) || !text(v, "socket", g.socket) || !container(v, "profiles", true, ids)) return false;
  if (ids == nullptr) return true;
  for (const auto& id : *ids) {
    if (id.is_null()) {
      // A null id becomes an empty string and does not fail the plan; it can match only a profile
      // whose own id is empty.
      g.profiles.emplace_back();
      continue;
    }
    if (!id.is_string()) return false;
    g.profiles.push_back(id.get<std::string>());
  }
  return true;
}

// Accepts 12 lowercase hexadecimal digits only, so an id placed in a socket path can hold neither
// a slash nor a dot.
bool groupID(std::string_view id) {
  if (id.size() != 12) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Every address of the interface that is IPv4 and global unicast, in the order
// the system lists them, with whether it is a /32.
std::vector<std::pair<std::string, bool>> globalIPv4(const std::string& name) {
  std::vector<std::pair<std::string, bool>> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface entry may come without an address, so the null test has to precede the look at
    // its family.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || name != a->ifa_name) continue;
    std::uint32_t address = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    if (!platform::isGlobalUnicastIPv4(address)) continue;
    // All bits set reads the same in either byte order, so the mask needs no ntohl.
    bool host = a->ifa_netmask != nullptr &&
                reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr == 0xFFFFFFFFu;
    out.emplace_back(platform::formatIPv4(address), host);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

bool validIKEName(std::string_view name) { return validDisplayName(name, 80); }

bool probeSocket(const std::string& path) {
  return platform::connectUnix(path, std::chrono::milliseconds(50)).has_value();
}

std::string tunnelProbeTarget(const std::string& interface) {
  std::string found;
  int n = 0;
  for (const auto& [address, host] : globalIPv4(interface)) {
    if (!host) continue;
    found = address;
    ++n;
  }
  // The count decides, not the text: with two /32 addresses `found` holds the later one, yet the
  // result is empty.
  return n == 1 ? found : std::string();
}

std::string interfaceIPv4(const std::string& interface) {
  auto all = globalIPv4(interface);
  return all.empty() ? std::string() : all.front().first;
}

std::vector<DiscoveryProfile> catalogIKEProfiles(std::string_view listen, std::string_view plan,
                                                 const SocketProbe& probe, const AddressLookup& lookup) {
  // Checked here as well because the text may come straight from a caller, or from a file that
  // grew after its size was examined.
  if (plan.size() > kMaxPlanBytes) return {};
  auto doc = json::parse(plan);
  if (!doc || !doc->is_object()) return {};
  const json::Value* body = nullptr;
  if (!container(*doc, "plan", false, body)) return {};
  std::vector<planProfile> profiles;
  std::vector<planGroup> groups;
  if (body != nullptr) {
    const json::Value* list = nullptr;
    if (!container(*body, "profiles", true, list)) return {};
    if (list != nullptr) {
      if (list->size() > kMaxPlanProfiles) return {};
      for (const auto& v : *list) {
        // The struct is added first and filled in place; a failure part way returns at once, so a
        // half-read profile is never used.
        if (!readProfile(v, profiles.emplace_back())) return {};
      }
    }
    if (!container(*body, "groups", true, list)) return {};
    if (list != nullptr) {
      if (list->size() > kMaxPlanGroups) return {};
      for (const auto& v : *list) {
        if (!readGroup(v, groups.emplace_back())) return {};
      }
    }
  }
  auto colon = listen.rfind(':');
  if (colon == std::string_view::npos) return {};
  const std::string_view host = listen.substr(0, colon);

  std::set<std::string> active;
  for (const auto& g : groups) {
    // The probe comes last, so a connection is tried only on the exact path derived from a
    // well-formed id. With probeSocket's limit of 50 ms, eight silent groups can hold up a request
    // for about 400 ms.
    if (!groupID(g.id) || g.socket != kSocketDirectory + g.id + "/charon.vici" || !probe(g.socket)) continue;
    active.insert(g.profiles.begin(), g.profiles.end());
  }
  std::vector<DiscoveryProfile> out;
  for (const auto& p : profiles) {
    if (!active.contains(p.id) || !p.enabled || p.kind != "remote-access" || p.outsideAddress != host ||
        !(p.ppkMode.empty() || p.ppkMode == "disabled") || !validIKEName(p.name) ||
        (p.authMethod != "eap-local" && p.authMethod != "certificate")) {
      continue;
    }
    // Looked up only for profiles that passed the other tests; without an address for the client
    // to probe, the profile is left out.
    std::string probeTarget = lookup(p.insideInterface);
    if (probeTarget.empty()) continue;
    DiscoveryProfile e;
    e.ID = "ike-" + p.id;
    e.Name = p.name;
    e.Protocol = "ikev2";
    e.AuthMethod = p.authMethod == "eap-local" ? "username-password" : "certificate";
    if (p.authMethod == "eap-local") e.EAPMethod = "gtc";
    // The sides swap: the appliance's local identity is the remote one for the client. In the same
    // way remote_id becomes ClientID, except "%any", which names no particular identity and leaves
    // the field unset.
    e.RemoteID = p.localID;
    if (p.remoteID != "%any") e.ClientID = p.remoteID;
    e.ProbeTarget = std::move(probeTarget);
    e.Proposal = p.ikeProposal;
    e.ESPProposal = p.espProposal;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<DiscoveryProfile> activeIKEProfilesFrom(const std::string& directory, std::string_view listen,
                                                    const SocketProbe& probe, const AddressLookup& lookup) {
  const std::string committedPath = directory + "/committed.json";
  // The size is examined before the read, so an oversized plan is turned away without being
  // loaded.
  auto examined = platform::lstatPath(committedPath);
  if (!examined || examined->size > static_cast<std::int64_t>(kMaxPlanBytes)) return {};
  auto committed = readPrivate(committedPath);
  if (!committed) return {};
  const std::string pendingPath = directory + "/pending.json";
  auto pendingInfo = platform::lstatPath(pendingPath);
  // Only a "not found" error counts as no pending plan. After any other error the read is still
  // tried, and its failure lists nothing.
  if (pendingInfo || !pendingInfo.error().is(platform::kNotFound)) {
    auto pending = readPrivate(pendingPath);
    if (!pending || *pending != *committed) return {};
  }
  auto entries = catalogIKEProfiles(listen, *committed, probe, lookup);
  // Probing takes time, so the plan may have been replaced meanwhile; entries built from the
  // earlier text are then dropped. The comparison is by content, so a rewrite with the same bytes
  // passes.
  auto again = readPrivate(committedPath);
  if (!again || *again != *committed) return {};
  return entries;
}

}  // namespace kiv::sslgateway
