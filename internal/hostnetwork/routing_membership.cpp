// The journaled VRF membership of a routing record and its checks, the reads
// of NetworkManager and kernel state, preparation and the drift guard.
#include "hostnetwork/routing_membership.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

#include "hostnetwork/ethernet_generated.h"
#include "hostnetwork/patterns.h"
#include "hostnetwork/routing_journal.h"
#include "hostnetwork/server.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/text.h"

namespace kiv::hostnetwork {

namespace json = platform::json;
using platform::Context;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

// An unsigned decimal number of at most 32 bits, as nmcli prints a route table.
bool routeTable(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    // Rejecting everything but digits here means signs, blanks and hexadecimal prefixes fail
    // before the conversion.
    if (c < '0' || c > '9') return false;
  }
  // Parsing into 64 bits lets the range test see a value just above the limit: 4294967296 converts
  // and is then refused, 4294967295 passes. A string too long even for 64 bits comes back with an
  // error code instead.
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() &&
         n <= std::numeric_limits<std::uint32_t>::max();
}

// The same number parsed; nullopt when it is none.
std::optional<std::uint32_t> number32(std::string_view text) {
  // Once routeTable has accepted the text, the conversion into 32 bits cannot fail, which is why
  // its result is not looked at.
  if (!routeTable(text)) return std::nullopt;
  std::uint32_t n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

// Turns the optional error of a finished command into a Status, so that callers can pass it on
// with KIV_TRY before they read the output.
Status ran(const platform::CommandResult& r) {
  if (r.error) return std::unexpected(*r.error);
  return {};
}

// Splits on runs of whitespace, so leading, trailing and repeated blanks produce no empty words: "
// u  0\n" gives "u" and "0". Empty or blank input gives an empty vector.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  constexpr std::string_view blanks = " \t\n\v\f\r";
  // At the top of each round i is the first character of a word; npos, from either search, ends
  // the loop.
  for (std::size_t i = text.find_first_not_of(blanks); i != std::string_view::npos;) {
    const std::size_t end = text.find_first_of(blanks, i);
    out.emplace_back(text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
    i = end == std::string_view::npos ? end : text.find_first_not_of(blanks, end);
  }
  return out;
}

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can be.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Used in two ways by membershipFlags: as the object the lookup is called on and, with a slash
// added, as the prefix handed to busObject along with the reply.
constexpr const char* kSettingsPath = "/org/freedesktop/NetworkManager/Settings";

}  // namespace

// ---- Model ----

const std::vector<std::string>& membershipKeys() {
  // The order is a contract: newMember and routingMembershipGuard fill routingProfileFields by
  // position, as master, slave type, IPv4 table, IPv6 table. Reordering the keys would swap those
  // values without an error.
  static const std::vector<std::string> keys = {"connection.master", "connection.slave-type",
                                                "ipv4.route-table", "ipv6.route-table"};
  return keys;
}

// The settings of a profile that must stay as they were while it is a VRF member. The order
// matters twice: index 0 is read as the type and index 1 as the interface name, and the digest
// covers the values in sequence, so changing the list makes journaled digests stop matching. The
// keys of membershipKeys are left out, since the takeover itself changes those and would otherwise
// show up as drift.
const std::vector<std::string>& membershipPolicyKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k = {"connection.type", "connection.interface-name",
                                  "connection.autoconnect", "connection.zone"};
    // Each family adds the same 14 keys, which with the 4 connection keys makes 32, all IPv4 keys
    // before the IPv6 ones.
    for (const char* family : {"ipv4", "ipv6"}) {
      for (const char* key : {"method", "addresses", "gateway", "dns", "dns-search", "dns-options",
                              "dns-priority", "route-metric", "never-default", "ignore-auto-routes",
                              "ignore-auto-dns", "routes", "routing-rules", "may-fail"})
        k.push_back(std::string(family) + "." + key);
    }
    return k;
  }();
  return keys;
}

// Settings that exist only for one connection type. They enter the policy digest too, so a changed
// VLAN id or bond option counts as drift. An empty result tells membershipPolicy that no second
// read is needed.
std::vector<std::string> membershipTypeKeys(std::string_view type) {
  if (type == "bond") return {"bond.options"};
  if (type == "team") return {"team.config"};
  if (type == "vlan") return {"vlan.parent", "vlan.id"};
  if (type == "bridge") return {"bridge.stp"};
  if (type == "infiniband") return {"infiniband.transport-mode"};
  return {};
}

