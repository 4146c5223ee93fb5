// The logging engine: spdlog carries each line from the logger to its sink; our formatter
// gives the line its bytes and our sinks put it on standard error or in the rotating file.
#include "common/log/log.hpp"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <mutex>
#include <optional>

#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "common/clock.hpp"
#include "common/json/writer.hpp"
#include "common/log/format.hpp"
#include "common/log/output.hpp"
#include "common/log/rotating_file.hpp"

namespace zelk::log {

namespace detail {
void appendDouble(std::string& out, double v) {
  if (!json::appendDouble(out, v)) out += v != v ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
}
}  // namespace detail

namespace {

// Our seven levels onto spdlog's seven values, order kept (panic is the top value).
spdlog::level::level_enum toSpdlog(Level l) { return static_cast<spdlog::level::level_enum>(6 - static_cast<int>(l)); }
Level fromSpdlog(spdlog::level::level_enum l) { return static_cast<Level>(6 - static_cast<int>(l)); }

Options withDefaults(Options o) {
  if (!o.stderrOutput) o.stderrOutput = writeStderr;
  if (!o.stderrIsTerminal) o.stderrIsTerminal = [] { return ::isatty(STDERR_FILENO) == 1; };
  if (!o.stderrIsJournal) o.stderrIsJournal = stderrIsJournal;
  return o;
}

class LineFormatter final : public spdlog::formatter {
 public:
  // `toStderr`: the lines go to standard error, which may be the journal; a file's lines keep
  // their format whatever standard error is.
  LineFormatter(Format format, std::function<bool()> isTerminal, std::function<bool()> isJournal, bool toStderr)
      : format_(format), isTerminal_(std::move(isTerminal)), isJournal_(std::move(isJournal)), toStderr_(toStderr) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const Level l = fromSpdlog(msg.level);
    const std::string_view text(msg.payload.data(), msg.payload.size());
    line_.clear();
    // The journal reads the priority from the line's start and keeps no colours: it has its own.
    if (!journal_) journal_ = toStderr_ && isJournal_();  // decided once, at the first line
    if (*journal_) line::appendPriority(line_, l);
    switch (format_) {
      case Format::Text: line::appendText(line_, l, clock::now(), text, !*journal_); break;
      case Format::Json: line::appendJson(line_, l, clock::now(), text); break;
      case Format::Default:
        if (!terminal_) terminal_ = isTerminal_();  // decided once, at the first line
        if (*terminal_) {
          line::appendDefaultTerminal(line_, l, clock::secondsSinceStart(), text);
        } else {
          line::appendDefaultLogfmt(line_, l, clock::now(), text);
        }
        break;
    }
    dest.append(line_.data(), line_.data() + line_.size());
  }

  std::unique_ptr<spdlog::formatter> clone() const override {
    auto f = std::make_unique<LineFormatter>(format_, isTerminal_, isJournal_, toStderr_);
    f->terminal_ = terminal_;
    f->journal_ = journal_;
    return f;
  }

 private:
  Format format_;
  std::function<bool()> isTerminal_;
  std::function<bool()> isJournal_;
  bool toStderr_;
  std::optional<bool> terminal_;
  std::optional<bool> journal_;
  std::string line_;
};

class StderrSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit StderrSink(std::function<void(std::string_view)> out) : out_(std::move(out)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    buf_.clear();
    formatter_->format(msg, buf_);
    out_(std::string_view(buf_.data(), buf_.size()));
  }
  void flush_() override {}

 private:
  std::function<void(std::string_view)> out_;
  spdlog::memory_buf_t buf_;
};

