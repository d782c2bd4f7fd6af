/*
 * Decides whether a routing plan is acceptable, answers lookups on it, and converts it and its
 * request envelopes from and to JSON. Validation parses the addresses once into flat lists,
 * gathers the VRF names and tables, then checks members and VLANs against them, and last hands the
 * plan and the parsed addresses to the switching and protocol checks. The lookups do not validate;
 * they expect a plan that passed and answer an unknown name with an empty string, false or zero.
 * In the JSON, a list that was absent stays distinct from an empty one, except for a few optional
 * members that are left out when empty.
 */
#include "hostnetwork/routing_plan.h"

#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>

#include "hostnetwork/netaddr.h"
#include "hostnetwork/patterns.h"
#include "hostnetwork/routing_protocols.h"
#include "hostnetwork/routing_switching.h"

namespace kiv::hostnetwork {

namespace json = platform::json;
using platform::Status;

// A list member: absent and null leave it absent (readObject never calls this
// for them), an array makes it present.
template <class T>
Status decodeValue(const json::Value& v, PlanList<T>& out, const json::DecodeOptions& o) {
  // Decoded into a local vector, so a bad element leaves out unchanged.
  std::vector<T> items;
  KIV_TRY(json::decodeValue(v, items, o));
  out = PlanList<T>(std::move(items));
  return {};
}

namespace {

// The kernel's number for its main routing table, which is what an empty VRF name stands for in
// table().
constexpr std::uint32_t kMainTable = 254;

// The one answer of every structural rule: it deliberately names neither the
// rule nor the member.
std::unexpected<RoutingValidationError> planError() {
  return routingPlain("unsupported standalone VRF/VLAN plan");
}

using NameSet = std::unordered_set<std::string_view>;

// The address rule of VRF and VLAN addresses (255.255.255.255 passes here).
bool addressAllowed(const std::optional<Prefix4>& p, const PrefixSet4& management) {
  // Text that did not parse arrives here as an empty optional and is refused like a forbidden
  // address.
  if (!p) return false;
  const std::uint32_t a = p->addr;
  if (a == 0 || (a >> 24) == 127 || (a >> 28) == 0xE || (a >> 16) == 0xA9FE) return false;
  // The whole prefix is compared, not just the host address, so a wide subnet can collide with a
  // management network its own address lies outside of.
  return !management.overlaps(*p);
}

json::Value stringList(const PlanList<std::string>& l) {
  // Absent becomes null and present but empty becomes [], which is what lets the decoder restore
  // the same state.
  if (l.absent()) return nullptr;
  json::Value a = json::Value::array();
  for (const auto& s : l) a.push_back(s);
  return a;
}

template <class T>
json::Value recordList(const PlanList<T>& l) {
  if (l.absent()) return nullptr;
  json::Value a = json::Value::array();
  for (const auto& e : l) a.push_back(toValue(e));
  return a;
}

}  // namespace

bool contains(const std::vector<std::string>& list, std::string_view name) {
  for (const auto& s : list) {
    if (s == name) return true;
  }
  return false;
}

// --- Validation -------------------------------------------------------------

ParsedAddresses::ParsedAddresses(const RoutingPlan& plan) {
  // Counted first so that each list is allocated once.
  std::size_t counts[3] = {0, 0, 0};
  for (const auto& v : plan.vrfs) counts[0] += v.addresses.size();
  for (const auto& v : plan.vlans) counts[1] += v.addresses.size();
  for (const auto& v : plan.switchVLANs) counts[2] += v.addresses.size();
  vrf.reserve(counts[0]);
  vlan.reserve(counts[1]);
  access.reserve(counts[2]);
  // The lists are flat and follow plan order: with 2 addresses in the first VRF and 3 in the
  // second, the second VRF starts at slot 2. Text that fails to parse still takes a slot, as an
  // empty optional, so readers can walk the plan with a running index. Changing the order here
  // means changing those walks too.
  for (const auto& v : plan.vrfs) {
    for (const auto& a : v.addresses) vrf.push_back(parsePrefix4(a.address));
  }
  for (const auto& v : plan.vlans) {
    for (const auto& a : v.addresses) vlan.push_back(parsePrefix4(a));
  }
  for (const auto& v : plan.switchVLANs) {
    for (const auto& a : v.addresses) access.push_back(parsePrefix4(a));
  }
}

// Returns at the first broken rule, so the order of the checks decides which message a plan with
// several faults gets.
RoutingStatus RoutingPlan::Validate() const {
  if (!routingName().matches(management) || !routingName().matches(wan) || management == wan) {
    return planError();
  }
  // A plan needs at least one VRF and one management network, while VLANs may be missing
  // altogether.
  if (vrfs.empty() || vrfs.size() > 16 || vlans.size() > 64 || managementCIDRs.empty() ||
      managementCIDRs.size() > 32) {
    return planError();
  }
  std::vector<Prefix4> networks;
  for (const auto& c : managementCIDRs) {
    // Any prefix parses here; an IPv6 one (IPv4-mapped included) is then refused.
    auto p = parsePrefix(c);
    if (!p || !p->addr.is4() || !(p->masked() == *p)) return planError();
    networks.push_back({p->addr.v4(), p->bits});
  }
  const PrefixSet4 managementSet(networks);

  // Names that are already taken: the two ports now, the VRFs after the next loop, and each VLAN
  // as it passes. The sets hold views into the plan's own strings, which stay put while this const
  // method runs.
  NameSet reserved{management, wan};
  // Just the VRFs, for resolving the vrf member of a VLAN; reserved is too wide for that.
  NameSet vrfNames;
  // Spans the whole plan, so an interface can belong to one VRF at most.
  NameSet members;
  // The members that keep their own profile. Being here is what lets the management or WAN port
  // serve as a VLAN parent.
  NameSet profiles;
  // Sized once: the sets are built on every validation.
  reserved.reserve(2 + vrfs.size() + vlans.size());
  members.reserve(64);
  std::unordered_set<std::uint32_t> tables;
  for (const auto& vrf : vrfs) {
    // A repeated VRF name is caught here as well, since the earlier one is already reserved.
    if (!routingName().matches(vrf.name) || reserved.contains(vrf.name)) return planError();
    // Linux uses 253, 254 and 255 for its default, main and local tables, and 0 means unspecified.
    // Two VRFs may not share a table either.
    if (vrf.table == 0 || (vrf.table >= 253 && vrf.table <= 255) || tables.contains(vrf.table)) {
      return planError();
    }
    if (vrf.interfaces.size() + vrf.profileInterfaces.size() > 32 || vrf.addresses.size() > 32) {
      return planError();
    }
    reserved.insert(vrf.name);
    vrfNames.insert(vrf.name);
    tables.insert(vrf.table);
  }

  const ParsedAddresses parsed(*this);
  // Running slot in parsed.vrf, advanced once per address. The one branch that skips the advance
  // returns, so the index cannot drift.
  std::size_t at = 0;
  // A second walk over the VRFs, because a member may not carry the name of a VRF that is listed
  // after its own.
  for (const auto& vrf : vrfs) {
    for (const auto& n : vrf.interfaces) {
      // The insert fails for a name already used in this or an earlier VRF, in either of the two
      // member lists.
      if (!routingName().matches(n) || reserved.contains(n) || !members.insert(n).second) {
        return planError();
      }
    }
    for (const auto& n : vrf.profileInterfaces) {
      // The management or WAN port may keep its own profile inside a VRF; a VRF name may not.
      if (!routingVLANName().matches(n) || (reserved.contains(n) && n != management && n != wan) ||
          !members.insert(n).second) {
        return planError();
      }
      profiles.insert(n);
    }
    // The set keeps growing over the VRFs, so 32 is the limit for the plan: three VRFs of 12
    // members pass at 12 and 24 and fail at 36.
    if (members.size() > 32) return planError();
    // Address texts already met in this VRF. Texts that pass the address rule
    // are strict, so equal text is equal prefix.
    std::vector<Prefix4> seen;
    for (const auto& a : vrf.addresses) {
      // Tested before the general membership rule, which would refuse the same address with the
      // unspecific message.
      if (contains(vrf.profileInterfaces, a.interface)) {
        return routingPlain("profile-preserved interfaces cannot declare routing addresses");
      }
      const auto& p = parsed.vrf[at++];
      // A missing value fails addressAllowed, so p can be dereferenced from here on.
      if (!contains(vrf.interfaces, a.interface) || !addressAllowed(p, managementSet)) return planError();
      if (std::find(seen.begin(), seen.end(), *p) != seen.end()) return planError();
      seen.push_back(*p);
    }
  }

  // The first place in the walk below at which a default VLAN's subnet meets
  // another default VLAN's: a sort instead of comparing every pair.
  std::vector<KeyedPrefix> defaults;
  defaults.reserve(parsed.vlan.size());
  at = 0;
  for (std::size_t i = 0; i < vlans.size(); ++i) {
    // The slot advances for VLANs inside a VRF and for unparsed addresses too, so that it keeps
    // naming the same entry of parsed.vlan.
    for (std::size_t k = 0; k < vlans[i].addresses.size(); ++k, ++at) {
      const auto& p = parsed.vlan[at];
      if (p && vlans[i].vrf.empty()) {
        // The VLAN's index is the key, so two subnets on the same VLAN do not count as an overlap;
        // the slot tells the walk below where to report one.
        defaults.push_back({p->network(), p->bits, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(at)});
      }
    }
  }
  // Held back rather than reported at once, so that a rule broken earlier in the walk still gets
  // its own answer first.
  const auto defaultOverlap = firstOverlapAcrossKeys(std::move(defaults));

  // An id has to be unique per parent only: 100 on eth1 and 100 on eth2 can coexist.
  std::set<std::pair<std::string_view, std::int64_t>> keys;
  at = 0;
  for (const auto& vlan : vlans) {
    // A VLAN cannot also be listed as a VRF member; it joins a VRF through its own vrf member.
    if (!routingVLANName().matches(vlan.name) || reserved.contains(vlan.name) ||
        members.contains(vlan.name)) {
      return planError();
    }
    // A VLAN sits on the management or WAN port only when that port keeps its profile.
    if (!routingName().matches(vlan.parent) ||
        (reserved.contains(vlan.parent) && !profiles.contains(vlan.parent))) {
      return planError();
    }
    // 802.1Q reserves 0 and 4095, which leaves 1 to 4094. An empty vrf is accepted and puts the
    // VLAN in the main table.
    if (vlan.id < 1 || vlan.id > 4094 || keys.contains({vlan.parent, vlan.id}) ||
        (!vlan.vrf.empty() && !vrfNames.contains(vlan.vrf)) || vlan.addresses.size() > 32) {
      return planError();
    }
    keys.insert({vlan.parent, vlan.id});
    reserved.insert(vlan.name);
    // Comes before the method is looked at, so a VLAN outside the VRFs gets this message whatever
    // its method. DHCP itself remains possible there, without a default route or metric.
    if (vlan.vrf.empty() && (vlan.dhcpDefaultRoute || vlan.dhcpRouteMetric != 0)) {
      return routingPlain("Default VLAN DHCP is address-only; host default gateways are preserved");
    }
    // DHCP and listed addresses exclude each other. An empty method counts as static, and a static
    // VLAN may have no addresses.
    if (vlan.ipv4Method == "dhcp") {
      if (!vlan.addresses.empty()) return planError();
    } else if (vlan.ipv4Method == "" || vlan.ipv4Method == "static") {
      if (vlan.dhcpDefaultRoute || vlan.dhcpRouteMetric != 0) return planError();
    } else {
      return planError();
    }
    // Below the metric of the owned blackhole defaults.
    if ((vlan.dhcpRouteMetric != 0 && !vlan.dhcpDefaultRoute) || vlan.dhcpRouteMetric >= 4278198272u) {
      return planError();
    }
    for (std::size_t k = 0; k < vlan.addresses.size(); ++k, ++at) {
      if (!addressAllowed(parsed.vlan[at], managementSet)) return planError();
      // The slot's own address rule has run by now, so a forbidden address is reported ahead of an
      // overlap at the same place.
      if (vlan.vrf.empty() && defaultOverlap == at) {
        return routingPlain("Default VLAN subnets overlap on different interfaces");
      }
    }
  }

  // The walk above knows only the VLANs before the current one. This pass also catches a parent
  // that is listed later and a VLAN that names itself as parent, so VLANs cannot be stacked.
  NameSet vlanNames;
  for (const auto& vlan : vlans) vlanNames.insert(vlan.name);
  for (const auto& vlan : vlans) {
    if (vlanNames.contains(vlan.parent)) return planError();
  }

  // Switch VLANs, port modes, static routes and BGP have had no checks of their own up to here.
  // Both calls share the parsed addresses, and the protocol check runs only if switching passed.
  if (auto s = validateSwitching(*this, parsed); !s) return s;
  return validateProtocols(*this, parsed);
}

RoutingStatus RoutingRequest::Validate() const {
  // The ownership has to match as a whole, including its copy of the revision: revision 7 with an
  // ownership of revision 6 is refused.
  const RoutingOwnership expected{1, "standalone", "local", revision};
  if (revision <= 0 || !ownerPattern().matches(configDigest) ||
      !ownerPattern().matches(renderDigest) || !(ownership == expected)) {
    return routingPlain("invalid routing revision, digest or ownership");
  }
  // The plan comes last, so a fault in the envelope hides whatever is wrong inside the plan.
  return plan.Validate();
}

// --- Views ------------------------------------------------------------------

std::vector<std::string> RoutingPlan::physical() const {
  // Lists each port once, at its first appearance: VRF interfaces eth1 and eth2 with VLANs on eth2
  // and eth3 give eth1, eth2, eth3. Ports that keep their own profile are left out when they
  // appear as VLAN parents or in port modes; profileMembers() supplies those.
  std::vector<std::string> out;
  NameSet listed;
  const NameSet preserved = [&] {
    NameSet s;
    for (const auto& vrf : vrfs) s.insert(vrf.profileInterfaces.begin(), vrf.profileInterfaces.end());
    return s;
  }();
  auto add = [&](const std::string& n) {
    // The set stores a view of n, which refers to a string of the plan. A view into out would
    // dangle once the vector grows and moves its strings.
    if (listed.insert(n).second) out.push_back(n);
  };
  for (const auto& vrf : vrfs) {
    for (const auto& n : vrf.interfaces) add(n);
  }
  for (const auto& vlan : vlans) {
    if (!preserved.contains(vlan.parent)) add(vlan.parent);
  }
  for (const auto& sw : switchVLANs) {
    for (const auto& p : sw.ports) add(p);
  }
  for (const auto& m : portModes) {
    if (!preserved.contains(m.interface)) add(m.interface);
  }
  return out;
}

std::string RoutingPlan::memberVRF(std::string_view name) const {
  // Switch VLANs are searched first, then VRF members, then VLANs, and the first match decides.
  for (const auto& sw : switchVLANs) {
    if (sw.name == name) return sw.vrf;
  }
  for (const auto& vrf : vrfs) {
    if (contains(vrf.interfaces, name) || contains(vrf.profileInterfaces, name)) return vrf.name;
  }
  for (const auto& vlan : vlans) {
    if (vlan.name == name) return vlan.vrf;
  }
  // An unknown name gives the same empty answer as an interface outside the VRFs, so the result
  // alone does not tell them apart.
  return {};
}

bool RoutingPlan::owns(std::string_view name) const {
  for (const auto& sw : switchVLANs) {
    if (sw.name == name) return true;
  }
  // VLAN interface names are not consulted. The parent of a VLAN does count: through
  // profileMembers() if it keeps its profile, otherwise through physical(). Both lists are built
  // anew for each call that gets this far.
  return contains(physical(), name) || contains(profileMembers(), name);
}

std::vector<std::string> RoutingPlan::profileMembers() const {
  std::vector<std::string> out;
  // Joined in plan order without removing repeats; Validate has already refused those.
  for (const auto& vrf : vrfs) out.insert(out.end(), vrf.profileInterfaces.begin(), vrf.profileInterfaces.end());
  return out;
}

std::string RoutingPlan::switchMaster(std::string_view port) const {
  for (const auto& sw : switchVLANs) {
    if (contains(sw.ports, port)) return sw.name;
  }
  // Empty means that no switch VLAN lists the port.
  return {};
}

std::uint32_t RoutingPlan::table(std::string_view vrf) const {
  if (vrf.empty()) return kMainTable;
  for (const auto& v : vrfs) {
    if (v.name == vrf) return v.table;
  }
  // Zero can stand for an unknown VRF because Validate refuses it as a VRF's table.
  return 0;
}

// --- JSON -------------------------------------------------------------------

Status decodeValue(const json::Value& v, RoutingAddress& out, const json::DecodeOptions& o) {
  return json::readObject(v, o, {json::member("interface", out.interface), json::member("address", out.address)});
}

Status decodeValue(const json::Value& v, RoutingVRF& out, const json::DecodeOptions& o) {
  // The list members use the PlanList decoder above, so a missing list stays absent while [] is
  // present and empty. These names have to agree with the ones toValue writes, or a stored plan
  // would not read back.
  return json::readObject(v, o,
                          {json::member("name", out.name), json::member("table", out.table),
                           json::member("interfaces", out.interfaces),
                           json::member("profile_interfaces", out.profileInterfaces),
                           json::member("addresses", out.addresses)});
}

Status decodeValue(const json::Value& v, RoutingVLAN& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("name", out.name), json::member("parent", out.parent),
                           json::member("id", out.id), json::member("vrf", out.vrf),
                           json::member("addresses", out.addresses),
                           json::member("ipv4_method", out.ipv4Method),
                           json::member("dhcp_default_route", out.dhcpDefaultRoute),
                           json::member("dhcp_route_metric", out.dhcpRouteMetric)});
}