// Runs parallel to controllerValues: entry i here names the setting whose expected value is entry
// i there, 16 on both sides. A key added, removed or moved must be matched in the other list.
const std::vector<std::string>& controllerKeys() {
  static const std::vector<std::string> keys = {
      "connection.id",        "connection.uuid",       "connection.type",  "connection.interface-name",
      "connection.autoconnect", "vrf.table",           "ipv4.method",      "ipv6.method",
      "connection.master",    "connection.slave-type", "ipv4.route-table", "ipv6.route-table",
      "ipv4.routes",          "ipv6.routes",           "ipv4.routing-rules", "ipv6.routing-rules"};
  return keys;
}

// The name doubles as a marker: routingMembershipPrepare treats a foreign profile with this id as
// a conflict. VRF "blue" gives "kiv-routing-vrf-blue".
std::string controllerName(std::string_view vrf) { return "kiv-routing-vrf-" + std::string(vrf); }

// The expected settings of a VRF's controller profile, in the order of controllerKeys. The UUID is
// empty when the record holds no controller for the VRF. Autoconnect is off, both IP methods are
// disabled, and the controller has no master, routes or rules of its own.
std::vector<std::string> controllerValues(const routingRecord& record, std::string_view vrf) {
  auto it = record.controllers.find(std::string(vrf));
  return {controllerName(vrf),
          it == record.controllers.end() ? "" : it->second.uuid,
          "vrf",
          std::string(vrf),
          "no",
          std::to_string(record.plan.table(vrf)),
          "disabled",
          "disabled",
          "",
          "",
          "0",
          "0",
          "",
          "",
          "",
          ""};
}

// What a member's four membership settings read after the takeover: the controller's UUID as
// master, and the VRF's table for both families. With controller U and table 100 that is {U,
// "vrf", "100", "100"}. The master is empty if the record lacks the controller, a state
// validateMembership refuses.
routingProfileFields membershipTarget(const routingRecord& record, std::string_view interface) {
  const std::string vrf = record.plan.memberVRF(interface);
  const std::string table = std::to_string(record.plan.table(vrf));
  auto it = record.controllers.find(vrf);
  return {it == record.controllers.end() ? "" : it->second.uuid, "vrf", table, table};
}

// Hashing the JSON array rather than the joined text keeps the borders between values: {"ab", ""}
// and {"a", "b"} give different digests.
std::string membershipDigest(const std::vector<std::string>& values) {
  json::Value array = json::Value::array();
  for (const auto& v : values) array.push_back(v);
  return platform::hexEncode(platform::sha256(json::encode(array)));
}

// Checks a record against its own plan without asking the system: one entry per planned member,
// well-formed identities, an original state that newMember could have recorded, and a controller
// for each member's VRF.
Status validateMembership(const routingRecord& record) {
  const auto names = record.plan.profileMembers();
  // Equal sizes, together with the lookup of each name below, rule out entries for interfaces the
  // plan does not list. A name listed twice fails as well, because its UUID has then been seen
  // already.
  if (record.profiles.size() != names.size()) return fail("incomplete preserved-profile recovery journal");
  std::set<std::string> seen;
  for (const auto& name : names) {
    auto it = record.profiles.find(name);
    if (it == record.profiles.end() || !uuidPattern().matches(it->second.uuid) ||
        seen.contains(it->second.uuid) || !ownerPattern().matches(it->second.policyDigest))
      return fail("invalid preserved-profile recovery identity");
    const routingProfileMember& m = it->second;
    seen.insert(m.uuid);
    // newMember refuses a profile that already has a controller, so a journaled original with one
    // cannot have come from there.
    if (!m.original.master.empty() || !m.original.slaveType.empty())
      return fail("unsupported original preserved-profile controller");
    if (!routeTable(m.original.ipv4Table) || !routeTable(m.original.ipv6Table))
      return fail("invalid original profile route table");
    if (!record.controllers.contains(record.plan.memberVRF(name)))
      return fail("missing preserved-profile VRF controller");
  }
  // Controllers share the seen set with the members, so no UUID can stand for both a preserved
  // profile and an owned controller, or for two controllers.
  for (const auto& [vrf, c] : record.controllers) {
    if (record.plan.table(vrf) == 0 || !uuidPattern().matches(c.uuid) || seen.contains(c.uuid))
      return fail("invalid owned VRF profile identity");
    seen.insert(c.uuid);
  }
  return {};
}

// The key names in these decoders must stay the same as those the toValue functions below write;
// otherwise a stored record no longer decodes to the values it was written from.
Status decodeValue(const json::Value& v, routingBaseline& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("uuid", out.uuid), json::member("active", out.active),
                           json::member("up", out.up)});
}

Status decodeValue(const json::Value& v, routingProfileFields& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("master", out.master), json::member("slaveType", out.slaveType),
                           json::member("ipv4Table", out.ipv4Table),
                           json::member("ipv6Table", out.ipv6Table)});
}

