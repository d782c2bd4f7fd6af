// Links and routes read back from `ip -j`, and the ownership marks the routing
// engine recognises them by.
#include "hostnetwork/routing_links.h"

#include <cmath>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "hostnetwork/netaddr.h"
#include "hostnetwork/routing_journal.h"
#include "hostnetwork/routing_route_protocol.h"
#include "hostnetwork/server.h"
#include "platform/utf8.h"

namespace kiv::hostnetwork {

namespace json = platform::json;
using platform::Context;
using platform::Result;
using platform::Status;

namespace {

constexpr char kIP[] = "/usr/sbin/ip";

const json::DecodeOptions& lenient() {
  static const json::DecodeOptions o{.refuseUnknown = false};
  return o;
}

Status text(const json::Value& v, std::string& out) { return json::decodeValue(v, out, lenient()); }

// A member that `ip` prints as text or as a number, kept as text: a number as its
// decimal integer, so 31999 and "31999" compare equal.
Status scalarText(const json::Value& v, std::string& out) {
  if (v.is_string()) {
    out = v.get_ref<const std::string&>();
  } else if (v.is_number_integer() || v.is_boolean()) {
    out = v.dump();
  } else if (v.is_number_float()) {
    const double d = v.get<double>();
    out = d == std::trunc(d) && std::fabs(d) < 1e18 ? fmt::format("{}", static_cast<std::int64_t>(d))
                                                    : v.dump();
  } else if (!v.is_null()) {
    return std::unexpected(json::mismatch("expected a JSON scalar"));
  }
  return {};
}

Status object(const json::Value& v) {
  if (v.is_null() || v.is_object()) return {};
  return std::unexpected(json::mismatch("expected a JSON object"));
}

Status decodeLinkInfo(const json::Value& v, routingLink& out) {
  KIV_TRY(object(v));
  if (v.is_null()) return {};
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    if (k == "info_kind") {
      KIV_TRY(text(*it, out.kind));
    } else if (k == "info_data") {
      KIV_TRY(object(*it));
      if (it->is_null()) continue;
      for (auto d = it->begin(); d != it->end(); ++d) {
        if (d.key() == "table") KIV_TRY(json::decodeValue(*d, out.table, lenient()));
        else if (d.key() == "id") KIV_TRY(json::decodeValue(*d, out.vlanID, lenient()));
      }
    }
  }
  return {};
}

Status decodeLink(const json::Value& v, routingLink& out) {
  if (!v.is_object()) return std::unexpected(json::mismatch("expected a JSON object"));
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const json::Value& e = *it;
    if (k == "address") KIV_TRY(text(e, out.address));
    else if (k == "operstate") KIV_TRY(text(e, out.operState));
    else if (k == "group") KIV_TRY(scalarText(e, out.group));
    else if (k == "ifindex") KIV_TRY(json::decodeValue(e, out.index, lenient()));
    else if (k == "link_index") KIV_TRY(json::decodeValue(e, out.parentIndex, lenient()));
    else if (k == "ifname") KIV_TRY(text(e, out.name));
    else if (k == "ifalias") KIV_TRY(text(e, out.alias));
    else if (k == "master") KIV_TRY(text(e, out.master));
    else if (k == "link") KIV_TRY(text(e, out.parent));
    else if (k == "flags") {
      if (!e.is_null()) KIV_TRY(json::decodeValue(e, out.flags, lenient()));
    } else if (k == "linkinfo") KIV_TRY(decodeLinkInfo(e, out));
  }
  return {};
}

Status decodeNextHop(const json::Value& v, routingNextHop& out) {
  KIV_TRY(object(v));
  if (v.is_null()) return {};
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() == "gateway") KIV_TRY(text(*it, out.gateway));
    else if (it.key() == "dev") KIV_TRY(text(*it, out.device));
  }
  return {};
}