Status decodeValue(const json::Value& v, RoutingSwitchVLAN& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("name", out.name), json::member("id", out.id),
                           json::member("vrf", out.vrf), json::member("ports", out.ports),
                           json::member("addresses", out.addresses)});
}

Status decodeValue(const json::Value& v, RoutingPortMode& out, const json::DecodeOptions& o) {
  return json::readObject(v, o, {json::member("interface", out.interface), json::member("mode", out.mode)});
}

Status decodeValue(const json::Value& v, RoutingStaticRoute& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("vrf", out.vrf), json::member("interface", out.interface),
                           json::member("destination", out.destination),
                           json::member("next_hop", out.nextHop), json::member("metric", out.metric)});
}

Status decodeValue(const json::Value& v, BGPAuthentication& out, const json::DecodeOptions& o) {
  return json::readObject(v, o, {json::member("mode", out.mode), json::member("keychain", out.keychain)});
}

Status decodeValue(const json::Value& v, BGPPrefixRule& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("action", out.action), json::member("prefix", out.prefix),
                           json::member("ge", out.ge), json::member("le", out.le)});
}

Status decodeValue(const json::Value& v, BGPImportFilter& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("default_action", out.defaultAction), json::member("rules", out.rules)});
}

Status decodeValue(const json::Value& v, RoutingBGPNeighbor& out, const json::DecodeOptions& o) {
  return json::readObject(
      v, o,
      {json::member("name", out.name), json::member("ebgp_multihop", out.multihopTTL),
       json::member("source_address", out.sourceAddress),
       json::member("authentication", out.authentication), json::member("address", out.address),
       json::member("remote_as", out.remoteAS), json::member("import_filter", out.importFilter),
       json::member("import_prefixes", out.importPrefixes),
       json::member("export_prefixes", out.exportPrefixes),
       json::member("maximum_prefix", out.maximumPrefix)});
}