Status decodeValue(const json::Value& v, routingProfileMember& out, const json::DecodeOptions& o) {
  return json::readObject(v, o,
                          {json::member("uuid", out.uuid), json::member("active", out.active),
                           json::member("up", out.up), json::member("original", out.original),
                           json::member("policyDigest", out.policyDigest)});
}

Status decodeValue(const json::Value& v, routingController& out, const json::DecodeOptions& o) {
  return json::readObject(v, o, {json::member("uuid", out.uuid)});
}

json::Value toValue(const routingBaseline& b) {
  return json::Value{{"uuid", b.uuid}, {"active", b.active}, {"up", b.up}};
}

json::Value toValue(const routingProfileFields& f) {
  return json::Value{{"master", f.master},
                     {"slaveType", f.slaveType},
                     {"ipv4Table", f.ipv4Table},
                     {"ipv6Table", f.ipv6Table}};
}

json::Value toValue(const routingProfileMember& m) {
  // The original fields are nested as an object of their own, which keeps the state to go back to
  // apart from the identity and live state recorded beside it.
  return json::Value{{"uuid", m.uuid},
                     {"active", m.active},
                     {"up", m.up},
                     {"original", toValue(m.original)},
                     {"policyDigest", m.policyDigest}};
}

json::Value toValue(const routingController& c) { return json::Value{{"uuid", c.uuid}}; }

// Builds a random version 4 UUID in lower-case text form; the only failure is that of the random
// source.
Result<std::string> membershipUUID() {
  auto raw = platform::randomBytes(16);
  if (!raw) return std::unexpected(raw.error());
  std::string b = std::move(*raw);
  // The upper half of byte 6 becomes the version, 4, and the top two bits of byte 8 the variant,
  // binary 10. Bytes of 0xff turn into 0x4f and 0xbf; the other 122 bits stay random.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // A dash goes before bytes 4, 6, 8 and 10, giving groups of 8, 4, 4, 4 and 12 digits: 32
    // digits and 4 dashes, the 36 characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    const auto c = static_cast<unsigned char>(b[i]);
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
  }
  return out;
}

// ---- Reads ----

Result<std::vector<std::string>> membershipRead(Server& server, const Context& ctx,
                                                const std::string& uuid,
                                                const std::vector<std::string>& keys) {
  // All keys are fetched by one nmcli call, which prints one line per key in the order asked, so
  // callers can index the result by key position. Escaping is switched off so that colons and
  // backslashes in values, such as IPv6 addresses, arrive unchanged.
  std::string joined;
  for (const auto& k : keys) joined += (joined.empty() ? "" : ",") + k;
  auto r = server.nm(ctx, {"--escape", "no", "-g", joined, "connection", "show", "uuid", uuid});
  KIV_TRY(ran(r));
  std::string out;
  for (char c : r.output) {
    if (c != '\r') out += c;
  }
  // Only one newline is removed, because an empty last value prints as an empty line that has to
  // survive. For two keys, "eth0\n\n" becomes "eth0\n" and splits into "eth0" and "".
  if (out.ends_with('\n')) out.pop_back();
  std::vector<std::string> lines;
  for (std::size_t b = 0;;) {
    const std::size_t e = out.find('\n', b);
    lines.push_back(out.substr(b, e == std::string::npos ? std::string::npos : e - b));
    if (e == std::string::npos) break;
    b = e + 1;
  }
  // A value that itself spans lines, or a key nmcli leaves out, would shift the later values to
  // wrong positions. The count check catches this, and callers rely on it when they index without
  // a bounds check.
  if (lines.size() != keys.size()) return fail("preserved NetworkManager profile shape changed");
  return lines;
}

// Reads the flags NetworkManager keeps for a profile, in two steps over D-Bus: the UUID is
// resolved to the profile's object path, then the Flags property is read from that object.
Result<std::uint32_t> membershipFlags(Server& server, const Context& ctx, const std::string& uuid) {
  auto call = server.command(ctx, kBusctl,
                             {"--system", "call", "org.freedesktop.NetworkManager", kSettingsPath,
                              "org.freedesktop.NetworkManager.Settings", "GetConnectionByUuid", "s",
                              uuid});
  KIV_TRY(ran(call));
  auto path = busObject(call.output, std::string(kSettingsPath) + "/");
  if (!path) return std::unexpected(path.error());
  auto get = server.command(ctx, kBusctl,
                            {"--system", "get-property", "org.freedesktop.NetworkManager", *path,
                             "org.freedesktop.NetworkManager.Settings.Connection", "Flags"});
  KIV_TRY(ran(get));
  const auto w = words(get.output);
  // busctl prints a property as its type letter followed by the value, so a 32-bit unsigned result
  // looks like "u 0". Any other type or number of words is refused.
  if (w.size() != 2 || w[0] != "u") return fail("invalid NetworkManager connection flags");
  auto n = number32(w[1]);
  if (!n) return fail("invalid NetworkManager connection flags");
  return *n;
}

