// The one process-wide pseudo-random generator. It starts from a fixed seed and is never
// reseeded, so request identifiers repeat from run to run. Safe to use from any thread.
#pragma once

#include <cstdint>

namespace zelk::random {

// A non-negative pseudo-random 31-bit number.
std::int32_t int31();
// A pseudo-random number in [0, n); n must be positive.
std::int64_t intn(std::int64_t n);
// Restarts the sequence from the fixed seed (tests only).
void resetForTesting();

}  // namespace zelk::random
