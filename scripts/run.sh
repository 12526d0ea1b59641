#!/usr/bin/env bash
# Installs what is missing, builds, and starts QV Norvane.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
QV_BUILD_TARGET=qv-norvane "$root/scripts/build.sh"
exec "${QV_BUILD_DIR:-$root/build}/src/app/qv-norvane"