// Only flags of exactly 0 pass. A failed read is reported with the same message, so the caller
// does not see the cause.
Status membershipSaved(Server& server, const Context& ctx, const std::string& uuid) {
  auto flags = membershipFlags(server, ctx, uuid);
  if (!flags || *flags != 0)
    return fail("preserved membership requires a saved unmodified NetworkManager profile");
  return {};
}

// Returns the values membershipDigest is computed from. The type-specific ones are appended, so
// the common keys keep their positions: a VLAN profile gives 32 values plus its parent and id.
// Empty values are kept, and a failure of either read fails the whole.
Result<std::vector<std::string>> membershipPolicy(Server& server, const Context& ctx,
                                                  const std::string& uuid) {
  auto values = membershipRead(server, ctx, uuid, membershipPolicyKeys());
  if (!values) return values;
  const auto extra = membershipTypeKeys(values->front());
  if (extra.empty()) return values;
  auto more = membershipRead(server, ctx, uuid, extra);
  if (!more) return more;
  values->insert(values->end(), more->begin(), more->end());
  return values;
}

// Maps the UUID of each saved profile to its id and interface name, in that order; callers use
// index 0 and 1. It costs one nmcli call plus one per profile, so routingMembershipPrepare reads
// it once and passes it on.
Result<membershipInventoryMap> membershipInventory(Server& server, const Context& ctx) {
  auto r = server.nm(ctx, {"-g", "UUID", "connection", "show"});
  KIV_TRY(ran(r));
  const auto uuids = words(r.output);
  // The whole list is checked before the first UUID is used as a command argument, so one
  // malformed entry fails the inventory.
  for (const auto& u : uuids) {
    if (!uuidPattern().matches(u)) return fail("invalid saved NetworkManager profile inventory");
  }
  membershipInventoryMap out;
  for (const auto& u : uuids) {
    auto v = membershipRead(server, ctx, u, {"connection.id", "connection.interface-name"});
    if (!v) return std::unexpected(v.error());
    out[u] = {(*v)[0], (*v)[1]};
  }
  return out;
}

// Returns the trimmed text as nmcli prints it. A device without an active connection may give an
// empty string or "--", and callers have to allow for both.
Result<std::string> membershipDeviceField(Server& server, const Context& ctx, const std::string& field,
                                          const std::string& interface) {
  auto r = server.nm(ctx, {"-g", field, "device", "show", interface});
  KIV_TRY(ran(r));
  return std::string(platform::trimSpace(r.output));
}

// The active profile wins. Without one, the interface must be named by exactly one saved profile;
// a profile with no interface name is therefore found only while it is active.
Result<std::string> membershipConnectionForInterface(Server& server, const Context& ctx,
                                                     const std::string& interface,
                                                     const membershipInventoryMap& inventory) {
  auto current = membershipDeviceField(server, ctx, "GENERAL.CON-UUID", interface);
  if (!current) return current;
  // Anything that is not a UUID, such as "--" or an empty string, means no active profile and
  // leads to the search by interface name.
  if (uuidPattern().matches(*current)) return current;
  std::vector<std::string> bound;
  for (const auto& [u, v] : inventory) {
    if (v[1] == interface) bound.push_back(u);
  }
  if (bound.size() > 1) return fail("interface has competing saved profiles");
  if (bound.empty()) return fail("interface requires an exact saved NetworkManager profile");
  return bound.front();
}

// Tells whether a profile that looks like a conflict merely describes the VRF link this program
// owns in the kernel. False means it does not; an error means a read failed, and the caller stops
// on that instead of taking it for either answer.
Result<bool> membershipExternalController(Server& server, const Context& ctx, const std::string& uuid,
                                          const std::string& vrf, std::uint32_t table) {
  auto flags = membershipFlags(server, ctx, uuid);
  if (!flags) return std::unexpected(flags.error());
  // Just these two flag values qualify. Other values return false before the further reads are
  // made.
  if (*flags != 11 && *flags != 15) return false;
  auto v = membershipRead(server, ctx, uuid, {"connection.type", "connection.interface-name", "vrf.table"});
  if (!v) return std::unexpected(v.error());
  if ((*v)[0] != "vrf" || (*v)[1] != vrf || (*v)[2] != std::to_string(table)) return false;
  auto links = server.routingLinks(ctx);
  if (!links) return std::unexpected(links.error());
  auto it = links->find(vrf);
  if (it == links->end()) return false;
  // The profile's own settings are not enough: the kernel link must also match the owned alias and
  // group, the kind and the table.
  routingLink expected;
  expected.name = vrf;
  expected.alias = std::string(kOwnedLinkAlias);
  expected.group = std::string(kOwnedLinkGroup);
  expected.kind = "vrf";
  expected.table = table;
  return routingMatches(it->second, expected);
}

