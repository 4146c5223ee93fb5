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
  std::uint64_t maxSize = 5'242'880;   // bytes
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
  std::string backupName(const Timestamp& t) const;

  // Waits until no pruning pass is requested or running (tests).
  void waitPruningIdle();

 private:
  Result<void> openExistingOrNew(std::size_t lineLen);
  Result<void> openNew();
  Result<void> rotate();
  void closeFile();
  void requestPruning();
  void pruneLoop(std::stop_token st);
  void pruneOnce();

  const RotatingFileSettings settings_;
  std::string dir_, stem_, ext_;

  std::mutex mu_;  // guards the file, its size and rotation
  int fd_ = -1;
  std::uint64_t size_ = 0;
  bool rotates_ = true;  // false for a device or pipe given as the log file: never moved away

  std::mutex pruneMu_;
  std::condition_variable_any pruneCv_;
  bool pruneRequested_ = false;  // guarded by pruneMu_
  bool pruneRunning_ = false;    // guarded by pruneMu_
  std::jthread pruner_;           // started with the first pass; guarded by pruneMu_
};

}  // namespace zelk::log
