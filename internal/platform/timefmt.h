#pragma once
// RFC 3339 times in UTC as the journals store them: "2006-01-02T15:04:05.999999999Z",
// trailing zeros of the fraction dropped, no fraction when it is zero.

#include <chrono>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace kiv::platform {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

std::string formatRFC3339(SystemTime t);
// Accepts "Z" or a numeric offset and up to nine fractional digits.
Result<SystemTime> parseRFC3339(std::string_view text);

}  // namespace kiv::platform
