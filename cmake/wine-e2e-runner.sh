#!/usr/bin/env bash
# Runs one of the Linux build's end-to-end programs of the real Windows program for ctest:
#   wine-e2e-runner.sh WINE64 WINESERVER WINDOWS_BUILD PROGRAM
# (tests/windows/CMakeLists.txt). The program, its installer and the update fixtures come from
# the Windows build folder, where scripts/build-windows.sh gathers them. The server and its
# desktop process of the other tests were started without a display; a window shows only on a
# desktop started with one, so each program gets the server afresh inside an Xvfb of its own.
# QV_SCREENSHOT (where wine_e2e saves the window) and QV_XVFB_FIRST_NUMBER (where the search
# for a free display begins) may be set by the caller.
set -euo pipefail
. "$(dirname "$0")/wine-fixed-layout.sh"
wine64=$1
wineserver=$2
build=$3
program=$4
: "${WINEPREFIX:?WINEPREFIX is not set (scripts/test-windows.sh sets it)}"
[ -x "$program" ] || { echo "$program is not built: build the Linux build first (scripts/build.sh)" >&2; exit 1; }
installers=("$build"/QV-Norvane-Setup-*.exe)
[ -f "$build/dist/qv-norvane.exe" ] && [ -f "${installers[0]}" ] ||
    { echo "no program or installer in $build: scripts/build-windows.sh makes them" >&2; exit 1; }

# Wine sets APPDATA itself, to the prefix's own folder.
win_appdata=$("$wine64" cmd /c echo %APPDATA% </dev/null 2>/dev/null | tr -d '\r')
export QV_WINE64=$wine64 QV_WINESERVER=$wineserver
QV_WINE_APPDATA=$("$wine64" winepath -u "$win_appdata" </dev/null 2>/dev/null)
QV_WINE_USER=$("$wine64" cmd /c echo %USERNAME% </dev/null 2>/dev/null | tr -d '\r')
export QV_WINE_APPDATA QV_WINE_USER
export QV_WINE_HOME="$WINEPREFIX/drive_c/users/$QV_WINE_USER"
export QV_WINDOWS_DIST=$build/dist
export QV_WINDOWS_INSTALLER=${installers[0]}
export QV_WINDOWS_UPDATE_FIXTURES=$build/tests/windows
export QV_SCREENSHOT=${QV_SCREENSHOT:-$build/wine-window.png}
xvfb_number=(-a)
if [ -n "${QV_XVFB_FIRST_NUMBER:-}" ]; then xvfb_number=(-a -n "$QV_XVFB_FIRST_NUMBER"); fi

stop_server() {
    "$wineserver" -k >/dev/null 2>&1 || true
    "$wineserver" -w >/dev/null 2>&1 || true
}
stop_server
# Through a file, as cmake/wine-test-runner.sh does: Wine's helpers outlive the program.
out=$(mktemp "${TMPDIR:-/tmp}/qv-wine-e2e.XXXXXX")
status=0
xvfb-run "${xvfb_number[@]}" -s "-screen 0 1024x768x24 -nolisten tcp" "$program" </dev/null >"$out" 2>&1 || status=$?
stop_server
cat "$out"
rm -f "$out"
exit "$status"
