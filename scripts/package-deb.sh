#!/usr/bin/env bash
# Builds the Debian package: a release build of the program alone, with self-update off (the
# package manager updates what it installed) with Debian's hardening flags, then cpack -G DEB.
# Prints the package's path.
# QV_DEB_BUILD_DIR: the build folder (default build-deb/); further arguments go to cmake.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QV_DEB_BUILD_DIR:-$root/build-deb}
# Debian's hardening, as its own package builds have it: fortified functions, the stack
# protector, a read-only relocation table bound at start (relro, bindnow), a PIE.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cxxflags=$(dpkg-buildflags --get CXXFLAGS)
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_SELF_UPDATE=OFF \
    -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
    -DCMAKE_CXX_FLAGS="$cppflags $cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON "$@" >/dev/null
cmake --build "$build" -j"${QV_JOBS:-$(nproc)}" --target qv-norvane
(cd "$build" && cpack -G DEB >/dev/null)
ls "$build"/qv-norvane_*.deb