Status decodeValue(const json::Value& v, RoutingBGP& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("backend", out.backend), json::member("vrf", out.vrf),
                           json::member("local_as", out.localAS), json::member("router_id", out.routerID),
                           json::member("networks", out.networks),
                           json::member("neighbors", out.neighbors)});
}

Status decodeValue(const json::Value& v, RoutingPlan& out, const json::DecodeOptions& o) {
  // The member names mix two spellings, managementCIDRs beside switch_vlans, and are part of the
  // stored format, so evening them out would break existing documents.
  return json::readObject(
      v, o,
      {json::member("management", out.management), json::member("wan", out.wan),
       json::member("managementCIDRs", out.managementCIDRs), json::member("vrfs", out.vrfs),
       json::member("vlans", out.vlans), json::member("switch_vlans", out.switchVLANs),
       json::member("port_modes", out.portModes), json::member("static_routes", out.staticRoutes),
       json::member("bgp", out.bgp)});
}

Status decodeValue(const json::Value& v, RoutingOwnership& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("schemaVersion", out.schemaVersion),
                           json::member("authority", out.authority), json::member("ownerId", out.ownerID),
                           json::member("revision", out.revision)});
}

Status decodeValue(const json::Value& v, RoutingRequest& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("revision", out.revision),
                           json::member("configDigest", out.configDigest),
                           json::member("renderDigest", out.renderDigest),
                           json::member("ownership", out.ownership), json::member("plan", out.plan)});
}

