/*
 * Works on its own copy of the event and returns it unchanged when the type, component or command
 * matches no case. A matching case finds its records by linear scan and appends them to the
 * request's parameters. A failed lookup yields a default-constructed record, which is appended all
 * the same.
 */
#include "hubclient/policy/enrichment.hpp"

#include <cmath>

namespace zelk::hubclient {

namespace {

template <class T>
void append(json::ListOf<T>& list, T value) {
  if (!list) list.emplace();
  list->push_back(std::move(value));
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

Device findDevice(const HubData& site, std::int32_t id) { return findById(site.Device, id); }
Room findRoom(const HubData& site, std::int32_t id) { return findById(site.Room, id); }
Shortcut findShortcut(const HubData& site, std::int32_t id) {
  const Shortcut s = findById(site.Shortcut, id);
  return Shortcut{s.ID, Client{s.Client.Name}};
}

ZelkoraMsg enrich(ZelkoraMsg msg, const HubData& site) {
  if (msg.Msg.Type != "request") return msg;
  const auto& cmd = msg.Msg.Data.Cmd;
  const auto& component = msg.Msg.Data.Component;
  auto& request = msg.Msg.Request;
  if (component == "room" && (cmd == "delete" || cmd == "set")) {
    append(request.Param.Room, findRoom(site, request.Id));
  } else if (component == "device" && (cmd == "delete" || cmd == "edit" || cmd == "set")) {
    const double* id = msg.Msg.Data.Id.asNumber();
    if (!id) return msg;
    // Param is replaced whole here, so this must come before the appends or their records would be
    // lost.
    request.Param = msg.Msg.Data.Param;
    request.Component = Any(component);
    request.Cmd = cmd;
    // The fraction is dropped before the range check, so 12.9 looks up 12. NaN fails the
    // comparisons and gets the empty device without reaching the cast.
    const double whole = std::trunc(*id);
    // An identifier beyond the 32-bit range names no device.
    const bool fits = whole >= -2147483648.0 && whole <= 2147483647.0;
    append(request.Param.Device, fits ? findDevice(site, static_cast<std::int32_t>(whole)) : Device{});
    // front() is valid because the append above left at least one device in the list.
    append(request.Param.Room, findRoom(site, request.Param.Device->front().Room));
  } else if (component == "shortcut" && cmd == "set") {
    const Shortcut found = findShortcut(site, request.Id);
    Shortcut s;
    s.ID = found.ID;
    s.Client.Name = found.Client.Name;
    append(request.Param.Shortcut, std::move(s));
  }
  return msg;
}

}  // namespace zelk::hubclient
