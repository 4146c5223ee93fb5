#!/usr/bin/env bash
# Builds the Debian package and checks it with lintian.
#
#   scripts/package.sh        prints the path of build-pkg/zelktavo_<version>-<revision>_<arch>.deb
#
# The package has a build directory of its own (build-pkg/, or the one ZELK_PKG_BUILD_DIR names),
# configured without tests, benchmarks and fuzz targets, so it compiles only what the package
# holds, and with ZELK_PACKAGE on: dpkg-buildflags' flags with Debian's hardening (fortify, stack
# protector, relro, bind-now) and the manual pages from packaging/man. Installs what is missing
# first (scripts/install-deps.sh --package). Exits non-zero when lintian reports an error or a
# warning; its overrides are packaging/debian/lintian-overrides.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --package
build="${ZELK_PKG_BUILD_DIR:-build-pkg}"

# Line tables only (-g1): the package's binaries are stripped, and the code is the same.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELK_PACKAGE=ON -DZELK_LINE_TABLES=ON \
  -DZELK_BUILD_TESTS=OFF -DZELK_BUILD_BENCH=OFF -DZELK_BUILD_FUZZ=OFF >/dev/null
rm -f "$build"/zelktavo_*.deb
cmake --build "$build" -j"$(nproc)" --target package >&2
deb=$(ls "$build"/zelktavo_*.deb)

echo "package.sh: lintian $deb" >&2
lintian --fail-on error,warning "$deb" >&2
echo "package.sh: lintian reports no error and no warning" >&2
echo "$deb"
