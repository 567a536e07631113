#!/bin/sh
# Plays the bundled example song (or the module given) with the built ktz play.
# Without the flagship example it builds and plays the short song of the tests.
# BUILD names the build directory (default build).
build="${BUILD:-build}"
song=""
if [ -n "$1" ]; then
    song="$1"
elif [ -f "$build/examples/flagship.ktz" ]; then
    song="$build/examples/flagship.ktz"
fi
if [ ! -x "$build/ktz" ]; then
    echo "make play: $build/ktz is not built" >&2
    exit 1
fi
if [ -z "$song" ]; then
    song="$build/e2e_tones.ktz"
    echo "make play: no flagship example in $build/examples yet; playing the tests' short song" >&2
    "$build/ktz" build "$(dirname "$0")/../tests/data/e2e_tones.song.json" -o "$song" --force >/dev/null || exit 1
fi
exec "$build/ktz" play "$song"
