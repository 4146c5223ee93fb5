// The bus names the service and its tools agree on: the topic commands for the bridge arrive
// on, the topic it publishes everything to, and the service name of the bridge's own messages.
// Header-only: the command-line client and the adapter include it.
#pragma once

#include <string_view>

namespace zelk::model {

inline constexpr std::string_view kCommandTopic = "pt:j1/mt:cmd/rt:app/rn:zelkora/ad:1";
inline constexpr std::string_view kEventTopic = "pt:j1/mt:evt/rt:app/rn:zelkora/ad:1";
// The service of the bridge's own messages: its health report and its availability.
inline constexpr std::string_view kBridgeService = "zelktavo";

}  // namespace zelk::model
