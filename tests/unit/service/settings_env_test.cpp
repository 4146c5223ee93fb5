// Hub-client timings from the environment: which texts are taken as milliseconds, which are
// rejected (default kept, reason given), and the one keep-alive setting behind two variables.
#include "service/settings_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "fixtures/log_capture.hpp"

namespace zelk::service {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// The fields the variables reach, for comparing whole results.
struct Timings {
  long long reconnect, dialRetry, request, handshake, keepAlive;
  bool operator==(const Timings&) const = default;
};

void PrintTo(const Timings& t, std::ostream* os) {
  *os << "{reconnect " << t.reconnect << ", dialRetry " << t.dialRetry << ", request " << t.request << ", handshake "
      << t.handshake << ", keepAlive " << t.keepAlive << "}";
}

Timings of(const hubclient::Settings& s) {
  return {s.reconnectPause.count(), s.dialRetryPause.count(), s.requestTimeout.count(),
          s.connection.handshakeLimit.count(), s.connection.keepAliveAfter.count()};
}

constexpr Timings kDefaults{7000, 2000, 5000, 45000, 30000};

EnvLookup from(std::map<std::string, std::string> env) {
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

TEST(HubSettingsFromEnv, DefaultsAreTheHubClientsOwn) {
  // The table below is written against these numbers; they must be the hub client's.
  EXPECT_EQ(of(hubclient::Settings{}), kDefaults);
  const auto got = readHubSettings(from({}));
  EXPECT_EQ(of(got.settings), kDefaults);
  EXPECT_TRUE(got.rejected.empty());
  // Fields no variable names keep their values.
  EXPECT_TRUE(got.settings.connection.keepAlive);
  EXPECT_EQ(got.settings.connection.writeLimit, hubclient::ConnectionSettings{}.writeLimit);
}

TEST(HubSettingsFromEnv, Table) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    Timings want;
    std::vector<std::string> rejectedNames;  // variables whose value was not used, in order
  } cases[] = {
      {"each variable reaches its own field",
       {{"ZELK_HUB_RECONNECT_PAUSE_MS", "150"},
        {"ZELK_HUB_DIAL_RETRY_PAUSE_MS", "60"},
        {"ZELK_HUB_REQUEST_TIMEOUT_MS", "800"},
        {"ZELK_HUB_HANDSHAKE_LIMIT_MS", "500"},
        {"ZELK_HUB_KEEPALIVE_IDLE_MS", "300"}},
       {150, 60, 800, 500, 300},
       {}},
      {"bounds are inclusive", {{"ZELK_HUB_RECONNECT_PAUSE_MS", "1"}, {"ZELK_HUB_REQUEST_TIMEOUT_MS", "86400000"}},
       {1, 2000, 86400000, 45000, 30000}, {}},
      {"leading zeros are still a number", {{"ZELK_HUB_DIAL_RETRY_PAUSE_MS", "0042"}}, {7000, 42, 5000, 45000, 30000}, {}},
      {"empty", {{"ZELK_HUB_REQUEST_TIMEOUT_MS", ""}}, kDefaults, {"ZELK_HUB_REQUEST_TIMEOUT_MS"}},
      {"letters", {{"ZELK_HUB_REQUEST_TIMEOUT_MS", "abc"}}, kDefaults, {"ZELK_HUB_REQUEST_TIMEOUT_MS"}},
      {"a unit after the digits", {{"ZELK_HUB_HANDSHAKE_LIMIT_MS", "500ms"}}, kDefaults, {"ZELK_HUB_HANDSHAKE_LIMIT_MS"}},
      {"seconds with a fraction", {{"ZELK_HUB_HANDSHAKE_LIMIT_MS", "1.5"}}, kDefaults, {"ZELK_HUB_HANDSHAKE_LIMIT_MS"}},
      {"blank around", {{"ZELK_HUB_RECONNECT_PAUSE_MS", " 100"}}, kDefaults, {"ZELK_HUB_RECONNECT_PAUSE_MS"}},
      {"trailing blank", {{"ZELK_HUB_RECONNECT_PAUSE_MS", "100 "}}, kDefaults, {"ZELK_HUB_RECONNECT_PAUSE_MS"}},
      {"plus sign", {{"ZELK_HUB_RECONNECT_PAUSE_MS", "+100"}}, kDefaults, {"ZELK_HUB_RECONNECT_PAUSE_MS"}},
      {"negative", {{"ZELK_HUB_DIAL_RETRY_PAUSE_MS", "-5"}}, kDefaults, {"ZELK_HUB_DIAL_RETRY_PAUSE_MS"}},
      {"zero", {{"ZELK_HUB_DIAL_RETRY_PAUSE_MS", "0"}}, kDefaults, {"ZELK_HUB_DIAL_RETRY_PAUSE_MS"}},
      {"over a day", {{"ZELK_HUB_REQUEST_TIMEOUT_MS", "86400001"}}, kDefaults, {"ZELK_HUB_REQUEST_TIMEOUT_MS"}},
      {"beyond 64 bits", {{"ZELK_HUB_REQUEST_TIMEOUT_MS", "99999999999999999999999"}}, kDefaults,
       {"ZELK_HUB_REQUEST_TIMEOUT_MS"}},
      {"one bad value leaves the good ones alone",
       {{"ZELK_HUB_RECONNECT_PAUSE_MS", "x"}, {"ZELK_HUB_DIAL_RETRY_PAUSE_MS", "60"}},
       {7000, 60, 5000, 45000, 30000}, {"ZELK_HUB_RECONNECT_PAUSE_MS"}},
      {"keep-alive limit alone sets the keep-alive", {{"ZELK_HUB_KEEPALIVE_LIMIT_MS", "250"}},
       {7000, 2000, 5000, 45000, 250}, {}},
      {"keep-alive idle and limit agreeing",
       {{"ZELK_HUB_KEEPALIVE_IDLE_MS", "250"}, {"ZELK_HUB_KEEPALIVE_LIMIT_MS", "250"}},
       {7000, 2000, 5000, 45000, 250}, {}},
      {"keep-alive limit differing from idle is rejected, idle kept",
       {{"ZELK_HUB_KEEPALIVE_IDLE_MS", "250"}, {"ZELK_HUB_KEEPALIVE_LIMIT_MS", "900"}},
       {7000, 2000, 5000, 45000, 250}, {"ZELK_HUB_KEEPALIVE_LIMIT_MS"}},
      {"unusable idle leaves the limit to set the keep-alive",
       {{"ZELK_HUB_KEEPALIVE_IDLE_MS", "soon"}, {"ZELK_HUB_KEEPALIVE_LIMIT_MS", "400"}},
       {7000, 2000, 5000, 45000, 400}, {"ZELK_HUB_KEEPALIVE_IDLE_MS"}},
      {"unusable limit leaves the idle value", {{"ZELK_HUB_KEEPALIVE_IDLE_MS", "400"}, {"ZELK_HUB_KEEPALIVE_LIMIT_MS", "0"}},
       {7000, 2000, 5000, 45000, 400}, {"ZELK_HUB_KEEPALIVE_LIMIT_MS"}},
      {"names are exact", {{"zelk_hub_request_timeout_ms", "10"}, {"ZELK_HUB_REQUEST_TIMEOUT", "10"}}, kDefaults, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = readHubSettings(from(c.env));
    EXPECT_EQ(of(got.settings), c.want);
    ASSERT_EQ(got.rejected.size(), c.rejectedNames.size());
    for (std::size_t i = 0; i < c.rejectedNames.size(); ++i) {
      const std::string& text = got.rejected[i].text;
      const std::string& name = c.rejectedNames[i];
      EXPECT_TRUE(text.starts_with(name + "=\"" + c.env.at(name) + "\" ignored: ")) << text;
      // The value that stays in force is named, so the log line tells what the service runs with.
      EXPECT_TRUE(text.ends_with(" ms")) << text;
    }
  }
}

TEST(HubSettingsFromEnv, RejectionTextsSayWhyAndWhatIsKept) {
  const auto got = readHubSettings(from({{"ZELK_HUB_REQUEST_TIMEOUT_MS", "5s"},
                                         {"ZELK_HUB_HANDSHAKE_LIMIT_MS", "0"},
                                         {"ZELK_HUB_KEEPALIVE_IDLE_MS", "100"},
                                         {"ZELK_HUB_KEEPALIVE_LIMIT_MS", "200"}}));
  ASSERT_EQ(got.rejected.size(), 3u);
  EXPECT_EQ(got.rejected[0].text,
            "ZELK_HUB_REQUEST_TIMEOUT_MS=\"5s\" ignored: not a whole number of milliseconds; keeping 5000 ms");
  EXPECT_EQ(got.rejected[1].text,
            "ZELK_HUB_HANDSHAKE_LIMIT_MS=\"0\" ignored: out of range (1 to 86400000 ms); keeping 45000 ms");
  EXPECT_EQ(got.rejected[2].text,
            "ZELK_HUB_KEEPALIVE_LIMIT_MS=\"200\" ignored: the connection waits as long after its ping as before it, "
            "so it must equal ZELK_HUB_KEEPALIVE_IDLE_MS; keeping 100 ms");
}

// The refresh pause (not in the table above), and the order rejections come in: the order the
// variables are read, whatever order the environment holds them in.
TEST(HubSettingsFromEnv, RefreshPauseAndRejectionOrder) {
  EXPECT_EQ(readHubSettings(from({{"ZELK_HUB_REFRESH_RETRY_PAUSE_MS", "75"}})).settings.refreshRetryPause, 75ms);
  const std::vector<std::string> names = {
      "ZELK_HUB_RECONNECT_PAUSE_MS", "ZELK_HUB_DIAL_RETRY_PAUSE_MS", "ZELK_HUB_REQUEST_TIMEOUT_MS",
      "ZELK_HUB_REFRESH_RETRY_PAUSE_MS", "ZELK_HUB_HANDSHAKE_LIMIT_MS", "ZELK_HUB_MAX_MESSAGE_BYTES",
      "ZELK_HUB_KEEPALIVE_IDLE_MS", "ZELK_HUB_KEEPALIVE_LIMIT_MS"};
  std::map<std::string, std::string> env;
  for (const auto& n : names) env[n] = "x";
  const auto got = readHubSettings(from(env));
  std::vector<std::string> rejected;
  for (const auto& e : got.rejected) rejected.push_back(e.text.substr(0, e.text.find('=')));
  EXPECT_EQ(rejected, names);
  EXPECT_EQ(got.settings.refreshRetryPause, hubclient::Settings{}.refreshRetryPause);
}

TEST(HubSettingsFromEnv, MessageLimitInBytes) {
  constexpr std::size_t kDefault = 32 * 1024 * 1024;
  EXPECT_EQ(hubclient::ConnectionSettings{}.maxMessage, kDefault);
  struct Case {
    const char* value;
    std::size_t want;
    const char* rejection;  // empty: taken
  } cases[] = {
      {"1024", 1024, ""},
      {"1073741824", 1073741824, ""},
      {"67108864", 67108864, ""},
      {"1023", kDefault, "out of range (1024 to 1073741824 bytes); keeping 33554432 bytes"},
      {"1073741825", kDefault, "out of range (1024 to 1073741824 bytes); keeping 33554432 bytes"},
      {"64MB", kDefault, "not a whole number of bytes; keeping 33554432 bytes"},
      {"", kDefault, "not a whole number of bytes; keeping 33554432 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto got = readHubSettings(from({{"ZELK_HUB_MAX_MESSAGE_BYTES", c.value}}));
    EXPECT_EQ(got.settings.connection.maxMessage, c.want);
    EXPECT_EQ(of(got.settings), kDefaults);  // the timings are untouched
    if (std::string_view(c.rejection).empty()) {
      EXPECT_TRUE(got.rejected.empty());
    } else {
      ASSERT_EQ(got.rejected.size(), 1u);
      EXPECT_EQ(got.rejected[0].text, "ZELK_HUB_MAX_MESSAGE_BYTES=\"" + std::string(c.value) + "\" ignored: " + c.rejection);
    }
  }
}

TEST(BusSettingsFromEnv, StartRetryUnit) {
  const busclient::MqttTransport::Settings defaults;
  auto got = readBusSettings(from({}));
  EXPECT_EQ(got.settings.startRetryUnit, defaults.startRetryUnit);
  EXPECT_EQ(got.settings.startFailRetryCount, defaults.startFailRetryCount);
  EXPECT_TRUE(got.rejected.empty());

  got = readBusSettings(from({{"ZELK_MQTT_START_RETRY_UNIT_MS", "5"}}));
  EXPECT_EQ(got.settings.startRetryUnit, 5ms);
  EXPECT_EQ(got.settings.startFailRetryCount, defaults.startFailRetryCount);
  EXPECT_TRUE(got.rejected.empty());

  got = readBusSettings(from({{"ZELK_MQTT_START_RETRY_UNIT_MS", "0"}}));
  EXPECT_EQ(got.settings.startRetryUnit, defaults.startRetryUnit);
  ASSERT_EQ(got.rejected.size(), 1u);
  EXPECT_EQ(got.rejected[0].text,
            "ZELK_MQTT_START_RETRY_UNIT_MS=\"0\" ignored: out of range (1 to 86400000 ms); keeping 1000 ms");
}

TEST(BusSettingsFromEnv, LongestReconnectWaitInWholeSeconds) {
  EXPECT_EQ(readBusSettings(from({})).settings.maxReconnectWait, 600s);
  EXPECT_EQ(readBusSettings(from({{"ZELK_MQTT_MAX_RECONNECT_WAIT_MS", "1000"}})).settings.maxReconnectWait, 1s);
  EXPECT_EQ(readBusSettings(from({{"ZELK_MQTT_MAX_RECONNECT_WAIT_MS", "2001"}})).settings.maxReconnectWait, 2001ms);
  const auto got = readBusSettings(from({{"ZELK_MQTT_MAX_RECONNECT_WAIT_MS", "999"}}));
  EXPECT_EQ(got.settings.maxReconnectWait, 600s);
  ASSERT_EQ(got.rejected.size(), 1u);
  EXPECT_EQ(got.rejected[0].text,
            "ZELK_MQTT_MAX_RECONNECT_WAIT_MS=\"999\" ignored: out of range (1000 to 86400000 ms); keeping 600000 ms");
}

// The process environment is read and every rejected value logged at error level.
TEST(HubSettingsFromEnv, ProcessEnvironmentRejectionsAreLoggedAsErrors) {
  testing::LogCapture capture;
  ::setenv("ZELK_HUB_RECONNECT_PAUSE_MS", "120", 1);
  ::setenv("ZELK_HUB_DIAL_RETRY_PAUSE_MS", "fast", 1);
  const auto s = hubSettingsFromEnvironment();
  ::unsetenv("ZELK_HUB_RECONNECT_PAUSE_MS");
  ::unsetenv("ZELK_HUB_DIAL_RETRY_PAUSE_MS");
  EXPECT_EQ(s.reconnectPause, 120ms);
  EXPECT_EQ(s.dialRetryPause, 2s);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u) << capture.dump();
  EXPECT_EQ(lines[0].level, "error");
  EXPECT_EQ(lines[0].msg,
            "Hub timing from the environment: ZELK_HUB_DIAL_RETRY_PAUSE_MS=\"fast\" ignored: not a whole number of "
            "milliseconds; keeping 2000 ms");
}

TEST(BusSettingsFromEnv, PayloadLimit) {
  EXPECT_EQ(readBusSettings(from({})).settings.maxPayloadBytes, 1024u * 1024u);
  struct Case {
    const char* value;
    std::size_t want;
    bool rejected;
  } cases[] = {
      {"4096", 4096, false}, {"1", 1, false},           {"268435456", 268435456, false}, {"268435457", 1048576, true},
      {"0", 1048576, true},  {"-5", 1048576, true},     {"1MB", 1048576, true},         {"", 1048576, true},
  };
  for (const auto& c : cases) {
    const auto got = readBusSettings(from({{"ZELK_BUS_MAX_PAYLOAD_BYTES", c.value}}));
    EXPECT_EQ(got.settings.maxPayloadBytes, c.want) << c.value;
    EXPECT_EQ(got.rejected.size(), c.rejected ? 1u : 0u) << c.value;
  }
  EXPECT_EQ(readBusSettings(from({{"ZELK_BUS_MAX_PAYLOAD_BYTES", "big"}})).rejected.at(0).text,
            "ZELK_BUS_MAX_PAYLOAD_BYTES=\"big\" ignored: not a whole number of bytes from 1 to 268435456; keeping "
            "1048576 bytes");
}

TEST(LogFileLimitFromEnv, DefaultAndValues) {
  EXPECT_EQ(readLogFileLimit(from({})).maxFileSize, 5'242'880u);
  EXPECT_EQ(readLogFileLimit(from({{"ZELK_LOG_MAX_FILE_BYTES", "65536"}})).maxFileSize, 65536u);
  const auto bad = readLogFileLimit(from({{"ZELK_LOG_MAX_FILE_BYTES", "0"}}));
  EXPECT_EQ(bad.maxFileSize, 5'242'880u);
  ASSERT_EQ(bad.rejected.size(), 1u);
  EXPECT_EQ(bad.rejected[0].text,
            "ZELK_LOG_MAX_FILE_BYTES=\"0\" ignored: not a whole number of bytes from 1 to 268435456; keeping 5242880 bytes");
}

// The orderly stop's waits: whole milliseconds in range; the waits no variable names stay.
TEST(StopSettingsFromEnv, WaitsAndRejections) {
  const auto defaults = readStopSettings(from({}));
  EXPECT_EQ(defaults.settings.commandWait, 2s);
  EXPECT_EQ(defaults.settings.limit, 5s);
  EXPECT_TRUE(defaults.rejected.empty());

  const auto set = readStopSettings(from({{"ZELK_STOP_COMMAND_WAIT_MS", "250"}, {"ZELK_STOP_LIMIT_MS", "86400000"}}));
  EXPECT_EQ(set.settings.commandWait, 250ms);
  EXPECT_EQ(set.settings.limit, 86400000ms);
  EXPECT_EQ(set.settings.closeWait, 1s);
  EXPECT_EQ(set.settings.disconnectWait, 1s);
  EXPECT_TRUE(set.rejected.empty());

  const auto bad = readStopSettings(from({{"ZELK_STOP_COMMAND_WAIT_MS", "2s"}, {"ZELK_STOP_LIMIT_MS", "0"}}));
  EXPECT_EQ(bad.settings.commandWait, 2s);
  EXPECT_EQ(bad.settings.limit, 5s);
  std::vector<std::string> texts;
  for (const auto& e : bad.rejected) texts.push_back(e.text);
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "ZELK_STOP_COMMAND_WAIT_MS=\"2s\" ignored: not a whole number of milliseconds; keeping 2000 ms",
                       "ZELK_STOP_LIMIT_MS=\"0\" ignored: out of range (1 to 86400000 ms); keeping 5000 ms"}));
}