Status decodeValue(const json::Value& v, RoutingActivation& out, const json::DecodeOptions& o) {
  // The request's members sit at the same level as the two flags rather than in a nested object,
  // so they are listed again here. A member added to RoutingRequest has to be added in this list
  // as well.
  RoutingRequest& r = out.request;
  return json::readObject(v, o,
                          {json::member("revision", r.revision), json::member("configDigest", r.configDigest),
                           json::member("renderDigest", r.renderDigest), json::member("ownership", r.ownership),
                           json::member("plan", r.plan), json::member("commitImmediately", out.commitImmediately),
                           json::member("restartTLS", out.restartTLS)});
}

json::Value toValue(const RoutingAddress& a) {
  return json::Value{{"interface", a.interface}, {"address", a.address}};
}

json::Value toValue(const RoutingVRF& v) {
  json::Value j = json::Value::object();
  j["name"] = v.name;
  j["table"] = v.table;
  j["interfaces"] = stringList(v.interfaces);
  // Left out when empty, unlike interfaces and addresses, which are written even as null. An empty
  // list given in the input therefore comes back as absent.
  if (!v.profileInterfaces.empty()) j["profile_interfaces"] = stringList(v.profileInterfaces);
  j["addresses"] = recordList(v.addresses);
  return j;
}

