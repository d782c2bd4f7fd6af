#pragma once
// VRF membership as the routing journal keeps it: the NetworkManager state of
// each data port before the routing engine took it over, the profile-preserved
// members with the four values their profiles had before, and the owned VRF
// controller profiles; and the checks a journaled record must pass.

#include <map>
#include <string>

#include "platform/error.h"
#include "platform/json.h"

namespace kiv::hostnetwork {

struct routingRecord;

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
