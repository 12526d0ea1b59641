#!/usr/bin/env bash
# Builds the Debian package: a release build of the program alone, with self-update off (the
# package manager updates what it installed), then cpack -G DEB. Prints the package's path.
# QV_DEB_BUILD_DIR: the build folder (default build-deb/); further arguments go to cmake.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QV_DEB_BUILD_DIR:-$root/build-deb}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_SELF_UPDATE=OFF \
    -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON "$@" >/dev/null
cmake --build "$build" -j"${QV_JOBS:-$(nproc)}" --target qv-norvane
(cd "$build" && cpack -G DEB >/dev/null)
ls "$build"/qv-norvane_*.deb
