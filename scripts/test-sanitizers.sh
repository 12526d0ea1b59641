#!/usr/bin/env bash
# Builds the whole program and its tests with AddressSanitizer and UndefinedBehaviorSanitizer
# in build-asan/ and runs every test there. Too slow for every CI run (see docs/testing.md);
# run it before a release and after changes to parsers, buffers or threads.
#   QV_JOBS=N scripts/test-sanitizers.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build=${QV_ASAN_BUILD_DIR:-$root/build-asan}
QV_BUILD_DIR="$build" "$root/scripts/build.sh" -DENABLE_SANITIZERS=ON -DQV_BUILD_BENCH=OFF
# A leak at exit is not a fault here: the program ends with _Exit while detached threads run.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
(cd "$build" && ctest --no-tests=error --output-on-failure -j"${QV_JOBS:-$(nproc)}")
