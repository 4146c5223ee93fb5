// Small value types of the hub client: device alarms and the connection status codes that the
// connection routine reports to the event dispatcher.
#pragma once

#include <cstdint>
#include <string>

namespace zelk::hubclient {

// One active alarm of a device, as the core service names it.
using Alarm = std::string;

// Outcome of a connection attempt; logged by its number.
using ClientStatus = std::int32_t;
inline constexpr ClientStatus ClientStatusConnected = 0;
inline constexpr ClientStatus ClientStatusDisconnected = 1;
inline constexpr ClientStatus ClientStatusReconnected = 3;

}  // namespace zelk::hubclient