Status decodeRoute(const json::Value& v, routingRouteEntry& out) {
  if (!v.is_object()) return std::unexpected(json::mismatch("expected a JSON object"));
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const json::Value& e = *it;
    if (k == "dst") KIV_TRY(text(e, out.destination));
    else if (k == "dev") KIV_TRY(text(e, out.device));
    else if (k == "gateway") KIV_TRY(text(e, out.gateway));
    else if (k == "type") KIV_TRY(text(e, out.type));
    else if (k == "protocol") KIV_TRY(scalarText(e, out.protocol));
    else if (k == "table") KIV_TRY(scalarText(e, out.table));
    else if (k == "metric") KIV_TRY(json::decodeValue(e, out.metric, lenient()));
    else if (k == "nexthops") {
      if (e.is_null()) continue;
      if (!e.is_array()) return std::unexpected(json::mismatch("expected a JSON array"));
      out.nextHops.clear();
      out.nextHops.reserve(e.size());
      for (const auto& h : e) {
        routingNextHop hop;
        KIV_TRY(decodeNextHop(h, hop));
        out.nextHops.push_back(std::move(hop));
      }
    }
  }
  return {};
}

// A route listing read straight into its entries, without building the JSON
// tree first: a host with full BGP tables lists hundreds of thousands of routes
// to keep a few of one table. Members are checked as the lenient decoder checks
// them; the first mismatch stops the parse.
class RouteListingReader final : public json::Value::json_sax_t {
 public:
  explicit RouteListingReader(std::string_view table) : table_(table) {}

  bool null() override { return scalar(Kind::null); }
  bool boolean(bool b) override {
    text_ = b ? "true" : "false";
    return scalar(Kind::boolean);
  }
  bool number_integer(std::int64_t n) override {
    text_ = std::to_string(n);
    signed_ = n;
    return scalar(Kind::integer);
  }
  bool number_unsigned(std::uint64_t n) override {
    text_ = std::to_string(n);
    unsigned_ = n;
    return scalar(Kind::unsignedInteger);
  }
  bool number_float(double d, const std::string& raw) override {
    text_ = raw;
    float_ = d;
    return scalar(Kind::floating);
  }
  bool string(std::string& v) override {
    text_ = std::move(v);
    return scalar(Kind::string);
  }
  bool binary(json::Value::binary_t&) override { return mismatch("expected JSON text"); }

