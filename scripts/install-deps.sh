#!/usr/bin/env bash
# Installs from Debian packages what a job needs and is missing, and says what it installs.
#   scripts/install-deps.sh             building and running the service (scripts/run.sh): the
#                                       compiler, CMake, the libraries' development packages,
#                                       scdoc for the manual pages, and mosquitto for run.sh's demo
#   scripts/install-deps.sh --test      also what only the tests use (scripts/test.sh): GoogleTest,
#                                       tinyproxy, the openssl command, the mold linker, python3,
#                                       clang 16 and its sanitizer runtimes
#   scripts/install-deps.sh --bench     also Google Benchmark (scripts/bench.sh; with --test)
#   scripts/install-deps.sh --fuzz      also clang 16 and its runtime (scripts/fuzz.sh)
#   scripts/install-deps.sh --package   also lintian and file (scripts/package.sh)
# Options combine. Quiet when everything is present; runs apt-get update only when it must
# install, and uses sudo when not root.
#
# Daemons: installing mosquitto or tinyproxy would enable (and start) their system services; the
# tests and the demo start their own brokers and proxies on free ports. So no service is started
# during the installation (a policy-rc.d that refuses it, unless the machine has one already), and
# every service the installation enabled is disabled again afterwards (systemctl where systemd
# runs, else the unit's links and update-rc.d); one that was enabled before stays enabled.
set -euo pipefail

# Building and running (scripts/run.sh).
PACKAGES=(
  build-essential cmake pkg-config
  libmosquitto-dev libssl-dev
  libboost-dev
  libsimdjson-dev
  libspdlog-dev libfmt-dev
  uuid-dev
  libsystemd-dev
  scdoc
  mosquitto
)
# The sanitizer builds use clang: it compiles them in about two thirds of gcc's time.
TEST_PACKAGES=(libgtest-dev libgmock-dev tinyproxy openssl mold python3 clang-16 libclang-rt-16-dev)
BENCH_PACKAGES=(libbenchmark-dev)
# libstdc++ 12's std::expected needs clang 16 or newer for the libFuzzer build.
FUZZ_PACKAGES=(clang-16 libclang-rt-16-dev)
# dpkg-shlibdeps (dpkg-dev, with build-essential) and file read the package's dependencies.
PACKAGE_PACKAGES=(lintian file)

for arg in "$@"; do
  case "$arg" in
    --test) PACKAGES+=("${TEST_PACKAGES[@]}") ;;
    --bench) PACKAGES+=("${BENCH_PACKAGES[@]}") ;;
    --fuzz) PACKAGES+=("${FUZZ_PACKAGES[@]}") ;;
    --package) PACKAGES+=("${PACKAGE_PACKAGES[@]}") ;;
    *)
      echo "usage: scripts/install-deps.sh [--test] [--bench] [--fuzz] [--package]" >&2
      exit 2
      ;;
  esac
done

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

missing=()
for p in "${PACKAGES[@]}"; do
  installed "$p" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
apt_install=(apt-get install -y --no-install-recommends)

# What the installation will add: the packages named and what they pull in.
planned() {
  $SUDO "${apt_install[@]}" --simulate "${missing[@]}" 2>/dev/null | sed -n 's/^Inst \([^ ]*\) .*/\1/p'
}
echo "install-deps: missing ${missing[*]}" >&2
$SUDO apt-get update -qq >/dev/null
plan=$(planned) || true
if [ -z "$plan" ]; then
  # apt cannot plan it (a package unknown here, a conflict): let it say why.
  $SUDO "${apt_install[@]}" --simulate "${missing[@]}" >&2
  exit 1
fi
mapfile -t plan_list <<<"$plan"
echo "install-deps: installing ${#plan_list[@]} packages: ${plan_list[*]}" >&2

# The services enabled now: the links that `systemctl enable` (and deb-systemd-helper) and
# update-rc.d make, which exist whether or not systemd runs (in a container it does not).
systemd_running() { [ -d /run/systemd/system ]; }
enabled_services() {
  {
    find /etc/systemd/system -mindepth 2 -maxdepth 2 -path '*.wants/*.service' -printf '%f\n' 2>/dev/null |
      sed 's/\.service$//'
    find /etc/rc2.d /etc/rc3.d /etc/rc4.d /etc/rc5.d -name 'S*' -printf '%f\n' 2>/dev/null | sed 's/^S[0-9]*//'
  } | sort -u
}
enabled_before=$(enabled_services)

# No service starts while the packages are installed.
policy=/usr/sbin/policy-rc.d
own_policy=""
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# Made by zelktavo scripts/install-deps.sh for one installation: no service starts.\nexit 101\n' |
    $SUDO tee "$policy" >/dev/null
  $SUDO chmod 0755 "$policy"
  own_policy=1
fi
cleanup() { if [ -n "$own_policy" ]; then $SUDO rm -f "$policy"; fi; }
trap cleanup EXIT

if ! $SUDO "${apt_install[@]}" -qq "${missing[@]}" >/dev/null 2>&1; then
  echo "install-deps: apt-get install failed; again with its output:" >&2
  $SUDO "${apt_install[@]}" "${missing[@]}" >&2
fi

# A service that the installation enabled (mosquitto, tinyproxy, and cron with tinyproxy's
# logrotate) is stopped, should it have started, and disabled again.
while read -r svc; do
  [ -n "$svc" ] || continue
  if systemd_running; then
    $SUDO systemctl disable --now --quiet "$svc.service" 2>/dev/null || true
  else
    $SUDO systemctl disable --quiet "$svc.service" 2>/dev/null || true
    $SUDO find /etc/systemd/system -mindepth 2 -maxdepth 2 -path "*.wants/$svc.service" -delete 2>/dev/null || true
    if [ -x "/etc/init.d/$svc" ]; then
      $SUDO "/etc/init.d/$svc" stop >/dev/null 2>&1 || true
    fi
  fi
  if [ -x "/etc/init.d/$svc" ]; then
    $SUDO update-rc.d "$svc" disable >/dev/null 2>&1 || true
  fi
  echo "install-deps: the $svc service, enabled by its package, is disabled again (the tests start their own)" >&2
done < <(comm -13 <(echo "$enabled_before") <(enabled_services))
