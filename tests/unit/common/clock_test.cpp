#include "common/clock.hpp"

#include <gtest/gtest.h>

namespace zelk::clock {
namespace {

TEST(Clock, ZeroTimeText) { EXPECT_EQ(format_rfc3339_nano(Timestamp{}), "0001-01-01T00:00:00Z"); }

TEST(Clock, RoundTripsRfc3339) {
  const char* cases[] = {"2024-03-05T07:08:09Z", "2024-03-05T07:08:09.5+01:00", "1999-12-31T23:59:59.123456789-05:30",
                         "0001-01-01T00:00:00Z", "2026-12-15T04:36:52.00012Z"};
  for (const char* c : cases) {
    auto t = parse_rfc3339(c);
    ASSERT_TRUE(t) << c;
    EXPECT_EQ(format_rfc3339_nano(*t), c);
  }
}

TEST(Clock, RejectsMalformed) {
  for (const char* c : {"", "2024-03-05", "2024-13-05T07:08:09Z", "2024-02-30T07:08:09Z", "2024-03-05T07:08:09",
                        "2024-03-05T07:08:09.Z", "2024-03-05T07:08:09+0100", "2024-03-05T07:08:09Zx"}) {
    EXPECT_FALSE(parse_rfc3339(c)) << c;
  }
}

TEST(Clock, InjectedNow) {
  Timestamp fixed{1700000000, 250000000, 3600};
  set_now_for_testing([&] { return fixed; });
  EXPECT_EQ(now(), fixed);
  set_now_for_testing(nullptr);
  EXPECT_NE(now(), fixed);
}

}  // namespace
}  // namespace zelk::clock
