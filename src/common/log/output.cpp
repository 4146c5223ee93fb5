#include "common/log/output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace zelk::log {

namespace {

// Milliseconds a line may wait for room; negative while lines wait as long as it takes.
std::atomic<long long> graceMs{-1};
// A line was dropped since the last one that got through: the next ones do not wait.
std::atomic<bool> stalled{false};

// Readable once stopWaiting() was called, so that every poll waiting for room returns at once.
int wakeFd() {
  static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

using Clock = std::chrono::steady_clock;

// Waits until fd has room, the wake descriptor fires, or the deadline passes. False: give up.
bool waitForRoom(int fd, std::optional<Clock::time_point>& deadline) {
  for (;;) {
    const long long grace = graceMs.load(std::memory_order_acquire);
    int timeout = -1;
    if (grace >= 0) {
      if (stalled.load(std::memory_order_relaxed)) return false;
      if (!deadline) deadline = Clock::now() + std::chrono::milliseconds(grace);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return false;
      timeout = static_cast<int>(std::min<long long>(left, 1'000'000));
    }
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wakeFd(), POLLIN, 0}};
    const nfds_t n = (grace < 0 && fds[1].fd >= 0) ? 2 : 1;
    const int r = ::poll(fds, n, timeout);
    if (r < 0 && errno != EINTR) return false;
    if (r > 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) return true;
    // Woken by stopWaiting (or interrupted): look at the grace again.
  }
}

Result<void> writeAll(int fd, std::string_view data, bool socket) {
  const char* p = data.data();
  std::size_t left = data.size();
  std::optional<Clock::time_point> deadline;
  while (left > 0) {
    const ssize_t n = socket ? ::send(fd, p, left, MSG_DONTWAIT | MSG_NOSIGNAL) : ::write(fd, p, left);
    if (n >= 0) {
      p += n;
      left -= static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(std::strerror(errno));
    if (!waitForRoom(fd, deadline)) {
      stalled.store(true, std::memory_order_relaxed);
      return fail("log output stalled");
    }
  }
  stalled.store(false, std::memory_order_relaxed);
  return {};
}

// How this process writes to its standard error, decided at the first line.
struct StderrTarget {
  int fd = STDERR_FILENO;
  bool socket = false;
};

StderrTarget decideStderr() {
  StderrTarget t;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return t;
  if (S_ISSOCK(st.st_mode)) {
    t.socket = true;  // send(2) takes MSG_DONTWAIT for this one call
  } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    // A descriptor of our own on the same pipe or terminal, non-blocking: setting O_NONBLOCK
    // on descriptor 2 itself would change it for every process that shares it. A regular file
    // is never reopened, as a new descriptor would not share the parent's offset.
    const int fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_APPEND);
    if (fd >= 0) t.fd = fd;
  }
  return t;
}

}  // namespace

Result<void> writeAll(int fd, std::string_view data) { return writeAll(fd, data, false); }

void stopWaiting(std::chrono::milliseconds grace) {
  const long long g = std::max<long long>(grace.count(), 0);
  long long cur = graceMs.load(std::memory_order_acquire);
  while ((cur < 0 || g < cur) && !graceMs.compare_exchange_weak(cur, g, std::memory_order_acq_rel)) {
  }
  const int fd = wakeFd();
  if (fd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(fd, &one, sizeof one);
  }
}

void writeStderr(std::string_view data) {
  static const StderrTarget target = decideStderr();
  (void)writeAll(target.fd, data, target.socket);
}

bool namesStream(const char* journalStream, unsigned long long dev, unsigned long long ino) {
  if (journalStream == nullptr || *journalStream == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long d = std::strtoull(journalStream, &end, 10);
  if (errno != 0 || end == journalStream || *end != ':') return false;
  const char* rest = end + 1;
  const unsigned long long i = std::strtoull(rest, &end, 10);
  if (errno != 0 || end == rest || *end != '\0') return false;
  return d == dev && i == ino;
}

bool stderrIsJournal() {
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return namesStream(std::getenv("JOURNAL_STREAM"), static_cast<unsigned long long>(st.st_dev),
                      static_cast<unsigned long long>(st.st_ino));
}

}  // namespace zelk::log
