#!/usr/bin/env bash
# Try QV Norvane without a Google account: builds the program and the local Google emulator,
# starts the emulator with a consent page (Allow / Deny), and starts the program pointed at it,
# with a data folder of its own. See docs/demo.md.
#
#   scripts/demo.sh             build, start the emulator and the program
#   scripts/demo.sh --tree      what reached the emulator's Drive (folders and files)
#   scripts/demo.sh --requests  every request the emulator has answered
#   scripts/demo.sh --stop      stop the emulator (it also stops by itself after its lifetime)
#
# Environment: QV_DEMO_DIR (the demo folder), QV_DEMO_BUILD_DIR (the build folder),
# QV_DEMO_LIFETIME (seconds the emulator stays up, 7200 by default).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${QV_DEMO_BUILD_DIR:-$ROOT/build-demo}
DEMO=${QV_DEMO_DIR:-${XDG_STATE_HOME:-$HOME/.local/state}/qv-norvane-demo}
LIFETIME=${QV_DEMO_LIFETIME:-7200}
PORT_FILE=$DEMO/emulator.port
PID_FILE=$DEMO/emulator.pid

die() { echo "demo: $*" >&2; exit 1; }

emulator_url() {
    [[ -s $PORT_FILE ]] || die "no emulator is running for $DEMO (start one with scripts/demo.sh)"
    local port
    port=$(<"$PORT_FILE")
    curl -fsS -o /dev/null "http://127.0.0.1:$port/_emulator/tree" 2>/dev/null ||
        die "the emulator on port $port does not answer (its lifetime may be over)"
    echo "http://127.0.0.1:$port"
}

show() {
    local url
    url=$(emulator_url)
    if command -v jq >/dev/null; then
        curl -fsS "$url$1" | jq .
    else
        curl -fsS "$url$1"
        echo
    fi
}

stop_emulator() {
    if [[ -s $PID_FILE ]]; then
        local pid
        pid=$(<"$PID_FILE")
        # Only the emulator this script started: its pid and its command line must match.
        if [[ -r /proc/$pid/cmdline ]] && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q google-emulator; then
            kill "$pid" 2>/dev/null || true
        fi
        rm -f "$PID_FILE" "$PORT_FILE"
    fi
}

case "${1:-}" in
    --tree) show /_emulator/tree; exit 0 ;;
    --requests) show /_emulator/requests; exit 0 ;;
    --stop) stop_emulator; exit 0 ;;
    "") ;;
    -h|--help) sed -n '2,14p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown option $1 (try --help)" ;;
esac

echo "demo: building in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_CREDENTIALS_FILE= >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target qv-norvane google-emulator >/dev/null

EXE=$BUILD/src/app/qv-norvane
EMULATOR=$(find "$BUILD/tests/support" -name google-emulator -type f -perm -u+x | head -n 1)
[[ -x $EXE ]] || die "the build made no $EXE"
[[ -n $EMULATOR ]] || die "the build made no google-emulator"

# The emulator's client configuration goes where the program looks for the user's own (the
# demo's configuration folder, set below), which comes before one beside the executable.
CLIENT=$DEMO/home/.config/qv-norvane/credentials.json
mkdir -p "$DEMO/appdata" "$(dirname "$CLIENT")" "$DEMO/emulator-storage"
stop_emulator
rm -f "$PORT_FILE"

# The emulator listens on 127.0.0.1 only and ends by itself after its lifetime.
"$EMULATOR" --port-file "$PORT_FILE" --lifetime "$LIFETIME" --manual-consent \
    --storage "$DEMO/emulator-storage" --client-secrets-out "$CLIENT" \
    >"$DEMO/emulator.log" 2>&1 &
echo $! >"$PID_FILE"
for _ in $(seq 100); do
    [[ -s $PORT_FILE && -s $CLIENT ]] && break
    kill -0 "$(<"$PID_FILE")" 2>/dev/null || die "the emulator did not start; see $DEMO/emulator.log"
    sleep 0.1
done
[[ -s $PORT_FILE ]] || die "the emulator did not report its port; see $DEMO/emulator.log"
URL=http://127.0.0.1:$(<"$PORT_FILE")

cat <<EOF
demo: emulator at $URL (stops by itself in $LIFETIME s)
demo: the program's data folder is $DEMO/appdata/QV_Norvane
demo: Connect opens the emulator's consent page in your browser: press Allow.
demo: then Browse for a folder and press Force Sync Now.
demo: to see what reached the emulator:  scripts/demo.sh --tree
EOF

cd "$DEMO"
status=0
QV_NORVANE_DRIVE_API_ROOT=$URL \
QV_NORVANE_VERSION_CHECK_URL=$URL/updates/version.json \
APPDATA=$DEMO/appdata \
XDG_CONFIG_HOME=$DEMO/home/.config \
    "$EXE" || status=$?
echo "demo: the program ended ($status); the emulator stays up: scripts/demo.sh --tree, --stop"
exit "$status"
