// Links and routes read back from `ip -j`, and the ownership marks the routing
// engine recognises them by.
#include "hostnetwork/routing_links.h"

#include <array>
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

// `ip` prints many members that are not read here, so unknown ones must not fail a listing. One
// shared instance serves all the decoders.
const json::DecodeOptions& lenient() {
  static const json::DecodeOptions o{.refuseUnknown = false};
  return o;
}

Status text(const json::Value& v, std::string& out) { return json::decodeValue(v, out, lenient()); }

// A member that `ip` prints as text or as a number, kept as text: a number as its
// decimal integer, so 31999 and "31999" compare equal.
Status scalarText(const json::Value& v, std::string& out) {
  // Null leaves `out` as it was, so a member that is null looks like one that is absent. Arrays
  // and objects are refused.
  if (v.is_string()) {
    out = v.get_ref<const std::string&>();
  } else if (v.is_number_integer() || v.is_boolean()) {
    out = v.dump();
  } else if (v.is_number_float()) {
    // A whole number written as a float loses its fraction: 31999.0 becomes "31999", while 0.5
    // keeps its JSON form. The bound keeps the cast within a signed 64-bit integer, since
    // converting a larger double would be undefined.
    const double d = v.get<double>();
    out = d == std::trunc(d) && std::fabs(d) < 1e18 ? fmt::format("{}", static_cast<std::int64_t>(d))
                                                    : v.dump();
  } else if (!v.is_null()) {
    return std::unexpected(json::mismatch("expected a JSON scalar"));
  }
  return {};
}

// Null passes as an absent object, so callers test for it before they look at members.
Status object(const json::Value& v) {
  if (v.is_null() || v.is_object()) return {};
  return std::unexpected(json::mismatch("expected a JSON object"));
}

// Table and VLAN id are read whatever the kind is, and may stand before it. `routingMatches` later
// compares just the one that belongs to the kind.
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

// Members not listed are passed over and absent ones keep their defaults. The first mismatch ends
// the decoding with `out` half filled, so callers must drop it on an error.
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
      // Null flags are skipped here and not handed to the decoder, which leaves the list empty.
      if (!e.is_null()) KIV_TRY(json::decodeValue(e, out.flags, lenient()));
    } else if (k == "linkinfo") KIV_TRY(decodeLinkInfo(e, out));
  }
  return {};
}

// A null hop succeeds and leaves `out` empty. `decodeRoute` still appends it, so the number of
// hops stays that of the listing.
Status decodeNextHop(const json::Value& v, routingNextHop& out) {
  KIV_TRY(object(v));
  if (v.is_null()) return {};
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() == "gateway") KIV_TRY(text(*it, out.gateway));
    else if (it.key() == "dev") KIV_TRY(text(*it, out.device));
  }
  return {};
}

// The tree form of the rules that RouteListingReader follows event by event. A change to a member,
// its type or its treatment of null has to be made in both, or the two paths would disagree on the
// same listing.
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
// to keep a few of one table. It decides every listing as the tree reader
// (parseListing and decodeRoute) does: the same nesting limit, and a member
// named twice counts only with its later value, so a mismatch in the earlier
// one is forgotten. A route's mismatches are therefore held until the route
// ends; any still held then stops the parse.
class RouteListingReader final : public json::Value::json_sax_t {
 public:
  // Keeps its own copy of the table name. An empty name keeps the routes of all tables.
  explicit RouteListingReader(std::string_view table) : table_(table) {}

