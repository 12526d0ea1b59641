#!/bin/sh
# Runs a test program against a private, unlocked Secret Service: a session bus of its own and
# a gnome-keyring-daemon whose keyrings live in a temporary home. Nothing of the real session
# (its bus, its keyring) is reachable from inside. Everything ends with the program.
set -eu
if ! command -v dbus-run-session >/dev/null || ! command -v gnome-keyring-daemon >/dev/null; then
    echo "dbus-run-session and gnome-keyring-daemon are needed" >&2
    exit 1
fi
home=$(mktemp -d "${TMPDIR:-/tmp}/qv-keyring.XXXXXX")
trap 'rm -rf "$home"' EXIT INT TERM
mkdir -p "$home/data" "$home/config" "$home/cache" "$home/runtime"
chmod 700 "$home/runtime"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
    XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/runtime"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
# The daemon leaves with the bus that dbus-run-session ends; timeout bounds a hung test.
timeout 600 dbus-run-session -- sh -c '
    printf qv-test-pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    QV_TEST_KEYRING=1 "$@"' sh "$@"
