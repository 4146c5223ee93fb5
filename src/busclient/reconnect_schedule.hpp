// When the bus connection is tried again. At start-up: a bounded number of attempts, the wait
// after failed attempt n being n x n units. After an established connection was lost: at once,
// then after the first wait, each wait twice the last, never more than the longest; a connection
// that is made starts the series over. Plain data, for the transport that runs on the loop.
#pragma once

#include <chrono>
#include <optional>

namespace zelk::busclient {

// The wait after failed start-up attempt n (1, 2, ...) of `attempts`, or nothing after the last.
std::optional<std::chrono::milliseconds> startPause(int n, int attempts, std::chrono::milliseconds unit);

class ReconnectBackoff {
 public:
  ReconnectBackoff(std::chrono::milliseconds first, std::chrono::milliseconds longest);

  // The wait before the next attempt: zero for the first one after a loss.
  std::chrono::milliseconds next();
  // A connection was made: the next loss starts the series over.
  void reset();

 private:
  const std::chrono::milliseconds first_;
  const std::chrono::milliseconds longest_;
  std::optional<std::chrono::milliseconds> last_;
};

}  // namespace zelk::busclient
