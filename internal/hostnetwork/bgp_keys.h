#pragma once
// The BGP key store: the keychains of TCP-MD5 and TCP-AO keys that BIRD
// neighbours name, their rules, the store file's form, the edit request of
// POST /network/bgp-keys/edit (which kiv-api decodes strictly and forwards) and
// the two platform facts that decide which modes the host can run. The
// daemon's load, save, routes and apply are members of Server.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hostnetwork/routing_plan.h"
#include "platform/error.h"
#include "platform/json.h"

namespace kiv::hostnetwork {

struct BGPKey {
  std::uint8_t ID = 0;         // "id"
  std::uint8_t SendID = 0;     // "sendId"
  std::uint8_t ReceiveID = 0;  // "receiveId"
  std::string Algorithm;       // "algorithm"
  bool Preferred = false;      // "preferred"
  bool Deprecated = false;     // "deprecated"
  // "secret", left out when empty. Travels only from the administrator to the
  // key store and BIRD's credential files; never logged, never in an answer.
  std::string Secret;
  friend bool operator==(const BGPKey&, const BGPKey&) = default;
};

struct BGPKeyRequest {
  std::string Operation;         // "operation": "add", "prefer" or "deprecate"
  std::uint64_t Generation = 0;  // "generation": the store's, as last read
  std::string Chain;             // "chain"
  std::string Mode;              // "mode", left out when empty
  std::optional<BGPKey> Key;     // "key", left out when absent
  std::uint8_t ID = 0;           // "id", left out when 0
};

struct BGPKeychain {
  std::string Name;          // "name"
  std::string Mode;          // "mode": "md5" or "tcp-ao", fixed at creation
  std::vector<BGPKey> Keys;  // "keys": 1 to 16
  // The first broken keychain rule, in the order an administrator fixes them.
  platform::Status validate() const;
  friend bool operator==(const BGPKeychain&, const BGPKeychain&) = default;
};

struct bgpKeyStore {
  std::int64_t Version = 1;      // "version": always 1
  std::uint64_t Generation = 0;  // "generation": raised by every accepted edit
  bool Pending = false;          // "pending", left out when false
  std::vector<BGPKeychain> Chains;  // "chains", in creation order
  // The keychain that satisfies `auth` (same name and mode); none for no
  // authentication, "keychain %s is not configured for %s" when none matches.
  platform::Result<const BGPKeychain*> chain(const BGPAuthentication* auth) const;
  friend bool operator==(const bgpKeyStore&, const bgpKeyStore&) = default;
};

// The store file's bounds: a larger file is refused on load, so save refuses
// to write one.
inline constexpr std::size_t kBGPKeyStoreLimit = 262144;
inline constexpr std::size_t kBGPKeychainLimit = 256;

// The store from the file's bytes, checked ("BGP key store is invalid").
platform::Result<bgpKeyStore> bgpKeysDecode(std::string_view bytes);
// The file's bytes for a store that passes the save rules, else the rule's
// sentence; never more than kBGPKeyStoreLimit ("BGP key store is full").
platform::Result<std::string> bgpKeysEncode(const bgpKeyStore& store);

// A refused edit: the answer's status and sentence.
struct bgpKeyRefusal {
  int status = 400;
  std::string message;
};
// The store after `request`'s operation on a copy of `store`, the edited
// keychain checked; the generation and pending flag are the caller's.
std::expected<bgpKeyStore, bgpKeyRefusal> bgpKeysEdit(const bgpKeyStore& store, const BGPKeyRequest& request);

// The list and edit answer: keychains without secrets, then the store's
// generation and pending flag and the two platform facts.
platform::json::Value bgpKeysAnswer(const bgpKeyStore& store, bool fipsMode, bool tcpAOSupported);

// Whether /proc/sys/crypto/fips_enabled reads "1".
bool bgpFIPSMode();
// Whether the kernel knows TCP-AO (asked afresh each time; bgp_ao_linux.cpp).
bool bgpTCPAOSupported();
// The first neighbour whose authentication the host cannot run: MD5 under
// FIPS, TCP-AO without kernel support.
RoutingStatus validateBGPAuthenticationPlatform(const RoutingPlan& plan, bool tcpAOSupported, bool fipsMode);

platform::Status decodeValue(const platform::json::Value& v, BGPKey& out, const platform::json::DecodeOptions& o);
platform::Status decodeValue(const platform::json::Value& v, BGPKeyRequest& out,
                             const platform::json::DecodeOptions& o);
platform::Status decodeValue(const platform::json::Value& v, BGPKeychain& out, const platform::json::DecodeOptions& o);
platform::Status decodeValue(const platform::json::Value& v, bgpKeyStore& out, const platform::json::DecodeOptions& o);
platform::json::Value toValue(const BGPKey& k);
platform::json::Value toValue(const BGPKeyRequest& r);
platform::json::Value toValue(const BGPKeychain& c);
platform::json::Value toValue(const bgpKeyStore& s);

}  // namespace kiv::hostnetwork