  // The value callbacks put what they got into the scratch fields and leave the decision to
  // `scalar`, which knows from the depth and the current member what is expected.
  bool null() override { return scalar(Kind::null); }
  bool boolean(bool b) override {
    text_ = b ? "true" : "false";
    return scalar(Kind::boolean);
  }
  // nlohmann calls this for integers written with a minus sign and reports the others as unsigned.
  // `-0` arrives here as 0, which is why a metric still accepts a signed value that is not
  // negative.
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
  // Gets numbers with a fraction or an exponent, and also integers too big for 64 bits, which the
  // lexer turns into floats. As a metric they are refused.
  bool number_float(double d, const std::string& raw) override {
    text_ = raw;
    float_ = d;
    return scalar(Kind::floating);
  }
  bool string(std::string& v) override {
    text_ = std::move(v);
    return scalar(Kind::string);
  }
  // JSON text has no binary values; the SAX interface requires the callback all the same.
  bool binary(json::Value::binary_t&) override { return mismatch("expected JSON text"); }

  // Depths: 1 inside the listing, 2 inside a route, 3 inside its next hops
  // (or an unlisted member, skipped), 4 inside a next hop.
  bool start_object(std::size_t) override {
    // Counted before anything else, also while skipping, so that each closing event finds its own
    // depth. The nesting limit too is tested ahead of the skip, because a value too deep fails the
    // listing even in a member nobody reads.
    ++depth_;
    if (!nestingAllowed(depth_ - 1)) return false;
    if (skip_) return true;
    if (depth_ == 1) return mismatch("expected a JSON array");
    if (depth_ == 2) {
      // Starts the route with empty fields and no held mismatches, so nothing is left over from
      // the route before.
      entry_ = routingRouteEntry{};
      pending_.fill({});
      return true;
    }
    if (depth_ == 3) {
      // No listed member may be an object, not even the next hops, which need an array. The
      // mismatch is held and the object read past, since the member may be named again.
      if (member_ != Member::none) hold(wrongType());
      return skipValue();
    }
    if (depth_ == 4) {
      // Depth 4 is reached without skipping just inside the next-hop list. The hop is appended at
      // once and filled in place through `hopField`.
      entry_.nextHops.emplace_back();
      hopMember_ = HopMember::none;
      hopPending_.fill({});
      return true;
    }
    if (hopMember_ != HopMember::none) holdHop("expected a JSON string");
    return skipValue();
  }
  bool end_object() override {
    if (skip_) return endSkipped();
    if (depth_ == 4) {
      // A hop that closes with a mismatch spoils the whole member, so the remaining hops are read
      // past. Naming `nexthops` again in the same route would still clear it.
      if (const char* what = earliest(hopPending_)) holdInHops(what);
    } else if (depth_ == 2) {
      if (const char* what = earliest(pending_)) return mismatch(what);
      // The table may be named after the other members, so the choice waits for the end of the
      // route. The mismatch test comes first: a malformed route of another table fails the listing
      // too, as in the tree reader.
      if (table_.empty() || entry_.table == table_) out_.push_back(std::move(entry_));
    }
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    if (!nestingAllowed(depth_ - 1)) return false;
    if (skip_) return true;
    if (depth_ == 1) return true;
    // An element of the listing has no name that could come again, so this mismatch is final and
    // stops the parse at once.
    if (depth_ == 2) return mismatch("expected a JSON object");
    if (depth_ == 3) {
      // The one container at this depth that is entered and not skipped.
      if (member_ == Member::nextHops) return true;
      if (member_ != Member::none) hold(wrongType());
      return skipValue();
    }
    // The skip has to last until the next-hop list closes and not just this inner array, hence not
    // `skipValue`.
    if (depth_ == 4) return holdInHops("expected a JSON object");
    if (hopMember_ != HopMember::none) holdHop("expected a JSON string");
    return skipValue();
  }
  bool end_array() override {
    if (skip_) return endSkipped();
    --depth_;
    return true;
  }
  bool key(std::string& k) override {
    if (skip_) return true;
    ++seq_;
    if (depth_ == 2) {
      // A member named again starts afresh, as in the tree, where the later
      // value replaces the earlier.
      slot_ = slotOf(k);
      member_ = memberOf(slot_);
      if (slot_ >= 0) {
        // Drops both the mismatch and the value. With `"metric":"x","metric":5` the first is
        // forgotten and 5 counts; with `"dev":"eth1","dev":null` the device ends up empty, not
        // eth1.
        pending_[slot_] = {};
        clearMember();
      }
    } else if (depth_ == 4) {
      hopMember_ = k == "gateway" ? HopMember::gateway : k == "dev" ? HopMember::device : HopMember::none;
      if (hopMember_ != HopMember::none) {
        hopPending_[hopSlot()] = {};
        hopField().clear();
      }
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // An error set earlier is kept, so the first reason found is the one reported.
    if (!error_) error_ = platform::Error(fmt::format("invalid JSON: {}", e.what()), json::kInvalid);
    return false;
  }

  Result<std::vector<routingRouteEntry>> result(bool parsed) {
    // A callback that refuses a value also makes the parse fail, so the recorded error goes first
    // and the general one covers a failure without a reason. The entries are moved out, so call it
    // once.
    if (error_) return std::unexpected(*error_);
    if (!parsed) return std::unexpected(platform::Error("invalid JSON", json::kInvalid));
    return std::move(out_);
  }

 private:
  // The integer kinds are kept apart because the metric is unsigned: a signed value has to be
  // tested before it is converted.
  enum class Kind { null, boolean, integer, unsignedInteger, floating, string };
  enum class Member { none, text, scalarText, metric, nextHops };
  enum class HopMember { none, gateway, device };
  // A mismatch held until its member is named again or its route ends.
  struct Held {
    // Numbers the keys in reading order, so that of several held mismatches the one named first
    // can be reported.
    std::uint64_t seq = 0;  // when the member was named
    const char* what = nullptr;
  };
  // The members read, in slots: dst, dev, gateway, type, protocol, table,
  // metric, nexthops.
  static constexpr std::array<std::string_view, 8> kMembers = {"dst",      "dev",   "gateway", "type",
                                                               "protocol", "table", "metric",  "nexthops"};

  // Gives the position in `kMembers`, or -1 for a member that is not read.
  static int slotOf(std::string_view k) {
    for (std::size_t i = 0; i < kMembers.size(); ++i) {
      if (kMembers[i] == k) return static_cast<int>(i);
    }
    return -1;
  }
  static Member memberOf(int slot) {
    // Relies on the order of `kMembers`: slots 0 to 3 are text, 4 and 5 text or number, 6 the
    // metric, 7 the next hops. A member added or moved there has to be followed here and in
    // `textField`.
    if (slot < 0) return Member::none;
    if (slot < 4) return Member::text;
    if (slot < 6) return Member::scalarText;
    return slot == 6 ? Member::metric : Member::nextHops;
  }
  template <std::size_t N>
  static const char* earliest(const std::array<Held, N>& held) {
    // Null when nothing is held. Slots are in member order, not reading order, so the sequence
    // decides: a type held at 3 wins over a dst held at 5.
    const Held* first = nullptr;
    for (const Held& h : held) {
      if (h.what && (!first || h.seq < first->seq)) first = &h;
    }
    return first ? first->what : nullptr;
  }

  // The last branch stands for the next hops; callers have ruled out an unlisted member before.
  const char* wrongType() const {
    switch (member_) {
      case Member::text: return "expected a JSON string";
      case Member::scalarText: return "expected a JSON scalar";
      case Member::metric: return "expected a JSON integer";
      default: return "expected a JSON array";
    }
  }
  std::string& textField() {
    // Valid for slots 0 to 5. Any other slot would fall through to the table, so the member's kind
    // has to be checked first.
    switch (slot_) {
      case 0: return entry_.destination;
      case 1: return entry_.device;
      case 2: return entry_.gateway;
      case 3: return entry_.type;
      case 4: return entry_.protocol;
      default: return entry_.table;
    }
  }
  void clearMember() {
    // Called for listed members alone, which is why the last branch can take the next hops for
    // granted.
    if (member_ == Member::text || member_ == Member::scalarText) textField().clear();
    else if (member_ == Member::metric) entry_.metric = 0;
    else entry_.nextHops.clear();
  }
  std::size_t hopSlot() const { return hopMember_ == HopMember::gateway ? 0 : 1; }
  std::string& hopField() {
    // There is a last hop because opening the hop's object appended it. The caller makes sure that
    // a gateway or device is being read.
    routingNextHop& h = entry_.nextHops.back();
    return hopMember_ == HopMember::gateway ? h.gateway : h.device;
  }

  bool scalar(Kind kind) {
    // A scalar opens no container, so all open ones count, without the one taken off when an
    // object or array starts.
    if (!nestingAllowed(depth_)) return false;
    if (skip_) return true;
    if (depth_ == 0) return mismatch("expected a JSON array");
    if (depth_ == 1) return mismatch("expected a JSON object");
    // Not skipping at this depth means being inside the next-hop list. A null hop still counts as
    // an empty one, as `decodeNextHop` has it.
    if (depth_ == 3) {
      if (kind != Kind::null) return holdInHops("expected a JSON object");
      entry_.nextHops.emplace_back();
      return true;
    }
    if (depth_ == 4) {
      // Null needs no work, since naming the member has already cleared its field.
      if (hopMember_ == HopMember::none || kind == Kind::null) return true;
      if (kind != Kind::string) return holdHop("expected a JSON string");
      hopField() = std::move(text_);
      return true;
    }
    switch (member_) {
      case Member::none: return true;
      // Holding a mismatch returns true, so the parse goes on either way. The route's end decides
      // whether the mismatch still matters.
      case Member::nextHops: return kind == Kind::null || hold("expected a JSON array");
      case Member::text:
        if (kind == Kind::null) return true;
        if (kind != Kind::string) return hold("expected a JSON string");
        textField() = std::move(text_);
        return true;
      case Member::scalarText:
        if (kind == Kind::null) return true;
        if (kind == Kind::floating) {
          // Has to give the same text as `scalarText`: 200.0 becomes "200", and a fraction or a
          // value from 1e18 up keeps its JSON form.
          textField() = float_ == std::trunc(float_) && std::fabs(float_) < 1e18
                            ? fmt::format("{}", static_cast<std::int64_t>(float_))
                            : json::Value(float_).dump();
          return true;
        }
        textField() = std::move(text_);
        return true;
      case Member::metric:
        if (kind == Kind::null) return true;
        if (kind == Kind::unsignedInteger) {
          entry_.metric = unsigned_;
          return true;
        }
        // Reached by numbers with a minus sign: `-0` is taken as 0, while -1 goes on to the
        // mismatch below.
        if (kind == Kind::integer && signed_ >= 0) {
          entry_.metric = static_cast<std::uint64_t>(signed_);
          return true;
        }
        return hold("expected a JSON integer within range");
    }
    return true;
  }
  // The tree reader's limit: a value inside more containers than that fails
  // the whole listing.
  bool nestingAllowed(int containers) {
    if (containers <= json::kMaxDepthDefault) return true;
    if (!error_)
      error_ = platform::Error(fmt::format("JSON nesting deeper than {}", json::kMaxDepthDefault), json::kTooDeep);
    return false;
  }
  // A mismatch of the route member being read.
  bool hold(const char* what) {
    // Needs a listed member, since -1 is no slot. Returning true keeps the parse going, because a
    // later value of the same name may still replace this one.
    pending_[slot_] = {seq_, what};
    return true;
  }
  // A mismatch inside the next hops: the member fails, the rest of its list is
  // read past.
  bool holdInHops(const char* what) {
    hold(what);
    skip_ = true;
    // 3 is the depth of the next-hop list itself, so the skip ends with the list wherever inside
    // it the mismatch was found.
    skipDepth_ = 3;
    return true;
  }
  bool holdHop(const char* what) {
    hopPending_[hopSlot()] = {seq_, what};
    return true;
  }
  // An unlisted or refused container: read past it.
  bool skipValue() {
    skip_ = true;
    // The depth already counts the container just opened, so the skip ends when that one closes.
    skipDepth_ = depth_;
    return true;
  }
  bool endSkipped() {
    // With a skip begun at depth 3, a container inside it closes at 4 and changes nothing but the
    // depth. Closing at 3 ends the skip and leaves depth 2, back in the route.
    if (depth_ == skipDepth_) skip_ = false;
    --depth_;
    return true;
  }
  bool mismatch(const char* what) {
    if (!error_) error_ = json::mismatch(what);
    // False makes nlohmann stop, so this is for mismatches that no later value can undo.
    return false;
  }

  std::string table_;
  std::vector<routingRouteEntry> out_;
  routingRouteEntry entry_;
  int slot_ = -1;
  Member member_ = Member::none;
  HopMember hopMember_ = HopMember::none;
  std::array<Held, 8> pending_{};
  std::array<Held, 2> hopPending_{};
  std::uint64_t seq_ = 0;
  // Scratch for the value in hand, valid for the one call of `scalar` that follows; text is moved
  // out of it.
  std::string text_;
  std::int64_t signed_ = 0;
  std::uint64_t unsigned_ = 0;
  double float_ = 0;
  // Counts the open arrays and objects, skipped ones included.
  int depth_ = 0;
  bool skip_ = false;
  int skipDepth_ = 0;
  std::optional<platform::Error> error_;
};

Result<json::Value> parseListing(std::string_view listing) {
  json::ParseOptions p;
  // A name with bytes that are no UTF-8 gets them replaced, so one odd name does not cost the
  // whole listing.
  p.invalidUTF8 = json::InvalidUTF8::Replace;
  auto v = json::parse(listing, p);
  if (!v) return std::unexpected(v.error());
  if (!v->is_array()) return std::unexpected(json::mismatch("expected a JSON array"));
  return v;
}

// Sets the marks common to all links the engine owns. The caller adds what its kind is compared
// by: table, or parent and VLAN id.
routingLink owned(std::string name, std::string kind) {
  routingLink l;
  l.name = std::move(name);
  l.alias = kOwnedLinkAlias;
  l.group = kOwnedLinkGroup;
  l.kind = std::move(kind);
  return l;
}

}  // namespace

