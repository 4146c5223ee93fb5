#include "service/settings_env.hpp"

#include <charconv>
#include <cstdlib>
#include <type_traits>

#include "common/log/log.hpp"

namespace zelk::service {

namespace {

using std::chrono::milliseconds;

// How a variable's value is counted, and how a refusal says so.
struct Unit {
  std::string_view suffix;  // after every number in the texts ("ms", "bytes"); empty: none
  std::string_view noun;    // "not a whole number of <noun>"; empty: "not a whole number"
  bool oneReason = false;   // any unusable text gets the one reason "... from MIN to MAX"
};
constexpr Unit kMs{"ms", "milliseconds"};
constexpr Unit kBytes{"bytes", "bytes"};
constexpr Unit kByteSize{"bytes", "bytes", true};
constexpr Unit kCount{"", ""};

// Every setting read from the environment, in one place.
struct Targets {
  hubclient::Settings hub;
  busclient::MqttTransport::Settings bus;
  std::uint64_t logFileBytes = log::Options{}.maxFileSize;
  StopSettings stop;
};

// A field of Targets, whatever its type, as a whole number of its unit.
struct Slot {
  void* at;
  long long (*get)(const void*);
  void (*set)(void*, long long);
};
template <class T>
Slot slot(T& field) {
  if constexpr (std::is_integral_v<T>) {
    return {&field, [](const void* p) { return static_cast<long long>(*static_cast<const T*>(p)); },
            [](void* p, long long v) { *static_cast<T*>(p) = static_cast<T>(v); }};
  } else {
    return {&field, [](const void* p) { return static_cast<long long>(static_cast<const T*>(p)->count()); },
            [](void* p, long long v) { *static_cast<T*>(p) = T(v); }};
  }
}

enum class Group { Hub, Bus, LogFile, Stop };

struct Variable {
  std::string_view name;
  Group group;
  Unit unit;
  long long min, max;
  Slot (*field)(Targets&);
};

// The variables, each group in the order its rejections are reported. The second keep-alive
// variable is not here: it names the same setting as the first (see readHubSettings).
constexpr Variable kVariables[] = {
    {kEnvReconnectPause, Group::Hub, kMs, kEnvMinMs, kEnvMaxMs, [](Targets& t) { return slot(t.hub.reconnectPause); }},
    {kEnvDialRetryPause, Group::Hub, kMs, kEnvMinMs, kEnvMaxMs, [](Targets& t) { return slot(t.hub.dialRetryPause); }},
    {kEnvRequestTimeout, Group::Hub, kMs, kEnvMinMs, kEnvMaxMs, [](Targets& t) { return slot(t.hub.requestTimeout); }},
    {kEnvRefreshRetryPause, Group::Hub, kMs, kEnvMinMs, kEnvMaxMs,
     [](Targets& t) { return slot(t.hub.refreshRetryPause); }},
    {kEnvHandshakeLimit, Group::Hub, kMs, kEnvMinMs, kEnvMaxMs,
     [](Targets& t) { return slot(t.hub.connection.handshakeLimit); }},
    {kEnvMaxMessage, Group::Hub, kBytes, kEnvMinMessageBytes, kEnvMaxMessageBytes,
     [](Targets& t) { return slot(t.hub.connection.maxMessage); }},
    {kEnvKeepAliveIdle, Group::Hub, kMs, kEnvMinMs, kEnvMaxMs,
     [](Targets& t) { return slot(t.hub.connection.keepAliveAfter); }},

    {kEnvBusMaxPayload, Group::Bus, kByteSize, 1, kEnvMaxBytes, [](Targets& t) { return slot(t.bus.maxPayloadBytes); }},
    {kEnvPublishQueueLimit, Group::Bus, kCount, kEnvMinCount, kEnvMaxCount,
     [](Targets& t) { return slot(t.bus.publishQueueLimit); }},
    {kEnvPublishWindow, Group::Bus, kCount, kEnvMinCount, kEnvMaxCount,
     [](Targets& t) { return slot(t.bus.publishWindow); }},
    {kEnvMqttStartRetryUnit, Group::Bus, kMs, kEnvMinMs, kEnvMaxMs, [](Targets& t) { return slot(t.bus.startRetryUnit); }},
    // The client's own reconnection counts in whole seconds: at least one.
    {kEnvMqttMaxReconnectWait, Group::Bus, kMs, 1000, kEnvMaxMs, [](Targets& t) { return slot(t.bus.maxReconnectWait); }},

    {kEnvLogMaxFileBytes, Group::LogFile, kByteSize, 1, kEnvMaxBytes, [](Targets& t) { return slot(t.logFileBytes); }},

    {kEnvStopCommandWait, Group::Stop, kMs, kEnvMinMs, kEnvMaxMs, [](Targets& t) { return slot(t.stop.commandWait); }},
    {kEnvStopLimit, Group::Stop, kMs, kEnvMinMs, kEnvMaxMs, [](Targets& t) { return slot(t.stop.limit); }},
};

// " ms", " bytes" or nothing.
std::string withUnit(long long n, const Unit& unit) {
  return unit.suffix.empty() ? std::to_string(n) : std::to_string(n) + " " + std::string(unit.suffix);
}

// A whole number of the unit in range, or why the text is not one.
Result<long long> parseWhole(std::string_view text, const Unit& unit, long long min, long long max) {
  long long value = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  auto [ptr, ec] = std::from_chars(first, last, value);
  // from_chars takes a leading '-', but no '+' and no blanks; anything after the digits is a
  // unit or a typing error.
  const bool notNumber = text.empty() || ec == std::errc::invalid_argument || ptr != last;
  const bool outOfRange = ec == std::errc::result_out_of_range || value < min || value > max;
  if (!notNumber && !outOfRange) return value;
  const std::string range = std::to_string(min) + " to " + std::to_string(max);
  std::string whole = "not a whole number";
  if (!unit.noun.empty()) whole += " of " + std::string(unit.noun);
  if (unit.oneReason) return fail(whole + " from " + range);
  if (notNumber) return fail(whole);
  return fail("out of range (" + range + (unit.suffix.empty() ? "" : " " + std::string(unit.suffix)) + ")");
}

Error rejection(std::string_view name, std::string_view value, std::string_view why, long long kept, const Unit& unit) {
  return Error{std::string(name) + "=\"" + std::string(value) + "\" ignored: " + std::string(why) + "; keeping " +
               withUnit(kept, unit)};
}

// Reads one variable into its field; true when it was set and usable. An unusable value is
// named in `rejected` with the reason and the value kept.
bool readOne(const EnvLookup& lookup, std::string_view name, const Unit& unit, long long min, long long max, Slot field,
             std::vector<Error>& rejected) {
  const auto text = lookup(name);
  if (!text) return false;
  const auto value = parseWhole(*text, unit, min, max);
  if (!value) {
    rejected.push_back(rejection(name, *text, value.error().text, field.get(field.at), unit));
    return false;
  }
  field.set(field.at, *value);
  return true;
}

// Reads every variable of the group, in the table's order; gives whether `name` was set and usable.
bool readGroup(const EnvLookup& lookup, Group group, Targets& targets, std::vector<Error>& rejected,
               std::string_view name = {}) {
  bool nameApplied = false;
  for (const auto& v : kVariables) {
    if (v.group != group) continue;
    const bool applied = readOne(lookup, v.name, v.unit, v.min, v.max, v.field(targets), rejected);
    if (v.name == name) nameApplied = applied;
  }
  return nameApplied;
}

std::optional<std::string> fromProcess(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

HubTimings readHubSettings(const EnvLookup& lookup) {
  Targets t;
  HubTimings out;
  const bool idleSet = readGroup(lookup, Group::Hub, t, out.rejected, kEnvKeepAliveIdle);
  auto& keepAlive = t.hub.connection.keepAliveAfter;

  // One setting behind both keep-alive variables (see the header).
  milliseconds limit = keepAlive;
  if (readOne(lookup, kEnvKeepAliveLimit, kMs, kEnvMinMs, kEnvMaxMs, slot(limit), out.rejected)) {
    if (!idleSet) {
      keepAlive = limit;
    } else if (limit != keepAlive) {
      out.rejected.push_back(rejection(kEnvKeepAliveLimit, *lookup(kEnvKeepAliveLimit),
                                       "the connection waits as long after its ping as before it, so it must equal " +
                                           std::string(kEnvKeepAliveIdle),
                                       keepAlive.count(), kMs));
    }
  }
  out.settings = std::move(t.hub);
  return out;
}

hubclient::Settings hubSettingsFromEnvironment() {
  auto timings = readHubSettings(fromProcess);
  for (const auto& e : timings.rejected) log::error("Hub timing from the environment: ", e);
  return timings.settings;
}

BusSettings readBusSettings(const EnvLookup& lookup) {
  Targets t;
  BusSettings out;
  readGroup(lookup, Group::Bus, t, out.rejected);
  out.settings = std::move(t.bus);
  return out;
}

LogFileLimit readLogFileLimit(const EnvLookup& lookup) {
  Targets t;
  LogFileLimit out{0, {}};
  readGroup(lookup, Group::LogFile, t, out.rejected);
  out.maxFileSize = t.logFileBytes;
  return out;
}

LogFileLimit logFileLimitFromEnvironment() { return readLogFileLimit(fromProcess); }

busclient::MqttTransport::Settings busSettingsFromEnvironment() {
  auto bus = readBusSettings(fromProcess);
  for (const auto& e : bus.rejected) log::error("Bus setting from the environment: ", e);
  return bus.settings;
}

StopTimings readStopSettings(const EnvLookup& lookup) {
  Targets t;
  StopTimings out;
  readGroup(lookup, Group::Stop, t, out.rejected);
  out.settings = t.stop;
  return out;
}

StopSettings stopSettingsFromEnvironment() {
  auto stop = readStopSettings(fromProcess);
  for (const auto& e : stop.rejected) log::error("Stop timing from the environment: ", e);
  return stop.settings;
}

}  // namespace zelk::service
