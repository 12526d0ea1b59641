#!/usr/bin/env bash
# Runs one Windows test program under Wine for ctest: wine-test-runner.sh WINE PROGRAM ARGS...
#
# Wine hands a program's standard handles on to the helpers it starts for it on the way
# (services.exe, rpcss, plugplay, winedevice), and those stay as long as the wineserver does. Had
# they ctest's pipe, ctest would wait for them long after the test ended, until its time-out.
# So the program writes into a file of this script's own, which is passed on once it ends.
set -u
. "$(dirname "$0")/wine-fixed-layout.sh"
wine=$1
shift
out=$(mktemp "${TMPDIR:-/tmp}/qv-wine-test.XXXXXX") || exit 1
"$wine" "$@" </dev/null >"$out" 2>&1
status=$?
cat "$out"
# A program that Wine could not start at all says nothing of its own.
[ "$status" -eq 0 ] || [ -s "$out" ] || echo "wine ended with $status before the program wrote anything" >&2
rm -f "$out"
exit "$status"
