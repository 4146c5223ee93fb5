// LogCapture: points the service logger at a list of (level, message) pairs for the life of the
// object, so tests can wait for a line and check its exact text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/any.hpp"
#include "common/json/reader.hpp"
#include "common/log/log.hpp"

namespace zelk::testing {

struct LogLine {
  std::string level;  // "error", "info", "debug", ...
  std::string msg;
};

class LogCapture {
 public:
  LogCapture() {
    log::Options o;
    o.stderr_output = [this](std::string_view line) { add(line); };
    log::configure(log::service(), "", log::Level::Debug, log::Format::Json, o);
  }
  ~LogCapture() { log::configure(log::service(), "", log::Level::Info, log::Format::Default, {}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const {
    std::lock_guard lk(m_);
    return lines_;
  }
  // Lines whose message starts with the prefix.
  std::vector<LogLine> with_prefix(std::string_view prefix) const {
    std::vector<LogLine> out;
    for (auto& l : lines()) {
      if (l.msg.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }
  std::size_t count(std::string_view prefix) const { return with_prefix(prefix).size(); }
  // Waits until at least n lines start with the prefix.
  bool wait_for(std::string_view prefix, std::size_t n = 1, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] {
      std::size_t k = 0;
      for (auto& l : lines_) k += l.msg.starts_with(prefix);
      return k >= n;
    });
  }
  void clear() {
    std::lock_guard lk(m_);
    lines_.clear();
  }
  std::string dump() const {
    std::string out;
    for (auto& l : lines()) out += l.level + " " + l.msg + "\n";
    return out;
  }

 private:
  void add(std::string_view line) {
    json::Any v;
    json::Reader r(line, json::DecodeOptions{.first_value_only = true});
    json::read_value(r, v);
    LogLine l;
    if (const auto* m = v.as_map()) {
      if (auto it = m->find("level"); it != m->end() && it->second.as_string()) l.level = *it->second.as_string();
      if (auto it = m->find("msg"); it != m->end() && it->second.as_string()) l.msg = *it->second.as_string();
    }
    {
      std::lock_guard lk(m_);
      lines_.push_back(std::move(l));
    }
    cv_.notify_all();
  }

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<LogLine> lines_;
};

}  // namespace zelk::testing
