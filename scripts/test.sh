#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite, then builds and runs it again under
# AddressSanitizer+UndefinedBehaviorSanitizer and under ThreadSanitizer. Exits non-zero on any
# failure or sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 300
echo "test.sh: plain build and suite $SECONDS s"

# Then the same suite under the sanitizers, each in its own build directory and failing on the
# first report: ASan+UBSan (build-asan), then TSan (build-tsan). Benchmarks and fuzz targets are
# left out. ZELK_TEST_SANITIZERS=0 skips them for a quick local run (=address or =thread runs one).
sanitizers=${ZELK_TEST_SANITIZERS:-1}
case "$sanitizers" in
  0) exit 0 ;;
  1 | all) variants=(address thread) ;;
  address | thread) variants=("$sanitizers") ;;
  *) echo "test.sh: ZELK_TEST_SANITIZERS must be 0, 1, address or thread" >&2; exit 2 ;;
esac
for variant in "${variants[@]}"; do
  dir=build-asan
  [ "$variant" = thread ] && dir=build-tsan
  start=$SECONDS
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELK_SANITIZE="$variant" \
    -DZELK_BUILD_BENCH=OFF -DZELK_BUILD_FUZZ=OFF >/dev/null
  cmake --build "$dir" -j"$jobs"
  built=$SECONDS
  # Every report ends the process with a failure; suppressions only for dependencies' known
  # false positives, each explained in its file.
  ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$(pwd)/tests/sanitizers/tsan.supp" \
    ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 300
  echo "test.sh: $variant build $((built - start)) s, suite $((SECONDS - built)) s"
done