Result<std::vector<routingLink>> decodeRoutingLinkList(std::string_view listing) {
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
  // A second pass, since a link may be listed before its parent. With `link_index` 4 and no
  // `link`, the parent becomes the name of the link whose index is 4. An index not in the listing
  // leaves the parent empty.
  for (auto& l : links) {
    if (l.parent.empty() && l.parentIndex != 0) {
      auto it = byIndex.find(l.parentIndex);
      if (it != byIndex.end()) l.parent = it->second;
    }
  }
  return links;
}

Result<routingLinkMap> decodeRoutingLinks(std::string_view listing) {
  auto links = decodeRoutingLinkList(listing);
  if (!links) return std::unexpected(links.error());
  routingLinkMap out;
  for (auto& l : *links) {
    // The name is copied out because moving the link also takes the string inside it. Of two links
    // with one name the later stays.
    std::string name = l.name;
    out.insert_or_assign(std::move(name), std::move(l));
  }
  return out;
}

json::Value toValue(const routingLink& l) {
  // Uses the names and nesting that `decodeLink` reads, so the two have to change together. Table
  // and id are written for each kind of link, also where they mean nothing.
  return {{"address", l.address},
          {"operstate", l.operState},
          {"group", l.group},
          {"ifindex", l.index},
          {"link_index", l.parentIndex},
          {"ifname", l.name},
          {"ifalias", l.alias},
          {"master", l.master},
          {"link", l.parent},
          {"flags", l.flags},
          {"linkinfo", {{"info_kind", l.kind}, {"info_data", {{"table", l.table}, {"id", l.vlanID}}}}}};
}

