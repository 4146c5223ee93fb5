// Time stamps with a zone offset, RFC 3339 text, and an injectable clock so tests see fixed times.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelk {

// A point in time with nanosecond precision and the zone offset it is shown in.
// The default value is the zero time, 0001-01-01T00:00:00Z.
struct Timestamp {
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  std::int64_t unixSeconds = kZeroUnixSeconds;
  std::int32_t nanos = 0;           // 0 .. 999,999,999
  std::int32_t offsetSeconds = 0;  // east of UTC

  bool isZero() const { return unixSeconds == kZeroUnixSeconds && nanos == 0; }
  bool operator==(const Timestamp&) const = default;
};

namespace clock {

// The current time in the local time zone (or the injected clock's time).
Timestamp now();
// Seconds since the process started (monotonic).
std::int64_t secondsSinceStart();

// Tests replace the clock; an empty function restores the system clock.
void setNowForTesting(std::function<Timestamp()> fn);

// The local zone offset, in seconds east of UTC, at the given instant.
std::int32_t localOffsetAt(std::int64_t unixSeconds);

// Broken-down civil time of t shown in its own offset.
struct Civil {
  int year, month, day, hour, minute, second;
  std::int32_t nanos;
};
Civil civil(const Timestamp& t);
// Broken-down UTC time.
Civil civilUtc(const Timestamp& t);

// RFC 3339 with up to nine fraction digits, trailing zeros dropped, offset or Z.
// The zero time gives 0001-01-01T00:00:00Z.
std::string formatRfc3339Nano(const Timestamp& t);
void appendRfc3339Nano(std::string& out, const Timestamp& t);
// RFC 3339 with whole seconds.
std::string formatRfc3339(const Timestamp& t);

// Parses RFC 3339 text (fraction optional, Z or +hh:mm/-hh:mm). Empty on malformed text.
std::optional<Timestamp> parseRfc3339(std::string_view text);

}  // namespace clock
}  // namespace zelk
