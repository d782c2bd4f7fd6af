#pragma once
// The records that the outside PPK issuer and the appliance exchange about one
// post-quantum preshared key: the binding of a key to one client, gateway and
// tunnel layer, the one accepted provenance, and the install, receipt and
// lifecycle record with the rules every record must pass. The codec (codec.h)
// turns them into tokens; the receiver (receiver.h) applies them in order.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto.h"
#include "platform/error.h"

namespace kiv::ppkexchange {

using platform::Result;
using platform::Status;

// The library's only two failures. Neither says which rule failed: records are
// refused whole, and a cause could tell a prober which part to change.
inline constexpr platform::ErrorKind kInvalid{"invalid PPK exchange record"};
inline constexpr platform::ErrorKind kUnavailable{"managed PPK is not active and available"};
inline const platform::Error ErrInvalid{std::string(kInvalid.name), kInvalid};
inline const platform::Error ErrUnavailable{std::string(kUnavailable.name), kUnavailable};

// Largest compact token and largest JSON document read or produced.
inline constexpr std::size_t MaxTokenBytes = 32768;
inline constexpr std::int64_t RecordVersion = 1;

struct Binding {
  std::string KeyID;      // keyId
  std::string ClientID;   // clientId
  std::string GatewayID;  // gatewayId
  std::string Gateway;    // gateway: canonical IP address or host name
  std::string Layer;      // layer: "inner" or "outer"
  std::uint64_t Version = 0;

  Status Validate() const;
  friend bool operator==(const Binding&, const Binding&) = default;
};

struct Provenance {
  std::string Provider;
  std::string Algorithm;
  std::int64_t RequestedStrengthBits = 0;
  std::string ApprovalStatus;

  friend bool operator==(const Provenance&, const Provenance&) = default;
};

Provenance DefaultProvenance();

struct Record {
  std::int64_t Version = 0;
  std::string Kind;  // "install", "receipt" or "lifecycle"
  std::string ID;
  std::string IssuerID;
  std::string RecipientID;
  ppkexchange::Binding Binding;
  ppkexchange::Provenance Provenance;
  std::int64_t IssuedAt = 0;   // Unix seconds
  std::int64_t NotBefore = 0;  // included
  std::int64_t ExpiresAt = 0;  // excluded
  std::uint64_t Sequence = 0;
  std::string Status;  // "staged", "active", "revoked" or "superseded"
  std::string PackageID;
  std::string PackageDigest;
  std::vector<std::string> ReceiptDigests;
  platform::SecretBytes Key;  // the PPK of an install record

  // The rules that do not depend on the clock.
  ppkexchange::Status ValidateStructure() const;
  // ValidateStructure, then NotBefore <= now < ExpiresAt in whole seconds.
  ppkexchange::Status Validate(std::chrono::system_clock::time_point now) const;
};

// SHA-256 of the token text exactly as received or produced, lower-case hex.
std::string Digest(std::string_view token);
// 16 random bytes as 32 lower-case hexadecimal characters.
Result<std::string> NewID();

// 1 to `max` bytes, each printable ASCII other than space.
bool identifier(std::string_view s, std::size_t max);
// Exactly 64 lower-case hexadecimal characters.
bool digestValid(std::string_view s);

}  // namespace kiv::ppkexchange
