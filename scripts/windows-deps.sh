#!/usr/bin/env bash
# Builds, or finds already built, the static Windows (x86_64-w64-mingw32, posix threads) libraries
# the Windows program links: OpenSSL, curl and Qt's base modules from Debian's own source
# packages, and cpp-httplib's single header. Each one lands in a cache folder outside the clone,
# one entry per library keyed by its source version and build options, so every later build on
# this machine reuses it.
#
# An entry is built in a scratch folder and moved into place only when its build has finished; the
# moved folder then gets a stamp. An entry without its stamp is never used: it is removed and
# built again.
#
# Variables:
#   QV_WINDOWS_DEPS_CACHE  cache folder (default /var/cache/qv-norvane/windows-deps)
#   QV_WINDOWS_DEPS_JOBS   parallel jobs for the builds (default: QV_JOBS, else all cores)
#
# Prints, as its last lines, shell assignments of the entries' folders (QV_WIN_OPENSSL=..., ...)
# for scripts/build-windows.sh; with --env-file FILE it writes them into FILE instead.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache=${QV_WINDOWS_DEPS_CACHE:-/var/cache/qv-norvane/windows-deps}
jobs=${QV_WINDOWS_DEPS_JOBS:-${QV_JOBS:-$(nproc)}}
env_file=""
if [ "${1:-}" = "--env-file" ]; then env_file=$2; fi

host=x86_64-w64-mingw32
cc=$host-gcc-posix
cxx=$host-g++-posix
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

mkdir -p "$cache/src" "$cache/scratch"
exec 9>"$cache/.lock"
# Two builds on one machine share the cache: the second waits for the first and then reuses it.
flock 9
# Holding the lock, whatever lies in scratch/ is what an interrupted build left behind.
rm -rf "${cache:?}/scratch" && mkdir -p "$cache/scratch"

log() { echo "[windows-deps] $*" >&2; }

# --- Source packages -----------------------------------------------------------------------

# apt-get source needs deb-src entries; add them for exactly the archives and suites apt already
# uses for binaries, so the sources match the installed host packages.
ensure_deb_src() {
    if grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
        return 0
    fi
    log "adding deb-src entries beside apt's binary ones"
    local out=/etc/apt/sources.list.d/qv-norvane-deb-src.sources tmp
    tmp=$(mktemp)
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        [ "$f" = "$out" ] && continue
        # No deb-src anywhere yet, so every Types line says deb: the same stanzas as deb-src.
        sed 's/^Types:.*$/Types: deb-src/' "$f" >>"$tmp"
        echo >>"$tmp"
    done
    if [ -f /etc/apt/sources.list ]; then
        sed -n 's/^deb \(.*\)$/deb-src \1/p' /etc/apt/sources.list >/tmp/qv-deb-src.$$.list
        if [ -s /tmp/qv-deb-src.$$.list ]; then
            $SUDO install -m 644 /tmp/qv-deb-src.$$.list /etc/apt/sources.list.d/qv-norvane-deb-src.list
        fi
        rm -f /tmp/qv-deb-src.$$.list
    fi
    if [ -s "$tmp" ]; then $SUDO install -m 644 "$tmp" "$out"; fi
    rm -f "$tmp"
    $SUDO apt-get update -qq
}

# The version apt would fetch for a source package.
source_version() {
    apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2; exit}'
}

# Fetches and unpacks a source package once into the cache; prints its folder.
fetch_source() {
    local pkg=$1 version=$2 dir="$cache/src/$1_$2"
    if [ ! -f "$dir/.complete" ]; then
        rm -rf "$dir" "$dir.tmp"
        mkdir -p "$dir.tmp"
        log "fetching source $pkg $version"
        (cd "$dir.tmp" && apt-get source -qq "$pkg=$version" >/dev/null)
        mv "$dir.tmp" "$dir"
        touch "$dir/.complete"
    fi
    # apt-get source unpacks into <pkg>-<upstream version>/
    find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n1
}

# --- Cache entries -------------------------------------------------------------------------

