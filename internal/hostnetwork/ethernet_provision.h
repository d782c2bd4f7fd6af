#pragma once
// Saved profiles for new Ethernet adapters: the MAC forms an administrator may
// submit, and the intents journal (ethernet-profiles.json in the state
// directory) that fixes a new profile's UUID before NetworkManager creates it,
// so a retry after a failure creates the same profile.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/json.h"

namespace kiv::hostnetwork {

inline constexpr char kEthernetProfileIntents[] = "ethernet-profiles.json";
inline constexpr std::size_t kEthernetIntentsReadLimit = 65536;
inline constexpr std::size_t kMaxEthernetIntents = 256;
inline constexpr char kEthernetProfilePrefix[] = "kiv-ethernet-";

// Six bytes as "aa:bb:cc:dd:ee:ff", "AA-BB-…" or "aabb.ccdd.eeff", either
// letter case; nothing for any other form or length. The answer is lower case
// with ":".
std::optional<std::string> sixByteMAC(std::string_view text);

struct ethernetProfileIntent {
  std::string mac;   // "mac": lower case with ":"
  std::string uuid;  // "uuid"
  friend bool operator==(const ethernetProfileIntent&, const ethernetProfileIntent&) = default;
};

struct ethernetProfileIntents {
  std::int64_t format = 1;                                              // "format"
  std::optional<std::map<std::string, ethernetProfileIntent>> profiles;  // "profiles", never null
  friend bool operator==(const ethernetProfileIntents&, const ethernetProfileIntents&) = default;
};

// The journal's content rules: format 1, profiles present with at most 256
// entries ("invalid Ethernet profile intent journal"), then each entry's name,
// UUID and MAC ("invalid Ethernet profile intent").
platform::Status validateIntents(const ethernetProfileIntents& j);

platform::Status decodeValue(const platform::json::Value& v, ethernetProfileIntent& out,
                             const platform::json::DecodeOptions& o);
platform::Status decodeValue(const platform::json::Value& v, ethernetProfileIntents& out,
                             const platform::json::DecodeOptions& o);
platform::json::Value toValue(const ethernetProfileIntent& i);
platform::json::Value toValue(const ethernetProfileIntents& j);

}  // namespace kiv::hostnetwork