  // Depths: 1 inside the listing, 2 inside a route, 3 inside its next hops
  // (or an unlisted member, skipped), 4 inside a next hop.
  bool start_object(std::size_t) override {
    ++depth_;
    if (skip_) return true;
    if (depth_ == 1) return mismatch("expected a JSON array");
    if (depth_ == 2) {
      entry_ = routingRouteEntry{};
      return true;
    }
    if (depth_ == 3) return member() == Member::none ? skipValue() : mismatch(wrongType());
    if (depth_ == 4) {
      entry_.nextHops.emplace_back();
      hopMember_ = HopMember::none;
      return true;
    }
    return hopMember_ != HopMember::none ? mismatch("expected a JSON string") : skipValue();
  }
  bool end_object() override {
    if (skip_ && depth_ == skipDepth_) skip_ = false;
    if (!skip_ && depth_ == 2 && (table_.empty() || entry_.table == table_)) out_.push_back(std::move(entry_));
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    if (skip_) return true;
    if (depth_ == 1) return true;
    if (depth_ == 2) return mismatch("expected a JSON object");
    if (depth_ == 3) {
      if (member() == Member::nextHops) {
        entry_.nextHops.clear();
        return true;
      }
      return member() == Member::none ? skipValue() : mismatch(wrongType());
    }
    if (depth_ == 4) return mismatch("expected a JSON object");
    return hopMember_ != HopMember::none ? mismatch("expected a JSON string") : skipValue();
  }
  bool end_array() override {
    if (skip_ && depth_ == skipDepth_) skip_ = false;
    --depth_;
    return true;
  }
  bool key(std::string& k) override {
    if (skip_) return true;
    if (depth_ == 2) key_ = std::move(k);
    if (depth_ == 4) {
      hopMember_ = k == "gateway" ? HopMember::gateway : k == "dev" ? HopMember::device : HopMember::none;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (!error_) error_ = platform::Error(fmt::format("invalid JSON: {}", e.what()), json::kInvalid);
    return false;
  }

  Result<std::vector<routingRouteEntry>> result(bool parsed) {
    if (error_) return std::unexpected(*error_);
    if (!parsed) return std::unexpected(platform::Error("invalid JSON", json::kInvalid));
    return std::move(out_);
  }

 private:
  enum class Kind { null, boolean, integer, unsignedInteger, floating, string };
  enum class Member { none, text, scalarText, metric, nextHops };
  enum class HopMember { none, gateway, device };

  Member member() const {
    if (key_ == "dst" || key_ == "dev" || key_ == "gateway" || key_ == "type") return Member::text;
    if (key_ == "protocol" || key_ == "table") return Member::scalarText;
    if (key_ == "metric") return Member::metric;
    if (key_ == "nexthops") return Member::nextHops;
    return Member::none;
  }
  const char* wrongType() const {
    switch (member()) {
      case Member::text: return "expected a JSON string";
      case Member::scalarText: return "expected a JSON scalar";
      case Member::metric: return "expected a JSON integer";
      default: return "expected a JSON array";
    }
  }
  std::string* textField() {
    if (key_ == "dst") return &entry_.destination;
    if (key_ == "dev") return &entry_.device;
    if (key_ == "gateway") return &entry_.gateway;
    if (key_ == "type") return &entry_.type;
    if (key_ == "protocol") return &entry_.protocol;
    return &entry_.table;
  }

  bool scalar(Kind kind) {
    if (skip_) return true;
    if (depth_ == 0) return mismatch("expected a JSON array");
    if (depth_ == 1) return mismatch("expected a JSON object");
    if (depth_ == 3) {
      if (kind != Kind::null) return mismatch("expected a JSON object");
      entry_.nextHops.emplace_back();
      return true;
    }
    if (depth_ == 4) {
      if (hopMember_ == HopMember::none || kind == Kind::null) return true;
      if (kind != Kind::string) return mismatch("expected a JSON string");
      (hopMember_ == HopMember::gateway ? entry_.nextHops.back().gateway : entry_.nextHops.back().device) =
          std::move(text_);
      return true;
    }
    switch (member()) {
      case Member::none: return true;
      case Member::nextHops: return kind == Kind::null || mismatch("expected a JSON array");
      case Member::text:
        if (kind == Kind::null) return true;
        if (kind != Kind::string) return mismatch("expected a JSON string");
        *textField() = std::move(text_);
        return true;
      case Member::scalarText:
        if (kind == Kind::null) return true;
        if (kind == Kind::floating) {
          *textField() = float_ == std::trunc(float_) && std::fabs(float_) < 1e18
                             ? fmt::format("{}", static_cast<std::int64_t>(float_))
                             : json::Value(float_).dump();
          return true;
        }
        *textField() = std::move(text_);
        return true;
      case Member::metric:
        if (kind == Kind::null) return true;
        if (kind == Kind::unsignedInteger) {
          entry_.metric = unsigned_;
          return true;
        }
        if (kind == Kind::integer && signed_ >= 0) {
          entry_.metric = static_cast<std::uint64_t>(signed_);
          return true;
        }
        return mismatch("expected a JSON integer within range");
    }
    return true;
  }
  // An unlisted container: read past it.
  bool skipValue() {
    skip_ = true;
    skipDepth_ = depth_;
    return true;
  }
  bool mismatch(const char* what) {
    if (!error_) error_ = json::mismatch(what);
    return false;
  }

  std::string table_;
  std::vector<routingRouteEntry> out_;
  routingRouteEntry entry_;
  std::string key_;
  HopMember hopMember_ = HopMember::none;
  std::string text_;
  std::int64_t signed_ = 0;
  std::uint64_t unsigned_ = 0;
  double float_ = 0;
  int depth_ = 0;
  bool skip_ = false;
  int skipDepth_ = 0;
  std::optional<platform::Error> error_;
};

Result<json::Value> parseListing(std::string_view listing) {
  json::ParseOptions p;
  p.invalidUTF8 = json::InvalidUTF8::Replace;
  auto v = json::parse(listing, p);
  if (!v) return std::unexpected(v.error());
  if (!v->is_array()) return std::unexpected(json::mismatch("expected a JSON array"));
  return v;
}

routingLink owned(std::string name, std::string kind) {
  routingLink l;
  l.name = std::move(name);
  l.alias = kOwnedLinkAlias;
  l.group = kOwnedLinkGroup;
  l.kind = std::move(kind);
  return l;
}

}  // namespace

