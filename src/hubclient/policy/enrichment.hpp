// Enrichment: a "request" event from the core service gains the cached records it names (the
// room, the device and its room, the shortcut), looked up in one snapshot of the site-data
// cache, so that every record of one event comes from the same update.
#pragma once

#include "hubclient/infrastructure/model.hpp"
#include "hubclient/model/model.hpp"

namespace zelk::hubclient {

ZelkoraMsg enrich(ZelkoraMsg msg, const HubData& site);

// The first record of the list with the identifier, or an empty record.
Device findDevice(const HubData& site, std::int32_t id);
Room findRoom(const HubData& site, std::int32_t id);
// The shortcut's identifier and client name only.
Shortcut findShortcut(const HubData& site, std::int32_t id);

}  // namespace zelk::hubclient
