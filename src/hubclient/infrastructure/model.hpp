// HubData: the cached picture of the site. Each list is shared and immutable: an update
// replaces the pointer, so a reader that took one keeps a consistent list for as long as it
// likes. An empty pointer is a list never filled (written as null), unlike an empty list.
// Snapshot: one applied update, the lists together with the bus JSON of those the adapter
// answers list commands from, written once when the update is applied.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "hubclient/model/model.hpp"

namespace zelk::hubclient {

template <class T>
using SharedList = std::shared_ptr<const std::vector<T>>;

struct HubData {
  SharedList<hubclient::Room> Room;
  SharedList<hubclient::Area> Area;
  SharedList<hubclient::Device> Device;
  SharedList<hubclient::Thing> Thing;
  SharedList<hubclient::Shortcut> Shortcut;
};

// A list's JSON exactly as it goes onto the bus ("null" for a list never filled, "[]" for an
// empty one). An empty pointer means the list could not be written; a reader then writes it
// itself and meets the same error.
using ListJson = std::shared_ptr<const std::string>;

struct Snapshot {
  HubData Data;
  ListJson areaJson;
  ListJson roomJson;
  ListJson deviceJson;
  ListJson thingJson;
};

// The snapshot of these lists, their bus JSON written once (with room reserved for texts the
// size of the previous snapshot's, when there is one).
Snapshot makeSnapshot(HubData data, const Snapshot* previous = nullptr);

}  // namespace zelk::hubclient
