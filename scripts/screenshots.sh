#!/usr/bin/env bash
# Renders the main window and both information pop-ups to PNG files, without a desktop:
#   scripts/screenshots.sh [output folder]     (default: ./screenshots)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-screenshots}
build=${QV_BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=${QV_BUILD_TYPE:-RelWithDebInfo} >/dev/null
cmake --build "$build" -j"$(nproc)" --target qv-screenshots
mkdir -p "$out"
QT_QPA_PLATFORM=offscreen "$build/tools/screenshots/qv-screenshots" "$(cd "$out" && pwd)"
ls -1 "$out"/*.png
