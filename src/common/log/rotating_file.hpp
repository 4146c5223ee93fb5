// The log file writer: appends lines to one file, moves it aside to a time-stamped backup
// when the next line would pass the maximum size, and prunes old backups on its own
// background task. Every failure comes back as an Error whose text the logger reports.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/clock.hpp"
#include "common/error.hpp"

namespace zelk::log {

struct RotatingFileSettings {
  std::string path;                     // relative names are relative to the working directory
  std::uint64_t max_size = 5'242'880;   // bytes
  int backups = 2;                      // backups kept by pruning
};

class RotatingFile {
 public:
  explicit RotatingFile(RotatingFileSettings settings);
  ~RotatingFile();  // stops and joins the pruning task, closes the file
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Writes one whole line. After a failure the file is closed, and the next line starts
  // again by looking at what is on disk.
  Result<void> write(std::string_view line);

  // Closes the file: the next line opens the configured name again, as at the first line (an
  // outside rotation has moved the file away, or will truncate it).
  void reopen();

  // The name the current file gets when rotated at time t (UTC, milliseconds).
  std::string backup_name(const Timestamp& t) const;

  // Waits until no pruning pass is requested or running (tests).
  void wait_pruning_idle();

 private:
  Result<void> open_existing_or_new(std::size_t line_len);
  Result<void> open_new();
  Result<void> rotate();
  void close_file();
  void request_pruning();
  void prune_loop(std::stop_token st);
  void prune_once();

  const RotatingFileSettings settings_;
  std::string dir_, stem_, ext_;

  std::mutex mu_;  // guards the file, its size and rotation
  int fd_ = -1;
  std::uint64_t size_ = 0;
  bool rotates_ = true;  // false for a device or pipe given as the log file: never moved away

  std::mutex prune_mu_;
  std::condition_variable_any prune_cv_;
  bool prune_requested_ = false;  // guarded by prune_mu_
  bool prune_running_ = false;    // guarded by prune_mu_
  std::jthread pruner_;           // started with the first pass; guarded by prune_mu_
};

}  // namespace zelk::log
