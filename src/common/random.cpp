#include "common/random.hpp"

#include <mutex>
#include <random>

namespace zelk::random {

namespace {
constexpr std::uint64_t kSeed = 1;
std::mutex g_mu;
std::mt19937_64 g_gen{kSeed};  // guarded by g_mu
}  // namespace

std::int32_t int31() {
  std::lock_guard lk(g_mu);
  return static_cast<std::int32_t>(g_gen() >> 33);
}

std::int64_t intn(std::int64_t n) {
  if (n <= 0) return 0;
  std::lock_guard lk(g_mu);
  std::uniform_int_distribution<std::int64_t> dist(0, n - 1);
  return dist(g_gen);
}

void reset_for_testing() {
  std::lock_guard lk(g_mu);
  g_gen.seed(kSeed);
}

}  // namespace zelk::random
