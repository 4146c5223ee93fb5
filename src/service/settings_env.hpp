// The hub client's timings, each optionally replaced from the process environment by a whole
// number of milliseconds, so that tests (and a look at a misbehaving site) can run the service
// with short pauses and limits without a configuration change; likewise the bus transport's
// queue and window limits, as whole counts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "busclient/mqtt_transport.hpp"
#include "hubclient/zelkora.hpp"

namespace zelk::service {

// Largest bus payload read, in bytes (1 to kEnvMaxBytes); a larger one is refused unread.
inline constexpr std::string_view kEnvBusMaxPayload = "ZELK_BUS_MAX_PAYLOAD_BYTES";
inline constexpr long long kEnvMaxBytes = 256LL * 1024 * 1024;
// Size at which the log file is moved to a backup, in bytes (1 to kEnvMaxBytes).
inline constexpr std::string_view kEnvLogMaxFileBytes = "ZELK_LOG_MAX_FILE_BYTES";

// The variables read, each a whole number of milliseconds.
inline constexpr std::string_view kEnvReconnectPause = "ZELK_HUB_RECONNECT_PAUSE_MS";
inline constexpr std::string_view kEnvDialRetryPause = "ZELK_HUB_DIAL_RETRY_PAUSE_MS";
inline constexpr std::string_view kEnvRequestTimeout = "ZELK_HUB_REQUEST_TIMEOUT_MS";
inline constexpr std::string_view kEnvRefreshRetryPause = "ZELK_HUB_REFRESH_RETRY_PAUSE_MS";
inline constexpr std::string_view kEnvHandshakeLimit = "ZELK_HUB_HANDSHAKE_LIMIT_MS";
inline constexpr std::string_view kEnvKeepAliveIdle = "ZELK_HUB_KEEPALIVE_IDLE_MS";
inline constexpr std::string_view kEnvKeepAliveLimit = "ZELK_HUB_KEEPALIVE_LIMIT_MS";
// The largest websocket message taken from the core service, a whole number of bytes.
inline constexpr std::string_view kEnvMaxMessage = hubclient::kMaxMessageSetting;
// The bus transport's start-up retry unit (the wait after failed attempt n is n*n units).
inline constexpr std::string_view kEnvMqttStartRetryUnit = "ZELK_MQTT_START_RETRY_UNIT_MS";
// The longest wait of the client's own reconnection, which also goes on after the start-up
// retries are spent (whole seconds, at least one; milliseconds are rounded up).
inline constexpr std::string_view kEnvMqttMaxReconnectWait = "ZELK_MQTT_MAX_RECONNECT_WAIT_MS";

// Accepted range of every value: a zero pause or limit would spin or fail every attempt, and
// more than a day is certainly a typing error.
inline constexpr long long kEnvMinMs = 1;
inline constexpr long long kEnvMaxMs = 24LL * 60 * 60 * 1000;
// Accepted range of the message limit: below a kilobyte not even a notice fits; above a
// gigabyte one message could take the hub's memory.
inline constexpr long long kEnvMinMessageBytes = 1024;
inline constexpr long long kEnvMaxMessageBytes = 1024LL * 1024 * 1024;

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
HubTimings readHubSettings(const EnvLookup& lookup);

// readHubSettings over the process environment; every rejected value is logged at error level.
hubclient::Settings hubSettingsFromEnvironment();

// The bus transport's limits, each a whole count (see MqttTransport::Settings).
inline constexpr std::string_view kEnvPublishQueueLimit = "ZELK_BUS_PUBLISH_QUEUE_LIMIT";
inline constexpr std::string_view kEnvPublishWindow = "ZELK_BUS_PUBLISH_WINDOW";
// Accepted range of both: zero would stop all traffic, and beyond a million the bound no longer
// protects the hub's memory.
inline constexpr long long kEnvMinCount = 1;
inline constexpr long long kEnvMaxCount = 1'000'000;

struct BusSettings {
  busclient::MqttTransport::Settings settings;
  std::vector<Error> rejected;  // as for HubTimings
};

// The default transport Settings with every usable variable applied.
BusSettings readBusSettings(const EnvLookup& lookup);

// The log file's size limit: the default, or a usable ZELK_LOG_MAX_FILE_BYTES. Read before the
// log is set up, so a rejection is returned for the caller to log afterwards.
struct LogFileLimit {
  std::uint64_t maxFileSize;
  std::vector<Error> rejected;
};
LogFileLimit readLogFileLimit(const EnvLookup& lookup);
LogFileLimit logFileLimitFromEnvironment();

// readBusSettings over the process environment; every rejected value is logged at error level.
busclient::MqttTransport::Settings busSettingsFromEnvironment();

}  // namespace zelk::service

namespace zelk::service {

// The orderly stop's waits, each optionally replaced from the environment (whole milliseconds,
// same range as above).
inline constexpr std::string_view kEnvStopCommandWait = "ZELK_STOP_COMMAND_WAIT_MS";
inline constexpr std::string_view kEnvStopLimit = "ZELK_STOP_LIMIT_MS";

struct StopSettings {
  // How long commands already taken get to be answered.
  std::chrono::milliseconds commandWait{2000};
  // How long the core service gets to answer the websocket close.
  std::chrono::milliseconds closeWait{1000};
  // How long the broker gets to acknowledge the offline state.
  std::chrono::milliseconds disconnectWait{1000};
  // The whole stop: past it the process ends at once. Each step also gets no more than what is
  // left of it; the disconnect gets all that is left.
  std::chrono::milliseconds limit{5000};
};

struct StopTimings {
  StopSettings settings;
  std::vector<Error> rejected;  // as for HubTimings
};

// The default StopSettings with every usable variable applied.
StopTimings readStopSettings(const EnvLookup& lookup);

// readStopSettings over the process environment; every rejected value is logged at error level.
StopSettings stopSettingsFromEnvironment();

}  // namespace zelk::service