// Compares what the saved profile says the interface is with what the kernel shows in the caller's
// link map. Types without a branch here, such as infiniband and 802-11-wireless, only need the
// link to exist.
Status membershipTopology(Server& server, const Context& ctx, const std::string& interface,
                          const std::string& uuid, const routingLinkMap& links) {
  auto it = links.find(interface);
  if (it == links.end()) return fail("preserved-profile interface disappeared");
  const routingLink& link = it->second;
  auto type = membershipRead(server, ctx, uuid, {"connection.type"});
  if (!type) return std::unexpected(type.error());
  const std::string& t = type->front();
  // For these four types the kernel's link kind has the same name as the connection type, so the
  // two are compared directly.
  if (t == "bond" || t == "team" || t == "bridge" || t == "dummy") {
    if (link.kind != t) return fail("preserved controller topology differs from its saved profile");
  } else if (t == "vlan") {
    auto v = membershipRead(server, ctx, uuid, {"vlan.parent", "vlan.id"});
    if (!v) return std::unexpected(v.error());
    std::string parent = (*v)[0];
    // The parent of a VLAN may be saved as the UUID of another profile instead of an interface
    // name. The kernel knows only the name, so a UUID is first resolved through that profile.
    if (uuidPattern().matches(parent)) {
      auto name = membershipRead(server, ctx, parent, {"connection.interface-name"});
      if (!name) return std::unexpected(name.error());
      parent = name->front();
    }
    std::int64_t id = -1;
    const std::string& idText = (*v)[1];
    auto [end, ec] = std::from_chars(idText.data(), idText.data() + idText.size(), id);
    // The whole text has to be a number: "10" passes, while "10x" stops before the end and an
    // empty text is refused outright.
    const bool idOK = !idText.empty() && ec == std::errc() && end == idText.data() + idText.size();
    if (link.kind != "vlan" || link.parent != parent || !idOK || id != link.vlanID)
      return fail("preserved VLAN topology differs from its saved profile");
  } else if (t == "802-3-ethernet") {
    // A physical card has no link kind, so an empty kind is the normal case; veth pairs also use
    // Ethernet profiles. A bridge or VLAN under an Ethernet profile is a mismatch.
    if (!link.kind.empty() && link.kind != "veth")
      return fail("preserved Ethernet topology differs from its saved profile");
  }
  return {};
}

// Turns the JSON of "ip -j address" into link records. Fields that are missing or null keep their
// defaults, but a field of the wrong type fails the whole listing, so a caller does not decide on
// half-read addresses.
Result<std::vector<membershipAddressLink>> membershipAddressListing(std::string_view listing) {
  auto v = json::parse(listing);
  if (!v) return std::unexpected(v.error());
  if (!v->is_array()) return fail("address listing is not a list");
  std::vector<membershipAddressLink> out;
  // Returns false only for a value that is present and not a string; an absent or null key counts
  // as success and leaves the target untouched.
  auto text = [](const json::Value& o, const char* key, std::string& to) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    to = it->get<std::string>();
    return true;
  };
  for (const auto& l : *v) {
    if (!l.is_object()) return fail("address listing entry is not an object");
    membershipAddressLink link;
    if (!text(l, "ifname", link.name)) return fail("address listing entry has a bad name");
    auto info = l.find("addr_info");
    if (info != l.end() && !info->is_null()) {
      if (!info->is_array()) return fail("address listing entry has bad addresses");
      for (const auto& a : *info) {
        membershipAddress addr;
        if (!a.is_object() || !text(a, "family", addr.family) || !text(a, "local", addr.local) ||
            !text(a, "scope", addr.scope))
          return fail("address listing entry has a bad address");
        if (auto p = a.find("prefixlen"); p != a.end() && !p->is_null()) {
          if (!p->is_number_integer()) return fail("address listing entry has a bad prefix length");
          addr.prefixLength = p->get<std::int64_t>();
        }
        if (auto n = a.find("noprefixroute"); n != a.end() && !n->is_null()) {
          if (!n->is_boolean()) return fail("address listing entry has a bad route flag");
          addr.noPrefixRoute = n->get<bool>();
        }
        link.addresses.push_back(std::move(addr));
      }
    }
    out.push_back(std::move(link));
  }
  return out;
}

// ---- Preparation and guard ----

