#pragma once
// The store document as it lies on disk: decoding by the store's own rules,
// validation, the exact written form, and the bounded read and atomic write of
// the file. Every failure here is errStore.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "vpnusers/store.h"

namespace kiv::vpnusers {

inline constexpr std::size_t kMaxDocument = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxUsers = 4096;
inline constexpr std::int64_t kIterations = 600000;

// An account with its secret members as stored: lower-case hexadecimal, empty
// (0 for iterations) when the account has none.
struct Record : User {
  std::string salt;    // 16 bytes
  std::string hash;    // 32 bytes of PBKDF2-HMAC-SHA-256
  std::int64_t iterations = 0;
  std::string ntHash;  // 16 bytes, "ikev2-password" accounts only

  bool holds(std::string_view protocol) const;
  // Holds "tls-password" or "ikev2-password".
  bool passwordAccount() const;
  friend bool operator==(const Record&, const Record&) = default;
};

struct Disk {
  std::int64_t format = 0;
  std::uint64_t revision = 0;
  std::vector<Record> users;
  friend bool operator==(const Disk&, const Disk&) = default;
};

// usernameRE, compiled once: a letter, then 2 to 63 letters, digits, "_", "." or "-".
bool validUsername(std::string_view username);
// 1 to 3 distinct Protocol names.
bool validProtocols(const std::vector<Protocol>& protocols);

// The token walk alone: nothing nested deeper than level 8 (the top-level value
// is level 0), no duplicate member name in any object, valid syntax, only white
// space after the value.
platform::Status rejectDuplicateKeys(std::string_view raw);
// Size limit, token walk (nesting, duplicate names, trailing data), decoding with
// names matched regardless of letter case, then validate.
platform::Result<Disk> decode(std::string_view raw);
platform::Status validate(const Disk& disk);
// Compact JSON in the written form (no validation; callers validate first).
std::string encode(const Disk& disk);

// checkParent, openPrivate read-only, a bounded read, decode.
platform::Result<Disk> readStore(const std::string& path);
// checkParent, validate, encode, then atomic replacement with a 0600 temporary
// file ".vpn-users-<random>" in the store's directory.
platform::Status writeStore(const std::string& path, const Disk& disk);

}  // namespace kiv::vpnusers
