/*
 * Supplies the current time as a Timestamp and converts between that, civil fields and RFC 3339
 * text. unixSeconds counts UTC seconds; offsetSeconds is added only to get local fields, which is
 * why formatting passes the shifted count to civilAt and parsing subtracts the offset again. The
 * replaceable time source is shared state under gMu, while secondsSinceStart reads the steady
 * clock and ignores it.
 */
#include "common/clock.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace zelk::clock {

namespace {
std::mutex gMu;
std::function<Timestamp()> gNow;  // guarded by gMu
// Steady, so setting the system clock does not change the measured uptime.
const auto kGStart = std::chrono::steady_clock::now();

using std::chrono::days;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

// Broken-down civil time of a count of seconds since 1970-01-01T00:00:00 (proleptic Gregorian).
Civil civilAt(std::int64_t secs, std::int32_t nanos) {
  const sys_seconds t{seconds{secs}};
  const sys_days day = std::chrono::floor<days>(t);  // toward the past, also before 1970
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clockTime{t - day};
  Civil c{};
  c.year = static_cast<int>(date.year());
  c.month = static_cast<int>(static_cast<unsigned>(date.month()));
  c.day = static_cast<int>(static_cast<unsigned>(date.day()));
  c.hour = static_cast<int>(clockTime.hours().count());
  c.minute = static_cast<int>(clockTime.minutes().count());
  c.second = static_cast<int>(clockTime.seconds().count());
  c.nanos = nanos;
  return c;
}

void appendBase(std::string& out, const Timestamp& t, bool withFraction) {
  const Timestamp& u = t;
  const Civil c = civilAt(u.unixSeconds + u.offsetSeconds, u.nanos);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                        c.second);
  out.append(buf, static_cast<std::size_t>(n));
  if (withFraction && c.nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, "%09d", c.nanos);
    // Trailing zeros go: 120000000 ns is written as .12. Since nanos is not zero here, at least
    // one digit remains.
    int len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    out += '.';
    out.append(frac, static_cast<std::size_t>(len));
  }
  if (t.offsetSeconds == 0) {
    out += 'Z';
  } else {
    const int off = t.offsetSeconds;
    // The sign is taken off before dividing, or the minutes would come out negative too: -19800
    // gives -05:30. Odd seconds of an offset are not written.
    const int a = off < 0 ? -off : off;
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", off < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
    out.append(buf, static_cast<std::size_t>(n));
  }
}
}  // namespace

std::int32_t localOffsetAt(std::int64_t unixSeconds) {
  std::time_t tt = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  // A time that cannot be converted is treated as UTC.
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

Timestamp now() {
  {
    std::lock_guard lk(gMu);
    // Runs with gMu held, so the installed function must not call now() or setNowForTesting(): the
    // mutex is not recursive.
    if (gNow) return gNow();
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  Timestamp t;
  t.unixSeconds = ns / 1000000000;
  t.nanos = static_cast<std::int32_t>(ns % 1000000000);
  t.offsetSeconds = localOffsetAt(t.unixSeconds);
  return t;
}

std::int64_t secondsSinceStart() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - kGStart).count();
}

void setNowForTesting(std::function<Timestamp()> fn) {
  std::lock_guard lk(gMu);
  gNow = std::move(fn);
}

Civil civil(const Timestamp& t) { return civilAt(t.unixSeconds + t.offsetSeconds, t.nanos); }
Civil civilUtc(const Timestamp& t) { return civilAt(t.unixSeconds, t.nanos); }

void appendRfc3339Nano(std::string& out, const Timestamp& t) { appendBase(out, t, true); }

std::string formatRfc3339Nano(const Timestamp& t) {
  std::string s;
  appendBase(s, t, true);
  return s;
}

std::string formatRfc3339(const Timestamp& t) {
  std::string s;
  appendBase(s, t, false);
  return s;
}

std::optional<Timestamp> parseRfc3339(std::string_view s) {
  auto digits = [&](std::size_t pos, std::size_t n, int& v) {
    if (pos + n > s.size()) return false;
    v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // The length test must precede the fixed indexes, as the first digits call vouches for four
  // characters only. Twenty is the shortest form: 19 for date and time, then Z.
  if (!digits(0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) || s[16] != ':' ||
      !digits(17, 2, se))
    return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)},
                                        std::chrono::day{static_cast<unsigned>(d)}};
  // Refuses days such as 30 February before sys_days is built from the date; a leap second (60) is
  // refused as well.
  if (!date.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are accepted but cut off, not rounded, which also keeps nanos within
      // 32 bits.
      if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: .5 is read as 5 and multiplied by ten eight times,
    // giving 500000000.
    for (std::size_t k = n; k < 9; ++k) nanos *= 10;
  }
  if (pos >= s.size()) return std::nullopt;
  std::int32_t off = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    off = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Text left over after the zone makes the whole input invalid.
  if (pos != s.size()) return std::nullopt;
  Timestamp t;
  const sys_seconds local = sys_days{date} + std::chrono::hours{h} + std::chrono::minutes{mi} + seconds{se};
  // The fields read are local time: 12:00:00+02:00 has off 7200 and is stored as 10:00:00 UTC.
  t.unixSeconds = local.time_since_epoch().count() - off;
  t.nanos = nanos;
  t.offsetSeconds = off;
  return t;
}

}  // namespace zelk::clock