namespace {

// Whether a record counts for the member: present, and its own member entry
// for the interface has the same profile.
bool counts(const routingRecord* r, const std::string& interface, const routingProfileMember& m) {
  // Null entries in a record list are tolerated and simply do not count.
  if (!r) return false;
  auto it = r->profiles.find(interface);
  return it != r->profiles.end() && it->second.uuid == m.uuid;
}

bool hasFlag(const routingLink& link, std::string_view flag) {
  return std::find(link.flags.begin(), link.flags.end(), flag) != link.flags.end();
}

// A profile without an interface name that may connect several devices can be
// the active profile of two members, but the journal keeps one member per
// profile: such a plan is refused before anything is journaled.
Status unshared(const std::map<std::string, routingProfileMember>& members, const std::string& uuid) {
  for (const auto& [name, m] : members) {
    if (m.uuid == uuid) return fail("preserved-profile interfaces share one saved NetworkManager profile");
  }
  return {};
}

// A new member: everything the takeover could overwrite is refused. `members`
// are those taken so far.
Result<routingProfileMember> newMember(Server& server, const Context& ctx, const std::string& name,
                                       const routingLink& link, const routingLinkMap& links,
                                       const membershipInventoryMap& inventory,
                                       const RoutingRequest& request,
                                       const std::map<std::string, routingProfileMember>& members) {
  // The kernel's master is checked here and the profile's saved master further down, since the two
  // can differ and the takeover replaces both.
  if (!link.master.empty())
    return fail("release the existing interface controller before changing VRF membership");
  auto managed = membershipDeviceField(server, ctx, "GENERAL.NM-MANAGED", name);
  if (!managed || *managed != "yes")
    return fail("preserved membership requires a NetworkManager-managed interface");
  auto uuid = membershipConnectionForInterface(server, ctx, name, inventory);
  if (!uuid) return std::unexpected(uuid.error());
  // Before the profile is read or a generated one saved.
  KIV_TRY(unshared(members, *uuid));
  auto policy = membershipPolicy(server, ctx, *uuid);
  if (!policy) return std::unexpected(policy.error());
  // Index 0 of the policy is the connection type and index 1 the interface name. A profile bound
  // to no interface is accepted; one bound to another interface is not.
  static const std::set<std::string> supported = {"802-3-ethernet", "vlan",  "bond",
                                                  "bridge",         "team",  "infiniband",
                                                  "802-11-wireless", "dummy"};
  if (!supported.contains((*policy)[0]) || !((*policy)[1].empty() || (*policy)[1] == name))
    return fail("unsupported saved interface profile type or binding");
  KIV_TRY(membershipTopology(server, ctx, name, *uuid, links));
  // Needed even though a profile was found: when one is active, the lookup returns it without
  // looking for others bound to the same name.
  for (const auto& [u, v] : inventory) {
    if (u != *uuid && v[1] == name) return fail("interface has competing saved NetworkManager profiles");
  }
  auto original = membershipRead(server, ctx, *uuid, membershipKeys());
  if (!original) return std::unexpected(original.error());
  if (!(*original)[0].empty() || !(*original)[1].empty())
    return fail("release the existing saved profile controller before changing VRF membership");
  const std::string table = std::to_string(request.plan.table(request.plan.memberVRF(name)));
  // Either family may be unset, "0", or already on the target table. With table 100 as target, "0"
  // and "100" pass and "200" is refused, since the takeover would overwrite a deliberate choice.
  for (const std::string& t : {(*original)[2], (*original)[3]}) {
    if (t != "0" && t != table) return fail("saved profile has a conflicting explicit route table");
  }
  const auto& keys = membershipPolicyKeys();
  // Runs over the common keys only; the policy can be longer because type-specific values follow
  // them. A routing rule or a route that names its own table could steer traffic past the VRF's
  // table, so both are refused.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string& value = (*policy)[i];
    if (keys[i].ends_with("routing-rules") && !value.empty())
      return fail("profile policy routing rules require console reconciliation");
    // The suffix also matches ignore-auto-routes, which does no harm because a yes or no does not
    // contain "table". The value is lowered so that the search ignores case.
    if (keys[i].ends_with("routes") && lower(value).find("table") != std::string::npos)
      return fail("profile routes with explicit tables require console reconciliation");
  }
  // The active profile is read again because many commands have run since it was chosen. No active
  // profile is fine; a different one means the checks above were made on the wrong profile.
  auto current = membershipDeviceField(server, ctx, "GENERAL.CON-UUID", name);
  if (!current) return std::unexpected(current.error());
  if (!current->empty() && *current != "--" && *current != *uuid)
    return fail("interface active profile changed");
  KIV_TRY(membershipPrepareGenerated(server, ctx, name, *uuid, *policy));

