#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the Linux build, then the Windows
# layers cross-built with mingw-w64 and run under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
build=${QV_BUILD_DIR:-$root/build}
(cd "$build" && ctest --no-tests=error --output-on-failure -j"${QV_JOBS:-$(nproc)}")
if [ -x "$root/scripts/test-windows.sh" ]; then
    "$root/scripts/test-windows.sh"
fi