class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  FileSink(RotatingFileSettings settings, std::function<void(std::string_view)> report)
      : file_(std::move(settings)), report_(std::move(report)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    buf_.clear();
    formatter_->format(msg, buf_);
    if (auto r = file_.write(std::string_view(buf_.data(), buf_.size())); !r) {
      report_("Failed to write to log, " + r.error().text + "\n");
    }
  }
  void flush_() override {}  // every line is one write(2) of its own

 public:
  // Closes the file; the next line opens the configured name again (after an outside rotation
  // moved the file away).
  void reopen() {
    std::lock_guard lk(mutex_);
    file_.reopen();
  }

 private:
  RotatingFile file_;
  std::function<void(std::string_view)> report_;
  spdlog::memory_buf_t buf_;
};

struct Engine {
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<FileSink> file;  // empty when the lines go to standard error
};

Engine makeEngine(const std::string& file, Format format, Options options) {
  options = withDefaults(std::move(options));
  // Reports of the file writer go to standard error: under the journal as errors.
  auto report = [out = options.stderrOutput, journal = options.stderrIsJournal](std::string_view text) {
    out(journal() ? "<3>" + std::string(text) : std::string(text));
  };
  Engine e;
  std::shared_ptr<spdlog::sinks::sink> sink;
  if (file.empty()) {
    sink = std::make_shared<StderrSink>(options.stderrOutput);
  } else {
    e.file = std::make_shared<FileSink>(RotatingFileSettings{file, options.maxFileSize, options.maxBackups}, report);
    sink = e.file;
  }
  sink->set_formatter(
      std::make_unique<LineFormatter>(format, options.stderrIsTerminal, options.stderrIsJournal, file.empty()));
  e.logger = std::make_shared<spdlog::logger>("zelk", std::move(sink));
  e.logger->set_level(spdlog::level::trace);  // the threshold lives in Logger, checked before building
  e.logger->flush_on(spdlog::level::trace);
  e.logger->set_error_handler([report](const std::string& what) { report("Failed to write to log, " + what + "\n"); });
  return e;
}

}  // namespace

struct Logger::Impl {
  std::mutex mu;  // one line at a time, and the engine is swapped only between lines
  std::shared_ptr<spdlog::logger> engine;
  std::shared_ptr<FileSink> file;
};

Logger::Logger() : threshold_(static_cast<int>(Level::Info)), impl_(std::make_unique<Impl>()) {
  impl_->engine = makeEngine("", Format::Default, {}).logger;
}
Logger::~Logger() = default;

void Logger::write(Level l, std::string_view message) {
  if (static_cast<int>(l) <= static_cast<int>(Level::Error)) errorLines_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lk(impl_->mu);
  try {
    impl_->engine->log(spdlog::source_loc{}, toSpdlog(l), spdlog::string_view_t(message.data(), message.size()));
  } catch (...) {
    // A line that cannot even be reported is dropped; logging must never take a task down.
  }
}

std::optional<Level> parseLevel(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "panic") return Level::Panic;
  if (lower == "fatal") return Level::Fatal;
  if (lower == "error") return Level::Error;
  if (lower == "warn" || lower == "warning") return Level::Warning;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view levelName(Level l) {
  static constexpr std::string_view kNames[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  const auto i = static_cast<std::size_t>(l);
  return i < std::size(kNames) ? kNames[i] : "trace";
}

void configure(Logger& logger, const std::string& file, Level level, Format format, Options options) {
  auto engine = makeEngine(file, format, std::move(options));
  {
    std::lock_guard lk(logger.impl().mu);
    logger.impl().engine.swap(engine.logger);
    logger.impl().file.swap(engine.file);
  }
  logger.set_level(level);
  // The old engine (and its file writer with its pruning task) ends here, outside the lock.
}

bool reopenFile(Logger& logger) {
  std::shared_ptr<FileSink> file;
  {
    std::lock_guard lk(logger.impl().mu);
    file = logger.impl().file;
  }
  if (!file) return false;
  file->reopen();
  return true;
}

Logger& service() {
  static Logger* const logger = new Logger();  // lives for the whole process, never destroyed
  return *logger;
}

}  // namespace zelk::log
