#!/bin/sh
# Plays the bundled example song.
song="${1:-build/examples/flagship.ktz}"
if [ ! -f "$song" ]; then
    echo "make play: no example song at $song yet" >&2
    exit 1
fi
exec build/viradaz "$song"
