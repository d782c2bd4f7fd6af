#pragma once
// The live host as the routing engine reads it: links and routes from the JSON
// listings of `ip`, the markers by which it recognises its own links and
// blackhole defaults, and the kernel routes an interface address implies.
// Nothing here changes the host; the readers are methods of Server.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hostnetwork/routing_plan.h"
#include "platform/error.h"
#include "platform/json.h"

namespace kiv::hostnetwork {

struct routingRecord;

// The marks of every link the routing engine creates.
inline constexpr std::string_view kOwnedLinkGroup = "31999";
inline constexpr std::string_view kOwnedLinkAlias = "kiv:standalone:v1";
// The metric of the owned blackhole defaults: the highest the engine uses, so
// every real default wins.
inline constexpr std::uint64_t kBlackholeMetric = 4278198272;  // 0xFF002000

// One element of `ip -N -d -j link show`. Decoding is lenient: members not
// listed are ignored, absent ones keep their zero value. "group" may be printed
// as text or as a number and is kept as its text.
struct routingLink {
  std::string address;                 // "address"
  std::string operState;               // "operstate"
  std::string group;                   // "group", as text
  std::int64_t index = 0;              // "ifindex"
  std::int64_t parentIndex = 0;        // "link_index"
  std::string name;                    // "ifname"
  std::string alias;                   // "ifalias"
  std::string master;                  // "master"
  std::string parent;                  // "link"
  std::vector<std::string> flags;      // "flags"
  std::string kind;                    // "linkinfo" → "info_kind"
  std::uint32_t table = 0;             // "linkinfo" → "info_data" → "table"
  std::int64_t vlanID = 0;             // "linkinfo" → "info_data" → "id"
  friend bool operator==(const routingLink&, const routingLink&) = default;
};

struct routingNextHop {
  std::string gateway;  // "gateway"
  std::string device;   // "dev"
  friend bool operator==(const routingNextHop&, const routingNextHop&) = default;
};

// One element of an `ip -N -j route show` listing, decoded as leniently as a
// link. "protocol" and "table" are kept as their text.
struct routingRouteEntry {
  std::vector<routingNextHop> nextHops;  // "nexthops": multipath routes only
  std::string gateway;                   // "gateway"
  std::string type;                      // "type": "unicast", "blackhole", "6", ...
  std::string destination;               // "dst": a prefix, an address or "default"
  std::string protocol;                  // "protocol", as text
  std::uint64_t metric = 0;              // "metric"
  std::string device;                    // "dev"
  std::string table;                     // "table", as text
  friend bool operator==(const routingRouteEntry&, const routingRouteEntry&) = default;
};

using routingLinkMap = std::map<std::string, routingLink, std::less<>>;

// Why a link's chain of masters could not be followed: a master met twice, or
// a master that is not among the links.
inline constexpr platform::ErrorKind errMembershipLoop{"Invalid interface membership"};
inline constexpr platform::ErrorKind errMembershipGap{"Interface membership unavailable"};

// The VRF `link` belongs to, directly or through other masters (a bridge, a
// bond): "" for a chain that ends without one, else the first master of kind
// "vrf"; an error of kind errMembershipLoop or errMembershipGap otherwise.
platform::Result<std::string> linkVRF(const routingLinkMap& links, const routingLink& link);

// The listings' decoders: a JSON array of objects whose listed members have
// their types, or the decoder's error; never part of a listing.
platform::Result<routingLinkMap> decodeRoutingLinks(std::string_view listing);
// The same links in the listing's order (names given twice stay twice).
platform::Result<std::vector<routingLink>> decodeRoutingLinkList(std::string_view listing);
// A link with exactly the members it is read from.
platform::json::Value toValue(const routingLink& l);
// Only the routes whose table text is `table` (every route when it is empty).
platform::Result<std::vector<routingRouteEntry>> decodeRoutingRoutes(std::string_view listing,
                                                                     std::string_view table);
// The two readers behind it, which decide every listing alike: the streaming
// one, for listings that are valid UTF-8, and the one that builds the JSON tree
// first and replaces bytes that are no UTF-8.
platform::Result<std::vector<routingRouteEntry>> streamRoutingRoutes(std::string_view listing,
                                                                     std::string_view table);
platform::Result<std::vector<routingRouteEntry>> treeRoutingRoutes(std::string_view listing,
                                                                   std::string_view table);

// The links a plan owns, by name: its access VLAN bridges, VRFs and 802.1Q
// VLANs, with only the compared fields set.
routingLinkMap routingExpected(const RoutingPlan& plan);

// Whether a live link carries the ownership marks and is what `expected`
// describes; master and state are not compared.
bool routingMatches(const routingLink& live, const routingLink& expected);

// Whether the route is an owned blackhole default under one of the records
// (absent ones skipped; with none, protocol 196 only).
bool routingBlackhole(const std::vector<const routingRecord*>& records, const routingRouteEntry& route);

// Adds "<device>:<destination>" for each kernel route an IPv4 address implies:
// its network prefix, the address, the address as /32 and, up to /30, the
// broadcast address bare and as /32 and the network address. Nothing for
// anything that is no IPv4 address with prefix length.
void routingAllowedDestinations(std::set<std::string>& keys, std::string_view device,
                                std::string_view address);

}  // namespace kiv::hostnetwork
