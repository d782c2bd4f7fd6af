#include "platform/timefmt.h"

#include <cstdint>

#include <fmt/format.h>

#include "platform/log.h"

namespace kiv::platform {

namespace {

using namespace std::chrono;

// Reads exactly `n` decimal digits at `pos`.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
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
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> tod{t - day};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), tod.hours().count(),
                                tod.minutes().count(), tod.seconds().count());
  if (auto ns = tod.subseconds().count(); ns != 0) {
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
      if (++n > 9) return bad();
      v = v * 10 + (text[pos++] - '0');
    }
    if (n == 0) return bad();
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

  const sys_seconds secs = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} - offset;
  // Nanoseconds since 1970 in 64 bits reach the years 1677 to 2262; anything
  // outside is refused rather than wrapped.
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(secs.time_since_epoch().count(), std::int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, frac.count(), &ns))
    return fail("RFC 3339 time " + quote(text, 64) + " is out of range");
  return SystemTime{nanoseconds{ns}};
}

}  // namespace kiv::platform
