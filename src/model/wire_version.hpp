// The version every message on the core service's websocket carries in "ver": the hub client
// and the adapter write it into their requests, the simulator into its answers and notices.
// Header-only, so that the hub client and the simulator need nothing else of the model.
#pragma once

#include <string_view>

namespace zelk::model {

inline constexpr std::string_view kWireVersion = "ygspyFyFdgu";

}  // namespace zelk::model
