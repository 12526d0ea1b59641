#!/usr/bin/env bash
# Installs what is missing, builds, and starts QV Norvane.
#
# Started from a source checkout, the program keeps its data folder, its settings and its
# log-on entry in a home of its own, build/run-home/ (QV_RUN_HOME elsewhere), as the demo does:
# a try-out leaves nothing in your own home, and no log-on entry there that points into build/.
# Your own OAuth client (~/.config/qv-norvane/credentials.json) is copied in when it is there.
# QV_RUN_REAL_HOME=1 runs it with your own folders instead.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
QV_BUILD_TARGET=qv-norvane "$root/scripts/build.sh"
build=${QV_BUILD_DIR:-$root/build}
if [ "${QV_RUN_REAL_HOME:-0}" != 1 ]; then
    home=${QV_RUN_HOME:-$build/run-home}
    own_client=${XDG_CONFIG_HOME:-$HOME/.config}/qv-norvane/credentials.json
    mkdir -p "$home/data" "$home/config/qv-norvane"
    if [ -f "$own_client" ] && [ ! -e "$home/config/qv-norvane/credentials.json" ]; then
        cp "$own_client" "$home/config/qv-norvane/credentials.json"
    fi
    export XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config"
    unset APPDATA
fi
exec "$build/src/app/qv-norvane"