json::Value toValue(const RoutingVLAN& v) {
  json::Value j = json::Value::object();
  j["name"] = v.name;
  j["parent"] = v.parent;
  j["id"] = v.id;
  j["vrf"] = v.vrf;
  j["addresses"] = stringList(v.addresses);
  // An explicit "static" is written and an empty method is not, although Validate treats them
  // alike, so two equivalent VLANs can differ in their JSON.
  if (!v.ipv4Method.empty()) j["ipv4_method"] = v.ipv4Method;
  if (v.dhcpDefaultRoute) j["dhcp_default_route"] = true;
  if (v.dhcpRouteMetric != 0) j["dhcp_route_metric"] = v.dhcpRouteMetric;
  return j;
}

json::Value toValue(const RoutingSwitchVLAN& v) {
  json::Value j = json::Value::object();
  j["name"] = v.name;
  j["id"] = v.id;
  j["vrf"] = v.vrf;
  j["ports"] = stringList(v.ports);
  j["addresses"] = stringList(v.addresses);
  return j;
}

json::Value toValue(const RoutingPortMode& m) {
  return json::Value{{"interface", m.interface}, {"mode", m.mode}};
}

json::Value toValue(const RoutingStaticRoute& r) {
  json::Value j = json::Value::object();
  j["vrf"] = r.vrf;
  // The interface is optional, but the metric below is written even when it is 0.
  if (!r.interface.empty()) j["interface"] = r.interface;
  j["destination"] = r.destination;
  j["next_hop"] = r.nextHop;
  j["metric"] = r.metric;
  return j;
}

