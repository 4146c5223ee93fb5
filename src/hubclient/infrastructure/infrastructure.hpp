// Infrastructure: the site-data cache, a holder of snapshots. The hub client applies each answer
// to its site-data request on its loop: the next snapshot is built from the previous one and the
// answer (the lists moved in, each device's alarms carried over, the bus JSON of the lists
// written once per update) and published in one atomic swap. Lookups and list readers may run on
// any thread and never wait for an update.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "common/log/log.hpp"
#include "hubclient/infrastructure/model.hpp"
#include "hubclient/model/model.hpp"

namespace zelk::hubclient {

// The cache's logger: created with the defaults (standard error, info and above, default text
// format) and never configured, so its lines appear whatever the service's log set-up says.
log::Logger& cacheLogger();

class Infrastructure {
 public:
  Infrastructure();
  Infrastructure(const Infrastructure&) = delete;
  Infrastructure& operator=(const Infrastructure&) = delete;

  // The update, for each site-data answer: one thread at a time (the hub client's loop). An
  // entirely empty message leaves the cache as it is.
  void apply(ZelkoraMsg msg);

  // For tests: how many messages have been applied (or left the cache as it was).
  std::uint64_t finished() const { return finished_.load(std::memory_order_acquire); }

  // When an update last replaced the cached lists, or nothing before the first.
  std::optional<std::chrono::system_clock::time_point> updatedAt() const {
    const auto ticks = updatedAt_.load(std::memory_order_relaxed);
    if (ticks == 0) return std::nullopt;
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(ticks));
  }

  // The first cached record with the identifier, or an empty record.
  Device GetDeviceById(std::int32_t id) const;
  Room GetRoomById(std::int32_t id) const;
  Shortcut GetShortcutById(std::int32_t id) const;

  // The current update whole: the five lists and the prepared bus JSON of four of them.
  std::shared_ptr<const Snapshot> getSnapshot() const;
  // One consistent snapshot of all five lists.
  HubData getData() const;
  SharedList<hubclient::Room> rooms() const;
  SharedList<hubclient::Area> areas() const;
  SharedList<hubclient::Device> Devices() const;
  SharedList<hubclient::Thing> things() const;
  SharedList<hubclient::Shortcut> shortcuts() const;

 private:
  // The cached site data. Readers take the pointer and use the snapshot as long as they like:
  // an update replaces the pointer and never changes a snapshot once published. The lock covers
  // the pointer's copy and swap alone (std::atomic<std::shared_ptr> would do the same, but
  // libstdc++ 12's is invisible to ThreadSanitizer, which then reports every swap as a race).
  mutable std::mutex mux;
  std::shared_ptr<const Snapshot> Data;  // guarded by mux
  std::atomic<std::uint64_t> finished_{0};
  std::atomic<std::chrono::system_clock::rep> updatedAt_{0};  // 0: never updated
};

}  // namespace zelk::hubclient
