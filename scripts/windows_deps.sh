#!/bin/sh
# Builds what the Windows programs and their tests link, for Windows, into a
# prefix inside the build directory; nothing is kept anywhere else.
# Usage: scripts/windows_deps.sh PREFIX [JOBS]
#
# - libsndfile and libsamplerate: Debian has no Windows builds of them, so
#   their Debian source packages are fetched with `apt-get source` through a
#   private sources list under PREFIX (the machine's own lists and /etc are
#   left alone) and cross-built statically. libsndfile is built without its
#   external codecs, so ktz.exe writes WAV and raw only.
# - GoogleTest: cross-built from the sources Debian's googletest ships.
# - CLI11 and nlohmann-json are headers only: the prefix links to Debian's.
# Each piece is built once; a stamp file in PREFIX marks it done.
set -e
prefix=$1
jobs=${2:-2}
[ -n "$prefix" ] || { echo "usage: $0 PREFIX [JOBS]" >&2; exit 2; }
src=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)
work="$prefix/work"
toolchain="$src/cmake/mingw-w64-x86_64.cmake"
mkdir -p "$work" "$prefix/include"

cross_cmake() {  # cross_cmake SOURCE BUILD OPTIONS...
    s=$1 b=$2
    shift 2
    cmake -S "$s" -B "$b" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DVIRADAZ_WINDOWS_DEPS="$prefix" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" >"$b.log" 2>&1 &&
        cmake --build "$b" -j "$jobs" >>"$b.log" 2>&1 &&
        cmake --install "$b" >>"$b.log" 2>&1 ||
        { echo "windows_deps: building $(basename "$b") failed:" >&2; tail -n 30 "$b.log" >&2; exit 1; }
}

# The Debian source packages of the given names, unpacked under $work.
fetch_sources() {
    apt="$work/apt"
    mkdir -p "$apt/parts" "$apt/lists/partial" "$apt/cache/archives/partial" "$work/sources"
    : >"$apt/sources.list"
    # The machine's own repositories, as source repositories.
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] && sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >>"$apt/sources.list"
    done
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] && sed 's/^Types:.*/Types: deb-src/' "$f" >"$apt/parts/$(basename "$f")"
    done
    opts="-o Dir::Etc::SourceList=$apt/sources.list -o Dir::Etc::SourceParts=$apt/parts
          -o Dir::State::Lists=$apt/lists -o Dir::Cache=$apt/cache -o APT::Sandbox::User=root"
    # shellcheck disable=SC2086
    apt-get $opts -qq update >"$apt/update.log" 2>&1 ||
        { echo "windows_deps: apt-get update of the source lists failed:" >&2; cat "$apt/update.log" >&2; exit 1; }
    # shellcheck disable=SC2086
    (cd "$work/sources" && apt-get $opts -qq source "$@") >"$apt/source.log" 2>&1 ||
        { echo "windows_deps: apt-get source $* failed:" >&2; cat "$apt/source.log" >&2; exit 1; }
}

if [ ! -f "$prefix/.sources-done" ]; then
    rm -rf "$work/sources"
    fetch_sources libsndfile libsamplerate
    touch "$prefix/.sources-done"
fi

if [ ! -f "$prefix/.sndfile-done" ]; then
    cross_cmake "$(ls -d "$work"/sources/libsndfile-*/ | head -n1)" "$work/build-sndfile" \
        -DENABLE_EXTERNAL_LIBS=OFF -DENABLE_MPEG=OFF -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF \
        -DBUILD_TESTING=OFF -DENABLE_CPACK=OFF -DBUILD_REGTEST=OFF -DINSTALL_MANPAGES=OFF \
        -DENABLE_PACKAGE_CONFIG=ON -DINSTALL_PKGCONFIG_MODULE=ON
    touch "$prefix/.sndfile-done"
fi &
sndfile=$!
if [ ! -f "$prefix/.samplerate-done" ]; then
    cross_cmake "$(ls -d "$work"/sources/libsamplerate-*/ | head -n1)" "$work/build-samplerate" \
        -DBUILD_TESTING=OFF -DLIBSAMPLERATE_EXAMPLES=OFF -DLIBSAMPLERATE_INSTALL=ON
    touch "$prefix/.samplerate-done"
fi &
samplerate=$!
if [ ! -f "$prefix/.gtest-done" ]; then
    cross_cmake /usr/src/googletest "$work/build-gtest" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
    touch "$prefix/.gtest-done"
fi
wait $sndfile
wait $samplerate

for dir in CLI nlohmann; do
    [ -e "$prefix/include/$dir" ] || ln -s "/usr/include/$dir" "$prefix/include/$dir"
done
