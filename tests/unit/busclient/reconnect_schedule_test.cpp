// When the bus connection is tried again: the start-up schedule and the back-off after a loss.
#include "busclient/reconnect_schedule.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zelk::busclient {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

TEST(ReconnectSchedule, StartUpWaitsNSquaredUnitsAfterEachOfItsNineAttempts) {
  std::vector<milliseconds> waits;
  int n = 1;
  for (; auto pause = startPause(n, 10, 1000ms); ++n) waits.push_back(*pause);
  EXPECT_EQ(n, 10);  // the tenth is not made: nine attempts
  EXPECT_EQ(waits, (std::vector<milliseconds>{1s, 4s, 9s, 16s, 25s, 36s, 49s, 64s, 81s}));
  milliseconds total{};
  for (auto w : waits) total += w;
  EXPECT_EQ(total, 285s);
  EXPECT_EQ(startPause(0, 10, 1000ms), std::nullopt);
  EXPECT_EQ(startPause(1, 1, 1000ms), std::nullopt);  // a count of 1 makes no attempt wait
  EXPECT_EQ(startPause(3, 10, 2ms), 18ms);             // tests pass milliseconds
}

TEST(ReconnectSchedule, AfterALossAtOnceThenFromOneSecondDoublingToTenMinutes) {
  struct Case {
    milliseconds first, longest;
    std::vector<milliseconds> want;
  } cases[] = {
      {1s, 600s, {0s, 1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 512s, 600s, 600s}},
      {5ms, 12ms, {0ms, 5ms, 10ms, 12ms, 12ms}},
      {1s, 1s, {0s, 1s, 1s}},
      {milliseconds::max() / 3, milliseconds::max() / 2, {0ms, milliseconds::max() / 3, milliseconds::max() / 2}},
  };
  for (const auto& k : cases) {
    ReconnectBackoff b(k.first, k.longest);
    std::vector<milliseconds> got;
    for (std::size_t i = 0; i < k.want.size(); ++i) got.push_back(b.next());
    EXPECT_EQ(got, k.want);
    b.reset();  // a connection was made: the next loss starts over
    EXPECT_EQ(b.next(), 0ms);
    EXPECT_EQ(b.next(), k.first);
  }
}

}  // namespace
}  // namespace zelk::busclient
