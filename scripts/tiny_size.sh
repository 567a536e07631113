#!/bin/sh
# Prints the text size of the replay core's dsp and player layers in the
# tiny build (make tiny): every function of those libraries, whether the
# example links it or not.
build=${1:-build-tiny}
text() { size -t "$@" | awk 'END { print $1 }'; }
dsp=$(text "$build/libviradaz-units.a" "$build/libviradaz-effects.a" "$build/libviradaz-engine.a")
player=$(text "$build/libviradaz-player.a")
echo "replay core text at -Os: dsp $dsp bytes, player $player bytes, together $((dsp + player)) bytes"
