// The hub client's timings, each optionally replaced from the process environment by a whole
// number of milliseconds, so that tests (and a look at a misbehaving site) can run the service
// with short pauses and limits without a configuration change.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "hubclient/zelkora.hpp"

namespace zelk::service {

// The variables read, each a whole number of milliseconds.
inline constexpr std::string_view kEnvReconnectPause = "ZELK_HUB_RECONNECT_PAUSE_MS";
inline constexpr std::string_view kEnvDialRetryPause = "ZELK_HUB_DIAL_RETRY_PAUSE_MS";
inline constexpr std::string_view kEnvRequestTimeout = "ZELK_HUB_REQUEST_TIMEOUT_MS";
inline constexpr std::string_view kEnvHandshakeLimit = "ZELK_HUB_HANDSHAKE_LIMIT_MS";
inline constexpr std::string_view kEnvKeepAliveIdle = "ZELK_HUB_KEEPALIVE_IDLE_MS";
inline constexpr std::string_view kEnvKeepAliveLimit = "ZELK_HUB_KEEPALIVE_LIMIT_MS";

// Accepted range of every value: a zero pause or limit would spin or fail every attempt, and
// more than a day is certainly a typing error.
inline constexpr long long kEnvMinMs = 1;
inline constexpr long long kEnvMaxMs = 24LL * 60 * 60 * 1000;

// Gives the value of an environment variable, or nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

struct HubTimings {
  hubclient::Settings settings;
  // One text per variable that was set but not used; its default (or the other keep-alive
  // value) stays in force.
  std::vector<Error> rejected;
};

// The default hub Settings with every usable variable applied.
//
// The connection gives up a silent peer after as much time again as the silence before its
// ping, so the two keep-alive variables name one setting: either alone sets it; when both are
// set they must agree, otherwise the idle value is kept and the limit rejected.
HubTimings ReadHubSettings(const EnvLookup& lookup);

// ReadHubSettings over the process environment; every rejected value is logged at error level.
hubclient::Settings HubSettingsFromEnvironment();

}  // namespace zelk::service

namespace zelk::service {

// The orderly stop's waits, each optionally replaced from the environment (whole milliseconds,
// same range as above).
inline constexpr std::string_view kEnvStopCommandWait = "ZELK_STOP_COMMAND_WAIT_MS";
inline constexpr std::string_view kEnvStopLimit = "ZELK_STOP_LIMIT_MS";

struct StopSettings {
  // How long commands already taken get to be answered.
  std::chrono::milliseconds command_wait{2000};
  // How long the core service gets to answer the websocket close.
  std::chrono::milliseconds close_wait{1000};
  // How long the broker gets to acknowledge the offline state.
  std::chrono::milliseconds disconnect_wait{1000};
  // The whole stop: past it the process ends at once. Each step also gets no more than what is
  // left of it; the disconnect gets all that is left.
  std::chrono::milliseconds limit{5000};
};

// The default StopSettings with every usable variable applied; rejected values are logged.
StopSettings StopSettingsFromEnvironment();

}  // namespace zelk::service