Result<std::vector<routingRouteEntry>> decodeRoutingRoutes(std::string_view listing,
                                                           std::string_view table) {
  // Names with bytes that are no UTF-8 are rare enough to take the slower path
  // that replaces them.
  if (platform::validUTF8(listing)) return streamRoutingRoutes(listing, table);
  // Both paths take the same table filter, and the result must not depend on which one ran.
  return treeRoutingRoutes(listing, table);
}

Result<std::vector<routingRouteEntry>> streamRoutingRoutes(std::string_view listing,
                                                           std::string_view table) {
  // nlohmann's lexer takes a NUL byte for the end of the input and would never
  // look at what follows; the tree reader refuses it as any stray byte.
  if (auto nul = listing.find('\0'); nul != std::string_view::npos)
    return std::unexpected(platform::Error(fmt::format("invalid JSON: NUL byte at offset {}", nul), json::kInvalid));
  RouteListingReader reader(table);
  // The final argument asks for strict parsing: anything but white space after the listing is an
  // error and not ignored.
  const bool parsed = json::Value::sax_parse(listing, &reader, nlohmann::detail::input_format_t::json, true);
  return reader.result(parsed);
}

Result<std::vector<routingRouteEntry>> treeRoutingRoutes(std::string_view listing,
                                                         std::string_view table) {
  auto v = parseListing(listing);
  if (!v) return std::unexpected(v.error());
  std::vector<routingRouteEntry> out;
  routingRouteEntry r;
  for (const auto& e : *v) {
    // The entry was moved from if the last route was kept and is still filled if it was not, so it
    // is reset either way.
    r = routingRouteEntry{};
    KIV_TRY(decodeRoute(e, r));
    if (table.empty() || r.table == table) out.push_back(std::move(r));
  }
  return out;
}