# entry NAME VERSION OPTIONS... : prints the entry's folder, keyed by a hash of the options.
entry_dir() {
    local name=$1 version=$2
    shift 2
    local key
    key=$(printf '%s\n' "$version" "$@" "$($cxx -dumpversion)" | sha256sum | cut -c1-12)
    echo "$cache/$name-$version-$key"
}

is_whole() { [ -f "$1/.complete" ]; }

# Runs BUILD_FUNCTION with a scratch install folder, then moves it into place and stamps it.
build_entry() {
    local dest=$1 fn=$2
    shift 2
    if is_whole "$dest"; then return 0; fi
    rm -rf "$dest"
    local scratch="$cache/scratch/$(basename "$dest")"
    rm -rf "$scratch"
    mkdir -p "$scratch/build" "$scratch/install"
    log "building $(basename "$dest") (log: $scratch/build.log)"
    local start=$SECONDS
    local t0 t1
    cpu_seconds >"$scratch/cpu0"
    if ! ( "$fn" "$scratch/build" "$scratch/install" "$@" ) >"$scratch/build.log" 2>&1; then
        tail -n 40 "$scratch/build.log" >&2
        log "build of $(basename "$dest") failed; full log in $scratch/build.log"
        return 1
    fi
    cpu_seconds >"$scratch/cpu1"
    t0=$(cat "$scratch/cpu0")
    t1=$(cat "$scratch/cpu1")
    mv "$scratch/install" "$dest"
    cp "$scratch/build.log" "$dest/build.log"
    printf 'wall_seconds=%s\ncpu_seconds=%s\njobs=%s\n' "$((SECONDS - start))" \
        "$(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.0f", b-a}')" "$jobs" >"$dest/build-time"
    touch "$dest/.complete"
    rm -rf "$scratch"
    log "built $(basename "$dest") in $((SECONDS - start)) s"
}

# CPU seconds (user + system) of the finished children of this shell so far. `times` runs in
# this shell, not in a command substitution, whose fresh process would count none of them.
cpu_seconds() {
    times >"$cache/scratch/.times"
    awk 'NR==2 { split($1,u,"m"); split($2,s,"m"); printf "%.2f", u[1]*60+u[2]+s[1]*60+s[2] }' \
        "$cache/scratch/.times"
}

# --- The builds ----------------------------------------------------------------------------

zlib_lib=/usr/$host/lib/libz.a

# The folders compiled into the program's OpenSSL are those of an OpenSSL installed on Windows,
# below Program Files, which only administrators may write. OpenSSL's Configure takes no
# Windows path as --prefix, and puts one it takes as relative below the prefix, a folder of this
# machine: a path from the root of the drive that any user could create on the user's system.
# So make is given the folders as they are, and the install is staged with DESTDIR and moved
# into the cache entry from there.
openssl_windows_top="C:/Program Files/OpenSSL"
openssl_windows_dir="C:/Program Files/Common Files/SSL"
# The program reads no openssl.cnf at all: this OpenSSL loads none unasked.
openssl_options=(mingw64 no-shared no-tests no-module no-autoload-config)

