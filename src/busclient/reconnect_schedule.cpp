/*
 * Computes the waits between connection attempts without sleeping itself; startPause keeps no
 * state, while ReconnectBackoff remembers the wait it last gave.
 */
#include "busclient/reconnect_schedule.hpp"

#include <algorithm>

namespace zelk::busclient {

std::optional<std::chrono::milliseconds> startPause(int n, int attempts, std::chrono::milliseconds unit) {
  if (n < 1 || n >= attempts) return std::nullopt;
  return unit * (static_cast<long>(n) * n);
}

// A longest below first is raised to first. With 1000 and 600000 ms the series runs 0, 1000, 2000
// and so on to 512000, then 600000.
ReconnectBackoff::ReconnectBackoff(std::chrono::milliseconds first, std::chrono::milliseconds longest)
    : first_(first), longest_(std::max(first, longest)) {}

std::chrono::milliseconds ReconnectBackoff::next() {
  if (!last_) {
    last_ = std::chrono::milliseconds::zero();
  } else if (*last_ == std::chrono::milliseconds::zero()) {
    last_ = first_;
  } else {
    // Doubled without passing the longest wait (and without overflowing on the way there).
    last_ = *last_ > longest_ / 2 ? longest_ : *last_ * 2;
  }
  return *last_;
}

void ReconnectBackoff::reset() { last_.reset(); }

}  // namespace zelk::busclient
