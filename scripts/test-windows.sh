#!/usr/bin/env bash
# Cross-builds the plain-C++ layers for Windows with mingw-w64 and runs their tests under Wine,
# in a Wine prefix of their own inside the build folder (created on the first run, reused after).
# Arguments go to cmake (scripts/test.sh passes -DQV_WARNINGS_AS_ERRORS=ON).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QV_WINDOWS_BUILD_DIR:-$root/build-windows}

cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=${QV_BUILD_TYPE:-RelWithDebInfo} "$@" >/dev/null
cmake --build "$build" -j"${QV_JOBS:-$(nproc)}"

# Debian's wine64 keeps its loader and server out of PATH.
pick() {
    for candidate in "$@"; do
        if [ -x "$candidate" ]; then echo "$candidate"; return 0; fi
        if command -v "$candidate" >/dev/null 2>&1; then command -v "$candidate"; return 0; fi
    done
    echo "none of: $*" >&2
    return 1
}
wine64=$(pick /usr/lib/wine/wine64 wine64 wine)
wineserver=$(pick /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver wineserver)

export WINEPREFIX="$build/wine-prefix"
export WINEARCH=win64
export WINEDEBUG=-all
# No Mono or Gecko install prompts while the prefix is made: nothing here needs them.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "Creating the Wine prefix in $WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    "$wine64" wineboot -i </dev/null >/dev/null 2>&1
    "$wineserver" -w
fi

# One persistent server for the whole run, started and warmed up with its output away from
# ours: a server started by the first test would inherit ctest's pipes and keep ctest waiting
# after the tests have ended.
"$wineserver" -p </dev/null >/dev/null 2>&1
stop_server() { "$wineserver" -k >/dev/null 2>&1 || true; }
trap stop_server EXIT
"$wine64" cmd /c exit </dev/null >/dev/null 2>&1

cd "$build"
ctest --no-tests=error --output-on-failure -j"${QV_WINDOWS_TEST_JOBS:-4}"
