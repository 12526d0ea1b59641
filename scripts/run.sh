#!/usr/bin/env bash
# Installs what is missing, builds, and starts QV Norvane.
#
# Started from a source checkout, the program keeps its data folder, its settings and its
# log-on entry in a home of its own, build/run-home/ (QV_RUN_HOME elsewhere), as the demo does:
# a try-out leaves nothing in your own home, and no log-on entry there that points into build/.
# Your own OAuth client (~/.config/qv-norvane/credentials.json) is copied in whenever it differs
# from the copy there. QV_RUN_REAL_HOME=1 runs it with your own folders instead.
# Only what building and running needs is installed; the tests' tool chain is scripts/test.sh's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" --run
# Without the tests and benchmarks, whose packages may not be installed.
QV_BUILD_TARGET=qv-norvane "$root/scripts/build.sh" -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF
build=${QV_BUILD_DIR:-$root/build}
if [ "${QV_RUN_REAL_HOME:-0}" != 1 ]; then
    home=${QV_RUN_HOME:-$build/run-home}
    own_client=${XDG_CONFIG_HOME:-$HOME/.config}/qv-norvane/credentials.json
    mkdir -p "$home/data" "$home/config/qv-norvane"
    copy=$home/config/qv-norvane/credentials.json
    # A client replaced at home since the last start replaces the copy; the copy is the user's
    # own secret, so it is readable by the user alone.
    if [ -f "$own_client" ] && ! cmp -s "$own_client" "$copy"; then
        install -m 600 "$own_client" "$copy.tmp"
        mv -f "$copy.tmp" "$copy"
    fi
    export XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config"
    unset APPDATA
fi
exec "$build/src/app/qv-norvane"
