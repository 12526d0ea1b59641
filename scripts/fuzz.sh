#!/usr/bin/env bash
# Builds the libFuzzer harnesses of tests/fuzz with clang (ASan and UBSan on) in build-fuzz/
# and runs each one for SECONDS seconds (default 60) from a copy of its seed corpus.
#   scripts/fuzz.sh [SECONDS] [HARNESS...]
# QV_FUZZ_SEED fixes libFuzzer's random seed (scripts/test.sh uses 1); unset, each run differs.
# A harness that finds a crash stops with its input saved in build-fuzz/findings/<harness>/;
# turn that input into a regular test case where the parser is tested.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QV_FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${1:-60}
shift || true
harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
    # Every harness: one per tests/fuzz/fuzz_*.cpp, as tests/fuzz/CMakeLists.txt builds them.
    for source in "$root"/tests/fuzz/fuzz_*.cpp; do harnesses+=("$(basename "$source" .cpp)"); done
fi

"$root/scripts/install-deps.sh"  # clang and its runtimes are in packages.txt

# Clang warns where GCC does not; warnings are the main build's business, not the fuzzers'.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DQV_WARNINGS_AS_ERRORS=OFF -DENABLE_FUZZERS=ON \
    -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"${QV_JOBS:-$(nproc)}" --target "${harnesses[@]}"

status=0
for h in "${harnesses[@]}"; do
    corpus="$build/corpus/$h"
    findings="$build/findings/$h"
    mkdir -p "$corpus" "$findings"
    cp -n "$root/tests/fuzz/corpus/${h#fuzz_}/"* "$corpus/" 2>/dev/null || true
    echo "== $h for ${seconds}s"
    if ! (cd "$findings" && "$build/tests/fuzz/$h" -max_total_time="$seconds" -max_len=65536 \
            -timeout=10 -rss_limit_mb=2048 -seed="${QV_FUZZ_SEED:-0}" -print_final_stats=1 "$corpus" 2>"$findings/log.txt"); then
        echo "!! $h found a fault; see $findings" >&2
        tail -40 "$findings/log.txt" >&2
        status=1
    else
        grep -E "stat::number_of_executed_units|cov:" "$findings/log.txt" | tail -2 || true
    fi
done
exit $status
