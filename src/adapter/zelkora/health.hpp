// Health: the counters behind the bridge's health report. Every figure is kept as it changes,
// so a report reads counters and never scans anything.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace zelk::adapter {

struct Health {
  // Bus connections made since the start (the first one included) and when the last one was.
  std::atomic<std::uint64_t> busConnections{0};
  std::atomic<std::chrono::system_clock::rep> busLastConnectedTicks{0};  // 0: never
  // Bus commands taken, answers published to them, and core-service events published.
  std::atomic<std::uint64_t> commands{0};
  std::atomic<std::uint64_t> answers{0};
  std::atomic<std::uint64_t> events{0};

  void busConnected() {
    busLastConnectedTicks.store(std::chrono::system_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    busConnections.fetch_add(1, std::memory_order_relaxed);
  }
  std::optional<std::chrono::system_clock::time_point> busLastConnected() const {
    const auto ticks = busLastConnectedTicks.load(std::memory_order_relaxed);
    if (ticks == 0) return std::nullopt;
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(ticks));
  }
};

// The process's resident memory in bytes (0 when it cannot be read).
std::uint64_t residentBytes();

// A time point as RFC 3339 text in local time, whole seconds.
std::string formatLocalTime(std::chrono::system_clock::time_point t);

}  // namespace zelk::adapter
