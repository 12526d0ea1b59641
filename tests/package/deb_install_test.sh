#!/usr/bin/env bash
# The Debian package end to end: built as it ships (scripts/package-deb.sh), unpacked into a
# scratch root with dpkg -x, and the installed program started there offscreen, in an empty
# home and an empty working folder, so that it can only find its resources where it was
# installed.
# Usage: deb_install_test.sh <source folder> <work folder>
set -euo pipefail
src=$1
work=$2
id=example.qvnorvane.QVNorvane
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

mkdir -p "$work"
deb=$(QV_DEB_BUILD_DIR="$work/build" "$src/scripts/package-deb.sh" | tail -n 1)
[ -f "$deb" ] || fail "no package: $deb"
echo "package: $deb"

# The libraries from the binary (shlibdeps) and what it needs without linking it.
depends=$(dpkg-deb -f "$deb" Depends)
for pkg in libqt6widgets6 libcurl4 libssl3 libsecret-1-0 fonts-open-sans fonts-noto-color-emoji xdg-utils; do
    grep -Eq "(^|, )$pkg( |,|$)" <<<"$depends" || fail "Depends lacks $pkg: $depends"
done

root=$work/root
rm -rf "$root"
dpkg -x "$deb" "$root"
prog=$root/usr/bin/qv-norvane
[ -x "$prog" ] || fail "no program in the package"
for f in share/qv-norvane/logo.png share/qv-norvane/app_icon.ico share/applications/$id.desktop \
    share/metainfo/$id.metainfo.xml share/icons/hicolor/scalable/apps/$id.svg \
    share/icons/hicolor/48x48/apps/$id.png share/doc/qv-norvane/copyright \
    share/doc/qv-norvane/user-guide.md share/doc/qv-norvane/changelog.gz share/man/man1/qv-norvane.1.gz; do
    [ -f "$root/usr/$f" ] || fail "the package lacks /usr/$f"
done
desktop-file-validate "$root/usr/share/applications/$id.desktop"
# Debian's own checker: no error and no warning (informational notes may stay).
if command -v lintian >/dev/null; then
    lintian --fail-on error,warning "$deb" || fail "lintian: see above"
fi
# The description as apt shows it: every line within 80 columns.
dpkg-deb -f "$deb" Description | awk 'length > 80 { bad = 1; print "too long: " $0 } END { exit bad }' ||
    fail "the description has lines past 80 columns"
# Debian's hardening: a PIE whose relocation table is made read-only at start (relro, bindnow),
# calling the fortified forms of the C library's functions.
# (Read whole first: grep -q leaving a pipe early would fail it under pipefail.)
dynamic=$(readelf -d "$prog")
grep -q BIND_NOW <<<"$dynamic" || fail "the program is not linked with -z now"
grep -q 'Flags:.*PIE' <<<"$dynamic" || fail "the program is not a PIE"
grep -q GNU_RELRO <<<"$(readelf -l "$prog")" || fail "the program is not linked with -z relro"
grep -q '_chk@' <<<"$(nm -D "$prog")" || fail "the program calls no fortified function"
appstreamcli validate --no-net "$root/usr/share/metainfo/$id.metainfo.xml" >/dev/null

# One start of the installed program: it comes up, and is ended once it has settled.
# QV_NORVANE_VERSION_CHECK_URL names a port nobody listens on: a program that checked for
# updates would log the refused connection at once.
run=$work/run
start_program() {
    rm -rf "$run"
    mkdir -p "$run/home" "$run/cwd" "$run/runtime"
    chmod 700 "$run/runtime"
    env -i -C "$run/cwd" PATH=/usr/bin:/bin HOME="$run/home" XDG_RUNTIME_DIR="$run/runtime" \
        QT_QPA_PLATFORM=offscreen QV_NORVANE_LOG="$run/support.log" \
        QV_NORVANE_VERSION_CHECK_URL=http://127.0.0.1:9/updates/version.json \
        "$prog" >"$run/output.log" 2>&1 &
    local pid=$!
    local autostart=$run/home/.config/autostart/QV_Norvane_Backup.desktop
    for _ in $(seq 100); do
        [ -f "$autostart" ] && break
        kill -0 "$pid" 2>/dev/null || fail "the installed program ended: $(cat "$run/output.log")"
        sleep 0.1
    done
    sleep 2  # the window is up and a check for updates would have failed by now
    kill -0 "$pid" 2>/dev/null || fail "the installed program ended: $(cat "$run/output.log")"
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    touch "$run/support.log"
}

start_program
[ -d "$run/home/.local/share/QV_Norvane" ] || fail "no data folder"
[ -s "$run/output.log" ] && fail "the program wrote to the console: $(cat "$run/output.log")"
grep -q "could not be loaded" "$run/support.log" && fail "resources not found: $(cat "$run/support.log")"
grep -q "update error" "$run/support.log" && fail "the package checked for updates: $(cat "$run/support.log")"
entry=$run/home/.config/autostart/QV_Norvane_Backup.desktop
grep -qxF "TryExec=$prog" "$entry" || fail "log-on entry: $(cat "$entry")"
grep -qxF "Icon=$id" "$entry" || fail "log-on entry: $(cat "$entry")"
desktop-file-validate "$entry"

# Without its logo in share/qv-norvane the program says so in the log, naming the place beside
# itself (never its working folder): the first start did find the installed files.
rm "$root/usr/share/qv-norvane/logo.png"
start_program
grep -qF "the logo could not be loaded from $root/usr/bin/logo.png" "$run/support.log" ||
    fail "a missing logo went unnoticed: $(cat "$run/support.log")"
echo "the installed program found its resources and made its data folder"
