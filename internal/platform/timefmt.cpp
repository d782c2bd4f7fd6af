/*
 * Converts RFC 3339 text, calendar fields and second counts to and from SystemTime without letting
 * a value wrap around 64-bit nanoseconds. Parsed text and calendar fields are first worked out in
 * whole seconds, which reach much further, and then pass through exactTime for the checked step to
 * nanoseconds. Where that fails, parseRFC3339 returns an error and utcTime clamps to the nearer
 * end of the range.
 */
#include "platform/timefmt.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "platform/log.h"

namespace kiv::platform {

namespace {

using namespace std::chrono;

// Reads exactly `n` decimal digits at `pos`.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // Lets callers pass a position beyond the end of a short text. After a false return, out may be
  // untouched or hold part of a number.
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string formatRFC3339(SystemTime t) {
  // Whole seconds and the fraction apart, from the count itself: the start of the
  // earliest day SystemTime reaches (1677-09-21) is not a SystemTime, so days
  // must not be taken in nanoseconds.
  std::int64_t secs = t.time_since_epoch().count() / 1'000'000'000;
  std::int64_t ns = t.time_since_epoch().count() % 1'000'000'000;
  // Division truncates towards zero, so a time before 1970 borrows a second to get a positive
  // fraction: -1 ns becomes second -1 plus 999999999 ns, printed as 23:59:59.999999999.
  if (ns < 0) {
    ns += 1'000'000'000;
    --secs;
  }
  const sys_seconds whole{seconds{secs}};
  const auto day = floor<days>(whole);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> tod{whole - day};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), tod.hours().count(),
                                tod.minutes().count(), tod.seconds().count());
  if (ns != 0) {
    // Padding to nine digits keeps leading zeros before the trailing ones go: 120000000 gives
    // ".12" and 1 gives ".000000001".
    std::string frac = fmt::format("{:09d}", ns);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

Result<SystemTime> parseRFC3339(std::string_view text) {
  auto bad = [&] { return fail("invalid RFC 3339 time " + quote(text, 64)); };
  // 2006-01-02T15:04:05
  int y, mo, d, h, mi, s;
  // The length test has to come before the direct reads at text[4] to text[16].
  if (!digits(text, 0, 4, y) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, mo) ||
      text[7] != '-' || !digits(text, 8, 2, d) || text[10] != 'T' || !digits(text, 11, 2, h) ||
      text[13] != ':' || !digits(text, 14, 2, mi) || text[16] != ':' || !digits(text, 17, 2, s))
    return bad();
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return bad();

  std::size_t pos = 19;
  nanoseconds frac{0};
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t n = 0;
    std::int64_t v = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Refusing a tenth digit keeps v below one second and avoids silently dropping precision.
      if (++n > 9) return bad();
      v = v * 10 + (text[pos++] - '0');
    }
    if (n == 0) return bad();
    // Scales to nanoseconds: ".5" reads as v = 5 with n = 1, and eight multiplications make it
    // 500000000.
    for (std::size_t k = n; k < 9; ++k) v *= 10;
    frac = nanoseconds{v};
  }

  minutes offset{0};
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, om) || oh > 23 || om > 59)
      return bad();
    offset = hours{oh} + minutes{om};
    if (text[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();

  // The text gives local time, so the offset is taken away: 22:04:05+07:00 is 15:04:05 UTC.
  const sys_seconds secs = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} - offset;
  // A journal's time outside SystemTime's years is refused rather than wrapped.
  auto t = exactTime(secs, frac);
  if (!t) return fail("RFC 3339 time " + quote(text, 64) + " is out of range");
  return *t;
}

std::optional<SystemTime> exactTime(sys_seconds secs, nanoseconds frac) {
  std::int64_t s = secs.time_since_epoch().count();
  std::int64_t f = frac.count();
  // Before 1970 the fraction counts back from the next second, so the earliest
  // second of the range, whose start is out of it, still yields its instants.
  if (s < 0 && f > 0 && f < 1'000'000'000) {
    // The same instant, written differently: -2 s + 0.3 s becomes -1 s - 0.7 s. For
    // SystemTime::min(), second -9223372037 would overflow when multiplied, while -9223372036 with
    // -854775808 ns fits exactly.
    ++s;
    f -= 1'000'000'000;
  }
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(s, std::int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, f, &ns))
    return std::nullopt;
  return SystemTime{nanoseconds{ns}};
}

std::optional<SystemTime> utcTime(const std::tm& tm) {
  // std::tm's fields are ints; chrono's year holds -32767 to 32767.
  const long long y = 1900LL + tm.tm_year;
  // The lower bounds matter because month and day are cast to unsigned below. Second 60 is let
  // through for leap seconds and rolls over in the sum: 23:59:60 becomes 00:00:00 of the next day.
  if (y < -32767 || y > 32767 || tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 ||
      tm.tm_hour < 0 || tm.tm_hour > 23 || tm.tm_min < 0 || tm.tm_min > 59 || tm.tm_sec < 0 ||
      tm.tm_sec > 60)
    return std::nullopt;
  const year_month_day ymd{year{static_cast<int>(y)}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                           day{static_cast<unsigned>(tm.tm_mday)}};
  if (!ymd.ok()) return std::nullopt;
  const sys_seconds secs =
      sys_days{ymd} + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
  if (auto t = exactTime(secs)) return t;
  // Only a date that exists but does not fit gets here, so the sign of its seconds tells which end
  // it passed.
  return secs.time_since_epoch().count() > 0 ? SystemTime::max() : SystemTime::min();
}

nanoseconds saturatingSeconds(double seconds) {
  using limits = std::numeric_limits<std::int64_t>;
  if (std::isnan(seconds)) return nanoseconds{0};
  const double ns = seconds * 1e9;
  // 2^63 is exactly a double; every double below it converts without overflow.
  if (ns >= 0x1p63) return nanoseconds{limits::max()};
  // Strict, unlike the upper test, because -2^63 itself fits in 64 bits.
  if (ns < -0x1p63) return nanoseconds{limits::min()};
  return nanoseconds{static_cast<std::int64_t>(ns)};
}

SystemTime saturatingAdd(SystemTime t, nanoseconds d) {
  std::int64_t sum = 0;
  // A sum can overflow only when both operands have the same sign, so the sign of d picks the end.
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &sum))
    return d.count() > 0 ? SystemTime::max() : SystemTime::min();
  return SystemTime{nanoseconds{sum}};
}

}  // namespace kiv::platform
