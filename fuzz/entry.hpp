// libFuzzer entry shared by the targets: runs one check and aborts on a broken property, so
// libFuzzer keeps the input like any other crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "checks.hpp"

namespace zelk::fuzz {

inline int runCheck(Fault (*check)(std::string_view), const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (Fault f = check(input)) {
    std::fprintf(stderr, "==fuzz== broken property: %s\n", f->c_str());
    std::fflush(stderr);
    std::abort();
  }
  return 0;
}

}  // namespace zelk::fuzz

#define ZELK_FUZZ_TARGET(check)                                                           \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {     \
    return ::zelk::fuzz::runCheck(&(check), data, size);                                  \
  }
