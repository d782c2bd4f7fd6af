#pragma once
// RFC 3339 times in UTC as the journals store them: "2006-01-02T15:04:05.999999999Z",
// trailing zeros of the fraction dropped, no fraction when it is zero; and the
// conversions into the clock's range of times that come from outside.

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace kiv::platform {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

std::string formatRFC3339(SystemTime t);
// Accepts "Z" or a numeric offset and up to nine fractional digits.
Result<SystemTime> parseRFC3339(std::string_view text);

// The instant `secs` plus `frac` when SystemTime can hold it (nanoseconds since
// 1970 in 64 bits: the years 1677 to 2262); nullopt outside.
std::optional<SystemTime> exactTime(std::chrono::sys_seconds secs,
                                    std::chrono::nanoseconds frac = {});
// A broken-down UTC time (a certificate's validity, as OpenSSL gives it). A time
// beyond the years SystemTime holds becomes its latest or earliest instant, so a
// certificate valid until 9999 (RFC 5280's "no well-defined expiration") still
// compares as valid after every time the clock can show, and one not valid before
// 2263 never looks valid now. nullopt for a date that does not exist.
std::optional<SystemTime> utcTime(const std::tm& tm);

// A number of seconds as a peer writes it (a JSON "expires_in", whole or not) in
// nanoseconds; beyond what 64 bits hold (about 292 years either way) it becomes
// the longest or shortest duration. NaN, which no JSON number is, gives zero.
std::chrono::nanoseconds saturatingSeconds(double seconds);
// `t + d`, or the latest or earliest SystemTime where the sum lies beyond them.
SystemTime saturatingAdd(SystemTime t, std::chrono::nanoseconds d);
// Seconds since 1970 as a peer writes them (a token's "exp" or "nbf"): a time
// beyond the years SystemTime holds becomes its latest or earliest instant, as
// utcTime does, so it still compares rightly against every clock reading.
inline SystemTime secondsTime(double seconds) { return SystemTime{saturatingSeconds(seconds)}; }

}  // namespace kiv::platform
