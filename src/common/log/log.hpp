// Levelled logging. Every subsystem logs through zelk::log; the service logger is configured
// once by the entry, other Logger instances keep the unconfigured defaults.
//
// A message is its parts joined with nothing in between, except one space between two adjacent
// parts of which neither is text. An Error contributes its text, a number its decimal form.
// The threshold is checked before the message is built.
#pragma once

#include <atomic>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.hpp"

namespace zelk::log {

enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

namespace detail {
template <class T>
concept Text = std::convertible_to<const T&, std::string_view> || std::same_as<std::remove_cvref_t<T>, char>;

void appendDouble(std::string& out, double v);

template <class T>
void appendPart(std::string& out, const T& part) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::same_as<U, char>) {
    out += part;
  } else if constexpr (Text<T>) {
    out += std::string_view(part);
  } else if constexpr (std::same_as<U, Error>) {
    out += part.text;
  } else if constexpr (std::same_as<U, bool>) {
    out += part ? "true" : "false";
  } else if constexpr (std::integral<U>) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, part);
    out.append(buf, r.ptr);
  } else if constexpr (std::floating_point<U>) {
    appendDouble(out, static_cast<double>(part));
  } else {
    static_assert(sizeof(U) == 0, "no log text for this type");
  }
}

template <class... P>
std::string join(const P&... parts) {
  std::string out;
  bool prevText = true;
  auto one = [&](const auto& p) {
    constexpr bool isText = Text<decltype(p)>;
    if (!prevText && !isText) out += ' ';
    appendPart(out, p);
    prevText = isText;
  };
  (one(parts), ...);
  return out;
}
}  // namespace detail

class Sink;

class Logger {
 public:
  // An unconfigured logger: standard error, level info, the default text format.
  Logger();
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool enabled(Level l) const noexcept { return static_cast<int>(l) <= threshold_.load(std::memory_order_relaxed); }
  void set_level(Level l) noexcept { threshold_.store(static_cast<int>(l), std::memory_order_relaxed); }
  Level level() const noexcept { return static_cast<Level>(threshold_.load(std::memory_order_relaxed)); }

  template <class... P>
  void log(Level l, const P&... parts) {
    if (!enabled(l)) return;
    write(l, detail::join(parts...));
  }
  template <class... P> void error(const P&... p) { log(Level::Error, p...); }
  template <class... P> void warn(const P&... p) { log(Level::Warning, p...); }
  template <class... P> void info(const P&... p) { log(Level::Info, p...); }
  template <class... P> void debug(const P&... p) { log(Level::Debug, p...); }

  // Formats and writes one finished message as one line (never interleaved with other lines).
  void write(Level l, std::string_view message);

  // Lines written at error level or worse since the start (a counter, cheap to read).
  std::uint64_t errorLines() const noexcept { return errorLines_.load(std::memory_order_relaxed); }

  // The engine behind the service's log set-up; see configure() below.
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::atomic<int> threshold_;
  std::atomic<std::uint64_t> errorLines_{0};
  std::unique_ptr<Impl> impl_;
};

// The service logger shared by every subsystem except the site-data cache.
Logger& service();

// Line formats. Default is the form of a logger nobody configured (terminal or key=value form,
// decided at its first line); Text is the coloured form with full time stamps; Json one object.
enum class Format { Default, Text, Json };

// Where a logger's lines and failure reports go, and the file writer's limits. Production
// leaves every field at its default; tests capture standard error and shrink the file size.
struct Options {
  // Receives whole lines when no file is configured, and every "Failed to write to log" report.
  // Default: the process's standard error, flushed per line.
  std::function<void(std::string_view)> stderrOutput;
  // Whether standard error is a terminal; asked once, at the first line of the Default format.
  std::function<bool()> stderrIsTerminal;
  // Whether standard error is the journal; asked once, at the first line written there. Its
  // lines then begin with their priority (<3> error ... <7> debug) and carry no colours; the
  // log file's lines are never changed.
  std::function<bool()> stderrIsJournal;
  std::uint64_t maxFileSize = 5'242'880;
  int maxBackups = 2;
};

// The level named by `name` in any letter case ("warn" and "warning" are the same level).
std::optional<Level> parseLevel(std::string_view name);
// The lower-case name used in JSON and key=value lines ("warning" for Warning).
std::string_view levelName(Level l);

// Sets a logger's line format, threshold and output. An empty `file` writes to standard error;
// otherwise the size-rotating file writer owns `file`, which is first touched by the first line.
// Safe to call while other threads log through the same logger.
void configure(Logger& logger, const std::string& file, Level level, Format format, Options options = {});

// Closes the logger's file, so that the next line opens the configured name again (for an outside
// rotation that moved the file away). False when the logger writes to standard error.
bool reopenFile(Logger& logger);

// Free functions writing through the service logger.
template <class... P> void error(const P&... p) { service().error(p...); }
template <class... P> void warn(const P&... p) { service().warn(p...); }
template <class... P> void info(const P&... p) { service().info(p...); }
template <class... P> void debug(const P&... p) { service().debug(p...); }

}  // namespace zelk::log
