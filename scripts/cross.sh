#!/usr/bin/env bash
# Builds for the hub's ARM processors on this (x86_64 Debian 12) machine, and tests the result
# under emulation.
#   scripts/cross.sh arm64|armhf          the service, the CLI, the simulator and the tests in
#                                         build-<arch>/, and the package
#                                         build-<arch>/zelktavo_<version>-<revision>_<arch>.deb
#   scripts/cross.sh arm64|armhf test     also runs the test suite with the target's executables
#                                         under qemu-user, against this machine's own mosquitto
#   scripts/cross.sh arm64|armhf demo     also runs the package's programs, unpacked into
#                                         build-<arch>/root, under qemu-user against this
#                                         machine's mosquitto and the target's simulator, and asks
#                                         them the README demo's commands
#   scripts/cross.sh arm64|armhf cost     also counts the target service's instructions per
#                                         room-list answer and per site update under qemu-user
#                                         (bench_cost, built for this machine in build-bench/)
#
# Installs what is missing: the cross compiler (crossbuild-essential-<arch>), the libraries as the
# same Debian packages for the target architecture (multiarch: dpkg --add-architecture), and
# qemu-user. Debian's libsimdjson-dev cannot be installed for two architectures at once, so only
# the target's shared library (libsimdjson14:<arch>) is installed beside this machine's header
# (cmake/toolchains/simdjson). The package is built as scripts/package.sh builds it (dpkg-buildflags
# for the target, manual pages), with its architecture and dependencies read for the target.
#
# Under emulation everything runs several times slower: ZELK_TEST_TIME_FACTOR (default 10 here)
# multiplies the tests' bounds that assume native speed; the tests that cannot run under
# emulation skip themselves and say why.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: scripts/cross.sh arm64|armhf [test|demo|cost]" >&2; }
arch=${1:-}
mode=${2:-}
case "$arch" in
  arm64) triplet=aarch64-linux-gnu; qemu=qemu-aarch64 ;;
  armhf) triplet=arm-linux-gnueabihf; qemu=qemu-arm ;;
  *) usage; exit 2 ;;
esac
case "$mode" in
  "" | test | demo | cost) ;;
  *) usage; exit 2 ;;
esac

# This machine's own tools: the package's (scdoc, dpkg-dev, lintian, file), and for the tests
# mosquitto and the test programs they start natively.
if [ "$mode" = test ]; then
  bash scripts/install-deps.sh --package --test
elif [ "$mode" = cost ]; then
  bash scripts/install-deps.sh --package --test --bench
else
  bash scripts/install-deps.sh --package
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
target_packages=(
  "crossbuild-essential-$arch" qemu-user
  "libmosquitto-dev:$arch" "libssl-dev:$arch" "libboost-dev:$arch" "libsimdjson14:$arch"
  "libspdlog-dev:$arch" "libfmt-dev:$arch" "uuid-dev:$arch" "libsystemd-dev:$arch"
  "libgtest-dev:$arch" "libgmock-dev:$arch"
)
missing=()
for p in "${target_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    echo "cross.sh: adding the $arch architecture to dpkg" >&2
    $SUDO dpkg --add-architecture "$arch"
  fi
  echo "cross.sh: installing ${missing[*]}" >&2
  $SUDO apt-get update -qq >/dev/null
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# DEB_HOST_*: dpkg-buildflags gives the target's flags, and dpkg-shlibdeps reads the target's
# libraries for the package's dependencies.
eval "$(CC="$triplet-gcc" dpkg-architecture -a "$arch" -s 2>/dev/null)"

build="build-$arch"
start=$(date +%s)
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/$triplet.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELK_PACKAGE=ON -DZELK_LINE_TABLES=ON -DZELK_WERROR=ON \
  -DZELK_BUILD_TESTS=ON -DZELK_BUILD_BENCH=OFF -DZELK_BUILD_FUZZ=OFF \
  -DCPACK_DEBIAN_PACKAGE_ARCHITECTURE="$arch" >/dev/null
