// The journaled VRF membership of a routing record and its checks.
#include "hostnetwork/routing_membership.h"

#include <charconv>
#include <limits>
#include <set>

#include "hostnetwork/patterns.h"
#include "hostnetwork/routing_journal.h"
#include "platform/crypto.h"

namespace kiv::hostnetwork {

namespace json = platform::json;
using platform::fail;
using platform::Result;
using platform::Status;

namespace {

// An unsigned decimal number of at most 32 bits, as nmcli prints a route table.
bool routeTable(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() &&
         n <= std::numeric_limits<std::uint32_t>::max();
}

}  // namespace

Status validateMembership(const routingRecord& record) {
  const auto names = record.plan.profileMembers();
  if (record.profiles.size() != names.size()) return fail("incomplete preserved-profile recovery journal");
  std::set<std::string> seen;
  for (const auto& name : names) {
    auto it = record.profiles.find(name);
    if (it == record.profiles.end() || !uuidPattern().matches(it->second.uuid) ||
        seen.contains(it->second.uuid) || !ownerPattern().matches(it->second.policyDigest))
      return fail("invalid preserved-profile recovery identity");
    const routingProfileMember& m = it->second;
    seen.insert(m.uuid);
    if (!m.original.master.empty() || !m.original.slaveType.empty())
      return fail("unsupported original preserved-profile controller");
    if (!routeTable(m.original.ipv4Table) || !routeTable(m.original.ipv6Table))
      return fail("invalid original profile route table");
    if (!record.controllers.contains(record.plan.memberVRF(name)))
      return fail("missing preserved-profile VRF controller");
  }
  for (const auto& [vrf, c] : record.controllers) {
    if (record.plan.table(vrf) == 0 || !uuidPattern().matches(c.uuid) || seen.contains(c.uuid))
      return fail("invalid owned VRF profile identity");
    seen.insert(c.uuid);
  }
  return {};
}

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
  return json::Value{{"uuid", m.uuid},
                     {"active", m.active},
                     {"up", m.up},
                     {"original", toValue(m.original)},
                     {"policyDigest", m.policyDigest}};
}

json::Value toValue(const routingController& c) { return json::Value{{"uuid", c.uuid}}; }

Result<std::string> membershipUUID() {
  auto raw = platform::randomBytes(16);
  if (!raw) return std::unexpected(raw.error());
  std::string b = std::move(*raw);
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    const auto c = static_cast<unsigned char>(b[i]);
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
  }
  return out;
}

}  // namespace kiv::hostnetwork
