#include "platform/timefmt.h"

#include <gtest/gtest.h>

#include <ctime>
#include <iomanip>
#include <limits>
#include <optional>
#include <string>

namespace kiv::platform {
namespace {

using namespace std::chrono;

SystemTime at(std::int64_t secs, std::int64_t nanos = 0) {
  return SystemTime{seconds{secs} + nanoseconds{nanos}};
}

TEST(TimeFormatTest, FormatsUTCWithShortestFraction) {
  struct Case {
    SystemTime t;
    const char* text;
  };
  const Case cases[] = {
      {at(0), "1970-01-01T00:00:00Z"},
      {at(0, 500'000'000), "1970-01-01T00:00:00.5Z"},
      {at(0, 1), "1970-01-01T00:00:00.000000001Z"},
      {at(1136214245, 123'456'789), "2006-01-02T15:04:05.123456789Z"},
      {at(1136214245, 120'000'000), "2006-01-02T15:04:05.12Z"},
      {at(1709164800), "2024-02-29T00:00:00Z"},
      {at(0, -1), "1969-12-31T23:59:59.999999999Z"},
      {at(7258118399), "2199-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatRFC3339(c.t), c.text);
}

TEST(TimeFormatTest, ParsesZonesAndFractions) {
  struct Case {
    const char* text;
    SystemTime t;
  };
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", at(1136214245)},
      {"2006-01-02T15:04:05.1Z", at(1136214245, 100'000'000)},
      {"2006-01-02T15:04:05.000000001Z", at(1136214245, 1)},
      {"2006-01-02T15:04:05.123456789Z", at(1136214245, 123'456'789)},
      {"2006-01-02T22:04:05+07:00", at(1136214245)},
      {"2006-01-02T08:04:05.5-07:00", at(1136214245, 500'000'000)},
      {"2006-01-02T15:04:05+00:00", at(1136214245)},
      {"2024-02-29T00:00:00Z", at(1709164800)},
      {"1969-12-31T23:59:59.999999999Z", at(0, -1)},
      {"2262-04-11T23:47:16.854775807Z", at(9223372036, 854775807)},  // the last representable
  };
  for (const auto& c : cases) {
    auto t = parseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().message();
    EXPECT_EQ(*t, c.t) << c.text;
  }
}

TEST(TimeFormatTest, RefusesMalformedTimes) {
  const char* cases[] = {
      "",
      "2006-01-02",
      "2006-01-02T15:04:05",             // no zone
      "2006-01-02 15:04:05Z",            // space for T
      "2006-01-02t15:04:05Z",            // lower-case t
      "2006-01-02T15:04:05z",            // lower-case z
      "2006-01-02T15:04:05.Z",           // point without digits
      "2006-01-02T15:04:05.1234567890Z",  // ten digits
      "2006-01-02T15:04:05,5Z",          // comma
      "2006-13-02T15:04:05Z",
      "2006-02-29T15:04:05Z",            // not a leap year
      "2006-01-32T15:04:05Z",
      "2006-01-02T24:00:00Z",
      "2006-01-02T15:60:05Z",
      "2006-01-02T15:04:60Z",            // no leap seconds
      "2006-01-02T15:04:05+0700",
      "2006-01-02T15:04:05+07",
      "2006-01-02T15:04:05+24:00",
      "2006-01-02T15:04:05Zjunk",
      "206-01-02T15:04:05Z",
      "+2006-01-02T15:04:05Z",
      // Beyond what 64-bit nanoseconds since 1970 can hold.
      "2262-04-11T23:47:16.854775808Z",
      "2263-01-01T00:00:00Z",
      "9999-12-31T23:59:59Z",
      "1677-01-01T00:00:00Z",
  };
  for (const char* c : cases) EXPECT_FALSE(parseRFC3339(c)) << c;
}

TEST(TimeFormatTest, RoundTripsEveryFractionLength) {
  for (std::int64_t ns = 1; ns < 1'000'000'000; ns = ns * 10 + 3) {
    SystemTime t = at(1700000000, ns);
    auto back = parseRFC3339(formatRFC3339(t));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, t) << formatRFC3339(t);
  }
}

// The first and last instants SystemTime holds lie inside days whose start or
// end it does not: formatting must not reach for them.
TEST(TimeFormatTest, FormatsTheEdgesOfTheClockRange) {
  struct Case {
    SystemTime t;
    std::string text;
  };
  const Case cases[] = {
      {SystemTime::min(), "1677-09-21T00:12:43.145224192Z"},
      {SystemTime::max(), "2262-04-11T23:47:16.854775807Z"},
      {at(-1), "1969-12-31T23:59:59Z"},
      {at(-1, 1), "1969-12-31T23:59:59.000000001Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRFC3339(c.t), c.text);
    auto back = parseRFC3339(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.t) << c.text;
  }
  // A time of that first day, as a journal could hold it.
  auto early = parseRFC3339("1677-09-21T02:12:43.1452Z");
  ASSERT_TRUE(early);
  EXPECT_EQ(formatRFC3339(*early), "1677-09-21T02:12:43.1452Z");
}

// Certificates carry calendar times from 0000 to 9999; those beyond the years
// SystemTime holds must still order correctly against any clock reading.
TEST(TimeFormatTest, UTCCalendarTimesSaturateBeyondTheClockRange) {
  auto tm = [](int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return t;
  };
  struct Case {
    std::tm in;
    std::optional<SystemTime> want;
  };
  const Case cases[] = {
      {tm(2023, 11, 14, 22, 13, 20), at(1700000000)},
      {tm(1970, 1, 1), at(0)},
      {tm(2262, 4, 11, 23, 47, 16), at(9223372036)},  // the last whole second held
      {tm(2262, 4, 11, 23, 47, 17), SystemTime::max()},
      {tm(2263, 1, 1), SystemTime::max()},
      {tm(9999, 12, 31, 23, 59, 59), SystemTime::max()},
      {tm(1677, 9, 21, 0, 12, 43), SystemTime::min()},
      {tm(1600, 1, 1), SystemTime::min()},
      {tm(2024, 2, 30), std::nullopt},
      {tm(2024, 13, 1), std::nullopt},
      {tm(2024, 1, 1, 24), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utcTime(c.in), c.want) << std::put_time(&c.in, "%Y-%m-%d %H:%M:%S");
  }
  EXPECT_GT(*utcTime(tm(9999, 12, 31, 23, 59, 59)), SystemTime(system_clock::now()));
}

// A peer's seconds ("exp" of an ID token, "expires_in") may lie anywhere a JSON
// number can: those past the clock's years must not wrap into the past.
TEST(TimeFormatTest, SecondsFromPeersSaturateBeyondTheClockRange) {
  struct Case {
    double in;
    SystemTime want;
  };
  const Case cases[] = {
      {1700000000, at(1700000000)},
      {1700000000.5, at(1700000000, 500000000)},
      {0, at(0)},
      {-1, at(-1)},
      {9223372036, at(9223372036)},  // the last whole second held
      {9.3e9, SystemTime::max()},    // 2264
      {1e11, SystemTime::max()},
      {1e300, SystemTime::max()},
      {std::numeric_limits<double>::infinity(), SystemTime::max()},
      {-9.3e9, SystemTime::min()},
      {-1e300, SystemTime::min()},
      {std::numeric_limits<double>::quiet_NaN(), at(0)},
  };
  for (const auto& c : cases) EXPECT_EQ(secondsTime(c.in), c.want) << c.in;

  const SystemTime now = at(1700000000);
  EXPECT_EQ(saturatingAdd(now, saturatingSeconds(60)), at(1700000060));
  EXPECT_EQ(saturatingAdd(now, saturatingSeconds(1e300)), SystemTime::max());
  EXPECT_EQ(saturatingAdd(now, saturatingSeconds(9.2e9)), SystemTime::max());
  EXPECT_EQ(saturatingAdd(at(-1), saturatingSeconds(-1e300)), SystemTime::min());
  EXPECT_EQ(saturatingAdd(SystemTime::max(), nanoseconds{1}), SystemTime::max());
  EXPECT_EQ(saturatingAdd(SystemTime::min(), nanoseconds{-1}), SystemTime::min());
}

}  // namespace
}  // namespace kiv::platform
