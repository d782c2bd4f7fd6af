#pragma once
// MD5 and HMAC-MD5 (16 raw bytes) for protocols that fix them, such as RADIUS.
// Both come from OpenSSL's default provider; nothing else may use MD5.

#include <initializer_list>
#include <string>
#include <string_view>

namespace kiv::platform {

// MD5 of the concatenation of `parts`, without copying them together first
// (a shared secret need not be copied beside the data it keys).
std::string md5(std::initializer_list<std::string_view> parts);
inline std::string md5(std::string_view data) { return md5({data}); }

std::string hmacMD5(std::string_view key, std::string_view data);

}  // namespace kiv::platform
