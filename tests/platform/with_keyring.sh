#!/bin/sh
# Runs a test program against a private, unlocked Secret Service: a session bus of its own and
# a gnome-keyring-daemon whose keyrings live in a temporary home. Nothing of the real session
# (its bus, its keyring) is reachable from inside. Everything ends with the program.
set -eu
for tool in dbus-run-session dbus-send gnome-keyring-daemon timeout; do
    command -v "$tool" >/dev/null || { echo "with_keyring.sh: $tool is needed" >&2; exit 1; }
done
home=$(mktemp -d "${TMPDIR:-/tmp}/qv-keyring.XXXXXX")
trap 'rm -rf "$home"' EXIT INT TERM
mkdir -p "$home/data" "$home/config" "$home/cache" "$home/runtime"
chmod 700 "$home/runtime"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
    XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/runtime"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL

# The daemon runs in the foreground under our control, so it is ended by its id however the
# program ends; the program starts only once the daemon owns the Secret Service's name.
timeout 600 dbus-run-session -- sh -c '
    printf qv-test-pw | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
    daemon=$!
    trap "kill $daemon 2>/dev/null || true" EXIT
    tries=0
    until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
        tries=$((tries + 1))
        if [ "$tries" -gt 500 ]; then echo "with_keyring.sh: no Secret Service came up" >&2; exit 1; fi
        sleep 0.01
    done
    QV_TEST_KEYRING=1 "$@"' sh "$@"
