// Minimal engine: one line per message on standard error. The full formats, the file writer
// and the set-up engine replace this.
#include "common/log/log.hpp"

#include <cstdio>
#include <mutex>

#include "common/json/writer.hpp"

namespace zelk::log {

namespace detail {
void append_double(std::string& out, double v) {
  if (!json::append_double(out, v)) out += v != v ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
}
}  // namespace detail

struct Logger::Impl {
  std::mutex mu;
};

Logger::Logger() : threshold_(static_cast<int>(Level::Info)), impl_(std::make_unique<Impl>()) {}
Logger::~Logger() = default;

void Logger::write(Level l, std::string_view message) {
  static constexpr const char* kNames[] = {"PANI", "FATA", "ERRO", "WARN", "INFO", "DEBU", "TRAC"};
  std::lock_guard lk(impl_->mu);
  std::string line = kNames[static_cast<int>(l)];
  line += ' ';
  line += message;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

Logger& service() {
  static Logger* const logger = new Logger();  // lives for the whole process, never destroyed
  return *logger;
}

}  // namespace zelk::log
