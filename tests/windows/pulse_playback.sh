#!/bin/bash
# viradaz.exe under Wine plays a module through DirectSound, which Wine
# plays into the private sound server's null sink; the sink's recording must
# be exactly the native `ktz render` of the module (apart from its first
# 10 ms), with no gap and no repeat.
#
# A heavily loaded machine can drop a few milliseconds between Wine and the
# sound server; the test then plays the module once more. A second failure
# fails the test, with where the recording first differs.
set -u
: "${WINE:?}" "${VIRADAZ:?}" "${KTZ:?}" "${SRC:?}" "${NATIVE:?}"
song="$SRC/tests/data/e2e_tones.song.json"

fail() {
    echo "windows pulse_playback: $*" >&2
    exit 1
}

. "$SRC/tests/e2e/lib/pulse_server.sh"
recording_test_setup viradaz-winpulse || fail "cannot set up the test"

module="$dir/e2e_tones.ktz"
"$NATIVE/ktz" build "$song" -o "$module" >/dev/null 2>"$dir/build.log" ||
    fail "ktz build failed: $(cat "$dir/build.log")"
"$NATIVE/ktz" render "$module" -o "$dir/render.wav" --seconds 3.5 >/dev/null 2>"$dir/render.log" ||
    fail "ktz render failed: $(cat "$dir/render.log")"

wineprefix=$WINEPREFIX  # start_pulse moves HOME, not the prefix
start_pulse "$dir" || fail "no sound server"
keep_sink_fast "$dir" || fail "no low-latency sink"
export WINEPREFIX=$wineprefix
# The session's first use of this server takes Wine a while; the player
# would wait for it beside the clock, and the recording would begin late.
timeout 60 "$WINE" "$KTZ" play --list-devices >/dev/null 2>&1 || true

# play N: records one run of viradaz.exe; 0 when it ran as it should and the
# recording matches (align$N.log tells).
play() {
    local n=$1 status
    start_recording "$dir/recording$n.raw" || return 1
    timeout 60 "$WINE" "$VIRADAZ" "$module" </dev/null >"$dir/stdout.txt" 2>"$dir/stderr.txt"
    status=$?
    stop_recording "$dir/recording$n.raw" || return 1
    # On a loaded machine even the open can overrun its limit: that too is retried.
    if [ "$status" -ne 0 ] || [ -s "$dir/stderr.txt" ] ||
        [ "$(cat "$dir/stdout.txt")" != "now playing [press any key to exit]" ]; then
        echo "viradaz.exe exited with $status; standard output: $(cat "$dir/stdout.txt");" \
            "standard error: $(cat "$dir/stderr.txt")" >"$dir/align$n.log"
        return 1
    fi
    "$dir/align_pcm" "$dir/recording$n.raw" "$dir/render.wav" >"$dir/align$n.log" 2>&1
}

if ! play 1; then
    echo "windows pulse_playback: first run: $(tr '\n' ' ' <"$dir/align1.log"); playing again" >&2
    if ! play 2; then
        at=$(sed -n 's/.*the first at frame \([0-9]*\).*/\1/p' "$dir/align2.log")
        [ -n "$at" ] && where=" (first difference at frame $at, $((at * 1000 / 44100)) ms into the song)"
        fail "the recording does not match the render twice${where:-}: $(tr '\n' ' ' <"$dir/align2.log")"
    fi
fi
cat "$dir"/align*.log
