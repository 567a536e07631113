#!/bin/sh
# Prints the text size of the replay core's dsp and player layers in the
# tiny build (make tiny): every function of those libraries, whether the
# example links it or not. Each layer's objects are linked into one first,
# so that what several of them hold (the inline functions and the tables of
# the transcendentals) counts once, as in a program.
set -e
build=${1:-build-tiny}
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
text() {
    out="$dir/$1.o"
    shift
    ld -r -o "$out" --whole-archive "$@"
    size "$out" | awk 'END { print $1 }'
}
dsp=$(text dsp "$build/libviradaz-units.a" "$build/libviradaz-effects.a" "$build/libviradaz-engine.a")
player=$(text player "$build/libviradaz-player.a")
echo "replay core text at -Os: dsp $dsp bytes, player $player bytes, together $((dsp + player)) bytes"
