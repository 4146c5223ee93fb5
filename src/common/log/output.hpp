// Where log lines physically go: whole lines written to a descriptor that may block (a pipe
// nobody reads, a paused terminal, a busy journal), and what standard error is (a terminal,
// the journal). A line waits for room as a blocking write would, until the process stops
// waiting for its log output (the orderly stop, which must end within its limit whatever the
// log output does); from then on a line waits only briefly and is dropped when it cannot go.
#pragma once

#include <chrono>
#include <string_view>

#include "common/error.hpp"

namespace zelk::log {

// Writes all of `data` to fd; a descriptor opened non-blocking is waited on for room. An error
// names the system's reason; "log output stalled" when the line was dropped for lack of room
// after stopWaiting().
Result<void> writeAll(int fd, std::string_view data);

// From now on a line waits at most `grace` for room; once one line was dropped, the next ones
// do not wait at all until one gets through. Wakes a line that is waiting now. Any thread,
// also more than once (the shortest grace wins).
void stopWaiting(std::chrono::milliseconds grace);

// Writes to the process's standard error, never blocking the process for good (see above). A
// pipe or terminal is written through a non-blocking descriptor of its own, a socket (the
// journal) with non-blocking sends; a regular file as it is.
void writeStderr(std::string_view data);

// Whether standard error is the journal's stream: JOURNAL_STREAM names its device and inode
// ("<dev>:<ino>", decimal), as the service manager sets it for the process it started.
bool stderrIsJournal();
// The same decision for given values (tests).
bool namesStream(const char* journalStream, unsigned long long dev, unsigned long long ino);

}  // namespace zelk::log
