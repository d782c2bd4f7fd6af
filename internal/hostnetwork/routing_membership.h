#pragma once
// VRF membership of preserved profiles: the records the routing journal keeps
// (the NetworkManager state of each data port before the routing engine took
// it over, the profile-preserved members with the four values their profiles
// had before, the owned VRF controller profiles) and their checks; the reads of
// NetworkManager and kernel state they rest on; preparation and the drift
// guard; the controller profiles; apply, release and verify; and the routes
// NetworkManager installs for the members. Everything that talks to the host
// takes the Server whose runner it uses.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hostnetwork/routing_links.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json.h"

namespace kiv::hostnetwork {

struct Server;
struct routingRecord;
struct routingState;
struct RoutingRequest;

// A data port's NetworkManager state before the routing engine took it over.
struct routingBaseline {
  std::string uuid;     // "uuid": the port's profile
  bool active = false;  // "active": that profile was active
  bool up = false;      // "up": the link had the flag UP
  friend bool operator==(const routingBaseline&, const routingBaseline&) = default;
};

// The four membership values of a profile, as nmcli prints them.
struct routingProfileFields {
  std::string master;     // "master": connection.master
  std::string slaveType;  // "slaveType": connection.slave-type
  std::string ipv4Table;  // "ipv4Table": ipv4.route-table
  std::string ipv6Table;  // "ipv6Table": ipv6.route-table
  friend bool operator==(const routingProfileFields&, const routingProfileFields&) = default;
};

// A profile-preserved VRF member.
struct routingProfileMember {
  std::string uuid;               // "uuid": the member's own profile
  bool active = false;            // "active": the profile was active at preparation
  bool up = false;                // "up": the link was up at preparation
  routingProfileFields original;  // "original": the values before membership
  std::string policyDigest;       // "policyDigest": 64 lower-case hexadecimal characters
  friend bool operator==(const routingProfileMember&, const routingProfileMember&) = default;
};

// The owned controller profile of a VRF.
struct routingController {
  std::string uuid;  // "uuid"
  friend bool operator==(const routingController&, const routingController&) = default;
};

// The membership maps of a record pass: one member per profile interface of
// the plan, each with its own UUID, a digest, no controller of its own and
// numeric route tables, and a controller for its VRF; every controller names a
// VRF of the plan and a UUID no member or other controller uses.
platform::Status validateMembership(const routingRecord& record);

// A random version-4 UUID in lower-case text, for a new owned profile.
platform::Result<std::string> membershipUUID();

// ---- Model ----

// The four membership keys, the 32 policy keys, and the keys a profile type
// adds after them ("bond", "team", "vlan", "bridge", "infiniband").
const std::vector<std::string>& membershipKeys();
const std::vector<std::string>& membershipPolicyKeys();
std::vector<std::string> membershipTypeKeys(std::string_view type);
// The 16 keys of an owned VRF controller profile and the values they carry
// under a record.
const std::vector<std::string>& controllerKeys();
std::vector<std::string> controllerValues(const routingRecord& record, std::string_view vrf);
// The name every owned controller profile of a VRF carries.
std::string controllerName(std::string_view vrf);

// The values the interface's profile carries while it is a member under the
// record: the VRF's controller, port type "vrf" and the VRF's table twice.
routingProfileFields membershipTarget(const routingRecord& record, std::string_view interface);

// Lower-case hexadecimal SHA-256 of the values as one compact JSON array
// (journal format: digests are compared across restarts).
std::string membershipDigest(const std::vector<std::string>& values);

// ---- Reads ----

// profile UUID → {connection.id, connection.interface-name}.
using membershipInventoryMap = std::map<std::string, std::array<std::string, 2>>;

// One value per key of the profile, in key order.
platform::Result<std::vector<std::string>> membershipRead(Server& server, const platform::Context& ctx,
                                                          const std::string& uuid,
                                                          const std::vector<std::string>& keys);
// NetworkManager's settings-connection flags of the profile (D-Bus).
platform::Result<std::uint32_t> membershipFlags(Server& server, const platform::Context& ctx,
                                                const std::string& uuid);
// Passes only for a saved profile without pending changes (flags 0).
platform::Status membershipSaved(Server& server, const platform::Context& ctx, const std::string& uuid);
// The 32 policy values and the type's own keys.
platform::Result<std::vector<std::string>> membershipPolicy(Server& server, const platform::Context& ctx,
                                                            const std::string& uuid);
// Every profile NetworkManager lists, generated and unsaved ones included.
platform::Result<membershipInventoryMap> membershipInventory(Server& server,
                                                             const platform::Context& ctx);
// The interface's active profile, else the one profile bound to its name.
platform::Result<std::string> membershipConnectionForInterface(Server& server,
                                                               const platform::Context& ctx,
                                                               const std::string& interface,
                                                               const membershipInventoryMap& inventory);
// Whether the profile is the one NetworkManager generated by itself for the
// owned VRF link of that name and table.
platform::Result<bool> membershipExternalController(Server& server, const platform::Context& ctx,
                                                    const std::string& uuid, const std::string& vrf,
                                                    std::uint32_t table);
// The live link still is what the profile's type describes.
platform::Status membershipTopology(Server& server, const platform::Context& ctx,
                                    const std::string& interface, const std::string& uuid,
                                    const routingLinkMap& links);
// The trimmed answer of `nmcli -g <field> device show <interface>`.
platform::Result<std::string> membershipDeviceField(Server& server, const platform::Context& ctx,
                                                    const std::string& field,
                                                    const std::string& interface);

// One link of an `ip -j address show` listing with the address members the
// membership checks read; members absent from the listing stay empty.
struct membershipAddress {
  std::string family;       // "family"
  std::string local;        // "local"
  std::int64_t prefixLength = 0;  // "prefixlen"
  std::string scope;        // "scope"
  bool noPrefixRoute = false;     // "noprefixroute"
};
struct membershipAddressLink {
  std::string name;  // "ifname"
  std::vector<membershipAddress> addresses;  // "addr_info"
};
platform::Result<std::vector<membershipAddressLink>> membershipAddressListing(std::string_view listing);

// ---- Preparation and guard ----

struct membershipMaps {
  std::map<std::string, routingProfileMember> profiles;
  std::map<std::string, routingController> controllers;
};

// The membership maps of a new record, or the refusal of anything that taking
// over or keeping a member could overwrite. Changes nothing on the host.
platform::Result<membershipMaps> routingMembershipPrepare(Server& server, const platform::Context& ctx,
                                                          const routingRecord* prior,
                                                          const routingLinkMap& links,
                                                          const RoutingRequest& request);
// The member's profile and interface are as the records (absent ones skipped)
// left them; the profile's four current values.
platform::Result<routingProfileFields> routingMembershipGuard(
    Server& server, const platform::Context& ctx, const std::string& interface,
    const std::vector<const routingRecord*>& records, const routingProfileMember& member);

// ---- Controller profiles ----

// True when the record's controller profile of the VRF exists and is exact,
// false when no profile has its UUID; every other state is a refusal.
platform::Result<bool> routingControllerGuard(Server& server, const platform::Context& ctx,
                                              const routingRecord& record, const std::string& vrf);
// Creates the missing controller profiles and activates each on its VRF.
platform::Status routingControllerStart(Server& server, const platform::Context& ctx,
                                        const routingRecord& record);
// Deletes the record's controller profiles that the kept record does not share.
platform::Status routingControllerRemove(Server& server, const platform::Context& ctx,
                                         const routingRecord& record, const routingRecord* kept);
// Puts the ownership markers back on VRF links NetworkManager re-created from
// a journaled controller profile.
platform::Status routingMembershipRecoverControllers(Server& server, const platform::Context& ctx,
                                                     const routingState& state);

// ---- Apply, release, verify ----

platform::Status routingMembershipApply(Server& server, const platform::Context& ctx,
                                        const routingRecord& record,
                                        const std::vector<const routingRecord*>& further);
platform::Status routingMembershipRelease(Server& server, const platform::Context& ctx,
                                          const routingRecord& record, const routingRecord* kept);
// Whether every controller and member is in place; not complete is no error.
platform::Result<bool> routingMembershipVerify(Server& server, const platform::Context& ctx,
                                               const routingRecord& record,
                                               const routingLinkMap& links);

// The committed record put back on the host at start-up: its management
// firewall rules, host apply, and the service context when it has members.
platform::Status routingReplay(Server& server, const platform::Context& ctx, const routingRecord& record,
                               routingState& state);

// ---- Routes NetworkManager installs for members ----

// The entries of an nmcli array property ("a | b", or one per line).
platform::Result<std::vector<std::string>> membershipObservationValues(std::string_view text);
// One IP4.ROUTE/IP6.ROUTE entry; true only when destination, next hop and
// metric were all there and valid.
bool membershipObservedRoute(std::string_view entry, routingRouteEntry& out);
// "default" for any default, a prefix masked, an address with its full length.
std::string membershipRouteDestination(std::string_view destination);
// Whether a live route is one NetworkManager installed for a member.
bool membershipRouteAllowed(const std::vector<routingRouteEntry>& observed,
                            const routingRouteEntry& route);

platform::Status decodeValue(const platform::json::Value& v, routingBaseline& out,
                             const platform::json::DecodeOptions& o);
platform::Status decodeValue(const platform::json::Value& v, routingProfileFields& out,
                             const platform::json::DecodeOptions& o);
platform::Status decodeValue(const platform::json::Value& v, routingProfileMember& out,
                             const platform::json::DecodeOptions& o);
platform::Status decodeValue(const platform::json::Value& v, routingController& out,
                             const platform::json::DecodeOptions& o);
platform::json::Value toValue(const routingBaseline& b);
platform::json::Value toValue(const routingProfileFields& f);
platform::json::Value toValue(const routingProfileMember& m);
platform::json::Value toValue(const routingController& c);

}  // namespace kiv::hostnetwork