json::Value toValue(const BGPAuthentication& a) {
  return json::Value{{"mode", a.mode}, {"keychain", a.keychain}};
}

json::Value toValue(const BGPPrefixRule& r) {
  json::Value j = json::Value::object();
  j["action"] = r.action;
  j["prefix"] = r.prefix;
  // Presence decides here, not the value: a bound set to 0 is written, an unset one is left out.
  if (r.ge) j["ge"] = *r.ge;
  if (r.le) j["le"] = *r.le;
  return j;
}

json::Value toValue(const BGPImportFilter& f) {
  json::Value j = json::Value::object();
  j["default_action"] = f.defaultAction;
  j["rules"] = recordList(f.rules);
  return j;
}

json::Value toValue(const RoutingBGPNeighbor& n) {
  json::Value j = json::Value::object();
  if (!n.name.empty()) j["name"] = n.name;
  // Here 0 itself means unset, in contrast to the authentication and import filter below, which
  // are written whenever they are present.
  if (n.multihopTTL != 0) j["ebgp_multihop"] = n.multihopTTL;
  if (!n.sourceAddress.empty()) j["source_address"] = n.sourceAddress;
  if (n.authentication) j["authentication"] = toValue(*n.authentication);
  j["address"] = n.address;
  j["remote_as"] = n.remoteAS;
  if (n.importFilter) j["import_filter"] = toValue(*n.importFilter);
  j["import_prefixes"] = stringList(n.importPrefixes);
  j["export_prefixes"] = stringList(n.exportPrefixes);
  j["maximum_prefix"] = n.maximumPrefix;
  return j;
}

