#!/usr/bin/env bash
# Installs what is missing, builds the service and runs it in the foreground (Ctrl-C ends it).
#   scripts/run.sh [path/to/config.json]     default: examples/config.json
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target zelktavo -j"$(nproc)"
config="${1:-examples/config.json}"
exec build/zelktavo -c "$config"
