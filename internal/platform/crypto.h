#pragma once
// Thin wrappers over OpenSSL 3. No cryptography is written here by hand.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace kiv::platform {

// Bytes that overwrite themselves with zeros when they go away or are cleared.
// For passwords, shared secrets, private keys and key-encryption keys.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : b_(n) {}
  explicit SecretBytes(std::string_view s) : b_(s.begin(), s.end()) {}
  SecretBytes(const SecretBytes& o) : b_(o.b_) {}
  SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) { o.clear(); }
  SecretBytes& operator=(const SecretBytes& o);
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  ~SecretBytes() { clear(); }

  void clear();  // zeros, then empties
  std::uint8_t* data() { return b_.data(); }
  const std::uint8_t* data() const { return b_.data(); }
  std::size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(b_.data()), b_.size()};
  }
  // Grows or shrinks; bytes cut off are zeroed first, a reallocation zeros the old buffer.
  void resize(std::size_t n);
  void append(std::string_view s);

 private:
  std::vector<std::uint8_t> b_;
};

// Overwrites the bytes of a string in place with zeros (before it is destroyed).
void wipe(std::string& s);

// 32-byte digests and MACs, returned as raw bytes.
std::string sha256(std::string_view data);
std::string hmacSha256(std::string_view key, std::string_view data);
Result<SecretBytes> pbkdf2Sha256(std::string_view password, std::string_view salt,
                                 int iterations, std::size_t length);

// Bytes from the system's cryptographic source.
Result<std::string> randomBytes(std::size_t n);

// Equal length and equal bytes, in time that depends only on the length.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace kiv::platform
