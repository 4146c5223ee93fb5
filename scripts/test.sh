#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite, then builds and runs it again under
# AddressSanitizer and under ThreadSanitizer, each with part of UndefinedBehaviorSanitizer's checks
# (cmake/sanitizers.cmake says which and why). Exits non-zero on any failure or sanitizer report.
#
# Build directories: build (plain), build-asan, build-tsan. Benchmarks and fuzz targets are left out
# of the sanitizer builds. ZELK_TEST_SANITIZERS=0 skips the sanitizers for a quick local run;
# =address or =thread runs only that one.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --test
jobs=$(nproc)
# Tests run two per core: most spend their time waiting on sockets, child processes and the
# settings' milliseconds. The few that keep a core busy take two slots each
# (tests/cpu_bound.cmake), so no more of them run at once than there are cores. ZELK_TEST_JOBS
# sets another number of tests at once.
test_jobs=${ZELK_TEST_JOBS:-$((2 * jobs))}
slots_per_core=$(( test_jobs / jobs > 1 ? test_jobs / jobs : 1 ))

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
# is the optimised code as it ships (g++), with line tables only for debug information
# (ZELK_LINE_TABLES: the same machine code, a quarter less to compile). The sanitizer builds use
# clang 16: it compiles them in about two thirds of gcc's CPU time (half, under ThreadSanitizer),
# and its sanitizers are the ones gcc's runtimes come from.
configure() {
  if [ "$1" = plain ]; then
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELK_WERROR=ON -DZELK_LINE_TABLES=ON >/dev/null
  else
    CC=clang-16 CXX=clang++-16 cmake -S . -B "$(dir_of "$1")" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DZELK_SANITIZE="$1" -DZELK_BUILD_BENCH=OFF -DZELK_BUILD_FUZZ=OFF -DZELK_WERROR=ON >/dev/null
  fi
}

# Every sanitizer report ends the process with a failure; suppressions only for dependencies'
# known false positives, each explained in its file. Child processes (the service under test,
# the simulator) inherit the same options.
# The symbolizer is named by its full path: found through PATH, clang 16's runtimes took the
# llvm-symbolizer of Debian's default LLVM for an invalid one and said so on standard error each
# time a suppression was matched, which hangs a service under test whose standard error is
# blocked on purpose. None installed: reports name addresses and modules only.
symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
sym=""
[ -z "$symbolizer" ] || sym=":external_symbolizer_path=$(readlink -f "$symbolizer")"
run_suite() {
  ASAN_OPTIONS="halt_on_error=1:detect_leaks=1$sym" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1$sym" \
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$(pwd)/tests/sanitizers/tsan.supp$sym" \
  ZELK_TEST_SLOTS_PER_CORE=$slots_per_core \
    ctest --test-dir "$(dir_of "$1")" --output-on-failure -j"$test_jobs" --timeout 300
}

# The sanitizer builds, one after the other, at a lower priority: they start with the plain build
# and take the cores it leaves idle (its links and its largest units run alone at its end), then
# those the suites leave idle. Each build's outcome (status, then when it ended) goes to a file its
# suite waits for.
build_variants() {
  for v in "$@"; do
    local dir
    dir=$(dir_of "$v")
    if nice -n 10 cmake --build "$dir" -j"$jobs" >"$dir/test-sh-build.log" 2>&1; then
      echo "0 $SECONDS" >"$dir/test-sh-build.status.new"
      mv "$dir/test-sh-build.status.new" "$dir/test-sh-build.status"
    else
      echo "1 $SECONDS" >"$dir/test-sh-build.status.new"
      mv "$dir/test-sh-build.status.new" "$dir/test-sh-build.status"
      return 1
    fi
  done
}

# Waits for a sanitizer build started by build_variants; fails when it failed or never ended.
wait_built() {
  local dir status ended
  dir=$(dir_of "$1")
  while [ ! -e "$dir/test-sh-build.status" ] && kill -0 "$builder" 2>/dev/null; do sleep 1; done
  read -r status ended <"$dir/test-sh-build.status" || status=1
  if [ "$status" != 0 ]; then
    tail -n 60 "$dir/test-sh-build.log"
    echo "test.sh: the $1 build failed (whole log: $dir/test-sh-build.log)" >&2
    return 1
  fi
  echo "test.sh: $1 build done at ${ended} s"
}

for stage in "${stages[@]}"; do
  configure "$stage"
  rm -f "$(dir_of "$stage")/test-sh-build.status"
done
builder=""
if [ ${#variants[@]} -gt 0 ]; then
  build_variants "${variants[@]}" &
  builder=$!
  # A failure ends the run only once the builds running in the background have ended too.
  trap 'wait "$builder" 2>/dev/null || true' EXIT
fi
cmake --build build -j"$jobs"
echo "test.sh: plain build $SECONDS s"

for stage in "${stages[@]}"; do
  [ "$stage" = plain ] || wait_built "$stage"
  started=$SECONDS
  status=0
  run_suite "$stage" || status=$?
  echo "test.sh: $stage suite $((SECONDS - started)) s (${SECONDS} s in all)"
  [ "$status" -eq 0 ] || exit "$status"
done
