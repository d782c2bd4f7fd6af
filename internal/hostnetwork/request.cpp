/*
 * Turns one interface's IPv4 settings from JSON into a Request, judges them, and turns them into
 * NetworkManager property arguments or back into JSON. Decoding checks shape only, so a caller
 * validates before using the result: ValidateManagement settles the DNS mode and override rules
 * and then hands a copy to Validate. networkProperties checks nothing itself and passes on what it
 * is given. The validators, the property list and the single-address form all meet in addressList,
 * so a lone address and a one-entry list are treated alike.
 */
#include "hostnetwork/request.h"

#include <set>

#include "hostnetwork/netaddr.h"
#include "hostnetwork/patterns.h"

namespace kiv::hostnetwork {

namespace json = platform::json;
using platform::fail;
using platform::Status;

namespace {

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += sep;
    out += items[i];
  }
  return out;
}

// A list member: null leaves it absent, an array makes it present.
json::Member listMember(std::string_view name, PlanList<std::string>& field) {
  // The lambda holds a reference to the field, so the member must not outlive the request being
  // filled. Decoding into a local first leaves the field untouched when an entry is refused.
  return json::Member{name, [&field](const json::Value& v, const json::DecodeOptions& o) -> Status {
                        std::vector<std::string> items;
                        KIV_TRY(json::decodeValue(v, items, o));
                        field = PlanList<std::string>(std::move(items));
                        return {};
                      }};
}

json::Value listValue(const PlanList<std::string>& l) {
  // Absent gives null and an empty list gives [], so the difference survives a round trip.
  if (l.absent()) return nullptr;
  json::Value a = json::Value::array();
  for (const auto& s : l) a.push_back(s);
  return a;
}

}  // namespace

bool validIPv4(std::string_view text) {
  auto a = parseAddr4(text);
  if (!a) return false;
  const std::uint32_t v = a->v4();
  return v != 0 && (v >> 28) != 0xE && (v >> 24) != 127;
}

std::string Request::primaryAddress() const {
  return addresses.empty() ? address : addresses.front();
}

std::vector<std::string> Request::addressList() const {
  if (!addresses.empty()) return addresses;
  return {address};
}

Status Request::ValidateManagement() const {
  if (!dnsMode.empty() && dnsMode != "automatic" && dnsMode != "manual" && dnsMode != "combined")
    return fail("DNS mode must be automatic, manual or combined");
  if (dnsMode == "automatic" && !dns.empty())
    return fail("automatic DNS cannot include manual servers");
  if (method != "dhcp" && (dhcpOverrides || dnsMode == "automatic" || dnsMode == "combined"))
    return fail("automatic/combined DNS and DHCP overrides require DHCP assignment");

  // The method may be switched below, so the rules run on a copy and the caller's request keeps
  // its own. The DNS servers stay in the copy and still face Validate's limits.
  Request plain = *this;
  plain.dnsMode.clear();
  plain.dhcpOverrides = false;
  plain.commitImmediately = false;
  // Without the switch to static, Validate's DHCP branch would refuse the very address that
  // overrides allow. With neither address nor gateway the copy stays DHCP.
  if (method == "dhcp" && dhcpOverrides) {
    // Fixed addresses beside the lease follow the static rules; a gateway
    // needs one of them to stand in.
    if (!addresses.empty() || !address.empty())
      plain.method = "static";
    else if (!gateway.empty())
      return fail("a fixed DHCP override address is required with a gateway");
  }
  return plain.Validate();
}

Status Request::Validate() const {
  if (!interfacePattern().matches(interface) || interface == "lo")
    return fail("a valid non-loopback interface is required");
  if (method != "dhcp" && method != "static") return fail("method must be dhcp or static");
  if (addresses.size() > 8) return fail("at most eight IPv4 addresses are supported");
  if (!addresses.empty() && !address.empty() && address != addresses.front())
    return fail("primary address must match the first address");
  if (method == "dhcp") {
    if (!address.empty() || !addresses.empty() || !gateway.empty())
      return fail("DHCP cannot include a static address or gateway");
  } else {
    const auto gw = parseAddr4(gateway);
    bool gatewayInside = false;
    std::set<std::uint32_t> seen;
    // With no address given, the list is one empty string, which fails to parse; that is how a
    // static request without an address is refused.
    for (const auto& entry : addressList()) {
      const auto p = parsePrefix4(entry);
      const auto slash = entry.find('/');
      if (!p || p->bits < 1 || slash == std::string::npos ||
          !validIPv4(std::string_view(entry).substr(0, slash)))
        return fail("static address must be an IPv4 CIDR, for example 192.168.1.20/24");
      if (!seen.insert(p->addr).second) return fail("duplicate IPv4 addresses are not supported");
      if (gw && p->contains(gw->v4())) gatewayInside = true;
    }
    // Runs after the loop so that every entry is in the set. The order of the tests matters:
    // validIPv4 has to pass before gw is dereferenced, since gw is empty for text that does not
    // parse.
    if (!gateway.empty() && (!validIPv4(gateway) || !gatewayInside || seen.contains(gw->v4())))
      return fail("gateway must be a different IPv4 address within an interface subnet");
  }
  if (dns.size() > 4) return fail("at most four DNS servers are supported");
  for (const auto& s : dns) {
    if (!validIPv4(s)) return fail("DNS servers must be valid IPv4 addresses");
  }
  return {};
}

std::vector<std::string> networkProperties(const Request& r) {
  // With no mode set, the servers decide: listing one makes it replace those from the lease,
  // listing none keeps the lease's.
  std::string ignoreAuto;
  if (r.dnsMode == "automatic" || r.dnsMode == "combined")
    ignoreAuto = "no";
  else if (r.dnsMode == "manual")
    ignoreAuto = "yes";
  else
    ignoreAuto = r.dns.empty() ? "no" : "yes";
  // Overrides leave the method at auto while still filling in addresses and gateway, so the fixed
  // address sits beside the lease.
  return {"ipv4.method",
          r.method == "static" ? "manual" : "auto",
          "ipv4.addresses",
          join(r.addressList(), ","),
          "ipv4.gateway",
          r.gateway,
          "ipv4.dns",
          join(r.dns, ","),
          "ipv4.ignore-auto-dns",
          ignoreAuto};
}

Status decodeValue(const json::Value& v, Request& out, const json::DecodeOptions& o) {
  return json::readObject(
      v, o,
      {json::member("commitImmediately", out.commitImmediately),
       json::member("interface", out.interface), json::member("method", out.method),
       json::member("address", out.address), listMember("addresses", out.addresses),
       json::member("gateway", out.gateway), listMember("dns", out.dns),
       json::member("dnsMode", out.dnsMode), json::member("dhcpOverrides", out.dhcpOverrides)});
}

json::Value toValue(const Request& r) {
  // Members are encoded in the order they are assigned here, and the tests compare the exact text.
  json::Value v = json::Value::object();
  if (r.commitImmediately) v["commitImmediately"] = true;
  v["interface"] = r.interface;
  v["method"] = r.method;
  if (!r.address.empty()) v["address"] = r.address;
  v["addresses"] = listValue(r.addresses);
  v["gateway"] = r.gateway;
  v["dns"] = listValue(r.dns);
  v["dnsMode"] = r.dnsMode;
  if (r.dhcpOverrides) v["dhcpOverrides"] = true;
  return v;
}

}  // namespace kiv::hostnetwork