rm -f "$build"/zelktavo_*.deb
cmake --build "$build" -j"$(nproc)" --target package >&2
deb=$(ls "$build"/zelktavo_*_"$arch".deb)
echo "cross.sh: $deb built in $(( $(date +%s) - start )) s" >&2
dpkg-deb -f "$deb" Package Version Architecture Depends >&2
file "$build/zelktavo" "$build/zelktavo-cli" >&2

if [ "$mode" = test ]; then
  test_start=$(date +%s)
  # Two tests per core, as natively; each emulated process keeps a core busy more of the time,
  # and the bounds grow by the time factor.
  ZELK_TEST_TIME_FACTOR=${ZELK_TEST_TIME_FACTOR:-10} \
    ctest --test-dir "$build" --output-on-failure -j"$(( 2 * $(nproc) ))" --timeout 3000 \
    ${ZELK_CROSS_TESTS:+-R "$ZELK_CROSS_TESTS"}
  echo "cross.sh: tests under $qemu passed in $(( $(date +%s) - test_start )) s" >&2
fi

if [ "$mode" = demo ]; then
  root="$build/root"
  rm -rf "$root"
  dpkg-deb -x "$deb" "$root"
  tmp="$(mktemp -d "${TMPDIR:-/tmp}/zelktavo-cross.XXXXXX")"
  pids=()
  cleanup() {
    for pid in "${pids[@]+"${pids[@]}"}"; do kill -TERM "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$tmp"
  }
  trap cleanup EXIT
  # Waits until file $1 has a line matching $2 while process $3 lives (at most $4 tenths of a s).
  wait_line() {
    for _ in $(seq "$4"); do
      grep -q "$2" "$1" 2>/dev/null && return 0
      kill -0 "$3" 2>/dev/null || return 1
      sleep 0.1
    done
    return 1
  }
  port=$((20000 + RANDOM % 40000))
  printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$port" >"$tmp/mosquitto.conf"
  "$(command -v mosquitto || echo /usr/sbin/mosquitto)" -c "$tmp/mosquitto.conf" >"$tmp/mosquitto.log" 2>&1 &
  pids+=($!)
  wait_line "$tmp/mosquitto.log" "running" "${pids[-1]}" 100 || { cat "$tmp/mosquitto.log" >&2; exit 1; }
  mkfifo "$tmp/sim.in"
  exec 4<>"$tmp/sim.in"
  "$qemu" "$build/tools/zelkora-sim/zelkora-sim" --site examples/site.json --port 0 <"$tmp/sim.in" >"$tmp/sim.out" 2>&1 &
  pids+=($!)
  wait_line "$tmp/sim.out" "^[0-9]" "${pids[-1]}" 300 || { cat "$tmp/sim.out" >&2; exit 1; }
  sim_port=$(head -n 1 "$tmp/sim.out")
  cat >"$tmp/config.json" <<EOF
{"instance_address":"1","mqtt_server_uri":"tcp://127.0.0.1:$port","mqtt_client_id_prefix":"zelktavo",
 "zelk_host":"127.0.0.1:$sim_port","log_level":"info","log_format":"text"}
EOF
  "$qemu" "$root/usr/bin/zelktavo" --version
  "$qemu" "$root/usr/bin/zelktavo" -c "$tmp/config.json" 2>"$tmp/service.log" &
  pids+=($!)
  wait_line "$tmp/service.log" "Connection established with MQTT broker" "${pids[-1]}" 600 ||
    { cat "$tmp/service.log" >&2; exit 1; }
  cli=("$qemu" "$root/usr/bin/zelktavo-cli" -c "$tmp/config.json" --timeout 20)
  for command in "rooms" "health" "mode away" "shortcut 1"; do
    echo "cross.sh: zelktavo-cli $command (the package's $arch programs under $qemu)" >&2
    # shellcheck disable=SC2086  # the command's words
    "${cli[@]}" $command
  done
fi
if [ "$mode" = cost ]; then
  # The counting program and its plugin run on this machine; only the service is the target's.
  cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELK_BUILD_BENCH=ON >/dev/null
  cmake --build build-bench -j"$(nproc)" --target bench_cost >&2
  build-bench/bench/cost/bench_cost --service "$build/zelktavo" --emulator "$qemu"
fi
echo "$deb"
