#include "hubclient/infrastructure/infrastructure.hpp"

#include <malloc.h>

#include <exception>
#include <unordered_map>
#include <utility>

#include "hubclient/policy/enrichment.hpp"

namespace zelk::hubclient {

log::Logger& cacheLogger() {
  static log::Logger* const logger = new log::Logger();  // lives as long as the process
  return *logger;
}

namespace {

template <class T>
SharedList<T> share(ListOf<T>& list) {
  if (!list) return nullptr;
  return std::make_shared<const std::vector<T>>(std::move(*list));
}

// The bus JSON of one list; an empty pointer when it cannot be written.
template <class T>
ListJson prepare(const SharedList<T>& list, const ListJson& previous) {
  // A little more than last time, so a site that grew a bit does not double the buffer.
  const std::size_t hint = previous ? previous->size() + previous->size() / 16 : 0;
  auto text = encodeList(list, hint);
  if (!text) return nullptr;
  return std::make_shared<const std::string>(std::move(*text));
}

// Above this much prepared list JSON, an update hands freed memory back to the system.
constexpr std::size_t kTrimAbove = 4 * 1024 * 1024;

std::size_t jsonBytes(const Snapshot& s) {
  std::size_t n = 0;
  for (const ListJson* j : {&s.areaJson, &s.roomJson, &s.deviceJson, &s.thingJson}) {
    if (*j) n += (*j)->size();
  }
  return n;
}

template <class T>
std::size_t count(const SharedList<T>& list) {
  return list ? list->size() : 0;
}

}  // namespace

Snapshot makeSnapshot(HubData data, const Snapshot* previous) {
  const Snapshot none;
  const Snapshot& prev = previous ? *previous : none;
  Snapshot s;
  s.areaJson = prepare(data.Area, prev.areaJson);
  s.roomJson = prepare(data.Room, prev.roomJson);
  s.deviceJson = prepare(data.Device, prev.deviceJson);
  s.thingJson = prepare(data.Thing, prev.thingJson);
  s.Data = std::move(data);
  return s;
}

Infrastructure::Infrastructure() : Data(std::make_shared<const Snapshot>(makeSnapshot({}))) {}

void Infrastructure::apply(ZelkoraMsg msg) {
  Param& p = msg.Msg.Data.Param;
  log::Logger& logger = cacheLogger();

  // A site-data request that failed (no answer in time, no connection) hands over an empty
  // message. Applying it would throw the whole site away, carried alarms included, until the
  // next refresh; the cache keeps what it has instead. An answer with no data still empties it.
  if (msg == ZelkoraMsg{}) {
    logger.info("<InfraClient> No site data received, infrastructure kept");
    finished_.fetch_add(1, std::memory_order_release);
    return;
  }

  // Only one thread applies updates, so the previous device list stays current while the new
  // lists and their bus JSON are built; they are then swapped in at once, so readers never wait
  // on the work and always see the five lists of one update together. List commands are
  // answered from the JSON written here, once per update rather than per command.
  std::shared_ptr<const Snapshot> current = getSnapshot();
  const SharedList<hubclient::Device>& previous = current->Data.Device;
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

  const std::size_t areas = count(next.Area);
  const std::size_t things = count(next.Thing);
  const std::size_t devices = count(next.Device);
  const std::size_t rooms = count(next.Room);
  const std::size_t shortcuts = count(next.Shortcut);
  // The lists move into the snapshot: the decoded answer is never copied.
  std::shared_ptr<const Snapshot> snapshot = std::make_shared<const Snapshot>(makeSnapshot(std::move(next), current.get()));
  // What the previous snapshot held goes once the last reader lets go of it (here, commonly).
  const std::size_t written = jsonBytes(*snapshot);
  {
    std::lock_guard lock(mux);
    Data.swap(snapshot);
  }
  snapshot.reset();  // the previous snapshot, released outside the lock
  current.reset();
  // A large site leaves the heap full of the previous snapshot's small blocks, freed but kept by
  // the allocator: they are handed back to the system, so that a steady process holds one site,
  // not the highest water mark of two.
  if (written > kTrimAbove) ::malloc_trim(0);
  updatedAt_.store(std::chrono::system_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  logger.info("<InfraClient> Infrastructure updated...", areas);
  logger.info("<InfraClient> Things: ", things);
  logger.info("<InfraClient> Devices: ", devices);
  logger.info("<InfraClient> Areas: ", areas);
  logger.info("<InfraClient> Rooms: ", rooms);
  logger.info("<InfraClient> Shortcuts: ", shortcuts);
  logger.info("<InfraClient> Infrastructure updated...");
  finished_.fetch_add(1, std::memory_order_release);
}

std::shared_ptr<const Snapshot> Infrastructure::getSnapshot() const {
  std::lock_guard lock(mux);
  return Data;
}

HubData Infrastructure::getData() const { return getSnapshot()->Data; }
SharedList<Room> Infrastructure::rooms() const { return getSnapshot()->Data.Room; }
SharedList<Area> Infrastructure::areas() const { return getSnapshot()->Data.Area; }
SharedList<Device> Infrastructure::Devices() const { return getSnapshot()->Data.Device; }
SharedList<Thing> Infrastructure::things() const { return getSnapshot()->Data.Thing; }
SharedList<Shortcut> Infrastructure::shortcuts() const { return getSnapshot()->Data.Shortcut; }

Device Infrastructure::GetDeviceById(std::int32_t id) const { return findDevice(getSnapshot()->Data, id); }
Room Infrastructure::GetRoomById(std::int32_t id) const { return findRoom(getSnapshot()->Data, id); }
Shortcut Infrastructure::GetShortcutById(std::int32_t id) const { return findShortcut(getSnapshot()->Data, id); }

}  // namespace zelk::hubclient
