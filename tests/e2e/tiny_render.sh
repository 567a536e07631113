#!/bin/bash
# The replay core's example (make tiny: reference path alone, -Os) renders
# the example songs as ktz render does, sample for sample.
set -u
fail() { echo "FAIL: $*"; exit 1; }
tiny="${TINY:-$SRC/build-tiny/tiny}"
[ -x "$tiny" ] || fail "$tiny is missing: make tiny builds it"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

for song in flagship small-hours; do
    module="$BIN/examples/$song.ktz"
    "$tiny" "$module" "$dir/tiny.wav" || fail "tiny could not render $song"
    "$KTZ" render "$module" -o "$dir/ktz.wav" --force --quiet 2> "$dir/err" ||
        fail "ktz render of $song: $(cat "$dir/err")"
    sox "$dir/tiny.wav" -t raw "$dir/tiny.raw" || fail "sox cannot read tiny's $song"
    sox "$dir/ktz.wav" -t raw "$dir/ktz.raw" || fail "sox cannot read ktz's $song"
    [ -s "$dir/ktz.raw" ] || fail "ktz rendered nothing of $song"
    cmp -s "$dir/tiny.raw" "$dir/ktz.raw" ||
        fail "$song: tiny's render ($(stat -c %s "$dir/tiny.raw") bytes) is not ktz render's ($(stat -c %s "$dir/ktz.raw") bytes)"
done