Result<routingLinkMap> Server::routingLinks(const Context& ctx) {
  // `-d` adds the link details that hold kind, table and VLAN id, `-N` prints numbers in place of
  // names, and `-j` gives the JSON the decoder needs.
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
  // Routes of all tables are listed and narrowed down here by the table's decimal text. That text
  // is not empty even for table 0, so the filter stays in force.
  return decodeRoutingRoutes(r.output, std::to_string(table));
}

// Keyed by name and filled in the order bridges, VRFs, VLANs. Should two share a name, the later
// kind replaces the earlier.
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
  // The group is required, while a missing alias is tolerated; an alias that is set must be the
  // engine's own. A bridge needs no more than the right kind.
  if (live.group != kOwnedLinkGroup) return false;
  if (!live.alias.empty() && live.alias != kOwnedLinkAlias) return false;
  if (live.kind != expected.kind) return false;
  if (expected.kind == "vrf") return live.table == expected.table;
  // The parent is compared by name, so it relies on the link list having turned a bare parent
  // index into a name.
  if (expected.kind == "vlan") return live.vlanID == expected.vlanID && live.parent == expected.parent;
  return true;
}

bool routingBlackhole(const std::vector<const routingRecord*>& records, const routingRouteEntry& route) {
  // The type is accepted as a word or as 6, the kernel's number for a blackhole, since a numeric
  // listing may print either. Metric and protocol have to fit as well, so a default blackhole set
  // by something else is not claimed.
  return (route.type == "blackhole" || route.type == "6") && route.destination == "default" &&
         route.gateway.empty() && (route.device.empty() || route.device == "lo") &&
         route.metric == kBlackholeMetric && routingRouteProtocolMatches(records, route);
}

void routingAllowedDestinations(std::set<std::string>& keys, std::string_view device,
                                std::string_view address) {
  auto p = parsePrefix4(address);
  // An address that does not parse adds no keys, so its routes will not count as allowed.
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
