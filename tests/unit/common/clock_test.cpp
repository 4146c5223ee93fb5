#include "common/clock.hpp"

#include <gtest/gtest.h>

#include <tuple>

namespace zelk::clock {
namespace {

TEST(Clock, ZeroTimeText) { EXPECT_EQ(formatRfc3339Nano(Timestamp{}), "0001-01-01T00:00:00Z"); }

TEST(Clock, RoundTripsRfc3339) {
  const char* cases[] = {"2024-03-05T07:08:09Z", "2024-03-05T07:08:09.5+01:00", "1999-12-31T23:59:59.123456789-05:30",
                         "0001-01-01T00:00:00Z", "2026-12-15T04:36:52.00012Z"};
  for (const char* c : cases) {
    auto t = parseRfc3339(c);
    ASSERT_TRUE(t) << c;
    EXPECT_EQ(formatRfc3339Nano(*t), c);
  }
}

// Instants and the text they are shown as, both ways: leap days (every fourth year, not in 1900
// or 2100, in 1600 and 2000), year ends crossed by the offset, times before 1970, offsets west
// of UTC and of half hours.
TEST(Clock, CalendarTable) {
  struct Case {
    Timestamp t;
    const char* text;
  } cases[] = {
      {{1709208000, 0, 0}, "2024-02-29T12:00:00Z"},
      {{951782400, 0, -5 * 3600}, "2000-02-28T19:00:00-05:00"},        // 2000-02-29 in UTC
      {{951782400 + 86400, 0, 0}, "2000-03-01T00:00:00Z"},
      {{-11670998400, 0, 0}, "1600-02-29T00:00:00Z"},
      {{-2203891200 - 1, 0, 0}, "1900-02-28T23:59:59Z"},                 // 1900: no 29th
      {{4107542400 - 1, 0, 0}, "2100-02-28T23:59:59Z"},                  // 2100: none either
      {{946684799, 0, 3600}, "2000-01-01T00:59:59+01:00"},               // the offset crosses the year end
      {{946684800, 0, -1800}, "1999-12-31T23:30:00-00:30"},              // ...backwards too
      {{-1, 999999999, 0}, "1969-12-31T23:59:59.999999999Z"},
      {{0, 0, -(9 * 3600 + 30 * 60)}, "1969-12-31T14:30:00-09:30"},
      {{-62135596800 + 86400 * 365 - 1, 0, 0}, "0001-12-31T23:59:59Z"},
      {{253402300799, 500000000, 0}, "9999-12-31T23:59:59.5Z"},
      {{253402300799 - 14 * 3600, 10, 14 * 3600}, "9999-12-31T23:59:59.00000001+14:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRfc3339Nano(c.t), c.text);
    const auto parsed = parseRfc3339(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, c.t) << c.text;
  }
  // The broken-down forms: in the instant's own offset, and in UTC.
  const Timestamp newYear{946684799, 250, 3600};
  const Civil local = civil(newYear);
  const Civil utc = civilUtc(newYear);
  EXPECT_EQ(std::tuple(local.year, local.month, local.day, local.hour, local.minute, local.second, local.nanos),
            std::tuple(2000, 1, 1, 0, 59, 59, 250));
  EXPECT_EQ(std::tuple(utc.year, utc.month, utc.day, utc.hour, utc.minute, utc.second, utc.nanos),
            std::tuple(1999, 12, 31, 23, 59, 59, 250));
  EXPECT_EQ(formatRfc3339(Timestamp{-1, 999999999, 0}), "1969-12-31T23:59:59Z");
}

TEST(Clock, RejectsMalformed) {
  for (const char* c : {"", "2024-03-05", "2024-13-05T07:08:09Z", "2024-02-30T07:08:09Z", "2024-03-05T07:08:09",
                        "2024-03-05T07:08:09.Z", "2024-03-05T07:08:09+0100", "2024-03-05T07:08:09Zx",
                        "2023-02-29T00:00:00Z", "1900-02-29T00:00:00Z", "2100-02-29T00:00:00Z", "2024-04-31T00:00:00Z",
                        "2024-00-10T00:00:00Z", "2024-01-00T00:00:00Z", "2024-01-01T24:00:00Z", "2024-01-01T00:60:00Z",
                        "2024-01-01T00:00:60Z", "2024-01-01T00:00:00+24:00"}) {
    EXPECT_FALSE(parseRfc3339(c)) << c;
  }
}

TEST(Clock, InjectedNow) {
  Timestamp fixed{1700000000, 250000000, 3600};
  setNowForTesting([&] { return fixed; });
  EXPECT_EQ(now(), fixed);
  setNowForTesting(nullptr);
  EXPECT_NE(now(), fixed);
}

}  // namespace
}  // namespace zelk::clock
