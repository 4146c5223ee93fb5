#include "service/settings_env.hpp"

#include <charconv>
#include <cstdlib>

#include "common/log/log.hpp"

namespace zelk::service {

namespace {

using std::chrono::milliseconds;

// A whole number of units in range, or the reason it is not one.
Result<long long> parseWhole(std::string_view text, long long min, long long max, std::string_view unit,
                             std::string_view units) {
  long long value = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  auto [ptr, ec] = std::from_chars(first, last, value);
  // from_chars takes a leading '-', but no '+' and no blanks; anything after the digits is a
  // unit or a typing error.
  if (text.empty() || ec == std::errc::invalid_argument || ptr != last) {
    return fail("not a whole number of " + std::string(units));
  }
  if (ec == std::errc::result_out_of_range || value < min || value > max) {
    return fail("out of range (" + std::to_string(min) + " to " + std::to_string(max) + " " + std::string(unit) + ")");
  }
  return value;
}

Result<milliseconds> parseMs(std::string_view text) {
  auto v = parseWhole(text, kEnvMinMs, kEnvMaxMs, "ms", "milliseconds");
  if (!v) return std::unexpected(v.error());
  return milliseconds(*v);
}

Error rejection(std::string_view name, std::string_view value, std::string_view why, long long kept,
                std::string_view unit = "ms") {
  return Error{std::string(name) + "=\"" + std::string(value) + "\" ignored: " + std::string(why) + "; keeping " +
               std::to_string(kept) + " " + std::string(unit)};
}
Error rejection(std::string_view name, std::string_view value, std::string_view why, milliseconds kept) {
  return rejection(name, value, why, kept.count());
}

std::optional<std::string> fromProcess(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

HubTimings ReadHubSettings(const EnvLookup& lookup) {
  HubTimings out;
  auto& s = out.settings;

  // Reads one variable into its field; true when it was set and usable.
  auto apply = [&](std::string_view name, milliseconds& field) {
    const auto text = lookup(name);
    if (!text) return false;
    auto ms = parseMs(*text);
    if (!ms) {
      out.rejected.push_back(rejection(name, *text, ms.error().text, field));
      return false;
    }
    field = *ms;
    return true;
  };

  apply(kEnvReconnectPause, s.reconnect_pause);
  apply(kEnvDialRetryPause, s.dial_retry_pause);
  apply(kEnvRequestTimeout, s.request_timeout);
  apply(kEnvRefreshRetryPause, s.refresh_retry_pause);
  apply(kEnvHandshakeLimit, s.connection.handshake_limit);

  if (const auto text = lookup(kEnvMaxMessage)) {
    auto bytes = parseWhole(*text, kEnvMinMessageBytes, kEnvMaxMessageBytes, "bytes", "bytes");
    if (bytes) {
      s.connection.max_message = static_cast<std::size_t>(*bytes);
    } else {
      out.rejected.push_back(rejection(kEnvMaxMessage, *text, bytes.error().text,
                                       static_cast<long long>(s.connection.max_message), "bytes"));
    }
  }

  // One setting behind both keep-alive variables (see the header).
  const bool idleSet = apply(kEnvKeepAliveIdle, s.connection.keep_alive_after);
  milliseconds limit = s.connection.keep_alive_after;
  if (apply(kEnvKeepAliveLimit, limit)) {
    if (!idleSet) {
      s.connection.keep_alive_after = limit;
    } else if (limit != s.connection.keep_alive_after) {
      out.rejected.push_back(rejection(kEnvKeepAliveLimit, *lookup(kEnvKeepAliveLimit),
                                       "the connection waits as long after its ping as before it, so it must equal " +
                                           std::string(kEnvKeepAliveIdle),
                                       s.connection.keep_alive_after));
    }
  }
  return out;
}

hubclient::Settings HubSettingsFromEnvironment() {
  auto timings = ReadHubSettings(fromProcess);
  for (const auto& e : timings.rejected) log::error("Hub timing from the environment: ", e);
  return timings.settings;
}

namespace {
// A whole number of bytes from 1 to kEnvMaxBytes from the variable `name`, into `value`.
void readBytes(const EnvLookup& lookup, std::string_view name, std::uint64_t& value, std::vector<Error>& rejected) {
  const auto text = lookup(name);
  if (!text) return;
  long long v = 0;
  const char* last = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), last, v);
  if (text->empty() || ec != std::errc() || ptr != last || v < 1 || v > kEnvMaxBytes) {
    rejected.push_back(Error{std::string(name) + "=\"" + *text + "\" ignored: not a whole number of bytes from 1 to " +
                             std::to_string(kEnvMaxBytes) + "; keeping " + std::to_string(value) + " bytes"});
    return;
  }
  value = static_cast<std::uint64_t>(v);
}
}  // namespace

BusSettings ReadBusSettings(const EnvLookup& lookup) {
  BusSettings out;
  std::uint64_t limit = out.settings.maxPayloadBytes;
  readBytes(lookup, kEnvBusMaxPayload, limit, out.rejected);
  out.settings.maxPayloadBytes = static_cast<std::size_t>(limit);
  auto apply = [&](std::string_view name, std::size_t& field) {
    const auto text = lookup(name);
    if (!text) return;
    long long value = 0;
    const char* last = text->data() + text->size();
    auto [ptr, ec] = std::from_chars(text->data(), last, value);
    std::string why;
    if (text->empty() || ec == std::errc::invalid_argument || ptr != last) {
      why = "not a whole number";
    } else if (ec == std::errc::result_out_of_range || value < kEnvMinCount || value > kEnvMaxCount) {
      why = "out of range (" + std::to_string(kEnvMinCount) + " to " + std::to_string(kEnvMaxCount) + ")";
    }
    if (why.empty()) {
      field = static_cast<std::size_t>(value);
      return;
    }
    out.rejected.push_back(Error{std::string(name) + "=\"" + *text + "\" ignored: " + why + "; keeping " +
                                 std::to_string(field)});
  };
  apply(kEnvPublishQueueLimit, out.settings.publishQueueLimit);
  apply(kEnvPublishWindow, out.settings.publishWindow);
  if (const auto text = lookup(kEnvMqttStartRetryUnit)) {
    if (auto ms = parseMs(*text)) {
      out.settings.startRetryUnit = *ms;
    } else {
      out.rejected.push_back(rejection(kEnvMqttStartRetryUnit, *text, ms.error().text, out.settings.startRetryUnit));
    }
  }
  if (const auto text = lookup(kEnvMqttMaxReconnectWait)) {
    auto ms = parseWhole(*text, 1000, kEnvMaxMs, "ms", "milliseconds");
    if (ms) {
      out.settings.maxReconnectWait = milliseconds(*ms);
    } else {
      out.rejected.push_back(rejection(kEnvMqttMaxReconnectWait, *text, ms.error().text,
                                       milliseconds(out.settings.maxReconnectWait)));
    }
  }
  return out;
}

LogFileLimit ReadLogFileLimit(const EnvLookup& lookup) {
  LogFileLimit out{log::Options{}.max_file_size, {}};
  readBytes(lookup, kEnvLogMaxFileBytes, out.maxFileSize, out.rejected);
  return out;
}

LogFileLimit LogFileLimitFromEnvironment() { return ReadLogFileLimit(fromProcess); }

busclient::MqttTransport::Settings BusSettingsFromEnvironment() {
  auto bus = ReadBusSettings(fromProcess);
  for (const auto& e : bus.rejected) log::error("Bus setting from the environment: ", e);
  return bus.settings;
}

}  // namespace zelk::service

namespace zelk::service {

StopSettings StopSettingsFromEnvironment() {
  StopSettings s;
  auto apply = [](std::string_view name, std::chrono::milliseconds& field) {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return;
    auto ms = parseMs(v);
    if (!ms) {
      log::error("Stop timing from the environment: ", rejection(name, v, ms.error().text, field));
      return;
    }
    field = *ms;
  };
  apply(kEnvStopCommandWait, s.command_wait);
  apply(kEnvStopLimit, s.limit);
  return s;
}

}  // namespace zelk::service
