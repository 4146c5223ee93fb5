#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite, then builds and runs it again under
# AddressSanitizer+UndefinedBehaviorSanitizer and under ThreadSanitizer. Exits non-zero on any
# failure or sanitizer report.
#
# Build directories: build (plain), build-asan, build-tsan. Benchmarks and fuzz targets are left out
# of the sanitizer builds. ZELK_TEST_SANITIZERS=0 skips the sanitizers for a quick local run;
# =address or =thread runs only that one.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

sanitizers=${ZELK_TEST_SANITIZERS:-1}
case "$sanitizers" in
  0) variants=() ;;
  1 | all) variants=(address thread) ;;
  address | thread) variants=("$sanitizers") ;;
  *) echo "test.sh: ZELK_TEST_SANITIZERS must be 0, 1, address or thread" >&2; exit 2 ;;
esac
stages=(plain ${variants[@]+"${variants[@]}"})

dir_of() {
  case "$1" in
    plain) echo build ;;
    address) echo build-asan ;;
    thread) echo build-tsan ;;
  esac
}

# Warnings in our own code are errors here (ZELK_WERROR), so none lands unnoticed. The plain build
# is the optimised code as it ships, with line tables only for debug information (ZELK_LINE_TABLES:
# the same machine code, a quarter less to compile).
configure() {
  if [ "$1" = plain ]; then
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELK_WERROR=ON -DZELK_LINE_TABLES=ON >/dev/null
  else
    cmake -S . -B "$(dir_of "$1")" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELK_SANITIZE="$1" \
      -DZELK_BUILD_BENCH=OFF -DZELK_BUILD_FUZZ=OFF -DZELK_WERROR=ON >/dev/null
  fi
}

# Every sanitizer report ends the process with a failure; suppressions only for dependencies'
# known false positives, each explained in its file. Child processes (the service under test,
# the simulator) inherit the same options.
run_suite() {
  ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$(pwd)/tests/sanitizers/tsan.supp" \
    ctest --test-dir "$(dir_of "$1")" --output-on-failure -j"$jobs" --timeout 300
}

configure plain
cmake --build build -j"$jobs"
echo "test.sh: plain build $SECONDS s"

# Each suite runs while the next variant builds in the background at a lower priority: the suites
# spend most of their time waiting on sockets and timers, and the build takes up the idle cores.
for i in "${!stages[@]}"; do
  stage=${stages[$i]}
  next=${stages[$((i + 1))]:-}
  builder=""
  if [ -n "$next" ]; then
    configure "$next"
    buildlog="$(dir_of "$next")/test-sh-build.log"
    nice -n 10 cmake --build "$(dir_of "$next")" -j"$jobs" >"$buildlog" 2>&1 &
    builder=$!
  fi
  started=$SECONDS
  status=0
  run_suite "$stage" || status=$?
  echo "test.sh: $stage suite $((SECONDS - started)) s (${SECONDS} s in all)"
  if [ -n "$builder" ]; then
    if ! wait "$builder"; then
      tail -n 60 "$buildlog"
      echo "test.sh: the $next build failed (whole log: $buildlog)" >&2
      exit 1
    fi
    echo "test.sh: $next build done (${SECONDS} s in all)"
  fi
  [ "$status" -eq 0 ] || exit "$status"
done
