#include "common/uuid.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <uuid/uuid.h>

namespace zelk::uuid {

namespace {

// Every bus message carries a new UUID. libuuid's random generator makes several system calls per
// UUID (getrandom, getpid, getuid, getppid) to stir its fallback generator, which shows in the cost
// of every answer; the kernel's random bytes are drawn here a page at a time instead, per thread,
// and only the formatting is libuuid's.
constexpr std::size_t kPoolBytes = 4096;

// A forked child must not hand out the UUIDs its parent already drew.
std::atomic<unsigned> forkGeneration{0};

void onFork() { forkGeneration.fetch_add(1, std::memory_order_relaxed); }

struct Pool {
  std::array<unsigned char, kPoolBytes> bytes{};
  std::size_t used = kPoolBytes;
  unsigned generation = 0;

  bool refill() {
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      got += static_cast<std::size_t>(n);
    }
    used = 0;
    return true;
  }

  // 16 random bytes, or false when the kernel gives none.
  bool take(unsigned char* out) {
    static const bool registered = pthread_atfork(nullptr, nullptr, onFork) == 0;
    (void)registered;
    const unsigned now = forkGeneration.load(std::memory_order_relaxed);
    if (generation != now) {
      generation = now;
      used = bytes.size();
    }
    if (used + 16 > bytes.size() && !refill()) return false;
    std::memcpy(out, bytes.data() + used, 16);
    // Drawn bytes are not kept in memory longer than needed.
    std::memset(bytes.data() + used, 0, 16);
    used += 16;
    return true;
  }
};

}  // namespace

std::string newV4() {
  thread_local Pool pool;
  uuid_t u;
  if (pool.take(u)) {
    u[6] = static_cast<unsigned char>((u[6] & 0x0F) | 0x40);  // version 4
    u[8] = static_cast<unsigned char>((u[8] & 0x3F) | 0x80);  // the RFC 4122 variant
  } else {
    uuid_generate_random(u);
  }
  char text[37];
  uuid_unparse_lower(u, text);
  return std::string(text, 36);
}

}  // namespace zelk::uuid
