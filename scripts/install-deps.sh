#!/usr/bin/env bash
# Installs the build and test stack from Debian packages when something is missing.
# Idempotent and quiet when everything is present; runs apt-get update only when it must install.
#   scripts/install-deps.sh           the build, test and run stack
#   scripts/install-deps.sh --fuzz    also the compiler the fuzz targets need
set -euo pipefail

PACKAGES=(
  build-essential dpkg-dev cmake pkg-config mold
  libmosquitto-dev libssl-dev openssl
  libboost-dev
  libsimdjson-dev
  libspdlog-dev libfmt-dev
  uuid-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  mosquitto mosquitto-clients
  tinyproxy
  clang libclang-rt-14-dev
  python3
)
# libstdc++ 12's std::expected needs clang 16 or newer for the libFuzzer build.
if [ "${1:-}" = "--fuzz" ]; then
  PACKAGES+=(clang-16 libclang-rt-16-dev)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