build_openssl() {
    local build=$1 install=$2 src=$3
    cp -a "$src/." "$build/"
    cd "$build"
    ./Configure "${openssl_options[@]}" --cross-compile-prefix=$host- CC=gcc-posix CXX=g++-posix \
        --libdir=lib
    local folders=(INSTALLTOP="$openssl_windows_top" OPENSSLDIR="$openssl_windows_dir")
    make -j"$jobs" "${folders[@]}" build_libs
    make "${folders[@]}" DESTDIR="$build/stage/" install_dev
    mv "$build/stage/$openssl_windows_top"/* "$install/"
}

build_curl() {
    local build=$1 install=$2 src=$3 openssl=$4
    cmake -S "$src" -B "$build" -G Ninja \
        -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER=$cc -DCMAKE_RC_COMPILER=$host-windres \
        -DCMAKE_FIND_ROOT_PATH="/usr/$host;$openssl" \
        -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY \
        -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$install" \
        -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
        -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF \
        -DOPENSSL_ROOT_DIR="$openssl" -DOPENSSL_USE_STATIC_LIBS=ON \
        -DCURL_ZLIB=ON -DZLIB_LIBRARY="$zlib_lib" -DZLIB_INCLUDE_DIR=/usr/$host/include \
        -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_BROTLI=OFF \
        -DCURL_ZSTD=OFF -DCURL_DISABLE_LDAP=ON -DENABLE_UNIX_SOCKETS=OFF \
        `# no CA file or folder of this machine built in, no openssl.cnf loaded` \
        -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON
    cmake --build "$build" -j"$jobs"
    cmake --install "$build"
}

qt_options=(
    -static -static-runtime -release -xplatform win32-g++ -no-opengl
    # Qt finds its folders from the program's own, so no folder of this machine is built in.
    -feature-relocatable
    -nomake examples -nomake tests
    -qt-zlib -qt-pcre -qt-doubleconversion -qt-freetype -qt-harfbuzz -qt-libpng -qt-libjpeg
    -feature-freetype -no-feature-fontconfig
    -no-feature-network -no-feature-sql -no-feature-printsupport -no-dbus
    -no-feature-concurrent -no-feature-xml -no-feature-tabletevent -no-feature-direct2d1_1
)

build_qt() {
    local build=$1 install=$2 src=$3
    cat >"$build/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $cc)
set(CMAKE_CXX_COMPILER $cxx)
set(CMAKE_RC_COMPILER $host-windres)
set(CMAKE_FIND_ROOT_PATH /usr/$host)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
    cd "$build"
    "$src/configure" -prefix "$install" -qt-host-path /usr "${qt_options[@]}" -- \
        -G Ninja -DCMAKE_TOOLCHAIN_FILE="$build/toolchain.cmake" \
        -DQt6HostInfo_DIR=/usr/lib/x86_64-linux-gnu/cmake/Qt6HostInfo \
        -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake
    cmake --build . --parallel "$jobs"
    cmake --install .
}

build_httplib() {
    local build=$1 install=$2 src=$3
    mkdir -p "$install/include"
    cp "$src/httplib.h" "$install/include/"
    cp "$src/LICENSE" "$install/LICENSE"
}

# --- Main ----------------------------------------------------------------------------------

ensure_deb_src

openssl_version=$(source_version openssl)
curl_version=$(source_version curl)
qt_version=$(source_version qt6-base)
httplib_version=$(source_version cpp-httplib)
for v in openssl_version curl_version qt_version httplib_version; do
    [ -n "${!v}" ] || { log "no source version for ${v%_version}"; exit 1; }
done

openssl_dir=$(entry_dir openssl "$openssl_version" "${openssl_options[@]}" posix "$openssl_windows_top" \
    "$openssl_windows_dir" staged)
curl_dir=$(entry_dir curl "$curl_version" "$openssl_dir" http-only openssl zlib static ca-none no-ssl-config)
qt_dir=$(entry_dir qtbase "$qt_version" "${qt_options[@]}")
httplib_dir=$(entry_dir cpp-httplib "$httplib_version" header)

if ! is_whole "$httplib_dir"; then
    build_entry "$httplib_dir" build_httplib "$(fetch_source cpp-httplib "$httplib_version")"
fi
if ! is_whole "$qt_dir"; then
    build_entry "$qt_dir" build_qt "$(fetch_source qt6-base "$qt_version")"
fi
if ! is_whole "$openssl_dir"; then
    build_entry "$openssl_dir" build_openssl "$(fetch_source openssl "$openssl_version")"
fi
if ! is_whole "$curl_dir"; then
    build_entry "$curl_dir" build_curl "$(fetch_source curl "$curl_version")" "$openssl_dir"
fi

result=$(cat <<EOF
QV_WIN_OPENSSL=$openssl_dir
QV_WIN_CURL=$curl_dir
QV_WIN_QT=$qt_dir
QV_WIN_HTTPLIB=$httplib_dir
QV_WIN_OPENSSL_SRC=$(fetch_source openssl "$openssl_version")
QV_WIN_CURL_SRC=$(fetch_source curl "$curl_version")
QV_WIN_QT_SRC=$(fetch_source qt6-base "$qt_version")
QV_WIN_HTTPLIB_SRC=$(fetch_source cpp-httplib "$httplib_version")
EOF
)
if [ -n "$env_file" ]; then echo "$result" >"$env_file"; else echo "$result"; fi
