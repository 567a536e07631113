#!/bin/bash
# make install's tree, used from outside: the build is installed into a
# temporary DESTDIR; the embedding examples are built against that tree only
# (pkg-config for the C program, find_package for the CMake consumer); their
# renders, with seeks, equal ktz render's, and so do those of the GStreamer
# plugin and the Python package from the installed tree; *.ktz files are
# audio/x-ktz; the man pages render; the bash completion completes.
set -u
fail() { echo "FAIL: $*"; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
root="$dir/root"

DESTDIR="$root" cmake --install "$BIN" > "$dir/install.log" 2>&1 ||
    fail "install: $(tail -5 "$dir/install.log")"
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$BIN/CMakeCache.txt")
top="$root$prefix"
pc=$(find "$top" -name viradaz.pc)
[ -n "$pc" ] || fail "no viradaz.pc installed"
libdir=$(dirname "$(dirname "$pc")")

# The layout.
for f in bin/viradaz bin/ktz include/viradaz/viradaz.h include/viradaz/version.h \
         share/man/man1/viradaz.1 share/man/man1/ktz.1 \
         share/man/man3/viradaz.3 share/bash-completion/completions/ktz \
         share/viradaz/bank.json share/viradaz/flagship.song.json share/viradaz/flagship.ktz \
         share/viradaz/small-hours.ktz share/doc/viradaz/song-format.md \
         share/doc/viradaz/embedding.md share/doc/viradaz/abi.md share/doc/viradaz/web.md \
         share/doc/viradaz/examples/embed/render_seeks.c; do
    [ -e "$top/$f" ] || fail "not installed: $f"
done
for f in libviradaz.so libviradaz.a \
         cmake/viradaz/viradazConfig.cmake cmake/viradaz/viradazTargets.cmake; do
    [ -e "$libdir/$f" ] || fail "not installed: $libdir/$f"
done
soname=$(objdump -p "$libdir/libviradaz.so" | awk '$1 == "SONAME" { print $2 }')
[ -e "$libdir/$soname" ] || fail "the SONAME $soname is not installed"
if ls "$top/include/viradaz" | grep -qv -e '^viradaz\.h$' -e '^version\.h$'; then
    fail "unexpected public headers: $(ls "$top/include/viradaz")"
fi
# Only the C library: no internal layer is installed.
if ls "$libdir" | grep -q -e '^libviradaz-'; then
    fail "internal libraries installed: $(ls "$libdir" | grep -e '^libviradaz-')"
fi

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BIN/CMakeCache.txt")
[ "$("$top/bin/ktz" --version)" = "ktz $version" ] || fail "ktz --version"
[ "$("$top/bin/viradaz" --version)" = "viradaz $version" ] || fail "viradaz --version"

# The reference: the installed ktz, 16-bit samples as raw.
module="$top/share/viradaz/flagship.ktz"
seed=7
seconds=4
"$top/bin/ktz" render -q --seed $seed --seconds $seconds -o "$dir/ref.raw" "$module" ||
    fail "ktz render"
[ "$(stat -c %s "$dir/ref.raw")" -eq $((seconds * 44100 * 4)) ] || fail "reference length"

# The C program through pkg-config, against the installed tree only.
export PKG_CONFIG_LIBDIR="$libdir/pkgconfig" PKG_CONFIG_PATH="" PKG_CONFIG_SYSROOT_DIR="$root"
flags=$(pkg-config --cflags --libs viradaz) || fail "pkg-config"
case "$flags" in *"$BIN"*|*"$SRC"*) fail "pkg-config points into the tree: $flags" ;; esac
[ "$(pkg-config --modversion viradaz)" = "$version" ] || fail "pkg-config version"
cc -std=c99 -Wall -Wextra -Wpedantic -Werror -o "$dir/render_seeks" \
    "$SRC/examples/embed/render_seeks.c" $flags || fail "the C example does not build"
LD_LIBRARY_PATH="$libdir" "$dir/render_seeks" "$module" $seed $seconds "$dir/c.raw" 2> "$dir/c.log" ||
    fail "render_seeks: $(cat "$dir/c.log")"
cmp -s "$dir/c.raw" "$dir/ref.raw" || fail "render_seeks differs from ktz render: $(cmp "$dir/c.raw" "$dir/ref.raw")"
LD_LIBRARY_PATH="$libdir" ldd "$dir/render_seeks" | grep -q "$libdir/libviradaz.so" ||
    fail "render_seeks does not use the installed shared library"
pkg-config --atleast-version=0.10 viradaz || fail "pkg-config: not at least 0.10"
# The game loop of docs/embedding.md: 48 kHz, a loop, a preparing thread.
cc -std=c99 -Wall -Wextra -Werror -o "$dir/game_loop" "$SRC/examples/embed/game_loop.c" \
    $flags -lpthread || fail "game_loop does not build"
LD_LIBRARY_PATH="$libdir" "$dir/game_loop" "$module" 3 "$dir/game.raw" > "$dir/game.log" ||
    fail "game_loop: $(cat "$dir/game.log")"
[ "$(stat -c %s "$dir/game.raw")" -eq $((3 * 48000 * 4)) ] || fail "game_loop's output length"
grep -q '^bar 2 at ' "$dir/game.log" || fail "game_loop shows no bar 2: $(cat "$dir/game.log")"
unset PKG_CONFIG_LIBDIR PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR

