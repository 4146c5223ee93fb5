#include "common/random.hpp"

#include <mutex>
#include <random>

namespace zelk::random {

namespace {
constexpr std::uint64_t kSeed = 1;
std::mutex gMu;
std::mt19937_64 gGen{kSeed};  // guarded by gMu
}  // namespace

std::int32_t int31() {
  std::lock_guard lk(gMu);
  return static_cast<std::int32_t>(gGen() >> 33);
}

std::int64_t intn(std::int64_t n) {
  if (n <= 0) return 0;
  std::lock_guard lk(gMu);
  std::uniform_int_distribution<std::int64_t> dist(0, n - 1);
  return dist(gGen);
}

void resetForTesting() {
  std::lock_guard lk(gMu);
  gGen.seed(kSeed);
}

}  // namespace zelk::random
