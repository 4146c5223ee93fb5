#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "service/service.hpp"

namespace {

// Each answer is built, copied by the MQTT client and freed again on other threads, tens of KB at a
// time; with glibc's default the freed top of a thread's heap is handed back to the kernel as soon
// as it passes 128 KiB, and the next answers fault the same pages in again (a tenth of the
// service's CPU at 64 answers in flight). Up to 8 MiB of free heap top is kept instead. Fixing the
// value also keeps large blocks (a refused oversized payload) on mmap, returned whole when freed.
// An operator's own GLIBC_TUNABLES setting of the threshold wins.
void keepFreedHeapTop() {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables != nullptr && std::strstr(tunables, "trim_threshold") != nullptr) return;
  mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
}

}  // namespace

int main(int argc, char** argv) {
  keepFreedHeapTop();
  return zelk::service::runService(argc, argv);
}
