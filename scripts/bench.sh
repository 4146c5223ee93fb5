#!/usr/bin/env bash
# Installs what is missing, builds the benchmarks into build-bench/ (-DZELK_BUILD_BENCH=ON) and
# runs every benchmark program, or only those whose names contain one of the given words:
#   scripts/bench.sh                 all
#   scripts/bench.sh adapter         bench_adapter_roundtrip
# The figures depend on the machine and on what else runs on it; run on a quiet machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build="${ZELK_BUILD_DIR:-build-bench}"  # another build directory can be named
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELK_BUILD_BENCH=ON >/dev/null

mapfile -t all < <(cat bench/*/CMakeLists.txt | sed -n 's/^ *add_executable( *\(bench_[A-Za-z0-9_]*\).*/\1/p' | sort)
selected=()
for t in "${all[@]}"; do
  if [ $# -eq 0 ]; then selected+=("$t"); continue; fi
  for w in "$@"; do
    if [[ "$t" == *"$w"* ]]; then selected+=("$t"); break; fi
  done
done
if [ ${#selected[@]} -eq 0 ]; then
  echo "bench.sh: no benchmark matches; there are: ${all[*]}" >&2
  exit 2
fi

cmake --build "$build" --target "${selected[@]}" -j"$(nproc)"
for t in "${selected[@]}"; do
  exe="$(find "$build/bench" -type f -name "$t" -perm -u+x | head -n 1)"
  echo "== $t"
  "$exe"
done
