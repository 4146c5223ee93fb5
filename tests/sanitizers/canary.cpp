// Faults the sanitizer builds must catch, one per run: `zelk_sanitizer_canary NAME` commits the
// fault NAME and, if nothing stopped it, says so and exits 0. Each is a test of the sanitizer build
// that passes only on the sanitizer's own report, so a build whose instrumentation went missing
// (a flag dropped, another compiler's runtime) fails here instead of passing every other test.
//
// Values come through `opaque` so that no compiler can see the fault while compiling.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

namespace {

template <class T>
T opaque(T v) {
  static volatile T keep;
  keep = v;
  return keep;
}

struct Base {
  virtual ~Base() = default;
};
struct Derived : Base {
  int field = 0;
};
struct Other : Base {};

struct Node {
  int value = 0;
};

enum Colour { kRed, kGreen };

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wreturn-type"
int missingReturn(int v) {
  if (v == 12345) return 0;
}
#pragma GCC diagnostic pop

[[gnu::nonnull]] std::size_t lengthOf(const char* s) { return std::strlen(s); }

int heapUseAfterFree() {
  int* p = new int(1);
  int* same = opaque(p);
  delete p;
  return *same;
}

int heapBufferOverflow() {
  int* p = new int[4]{};
  int v = p[opaque(4)];
  delete[] p;
  return v;
}

int stackBufferOverflow() {
  int a[4] = {};
  return a[opaque(4)];
}

int doubleFree() {
  char* p = static_cast<char*>(std::malloc(8));
  char* same = opaque(p);
  std::free(p);
  std::free(same);
  return 0;
}

int leak() {
  opaque(new int[64]);
  opaque(static_cast<int*>(nullptr));  // the last pointer to it is gone
  return 0;
}

int badDowncast() {
  Base* b = new Other;
  auto* d = static_cast<Derived*>(opaque(b));
  int v = d->field;
  delete b;
  return v;
}

int dataRace() {
  static int shared = 0;
  std::thread a([] { shared = opaque(1); });
  std::thread b([] { shared = opaque(2); });
  a.join();
  b.join();
  return shared;
}

int lockOrderInversion() {
  static std::mutex first, second;
  {
    std::lock_guard l1(first);
    std::lock_guard l2(second);
  }
  std::thread([] {
    std::lock_guard l2(second);
    std::lock_guard l1(first);
  }).join();
  return 0;
}

int signedOverflow() { return opaque(INT_MAX) + 1; }

int shiftTooFar() { return 1 << opaque(40); }

int divideByZero() { return 10 / opaque(0); }

int nullMember() {
  Node* n = opaque(static_cast<Node*>(nullptr));
  return n->value;
}

int misalignedLoad() {
  alignas(int) char bytes[8] = {};
  return *reinterpret_cast<int*>(opaque(bytes + 1));
}

int invalidBool() {
  unsigned char raw = opaque(static_cast<unsigned char>(7));
  bool b;
  std::memcpy(&b, &raw, 1);
  return b ? 1 : 0;
}

int invalidEnum() {
  int raw = opaque(5);
  Colour c;
  std::memcpy(&c, &raw, sizeof c);
  return c == kGreen ? 1 : 0;
}

int indexOutOfBounds() {
  int a[4] = {};
  return a[opaque(5)];
}

int noReturnValue() { return missingReturn(opaque(1)); }

int nullToNonnull() { return static_cast<int>(lengthOf(opaque(static_cast<const char*>(nullptr)))); }

int pointerOverflow() {
  char c = 0;
  char* p = opaque(&c);
  return static_cast<int>(reinterpret_cast<std::uintptr_t>(p + opaque(PTRDIFF_MAX) + opaque(PTRDIFF_MAX)) & 1);
}

}  // namespace

int main(int argc, char** argv) {
  const std::map<std::string_view, int (*)()> faults{
      {"heap-use-after-free", heapUseAfterFree},
      {"heap-buffer-overflow", heapBufferOverflow},
      {"stack-buffer-overflow", stackBufferOverflow},
      {"double-free", doubleFree},
      {"leak", leak},
      {"bad-downcast", badDowncast},
      {"data-race", dataRace},
      {"lock-order-inversion", lockOrderInversion},
      {"signed-overflow", signedOverflow},
      {"shift", shiftTooFar},
      {"divide-by-zero", divideByZero},
      {"null-member", nullMember},
      {"misaligned", misalignedLoad},
      {"invalid-bool", invalidBool},
      {"invalid-enum", invalidEnum},
      {"index-out-of-bounds", indexOutOfBounds},
      {"missing-return", noReturnValue},
      {"null-to-nonnull", nullToNonnull},
      {"pointer-overflow", pointerOverflow},
  };
  const auto found = argc == 2 ? faults.find(argv[1]) : faults.end();
  if (found == faults.end()) {
    std::fprintf(stderr, "usage: zelk_sanitizer_canary FAULT (one of:");
    for (const auto& [name, fn] : faults) std::fprintf(stderr, " %.*s", static_cast<int>(name.size()), name.data());
    std::fprintf(stderr, ")\n");
    return 2;
  }
  const int v = found->second();
  std::printf("canary %s ran to its end unnoticed (%d)\n", argv[1], v);
  return 0;
}