# The CMake consumer through find_package.
cmake -S "$SRC/examples/embed" -B "$dir/consumer" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_PREFIX_PATH="$top" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
      -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF > "$dir/consumer.log" 2>&1 ||
    fail "the CMake consumer does not configure: $(tail -20 "$dir/consumer.log")"
grep -q "^viradaz_DIR:PATH=$libdir/cmake/viradaz$" "$dir/consumer/CMakeCache.txt" ||
    fail "find_package found another viradaz: $(grep ^viradaz_DIR "$dir/consumer/CMakeCache.txt")"
cmake --build "$dir/consumer" > "$dir/consumer.log" 2>&1 ||
    fail "the CMake consumer does not build: $(tail -20 "$dir/consumer.log")"
LD_LIBRARY_PATH="$libdir" "$dir/consumer/render_seeks" "$module" $seed $seconds "$dir/cmake.raw" 2> /dev/null ||
    fail "the consumer's render_seeks"
cmp -s "$dir/cmake.raw" "$dir/ref.raw" || fail "the consumer's render_seeks differs from ktz render"
"$dir/consumer/pcm_render" "$module" $seed $seconds "$dir/cpp.raw" || fail "pcm_render"
cmp -s "$dir/cpp.raw" "$dir/ref.raw" || fail "pcm_render differs from ktz render"
ldd "$dir/consumer/pcm_render" | grep -q libviradaz && fail "pcm_render should link statically"

# The GStreamer plugin from the installed tree alone (it finds the installed
# libviradaz beside its folder): ktzdec decodes what ktz render writes.
if [ -e "$BIN/gstreamer-1.0/libgstviradaz.so" ]; then
    plugins="$libdir/gstreamer-1.0"
    [ -e "$plugins/libgstviradaz.so" ] || fail "the GStreamer plugin is not installed"
    GST_PLUGIN_PATH="$plugins" GST_REGISTRY="$dir/registry.bin" timeout 60 gst-launch-1.0 -q \
        filesrc location="$module" ! ktzdec seed=$seed ! audio/x-raw,format=S16LE ! \
        filesink location="$dir/gst.raw" > "$dir/gst.log" 2>&1 || fail "ktzdec: $(cat "$dir/gst.log")"
    head -c $(stat -c %s "$dir/ref.raw") "$dir/gst.raw" | cmp -s - "$dir/ref.raw" ||
        fail "the installed ktzdec differs from ktz render"
fi

# The desktop's file type: *.ktz is audio/x-ktz once the database is built.
mime="$top/share/mime"
[ -e "$mime/packages/viradaz-ktz.xml" ] || fail "the MIME type is not installed"
update-mime-database "$mime" > "$dir/mime.log" 2>&1 || fail "update-mime-database: $(cat "$dir/mime.log")"
type=$(XDG_DATA_DIRS="$top/share" gio info -a standard::content-type "$module" 2>&1 |
       sed -n 's/^ *standard::content-type: //p')
[ "$type" = "audio/x-ktz" ] || fail "a module's file type is '$type'"

# The Python package, installed with pip into a venv of Debian's Python, finds
# the installed library where the dynamic loader looks.
python=/usr/bin/python3
"$python" -m venv --system-site-packages --without-pip "$dir/venv" || fail "venv"
cp -r "$SRC/python" "$dir/python"
"$dir/venv/bin/python" -m pip install -q --no-build-isolation --no-index --no-deps \
    --disable-pip-version-check "$dir/python" > "$dir/pip.log" 2>&1 || fail "pip: $(cat "$dir/pip.log")"
(cd "$dir" && env -u VIRADAZ_LIBRARY LD_LIBRARY_PATH="$libdir" "$dir/venv/bin/python" -c '
import sys, viradaz
song = viradaz.load(sys.argv[1])
with song.player(seed=int(sys.argv[2]), format="int16") as p:
    sys.stdout.buffer.write(p.render(44100 * int(sys.argv[3])).tobytes())
' "$module" $seed $seconds > "$dir/py.raw") || fail "the Python package"
cmp -s "$dir/py.raw" "$dir/ref.raw" || fail "the Python package's render differs from ktz render"

# The man pages render without warnings.
for page in man1/viradaz.1 man1/ktz.1 man3/viradaz.3; do
    out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$top/share/man/$page" 2>&1 >/dev/null)
    [ -z "$out" ] || fail "$page: $out"
    LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$top/share/man/$page" | grep -q "SEE ALSO" ||
        fail "$page does not render"
done

# The completion of ktz.
complete_ktz() {
    bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _ktz; echo "${COMPREPLY[*]}"' \
        _ "$top/share/bash-completion/completions/ktz" "$@"
}
[ "$(complete_ktz ktz ren)" = "render" ] || fail "completion of a command: $(complete_ktz ktz ren)"
[ "$(complete_ktz ktz render --se)" = "--seconds --seed" ] || fail "completion of an option"
[ "$(complete_ktz ktz render --format "")" = "wav flac ogg opus mp3 raw" ] ||
    fail "completion of a value"
echo "ok"
