#include "service/settings_env.hpp"

#include <charconv>
#include <cstdlib>

#include "common/log/log.hpp"

namespace zelk::service {

namespace {

using std::chrono::milliseconds;

// A whole number of milliseconds in range, or the reason it is not one.
Result<milliseconds> parseMs(std::string_view text) {
  long long value = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  auto [ptr, ec] = std::from_chars(first, last, value);
  // from_chars takes a leading '-', but no '+' and no blanks; anything after the digits is a
  // unit or a typing error.
  if (text.empty() || ec == std::errc::invalid_argument || ptr != last) {
    return fail("not a whole number of milliseconds");
  }
  if (ec == std::errc::result_out_of_range || value < kEnvMinMs || value > kEnvMaxMs) {
    return fail("out of range (" + std::to_string(kEnvMinMs) + " to " + std::to_string(kEnvMaxMs) + " ms)");
  }
  return milliseconds(value);
}

Error rejection(std::string_view name, std::string_view value, std::string_view why, milliseconds kept) {
  return Error{std::string(name) + "=\"" + std::string(value) + "\" ignored: " + std::string(why) + "; keeping " +
               std::to_string(kept.count()) + " ms"};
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
  apply(kEnvHandshakeLimit, s.connection.handshake_limit);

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
  auto timings = ReadHubSettings([](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  });
  for (const auto& e : timings.rejected) log::error("Hub timing from the environment: ", e);
  return timings.settings;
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
