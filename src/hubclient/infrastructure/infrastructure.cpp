#include "hubclient/infrastructure/infrastructure.hpp"

#include <exception>
#include <unordered_map>
#include <utility>

namespace zelk::hubclient {

log::Logger& CacheLogger() {
  static log::Logger* const logger = new log::Logger();  // lives as long as the process
  return *logger;
}

namespace {

template <class T>
SharedList<T> share(ListOf<T>& list) {
  if (!list) return nullptr;
  return std::make_shared<const std::vector<T>>(std::move(*list));
}

template <class T>
std::size_t count(const SharedList<T>& list) {
  return list ? list->size() : 0;
}

template <class T>
T findById(const SharedList<T>& list, std::int32_t id) {
  if (list) {
    for (const auto& item : *list)
      if (item.ID == id) return item;
  }
  return T{};
}

}  // namespace

Infrastructure::~Infrastructure() {
  InboundMsg.close();
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
}

void Infrastructure::StartReceiving() {
  if (task_.joinable()) return;
  task_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto msg = InboundMsg.receive();
      if (!msg) return;  // closed: the cache is going away
      try {
        Apply(std::move(*msg));
      } catch (const std::exception& e) {
        CacheLogger().error("<InfraClient> Update failed: ", e.what());
      } catch (...) {
        CacheLogger().error("<InfraClient> Update failed");
      }
    }
  });
}

void Infrastructure::Apply(ZelkoraMsg msg) {
  Param& p = msg.Msg.Data.Param;
  log::Logger& logger = CacheLogger();

  // A site-data request that failed (no answer in time, no connection) hands over an empty
  // message. Applying it would throw the whole site away, carried alarms included, until the
  // next refresh; the cache keeps what it has instead. An answer with no data still empties it.
  if (msg == ZelkoraMsg{}) {
    logger.info("<InfraClient> No site data received, infrastructure kept");
    return;
  }

  // Only the cache task writes Data, so the previous device list stays current while the new
  // lists are built outside the lock; they are then swapped in at once, so readers never wait
  // on the work and always see the five lists of one update together.
  const SharedList<hubclient::Device> previous = Devices();
  if (p.Device && previous && !previous->empty()) {
    std::unordered_map<std::int32_t, const hubclient::Device*> firstById;
    firstById.reserve(previous->size());
    for (const auto& d : *previous) firstById.try_emplace(d.ID, &d);
    for (auto& d : *p.Device) {
      if (auto it = firstById.find(d.ID); it != firstById.end()) d.Alarms = it->second->Alarms;
    }
  }

  HubData next;
  next.Area = share(p.Area);
  next.Room = share(p.Room);
  next.Shortcut = share(p.Shortcut);
  next.Device = share(p.Device);
  next.Thing = share(p.Thing);

  HubData old;  // released after the lock
  {
    std::lock_guard lock(mux);
    old = std::exchange(Data, next);
    logger.info("<InfraClient> Infrastructure updated...", count(next.Area));
  }
  logger.info("<InfraClient> Things: ", count(next.Thing));
  logger.info("<InfraClient> Devices: ", count(next.Device));
  logger.info("<InfraClient> Areas: ", count(next.Area));
  logger.info("<InfraClient> Rooms: ", count(next.Room));
  logger.info("<InfraClient> Shortcuts: ", count(next.Shortcut));
  logger.info("<InfraClient> Infrastructure updated...");
}

HubData Infrastructure::GetData() const {
  std::lock_guard lock(mux);
  return Data;
}

SharedList<Room> Infrastructure::Rooms() const {
  std::lock_guard lock(mux);
  return Data.Room;
}
SharedList<Area> Infrastructure::Areas() const {
  std::lock_guard lock(mux);
  return Data.Area;
}
SharedList<Device> Infrastructure::Devices() const {
  std::lock_guard lock(mux);
  return Data.Device;
}
SharedList<Thing> Infrastructure::Things() const {
  std::lock_guard lock(mux);
  return Data.Thing;
}
SharedList<Shortcut> Infrastructure::Shortcuts() const {
  std::lock_guard lock(mux);
  return Data.Shortcut;
}

Device Infrastructure::GetDeviceById(std::int32_t id) const { return findById(Devices(), id); }
Room Infrastructure::GetRoomById(std::int32_t id) const { return findById(Rooms(), id); }
Shortcut Infrastructure::GetShortcutById(std::int32_t id) const {
  const Shortcut s = findById(Shortcuts(), id);
  return Shortcut{s.ID, Client{s.Client.Name}};
}

}  // namespace zelk::hubclient
