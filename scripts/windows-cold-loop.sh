#!/usr/bin/env bash
# Repeats the Windows tests as a machine's first run sees them (scripts/test-windows.sh --cold:
# new home, caches and prefix, no wineserver), each pinned to two cores of its own with a busy
# process beside it on the same cores, and counts how many pass.
#
#   scripts/windows-cold-loop.sh [RUNS [SIDE_BY_SIDE]]     (default 30 runs, one at a time)
#
# The Windows build and the Linux build must be there (scripts/test.sh, or
# scripts/build.sh and scripts/test-windows.sh once). Logs: build-windows-app/cold-logs/.
# QV_COLD_FIRST_CORE: the first core of the first pair (default 0).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-30}
side_by_side=${2:-1}
build=${QV_WINDOWS_APP_BUILD_DIR:-$root/build-windows-app}
[ -f "$build/dist/qv-norvane.exe" ] || { echo "no Windows build in $build" >&2; exit 1; }
cores=$(nproc)
first=${QV_COLD_FIRST_CORE:-0}
if [ $((first + side_by_side * 2)) -gt "$cores" ]; then
    echo "$side_by_side runs side by side from core $first need $((first + side_by_side * 2)) cores; this machine has $cores" >&2
    exit 1
fi
logs=$build/cold-logs
mkdir -p "$logs"
results=$(mktemp -d)
loads=()
stop_loads() {
    for pid in "${loads[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$results"
}
trap stop_loads EXIT

# One slot: two cores, a load on them, and every side_by_side-th run.
slot() {
    local n=$1 pair=$((first + $1 * 2)),$((first + $1 * 2 + 1)) run
    for ((run = n + 1; run <= runs; run += side_by_side)); do
        local started=$SECONDS status=passed
        taskset -c "$pair" "$root/scripts/test-windows.sh" --cold >"$logs/run-$run.log" 2>&1 || status=FAILED
        echo "run $run on cores $pair: $status in $((SECONDS - started)) s" | tee "$results/$run"
    done
}

for ((n = 0; n < side_by_side; n++)); do
    taskset -c $((first + n * 2)),$((first + n * 2 + 1)) sh -c 'while :; do :; done' &
    loads+=($!)
done
slots=()
for ((n = 0; n < side_by_side; n++)); do
    slot "$n" &
    slots+=($!)
done
for pid in "${slots[@]}"; do wait "$pid" || true; done

passed=$(cat "$results"/* 2>/dev/null | grep -c ': passed' || true)
echo "$passed of $runs cold runs passed"
[ "$passed" -eq "$runs" ]
