// Infrastructure: the site-data cache. The hub client sends each answer to its site-data
// request on InboundMsg; the cache's own task replaces the cached lists with it, carrying each
// device's alarms over from the previous list, and writes the bus JSON of the lists once per
// update. Lookups and list readers may run on any task.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/channel.hpp"
#include "common/log/log.hpp"
#include "hubclient/infrastructure/model.hpp"
#include "hubclient/model/model.hpp"

namespace zelk::hubclient {

// The cache's logger: created with the defaults (standard error, info and above, default text
// format) and never configured, so its lines appear whatever the service's log set-up says.
log::Logger& CacheLogger();

class Infrastructure {
 public:
  Infrastructure();
  Infrastructure(const Infrastructure&) = delete;
  Infrastructure& operator=(const Infrastructure&) = delete;
  // Stops the cache task (a sender still waiting on InboundMsg is released with false).
  ~Infrastructure();

 public:
  // Site-data answers to apply; unbuffered, so a sender waits while an update runs.
  Channel<ZelkoraMsg> InboundMsg;

  // Starts the cache task, which applies every message taken from InboundMsg, and returns.
  void StartReceiving();

  // The update the cache task runs for each message (public for tests and benchmarks; only
  // one task may apply updates). An entirely empty message, what a failed site-data request
  // yields, leaves the cache as it is.
  void Apply(ZelkoraMsg msg);

  // For tests: how many messages the cache task has finished with (applied, or kept the cache).
  // A send on InboundMsg returns once the task has taken the message, before it is applied.
  std::uint64_t Finished() const { return finished_.load(std::memory_order_acquire); }

  // When an update last replaced the cached lists, or nothing before the first.
  std::optional<std::chrono::system_clock::time_point> UpdatedAt() const {
    const auto ticks = updatedAt_.load(std::memory_order_relaxed);
    if (ticks == 0) return std::nullopt;
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(ticks));
  }

  // The first cached record with the identifier, or an empty record.
  Device GetDeviceById(std::int32_t id) const;
  Room GetRoomById(std::int32_t id) const;
  Shortcut GetShortcutById(std::int32_t id) const;

  // The current update whole: the five lists and the prepared bus JSON of four of them.
  std::shared_ptr<const Snapshot> GetSnapshot() const;
  // One consistent snapshot of all five lists.
  HubData GetData() const;
  SharedList<hubclient::Room> Rooms() const;
  SharedList<hubclient::Area> Areas() const;
  SharedList<hubclient::Device> Devices() const;
  SharedList<hubclient::Thing> Things() const;
  SharedList<hubclient::Shortcut> Shortcuts() const;

 private:
  mutable std::mutex mux;
  // The cached site data, guarded by mux. Readers take the pointer under the lock and use the
  // snapshot after it: an update replaces the pointer and never changes a snapshot once stored.
  std::shared_ptr<const Snapshot> Data;
  std::atomic<std::uint64_t> finished_{0};
  std::atomic<std::chrono::system_clock::rep> updatedAt_{0};  // 0: never updated
  std::jthread task_;
};

}  // namespace zelk::hubclient
