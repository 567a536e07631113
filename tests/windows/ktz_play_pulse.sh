#!/bin/bash
# ktz.exe play under Wine, through DirectSound into the private sound
# server's null sink: `--list-devices` lists DirectSound's devices, the null
# sink among them; an unknown device is refused; and a play of a longer song
# on the null sink by name, with the right arrow and then q typed on standard
# input, records exactly the native render up to the seek and the render 5 s
# further on after it.
#
# As for viradaz.exe, a heavily loaded machine can drop a few milliseconds
# between Wine and the sound server: the play is made once more, and a
# second failure fails the test.
set -u
: "${WINE:?}" "${KTZ:?}" "${SRC:?}" "${NATIVE:?}"

fail() {
    echo "windows ktz_play_pulse: $*" >&2
    exit 1
}

. "$SRC/tests/e2e/lib/pulse_server.sh"
recording_test_setup viradaz-winplay || fail "cannot set up the test"

long="$dir/e2e_long.ktz"
"$NATIVE/ktz" build "$SRC/tests/data/e2e_long.song.json" -o "$long" >/dev/null 2>"$dir/build.log" ||
    fail "ktz build failed: $(cat "$dir/build.log")"
"$NATIVE/ktz" render "$long" -o "$dir/long.wav" --seconds 12 >/dev/null 2>"$dir/render.log" ||
    fail "ktz render failed: $(cat "$dir/render.log")"

wineprefix=$WINEPREFIX  # start_pulse moves HOME, not the prefix
start_pulse "$dir" || fail "no sound server"
keep_sink_fast "$dir" || fail "no low-latency sink"
export WINEPREFIX=$wineprefix
sink=$(pactl list sinks | sed -n 's/^[[:space:]]*Description: //p' | head -n1)
[ -n "$sink" ] || fail "the null sink has no description"

# The first list of a Wine session takes a few seconds: DirectSound starts up.
timeout 60 "$WINE" "$KTZ" play --list-devices >"$dir/devices.txt" 2>"$dir/devices.err" ||
    fail "--list-devices failed: $(cat "$dir/devices.err")"
[ "$(head -n1 "$dir/devices.txt")" = "Primary Sound Driver" ] ||
    fail "--list-devices does not begin with the default device: [$(cat "$dir/devices.txt")]"
grep -qx "$sink" "$dir/devices.txt" ||
    fail "--list-devices does not list the sink \"$sink\": [$(od -c "$dir/devices.txt" | head -n 5)]"
[ ! -s "$dir/devices.err" ] || fail "--list-devices wrote to stderr: $(cat "$dir/devices.err")"

timeout 60 "$WINE" "$KTZ" play --device "no such device" "$long" </dev/null >/dev/null \
    2>"$dir/nodevice.err"
status=$?
[ "$status" -eq 1 ] && [ "$(wc -l <"$dir/nodevice.err")" -eq 1 ] &&
    grep -q 'no output device named "no such device"' "$dir/nodevice.err" ||
    fail "an unknown device gave status $status: $(cat "$dir/nodevice.err")"

# play N: records one play with a seek; 0 when it ran as it should and the
# recording matches (align$N.log tells).
play() {
    local n=$1 player status
    start_recording "$dir/play$n.raw" || return 1
    rm -f "$dir/keys" "$dir/play.out" "$dir/play.err"  # not the last run's
    mkfifo "$dir/keys"
    exec 3<>"$dir/keys"  # the keys, typed once the song has begun
    timeout 60 "$WINE" "$KTZ" play --device "$sink" "$long" <&3 >"$dir/play.out" 2>"$dir/play.err" &
    player=$!
    pids+=($player)
    for _ in $(seq 300); do
        [ -s "$dir/play.out" ] && break
        sleep 0.05
    done
    wait_heard "$dir/play$n.raw" 2 || return 1
    printf '\033[C' >&3
    wait_heard "$dir/play$n.raw" 2.5 || return 1
    printf q >&3
    wait "$player"
    status=$?
    exec 3>&-
    stop_recording "$dir/play$n.raw" || return 1
    if [ "$status" -ne 0 ] || [ -s "$dir/play.err" ] ||
        [ "$(cat "$dir/play.out")" != "$long: 0:25.1 (last event 0:22.8), 2 channels, 120 bpm, 4/4" ]; then
        echo "ktz.exe play exited with $status; standard output: $(cat "$dir/play.out");" \
            "standard error: $(cat "$dir/play.err")" >"$dir/align$n.log"
        return 1
    fi
    "$dir/align_pcm" "$dir/play$n.raw" "$dir/long.wav" 220500 >"$dir/align$n.log" 2>&1
}

if ! play 1; then
    echo "windows ktz_play_pulse: first run: $(tr '\n' ' ' <"$dir/align1.log"); playing again" >&2
    play 2 || fail "the recording is not the render with a seek of 5 s, twice: $(tr '\n' ' ' <"$dir/align2.log")"
fi
cat "$dir"/align*.log