Result<routingLinkMap> decodeRoutingLinks(std::string_view listing) {
  auto v = parseListing(listing);
  if (!v) return std::unexpected(v.error());
  std::vector<routingLink> links(v->size());
  std::unordered_map<std::int64_t, std::string> byIndex;
  std::size_t i = 0;
  for (const auto& e : *v) {
    KIV_TRY(decodeLink(e, links[i]));
    byIndex[links[i].index] = links[i].name;
    ++i;
  }
  routingLinkMap out;
  for (auto& l : links) {
    if (l.parent.empty() && l.parentIndex != 0) {
      auto it = byIndex.find(l.parentIndex);
      if (it != byIndex.end()) l.parent = it->second;
    }
    std::string name = l.name;
    out.insert_or_assign(std::move(name), std::move(l));
  }
  return out;
}

Result<std::vector<routingRouteEntry>> decodeRoutingRoutes(std::string_view listing,
                                                           std::string_view table) {
  if (platform::validUTF8(listing)) {
    RouteListingReader reader(table);
    const bool parsed = json::Value::sax_parse(listing, &reader, nlohmann::detail::input_format_t::json, true);
    return reader.result(parsed);
  }
  // Names with bytes that are no UTF-8 are rare enough to take the slower path
  // that replaces them.
  auto v = parseListing(listing);
  if (!v) return std::unexpected(v.error());
  std::vector<routingRouteEntry> out;
  routingRouteEntry r;
  for (const auto& e : *v) {
    r = routingRouteEntry{};
    KIV_TRY(decodeRoute(e, r));
    if (table.empty() || r.table == table) out.push_back(std::move(r));
  }
  return out;
}

Result<routingLinkMap> Server::routingLinks(const Context& ctx) {
  auto r = command(ctx, kIP, {"-N", "-d", "-j", "link", "show"});
  if (r.error) return std::unexpected(*r.error);
  return decodeRoutingLinks(r.output);
}

Result<std::vector<routingRouteEntry>> Server::routingTableRoutes(const Context& ctx,
                                                                  std::uint32_t table,
                                                                  std::string_view family) {
  auto r = command(ctx, kIP,
                   {"-N", family.empty() ? "-4" : std::string(family), "-j", "route", "show", "table", "all"});
  if (r.error) return std::unexpected(*r.error);
  return decodeRoutingRoutes(r.output, std::to_string(table));
}

routingLinkMap routingExpected(const RoutingPlan& plan) {
  routingLinkMap out;
  for (const auto& sw : plan.switchVLANs) out.insert_or_assign(sw.name, owned(sw.name, "bridge"));
  for (const auto& vrf : plan.vrfs) {
    routingLink l = owned(vrf.name, "vrf");
    l.table = vrf.table;
    out.insert_or_assign(vrf.name, std::move(l));
  }
  for (const auto& vlan : plan.vlans) {
    routingLink l = owned(vlan.name, "vlan");
    l.parent = vlan.parent;
    l.vlanID = vlan.id;
    out.insert_or_assign(vlan.name, std::move(l));
  }
  return out;
}

bool routingMatches(const routingLink& live, const routingLink& expected) {
  if (live.group != kOwnedLinkGroup) return false;
  if (!live.alias.empty() && live.alias != kOwnedLinkAlias) return false;
  if (live.kind != expected.kind) return false;
  if (expected.kind == "vrf") return live.table == expected.table;
  if (expected.kind == "vlan") return live.vlanID == expected.vlanID && live.parent == expected.parent;
  return true;
}

bool routingBlackhole(const std::vector<const routingRecord*>& records, const routingRouteEntry& route) {
  return (route.type == "blackhole" || route.type == "6") && route.destination == "default" &&
         route.gateway.empty() && (route.device.empty() || route.device == "lo") &&
         route.metric == kBlackholeMetric && routingRouteProtocolMatches(records, route);
}

void routingAllowedDestinations(std::set<std::string>& keys, std::string_view device,
                                std::string_view address) {
  auto p = parsePrefix4(address);
  if (!p) return;
  const std::string dev = std::string(device) + ":";
  auto addr = [](std::uint32_t a) { return toString(Addr::fromV4(a)); };
  const std::string own = addr(p->addr);
  keys.insert(dev + addr(p->network()) + "/" + std::to_string(p->bits));
  keys.insert(dev + own);
  keys.insert(dev + own + "/32");
  if (p->bits > 30) return;
  const std::string broadcast = addr(p->broadcast());
  keys.insert(dev + broadcast);
  keys.insert(dev + broadcast + "/32");
  keys.insert(dev + addr(p->network()));
}

}  // namespace kiv::hostnetwork