  routingProfileMember m;
  m.uuid = *uuid;
  // The live state is recorded next to the original settings: whether this profile was active and
  // whether the link was up before the takeover.
  m.active = *current == *uuid;
  m.up = hasFlag(link, "UP");
  m.original = {(*original)[0], (*original)[1], (*original)[2], (*original)[3]};
  // routingMembershipGuard later compares this digest with a fresh one, so both have to be taken
  // over the values membershipPolicy returns.
  m.policyDigest = membershipDigest(*policy);
  if (!m.active) {
    // An inactive member keeps whatever the kernel carries once NetworkManager
    // enslaves it; an address nobody owns would land in the VRF unexplained.
    auto r = server.command(ctx, "/usr/sbin/ip", {"-j", "address", "show", "dev", name});
    KIV_TRY(ran(r));
    auto listing = membershipAddressListing(r.output);
    if (!listing) return fail("cannot inspect inactive profile interface");
    for (const auto& l : *listing) {
      for (const auto& a : l.addresses) {
        // Only global addresses are refused. An automatic link-local address, with scope "link",
        // does not block the member.
        if (a.scope == "global") return fail("inactive profile interface has unowned live addresses");
      }
    }
  }
  return m;
}

}  // namespace

// Works out the members and controllers for the requested plan, starting from the prior record if
// there is one. Controllers are settled first, then each member is either carried over or examined
// as new, and finally everything the prior record holds is guarded. The first failure ends it with
// an error and no maps.
Result<membershipMaps> routingMembershipPrepare(Server& server, const Context& ctx,
                                                const routingRecord* prior, const routingLinkMap& links,
                                                const RoutingRequest& request) {
  membershipMaps out;
  const RoutingPlan& plan = request.plan;
  const auto names = plan.profileMembers();
  // NetworkManager activates a DHCP VLAN's profile only under a VRF it
  // manages through a saved controller profile of its own.
  auto holdsDHCP = [&plan](const std::string& vrf) {
    return std::any_of(plan.vlans.begin(), plan.vlans.end(),
                       [&](const RoutingVLAN& v) { return v.ipv4Method == "dhcp" && v.vrf == vrf; });
  };
  const bool dhcp = std::any_of(plan.vrfs.begin(), plan.vrfs.end(),
                                [&](const RoutingVRF& v) { return holdsDHCP(v.name); });
  // With no members, no DHCP VLAN and nothing journaled before, the result is empty and
  // NetworkManager is not asked at all. A prior record with entries still goes on, because those
  // have to be guarded.
  if (names.empty() && !dhcp && (!prior || (prior->profiles.empty() && prior->controllers.empty()))) return out;

  auto inventory = membershipInventory(server, ctx);
  if (!inventory) return std::unexpected(inventory.error());

  for (const auto& v : plan.vrfs) {
    // A journaled controller is carried over only while its VRF keeps the same table. If a VRF
    // with members moves from table 100 to 200, it gets a new UUID.
    const bool sameTable = prior && prior->plan.table(v.name) == v.table;
    const routingController* kept = nullptr;
    if (prior) {
      auto it = prior->controllers.find(v.name);
      if (it != prior->controllers.end()) kept = &it->second;
    }
    if (sameTable && kept) out.controllers[v.name] = *kept;
    // A new UUID is drawn only for a VRF that has member profiles or a DHCP VLAN. The contains
    // test comes first so that the lookup by operator[] does not insert an empty controller for a
    // VRF that needs none.
    if ((!v.profileInterfaces.empty() || holdsDHCP(v.name)) &&
        (!out.controllers.contains(v.name) || out.controllers[v.name].uuid.empty())) {
      auto u = membershipUUID();
      if (!u) return std::unexpected(u.error());
      out.controllers[v.name] = {*u};
    }
    // A profile conflicts if it is bound to the VRF's name or carries the controller's id. Two
    // exceptions follow: the journaled controller itself, even when the table changes, and a
    // profile describing the owned kernel link, which is looked for only while the table is
    // unchanged.
    for (const auto& [u, p] : *inventory) {
      if (p[1] != v.name && p[0] != controllerName(v.name)) continue;
      if (kept && kept->uuid == u) continue;
      if (sameTable) {
        auto external = membershipExternalController(server, ctx, u, v.name, v.table);
        if (!external) return std::unexpected(external.error());
        if (*external) continue;
      }
      return fail("VRF conflicts with an unrelated saved NetworkManager profile");
    }
  }

  // Both carried-over and new members go through this, so no two interfaces end up with the same
  // profile UUID whichever way they came in.
  auto add = [&out](const std::string& name, routingProfileMember m) -> Status {
    KIV_TRY(unshared(out.profiles, m.uuid));
    out.profiles[name] = std::move(m);
    return {};
  };
  for (const auto& name : names) {
    auto it = links.find(name);
    if (it == links.end() || name == "lo" || it->second.kind == "vrf" || it->second.kind == "xfrm" ||
        it->second.kind == "tun" || it->second.kind == "wireguard")
      return fail("profile membership requires an existing supported NetworkManager interface");
    const routingLink& link = it->second;
    if (prior) {
      auto pm = prior->profiles.find(name);
      if (pm != prior->profiles.end() && !pm->second.uuid.empty()) {
        const routingProfileMember& m = pm->second;
        // Only the prior record is given, so the guard accepts the original settings or that
        // record's target. The next check narrows this to the target, because a committed member
        // must not have fallen back to its original settings.
        auto got = routingMembershipGuard(server, ctx, name, {prior}, m);
        if (!got) return std::unexpected(got.error());
        if (*got != membershipTarget(*prior, name)) return fail("committed preserved profile membership changed");
        const std::string vrf = prior->plan.memberVRF(name);
        // An active member must sit under its VRF. An inactive one may have no master yet, but if
        // it has one, it must be that VRF.
        if ((!link.master.empty() || m.active) && link.master != vrf)
          return fail("preserved-profile interface master changed");
        // The journaled entry is copied as it is. Reading the profile again would record the
        // settings made by the takeover as the original ones and lose the way back.
        KIV_TRY(add(name, m));
        continue;
      }
    }
    auto m = newMember(server, ctx, name, link, links, *inventory, request, out.profiles);
    if (!m) return std::unexpected(m.error());
    KIV_TRY(add(name, std::move(*m)));
  }

  // The loop above visits only members of the new plan. This one also covers those about to leave
  // it, whose profiles must be free of drift before they are changed back. Original and target
  // settings are both accepted here, so the returned fields are not compared.
  if (prior) {
    for (const auto& [name, m] : prior->profiles) {
      auto got = routingMembershipGuard(server, ctx, name, {prior}, m);
      if (!got) return std::unexpected(got.error());
    }
    // Whether the controller is present makes no difference here; only an error from the guard
    // stops the preparation.
    for (const auto& [vrf, c] : prior->controllers) {
      auto present = routingControllerGuard(server, ctx, *prior, vrf);
      if (!present) return std::unexpected(present.error());
    }
  }
  return out;
}