json::Value toValue(const RoutingBGP& b) {
  json::Value j = json::Value::object();
  if (!b.backend.empty()) j["backend"] = b.backend;
  j["vrf"] = b.vrf;
  j["local_as"] = b.localAS;
  j["router_id"] = b.routerID;
  j["networks"] = stringList(b.networks);
  j["neighbors"] = recordList(b.neighbors);
  return j;
}

json::Value toValue(const RoutingPlan& p) {
  json::Value j = json::Value::object();
  j["management"] = p.management;
  j["wan"] = p.wan;
  j["managementCIDRs"] = stringList(p.managementCIDRs);
  j["vrfs"] = recordList(p.vrfs);
  j["vlans"] = recordList(p.vlans);
  // Switch VLANs and port modes disappear when empty, while static routes and BGP keep their key:
  // a plan without the four lists has "static_routes": null but no "switch_vlans".
  if (!p.switchVLANs.empty()) j["switch_vlans"] = recordList(p.switchVLANs);
  if (!p.portModes.empty()) j["port_modes"] = recordList(p.portModes);
  j["static_routes"] = recordList(p.staticRoutes);
  j["bgp"] = recordList(p.bgp);
  return j;
}

json::Value toValue(const RoutingOwnership& o) {
  json::Value j = json::Value::object();
  j["schemaVersion"] = o.schemaVersion;
  j["authority"] = o.authority;
  j["ownerId"] = o.ownerID;
  j["revision"] = o.revision;
  return j;
}

json::Value toValue(const RoutingRequest& r) {
  json::Value j = json::Value::object();
  j["revision"] = r.revision;
  j["configDigest"] = r.configDigest;
  j["renderDigest"] = r.renderDigest;
  j["ownership"] = toValue(r.ownership);
  j["plan"] = toValue(r.plan);
  return j;
}

json::Value toValue(const RoutingActivation& a) {
  // Starts from the request's own object and adds the flags beside its members, the flat shape the
  // activation decoder reads. A false flag is left out, so an activation with neither flag looks
  // just like its request.
  json::Value j = toValue(a.request);
  if (a.commitImmediately) j["commitImmediately"] = true;
  if (a.restartTLS) j["restartTLS"] = true;
  return j;
}

}  // namespace kiv::hostnetwork
