#!/usr/bin/env bash
# Configures and builds the Linux build in build/ (idempotent; incremental after the first run).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QV_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=${QV_BUILD_TYPE:-RelWithDebInfo} "$@" >/dev/null
cmake --build "$build" -j"${QV_JOBS:-$(nproc)}" ${QV_BUILD_TARGET:+--target "$QV_BUILD_TARGET"}
