#pragma once
// Text encodings of bytes: lower-case hex, base64 (RFC 4648 standard with padding,
// URL alphabet without), base32 (RFC 4648 alphabet).

#include <string>
#include <string_view>

#include "platform/error.h"

namespace kiv::platform {

std::string hexEncode(std::string_view bytes);  // lower case
Result<std::string> hexDecode(std::string_view text);  // either case, even length

std::string base64Encode(std::string_view bytes);        // standard, padded
Result<std::string> base64Decode(std::string_view text);  // standard, padding required
std::string base64URLEncode(std::string_view bytes);      // URL alphabet, no padding
Result<std::string> base64URLDecode(std::string_view text);  // URL alphabet, no padding

std::string base32Encode(std::string_view bytes, bool pad = true);  // A-Z2-7
Result<std::string> base32Decode(std::string_view text, bool pad = true);

}  // namespace kiv::platform
