#!/bin/sh
# Builds what the Windows programs and their tests link, for Windows, into a
# prefix inside the build directory; nothing is kept anywhere else.
# Usage: scripts/windows_deps.sh PREFIX [JOBS]
#
# - libsndfile and libsamplerate: Debian has no Windows builds of them, so
#   their Debian source packages are fetched with `apt-get source` through a
#   private sources list under PREFIX (the machine's own lists and /etc are
#   left alone) and cross-built statically. libsndfile takes in its codecs
#   (libogg, flac, libvorbis and opus, fetched and built the same way), all
#   four or none; ktz.exe writes FLAC and Opus with them, the Linux build's
#   files byte for byte. Not Ogg Vorbis, whose encoder decides by the C
#   library's mathematics and would write other bytes than on Linux (ktz.exe
#   refuses it), nor MP3 (no MPEG libraries): WAV, FLAC, Opus and raw.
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
    rm -rf "$b"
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

# The source packages not yet fetched (a stamp for each; .sources-done from
# before the codecs stands for the first two).
[ -f "$prefix/.sources-done" ] && touch "$prefix/.source-libsndfile" "$prefix/.source-libsamplerate"
wanted=
for package in libsndfile libsamplerate libogg flac libvorbis opus; do
    [ -f "$prefix/.source-$package" ] && continue
    rm -rf "$work/sources/$package"-* "$work/sources/$package"_*
    wanted="$wanted $package"
done
if [ -n "$wanted" ]; then
    # shellcheck disable=SC2086
    fetch_sources $wanted
    for package in $wanted; do touch "$prefix/.source-$package"; done
fi
source_of() { ls -d "$work"/sources/"$1"-*/ | head -n1; }

# Opus's own CMake files are incomplete in its release: its configure script.
cross_configure() {  # cross_configure SOURCE BUILD OPTIONS...
    s=$1 b=$2
    shift 2
    rm -rf "$b"
    mkdir -p "$b"
    (cd "$b" && "$s/configure" --host=x86_64-w64-mingw32 CC=x86_64-w64-mingw32-gcc-posix \
        --prefix="$prefix" --disable-shared --enable-static "$@" >"$b.log" 2>&1 &&
        make -j "$jobs" >>"$b.log" 2>&1 && make install >>"$b.log" 2>&1) ||
        { echo "windows_deps: building $(basename "$b") failed:" >&2; tail -n 30 "$b.log" >&2; exit 1; }
}

# libsndfile waits for its codecs: libogg, then FLAC, Vorbis and Opus side by side.
(
    if [ ! -f "$prefix/.ogg-done" ]; then
        cross_cmake "$(source_of libogg)" "$work/build-ogg" -DINSTALL_DOCS=OFF -DBUILD_TESTING=OFF
        touch "$prefix/.ogg-done"
    fi
    if [ ! -f "$prefix/.flac-done" ]; then
        cross_cmake "$(source_of flac)" "$work/build-flac" -DBUILD_PROGRAMS=OFF \
            -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF -DBUILD_DOCS=OFF -DINSTALL_MANPAGES=OFF \
            -DBUILD_CXXLIBS=OFF -DWITH_OGG=ON
        touch "$prefix/.flac-done"
    fi &
    flac=$!
    if [ ! -f "$prefix/.vorbis-done" ]; then
        cross_cmake "$(source_of libvorbis)" "$work/build-vorbis" -DBUILD_TESTING=OFF
        touch "$prefix/.vorbis-done"
    fi &
    vorbis=$!
    if [ ! -f "$prefix/.opus-done" ]; then
        cross_configure "$(source_of opus)" "$work/build-opus" --disable-doc --disable-extra-programs
        touch "$prefix/.opus-done"
    fi
    wait $flac
    wait $vorbis
    if [ ! -f "$prefix/.sndfile-codecs-done" ]; then
        # FLAC__NO_DLL: the FLAC library is the static one.
        cross_cmake "$(source_of libsndfile)" "$work/build-sndfile" -DCMAKE_C_FLAGS=-DFLAC__NO_DLL \
            -DENABLE_EXTERNAL_LIBS=ON -DENABLE_MPEG=OFF -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF \
            -DBUILD_TESTING=OFF -DENABLE_CPACK=OFF -DBUILD_REGTEST=OFF -DINSTALL_MANPAGES=OFF \
            -DENABLE_PACKAGE_CONFIG=ON -DINSTALL_PKGCONFIG_MODULE=ON
        touch "$prefix/.sndfile-codecs-done"
    fi
) &
sndfile=$!
if [ ! -f "$prefix/.samplerate-done" ]; then
    cross_cmake "$(source_of libsamplerate)" "$work/build-samplerate" \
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
