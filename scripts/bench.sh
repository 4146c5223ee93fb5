#!/usr/bin/env bash
# Installs what is missing, builds the benchmarks into build-bench/ (-DZELK_BUILD_BENCH=ON) and
# runs every benchmark program, or only those whose names contain one of the given words:
#   scripts/bench.sh                 all
#   scripts/bench.sh adapter         bench_adapter_roundtrip, bench_adapter_silence
#   scripts/bench.sh silence         bench_adapter_silence (about 2.5 minutes)
# The figures depend on the machine and on what else runs on it; run on a quiet machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --test --bench
# The adapter benchmarks measure the service beside a floor responder on Paho alone, a yardstick
# the service no longer needs: its libraries are installed here when missing, and the benchmarks
# run without that floor when they cannot be (ZELK_BENCH_PAHO=0 leaves them, and it, out).
if [ "${ZELK_BENCH_PAHO:-1}" != 0 ]; then
  paho=()
  for p in libpaho-mqttpp-dev libpaho-mqtt-dev; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || paho+=("$p")
  done
  if [ ${#paho[@]} -gt 0 ]; then
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    echo "bench.sh: installing ${paho[*]} for the Paho floor" >&2
    export DEBIAN_FRONTEND=noninteractive
    if ! $SUDO apt-get install -y -qq --no-install-recommends "${paho[@]}" >/dev/null 2>&1; then
      { $SUDO apt-get update -qq && $SUDO apt-get install -y -qq --no-install-recommends "${paho[@]}"; } >/dev/null ||
        echo "bench.sh: Paho could not be installed; the benchmarks run without the Paho floor" >&2
    fi
  fi
fi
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
