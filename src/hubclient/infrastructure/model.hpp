// HubData: the cached picture of the site. Each list is shared and immutable: an update
// replaces the pointer, so a reader that took one keeps a consistent list for as long as it
// likes. An empty pointer is a list never filled (written as null), unlike an empty list.
#pragma once

#include <memory>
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

}  // namespace zelk::hubclient
