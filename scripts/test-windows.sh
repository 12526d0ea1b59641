#!/usr/bin/env bash
# Builds the whole Windows program (scripts/build-windows.sh, signed with a test certificate made
# here) and tests it under Wine: the Windows-side tests of the layers, then the real
# qv-norvane.exe inside Xvfb against the Linux Google emulator (tests/e2e/wine_e2e.cpp), in a
# Wine prefix of its own inside the build folder (created on the first run, reused after).
#
# Needs the Linux build (scripts/build.sh) for the emulator and the end-to-end test program.
# Arguments go to cmake (scripts/test.sh passes -DQV_WARNINGS_AS_ERRORS=ON).
#
# --cold (first argument): the tests as on a machine where Wine has never run: a new home and
# cache folder (no fontconfig or Wine caches), a new prefix, so no wineserver of it running, and
# the page cache dropped where this user may; all of it removed afterwards. Several such runs
# may share one build folder. scripts/windows-cold-loop.sh repeats it under load.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export QV_WINDOWS_APP_BUILD_DIR=${QV_WINDOWS_APP_BUILD_DIR:-$root/build-windows-app}
build=$QV_WINDOWS_APP_BUILD_DIR
linux_build=${QV_BUILD_DIR:-$root/build}
mkdir -p "$build"
cold=""
if [ "${1:-}" = --cold ]; then
    cold=$(mktemp -d "$build/cold.XXXXXX")
    shift
fi

# A code-signing certificate of this build's own, unless one is configured: the program and
# the installer are tested signed, as they ship.
if [ -z "${QV_SIGN_CERT:-}" ]; then
    cert_dir=$build/test-signing
    if [ ! -f "$cert_dir/signer.crt" ]; then
        mkdir -p "$cert_dir"
        openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=QV Norvane Test Signer" \
            -addext extendedKeyUsage=codeSigning -keyout "$cert_dir/signer.key.tmp" \
            -out "$cert_dir/signer.crt.tmp" 2>/dev/null
        mv "$cert_dir/signer.key.tmp" "$cert_dir/signer.key"
        mv "$cert_dir/signer.crt.tmp" "$cert_dir/signer.crt"
    fi
    export QV_SIGN_CERT=$cert_dir/signer.crt QV_SIGN_KEY=$cert_dir/signer.key
fi
# A cold run tests the build as it is, which other cold runs may be testing at the same time.
if [ -z "$cold" ] || [ ! -f "$build/dist/qv-norvane.exe" ]; then
    "$root/scripts/build-windows.sh" "$@"
fi
for signed in "$build/dist/qv-norvane.exe" "$build"/QV-Norvane-Setup-*.exe; do
    osslsigncode verify -CAfile "$QV_SIGN_CERT" -in "$signed" >/dev/null ||
        { echo "signature of $signed does not verify" >&2; exit 1; }
done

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
if [ -n "$cold" ]; then
    export HOME="$cold/home" XDG_CACHE_HOME="$cold/home/.cache" WINEPREFIX="$cold/wine-prefix"
    mkdir -p "$HOME"
    sync
    echo 3 2>/dev/null >/proc/sys/vm/drop_caches || echo "(the page cache stays: not allowed to drop it)"
fi
export WINEARCH=win64
export WINEDEBUG=-all
# No Mono or Gecko install prompts while the prefix is made: nothing here needs them.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

if [ ! -f "$WINEPREFIX/.qv-ready" ]; then
    echo "Creating the Wine prefix in $WINEPREFIX"
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    "$wine64" wineboot -i </dev/null >/dev/null 2>&1
    # A crashing program ends at once instead of waiting in Wine's crash dialog for the time-out.
    "$wine64" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
        </dev/null >/dev/null 2>&1
    "$wineserver" -w
    # A prefix that wineboot left incomplete (a full disk, say) would otherwise show up as every
    # test timing out; it is said here, and not marked ready, so the next run makes it afresh.
    # (Through a file: the Wine processes this starts inherit its output and outlive it.)
    "$wine64" cmd /c echo ready </dev/null >"$WINEPREFIX/.qv-check" 2>/dev/null || true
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

# One persistent server for the whole run, started and warmed up with its output away from
# ours: a server started by the first test would inherit ctest's pipes and keep ctest waiting
# after the tests have ended.
"$wineserver" -p </dev/null >/dev/null 2>&1 || true  # one may run already
stop_server() {
    "$wineserver" -k >/dev/null 2>&1 || true
    "$wineserver" -w >/dev/null 2>&1 || true
    if [ -n "$cold" ]; then rm -rf "$cold"; fi
}
trap stop_server EXIT
"$wine64" cmd /c exit </dev/null >/dev/null 2>&1

(cd "$build" && ctest --no-tests=error --output-on-failure -j"${QV_WINDOWS_TEST_JOBS:-4}")

# The real program. Wine sets APPDATA itself, to the prefix's own folder. The server and its
# desktop process were started without a display for the tests above; a window shows only on a
# desktop started with one, so the end-to-end test starts them afresh inside Xvfb.
win_appdata=$("$wine64" cmd /c echo %APPDATA% </dev/null 2>/dev/null | tr -d '\r')
export QV_WINE64=$wine64 QV_WINESERVER=$wineserver
export QV_WINE_APPDATA=$("$wine64" winepath -u "$win_appdata" </dev/null 2>/dev/null)
export QV_WINE_USER=$("$wine64" cmd /c echo %USERNAME% </dev/null 2>/dev/null | tr -d '\r')
export QV_WINE_HOME="$WINEPREFIX/drive_c/users/$QV_WINE_USER"
export QV_WINDOWS_DIST=$build/dist
export QV_WINDOWS_INSTALLER=$(ls "$build"/QV-Norvane-Setup-*.exe)
export QV_SCREENSHOT=${cold:-$build}/wine-window.png
# A free display number; cold runs side by side start their search apart, since two searches
# at the same moment can pick the same number.
xvfb_number=(-a)
if [ -n "$cold" ]; then xvfb_number=(-a -n $((100 + $$ % 800))); fi
"$wineserver" -k >/dev/null 2>&1 || true
"$wineserver" -w
xvfb-run "${xvfb_number[@]}" -s "-screen 0 1024x768x24 -nolisten tcp" "$linux_build/tests/e2e/wine_e2e"

# The real program over real TLS at Google's own addresses, inside a private network and mount
# namespace of the test's own (as root; skipped otherwise), on a desktop of its own.
"$wineserver" -k >/dev/null 2>&1 || true
"$wineserver" -w
xvfb-run "${xvfb_number[@]}" -s "-screen 0 1024x768x24 -nolisten tcp" "$linux_build/tests/e2e/wine_tls_e2e"

# The self-update of the real program (the signed update test copy and the new versions come
# from the Windows build's tests/windows folder), on a desktop of its own in a fresh Xvfb.
export QV_WINDOWS_UPDATE_FIXTURES=$build/tests/windows
"$wineserver" -k >/dev/null 2>&1 || true
"$wineserver" -w
xvfb-run "${xvfb_number[@]}" -s "-screen 0 1024x768x24 -nolisten tcp" "$linux_build/tests/e2e/wine_update_e2e"
