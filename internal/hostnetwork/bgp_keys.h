#pragma once
// The BGP key records: one key of a keychain (TCP-MD5 or TCP-AO) and the edit
// request of POST /network/bgp-keys/edit, which kiv-api decodes strictly and
// forwards; kiv-network checks and carries it out.

#include <cstdint>
#include <optional>
#include <string>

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
  // key store; never logged, never in an answer.
  std::string Secret;
};

struct BGPKeyRequest {
  std::string Operation;         // "operation": "add", "prefer" or "deprecate"
  std::uint64_t Generation = 0;  // "generation": the store's, as last read
  std::string Chain;             // "chain"
  std::string Mode;              // "mode", left out when empty
  std::optional<BGPKey> Key;     // "key", left out when absent
  std::uint8_t ID = 0;           // "id", left out when 0
};

platform::Status decodeValue(const platform::json::Value& v, BGPKey& out, const platform::json::DecodeOptions& o);
platform::Status decodeValue(const platform::json::Value& v, BGPKeyRequest& out,
                             const platform::json::DecodeOptions& o);
platform::json::Value toValue(const BGPKey& k);
platform::json::Value toValue(const BGPKeyRequest& r);

}  // namespace kiv::hostnetwork
