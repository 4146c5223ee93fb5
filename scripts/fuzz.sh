#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for the given time, one after another at the lowest
# priority. New crash, timeout, leak and out-of-memory inputs are minimised into
# fuzz/<name>/regressions/; inputs that only add coverage go to the build directory's work
# corpus, not to the repository. Prints executions and coverage per target.
#
#   scripts/fuzz.sh [seconds per target = 60] [target ...]     targets: address message document config readers
#
# Environment: ZELK_FUZZ_BUILD (build directory, default build-fuzz beside the repository's build),
# ZELK_FUZZ_CXX / ZELK_FUZZ_CC (compiler, default the newest clang++-NN >= 16 found).
# Exits non-zero when a target found something or a stored regression input still fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(address message document config readers)

build=${ZELK_FUZZ_BUILD:-$root/build-fuzz}
bash scripts/install-deps.sh --fuzz

# libstdc++ 12's std::expected needs clang 16 or newer; clang 14 (Debian's default) cannot build us.
pick_clang() {
  for v in 19 18 17 16; do
    if command -v "clang++-$v" >/dev/null && command -v "clang-$v" >/dev/null; then
      echo "clang-$v clang++-$v"
      return
    fi
  done
}
if [ -z "${ZELK_FUZZ_CXX:-}" ]; then
  read -r cc cxx < <(pick_clang) || true
  if [ -z "${cxx:-}" ]; then
    echo "fuzz.sh: needs clang 16 or newer with its runtime (Debian: clang-16 libclang-rt-16-dev)" >&2
    exit 2
  fi
else
  cxx=$ZELK_FUZZ_CXX
  cc=${ZELK_FUZZ_CC:-${cxx/clang++/clang}}
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=$cc CXX=$cxx cmake -S "$root" -B "$build" -DZELK_BUILD_FUZZ=ON -DZELK_BUILD_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
nice -n 19 cmake --build "$build" -j2 --target "${targets[@]/#/fuzz_}"

# Reports go to stderr; the model's plain prints (a "hub" notification's decoding error) go
# to stdout, which is dropped.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
sym=$(command -v "llvm-symbolizer-${cxx##*-}" || command -v llvm-symbolizer || true)
[ -n "$sym" ] && export ASAN_SYMBOLIZER_PATH=$sym UBSAN_SYMBOLIZER_PATH=$sym

status=0
summary=()
for name in "${targets[@]}"; do
  bin="$build/fuzz/$name/fuzz_$name"
  seeds="$root/fuzz/$name/corpus"
  regressions="$root/fuzz/$name/regressions"
  work="$build/fuzz-work/$name"
  mkdir -p "$work/corpus" "$work/artifacts" "$regressions"

  # Stored regression inputs must pass before new ones are looked for.
  mapfile -t stored < <(find "$regressions" -type f ! -name '.*' | sort)
  if [ ${#stored[@]} -gt 0 ]; then
    if ! "$bin" -runs=1 "${stored[@]}" >/dev/null 2>"$work/regressions.log"; then
      echo "== $name: a stored regression input still fails; see $work/regressions.log" >&2
      grep -E "^==[0-9]+==ERROR|broken property|SUMMARY|^    #[0-9]+ " "$work/regressions.log" | head -20 >&2 || true
      status=1
      summary+=("$name: stored regression fails")
      continue
    fi
  fi

  # libFuzzer stops at the first finding; run again for what is left of the time, at most a few
  # findings per target (the same fault tends to be found again at once).
  deadline=$((SECONDS + seconds))
  runs=0 execs=0 cov=0 ft=0 findings=0
  while [ $SECONDS -lt $deadline ] && [ $findings -lt 3 ]; do
    left=$((deadline - SECONDS))
    log="$work/run-$runs.log"
    rm -f "$work/artifacts"/*
    set +e
    nice -n 19 "$bin" -max_total_time="$left" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" "$seeds" >/dev/null 2>"$log"
    rc=$?
    set -e
    runs=$((runs + 1))
    n=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$' | tail -1 || true)
    execs=$((execs + ${n:-0}))
    line=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -1 || true)
    c=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$line")
    f=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$line")
    [ -n "$c" ] && [ "$c" -gt "$cov" ] && cov=$c
    [ -n "$f" ] && [ "$f" -gt "$ft" ] && ft=$f
    [ $rc -eq 0 ] && break

    # A finding: minimise it and keep it under a name that tells its kind and content.
    found=0
    for art in "$work/artifacts"/*; do
      [ -f "$art" ] || continue
      found=1
      kind=$(basename "$art" | cut -d- -f1)
      small="$work/min-$(basename "$art")"
      nice -n 19 "$bin" -minimize_crash=1 -max_total_time=60 -timeout=10 -runs=100000 \
        -exact_artifact_path="$small" "$art" >/dev/null 2>"$work/minimise.log" || true
      [ -s "$small" ] || cp "$art" "$small"
      keep="$regressions/$kind-$(sha1sum "$small" | cut -c1-16)"
      cp "$small" "$keep"
      echo "== $name: $kind input kept as ${keep#"$root/"}; report in $log" >&2
      grep -E "^==[0-9]+==ERROR|broken property|SUMMARY|^    #[0-9]+ " "$log" | head -20 >&2 || true
    done
    if [ $found -eq 0 ]; then
      echo "== $name: libFuzzer ended with status $rc without an input; see $log" >&2
      status=1
      break
    fi
    findings=$((findings + 1))
    status=1
  done
  entry="$name: executions $execs, cov $cov, ft $ft, corpus $(find "$work/corpus" -type f | wc -l) work inputs"
  [ $findings -gt 0 ] && entry+=", findings $findings"
  summary+=("$entry")
  echo "== $entry"
done

echo "== fuzz summary (${seconds}s per target)"
printf '   %s\n' "${summary[@]}"
exit $status
