#!/usr/bin/env bash
# Installs what is missing, builds the service and the simulator, and runs the whole bridge for
# the given time (default 10 minutes) under mixed load with periodic broker and core-service
# restarts; prints what it measured at the end.
#   scripts/soak.sh [minutes=10]
# Environment: ZELK_SOAK_BROKER_EVERY / ZELK_SOAK_HUB_EVERY (restart periods in seconds).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --test
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target zelktavo zelkora-sim -j"$(nproc)" >/dev/null
exec python3 scripts/soak.py "${1:-10}"
