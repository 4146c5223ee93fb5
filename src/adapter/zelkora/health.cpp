/*
 * Reads the process's resident memory from the kernel and turns time points into local time text
 * for the health report.
 */
#include "adapter/zelkora/health.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "common/clock.hpp"

namespace zelk::adapter {

std::uint64_t residentBytes() {
  // One small read of the kernel's own counter: pages in total, then pages resident.
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[128];
  // One byte is held back for the terminator stored at buf[n], which sscanf needs.
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  unsigned long long total = 0;
  unsigned long long resident = 0;
  if (std::sscanf(buf, "%llu %llu", &total, &resident) != 2) return 0;
  const long page = ::sysconf(_SC_PAGESIZE);
  // The kernel counts in pages: 2,500 resident pages of 4,096 bytes give 10,240,000.
  return resident * static_cast<std::uint64_t>(page > 0 ? page : 4096);
}

std::string formatLocalTime(std::chrono::system_clock::time_point t) {
  Timestamp ts;
  ts.unixSeconds = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  ts.offsetSeconds = clock::localOffsetAt(ts.unixSeconds);
  return clock::formatRfc3339(ts);
}

}  // namespace zelk::adapter
