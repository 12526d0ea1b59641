#!/usr/bin/env bash
# The Wine session that the Windows tests share, as the setup and cleanup of ctest's fixture
# "wine" (tests/windows/CMakeLists.txt):
#   wine-session.sh start WINE64 WINESERVER   makes the prefix WINEPREFIX unless it is ready,
#                                             then starts one persistent wineserver, warmed up
#   wine-session.sh stop WINE64 WINESERVER    stops that server and waits for it to end
# WINEPREFIX, WINEARCH and the rest come from scripts/test-windows.sh.
set -euo pipefail
. "$(dirname "$0")/wine-fixed-layout.sh"
action=$1
wine64=$2
wineserver=$3
: "${WINEPREFIX:?WINEPREFIX is not set (scripts/test-windows.sh sets it)}"

if [ "$action" = stop ]; then
    "$wineserver" -k >/dev/null 2>&1 || true
    "$wineserver" -w >/dev/null 2>&1 || true
    exit 0
fi

# Output goes to a file: the Wine processes started here inherit it and outlive this script,
# and had they ctest's pipe, ctest would wait for them.
log=$(mktemp "${TMPDIR:-/tmp}/qv-wine-session.XXXXXX")
trap 'rm -f "$log"' EXIT
if [ ! -f "$WINEPREFIX/.qv-ready" ]; then
    echo "Creating the Wine prefix in $WINEPREFIX"
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    "$wine64" wineboot -i </dev/null >>"$log" 2>&1
    # A crashing program ends at once instead of waiting in Wine's crash dialog for the time-out.
    "$wine64" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
        </dev/null >>"$log" 2>&1
    "$wineserver" -w
    # A prefix that wineboot left incomplete (a full disk, say) would otherwise show up as every
    # test timing out; it is said here, and not marked ready, so the next run makes it afresh.
    "$wine64" cmd /c echo ready </dev/null >"$WINEPREFIX/.qv-check" 2>>"$log" || true
    answer=$(tr -d '\r' <"$WINEPREFIX/.qv-check")
    if [ ! -f "$WINEPREFIX/drive_c/windows/system32/kernel32.dll" ] || [ "$answer" != ready ]; then
        echo "The new Wine prefix in $WINEPREFIX is incomplete (cmd answered '$answer');" \
            "free space there: $(df -h --output=avail "$WINEPREFIX" | tail -1)" >&2
        "$wineserver" -k >/dev/null 2>&1 || true
        exit 1
    fi
    "$wineserver" -w
    touch "$WINEPREFIX/.qv-ready"
fi

# One persistent server for the whole run, started and warmed up here: started by the first
# test, it would make that test slow.
"$wineserver" -p </dev/null >>"$log" 2>&1 || true  # one may run already
"$wine64" cmd /c exit </dev/null >>"$log" 2>&1