// The process environment's stop waits: a rejected value is logged at error level.
TEST(StopSettingsFromEnv, ProcessEnvironmentRejectionsAreLoggedAsErrors) {
  testing::LogCapture capture;
  ::setenv("ZELK_STOP_LIMIT_MS", "soon", 1);
  const auto s = stopSettingsFromEnvironment();
  ::unsetenv("ZELK_STOP_LIMIT_MS");
  EXPECT_EQ(s.limit, 5s);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u) << capture.dump();
  EXPECT_EQ(lines[0].level, "error");
  EXPECT_EQ(lines[0].msg,
            "Stop timing from the environment: ZELK_STOP_LIMIT_MS=\"soon\" ignored: not a whole number of "
            "milliseconds; keeping 5000 ms");
}

// The bus transport's limits: whole counts in range are taken, anything else is named with the
// reason and the value kept.
TEST(BusSettingsFromEnv, Table) {
  const busclient::MqttTransport::Settings defaults;
  EXPECT_EQ(defaults.publishQueueLimit, 10000u);
  EXPECT_EQ(defaults.publishWindow, 64u);
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::size_t queue, window;
    std::vector<std::string> rejected;  // whole texts, in order
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, 10000, 64, {}},
      {"both set", {{"ZELK_BUS_PUBLISH_QUEUE_LIMIT", "7"}, {"ZELK_BUS_PUBLISH_WINDOW", "1"}}, 7, 1, {}},
      {"bounds", {{"ZELK_BUS_PUBLISH_QUEUE_LIMIT", "1000000"}, {"ZELK_BUS_PUBLISH_WINDOW", "0"}}, 1000000, 64,
       {"ZELK_BUS_PUBLISH_WINDOW=\"0\" ignored: out of range (1 to 1000000); keeping 64"}},
      {"not counts",
       {{"ZELK_BUS_PUBLISH_QUEUE_LIMIT", "10k"}, {"ZELK_BUS_PUBLISH_WINDOW", " 8"}},
       10000,
       64,
       {"ZELK_BUS_PUBLISH_QUEUE_LIMIT=\"10k\" ignored: not a whole number; keeping 10000",
        "ZELK_BUS_PUBLISH_WINDOW=\" 8\" ignored: not a whole number; keeping 64"}},
      {"too large and empty",
       {{"ZELK_BUS_PUBLISH_QUEUE_LIMIT", "99999999999999999999"}, {"ZELK_BUS_PUBLISH_WINDOW", ""}},
       10000,
       64,
       {"ZELK_BUS_PUBLISH_QUEUE_LIMIT=\"99999999999999999999\" ignored: out of range (1 to 1000000); keeping 10000",
        "ZELK_BUS_PUBLISH_WINDOW=\"\" ignored: not a whole number; keeping 64"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = readBusSettings(from(c.env));
    EXPECT_EQ(got.settings.publishQueueLimit, c.queue);
    EXPECT_EQ(got.settings.publishWindow, c.window);
    std::vector<std::string> texts;
    for (const auto& e : got.rejected) texts.push_back(e.text);
    EXPECT_EQ(texts, c.rejected);
  }
}

}  // namespace
}  // namespace zelk::service