// Confirms that a journaled member is still in a state the journal explains, and returns the
// membership settings found so that the caller can tell original from target. With several
// records, the target of each one that holds the same profile for this interface is accepted. It
// only reads, and any doubt is an error.
Result<routingProfileFields> routingMembershipGuard(Server& server, const Context& ctx,
                                                    const std::string& name,
                                                    const std::vector<const routingRecord*>& records,
                                                    const routingProfileMember& m) {
  KIV_TRY(membershipSaved(server, ctx, m.uuid));
  auto policy = membershipPolicy(server, ctx, m.uuid);
  if (!policy) return std::unexpected(policy.error());
  if (membershipDigest(*policy) != m.policyDigest)
    return fail("preserved profile address, DNS or routing policy drift requires console reconciliation");
  auto values = membershipRead(server, ctx, m.uuid, membershipKeys());
  if (!values) return std::unexpected(values.error());
  const routingProfileFields got{(*values)[0], (*values)[1], (*values)[2], (*values)[3]};
  // The settings are compared as a set of four: a profile with the target's master but the
  // original's tables matches neither and counts as drift.
  bool known = got == m.original;
  for (const routingRecord* r : records) {
    if (!known && counts(r, name, m) && got == membershipTarget(*r, name)) known = true;
  }
  if (!known) return fail("preserved profile controller or route table drift requires console reconciliation");
  auto managed = membershipDeviceField(server, ctx, "GENERAL.NM-MANAGED", name);
  if (!managed || *managed != "yes") return fail("preserved profile interface is no longer NetworkManager-managed");
  auto current = membershipDeviceField(server, ctx, "GENERAL.CON-UUID", name);
  if (!current) return std::unexpected(current.error());
  if (!current->empty() && *current != "--" && *current != m.uuid)
    return fail("preserved interface has an unrelated active profile");
  // The links are read afresh rather than taken from the caller, so master and topology are judged
  // on the current kernel state.
  auto links = server.routingLinks(ctx);
  if (!links) return std::unexpected(links.error());
  auto it = links->find(name);
  if (it == links->end()) return fail("preserved-profile interface disappeared");
  const std::string& master = it->second.master;
  // Judged apart from the saved settings, because profile and kernel change at different moments:
  // a profile already on its target may still have a link without a master, and the reverse can
  // hold too.
  bool masterOK = master.empty();
  for (const routingRecord* r : records) {
    if (!masterOK && counts(r, name, m) && master == r->plan.memberVRF(name)) masterOK = true;
  }
  if (!masterOK) return fail("preserved-profile interface has an unrelated kernel master");
  KIV_TRY(membershipTopology(server, ctx, name, m.uuid, *links));
  return got;
}

}  // namespace kiv::hostnetwork
