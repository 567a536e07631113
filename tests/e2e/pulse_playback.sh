#!/bin/bash
# Plays a module through a private sound server into a null sink, records the
# sink's monitor and checks that what was heard is exactly `ktz render` of the
# same module: same samples to within one step, no gap, no repeat. Then
# `ktz play` plays a longer song with a seek of 5 s in the middle, and the
# recording must be the render up to the seek and the render 5 s further on
# after it; `ktz play --list-devices` lists the server's output and its
# sinks, and `--device SINK` plays on the sink named.
#
# The sound server is the private one of tests/e2e/lib/pulse_server.sh.
set -u
: "${VIRADAZ:?}" "${KTZ:?}" "${SRC:?}"
song="$SRC/tests/data/e2e_tones.song.json"

fail() {
    echo "pulse_playback: $*" >&2
    exit 1
}

sh "$SRC/scripts/deps.sh" test >&2 || fail "missing packages (see above)"
. "$SRC/tests/e2e/lib/pulse_server.sh"
recording_test_setup viradaz-pulse || fail "cannot set up the test"

module="$dir/e2e_tones.ktz"
"$KTZ" build "$song" -o "$module" >/dev/null 2>"$dir/build.log" ||
    fail "ktz build failed: $(cat "$dir/build.log")"

start_pulse "$dir" || fail "no sound server"
keep_sink_fast "$dir" || fail "no low-latency sink"

start_recording "$dir/recording.raw" || fail "no recording"
timeout 60 "$VIRADAZ" "$module" </dev/null >"$dir/stdout.txt" 2>"$dir/stderr.txt"
status=$?
stop_recording "$dir/recording.raw" || fail "the recording stopped"

[ "$status" -eq 0 ] || fail "viradaz exited with $status: $(cat "$dir/stderr.txt")"
[ "$(cat "$dir/stdout.txt")" = "now playing [press any key to exit]" ] ||
    fail "unexpected standard output: $(cat "$dir/stdout.txt")"
[ ! -s "$dir/stderr.txt" ] || fail "unexpected standard error: $(cat "$dir/stderr.txt")"

timeout 60 "$KTZ" render "$module" -o "$dir/render.wav" --seconds 3.5 --force >/dev/null 2>"$dir/render.log" ||
    fail "ktz render failed: $(cat "$dir/render.log")"

"$dir/align_pcm" "$dir/recording.raw" "$dir/render.wav" || fail "the recording does not match the render"

# ktz play: the right arrow, then q, through standard input.
long="$dir/e2e_long.ktz"
"$KTZ" build "$SRC/tests/data/e2e_long.song.json" -o "$long" >/dev/null 2>"$dir/build.log" ||
    fail "ktz build failed: $(cat "$dir/build.log")"
timeout 10 "$KTZ" play --list-devices >"$dir/devices.txt" 2>"$dir/devices.err" ||
    fail "ktz play --list-devices failed: $(cat "$dir/devices.err")"
grep -qx "default" "$dir/devices.txt" ||
    fail "ktz play --list-devices does not list the server's device: $(cat "$dir/devices.txt")"
timeout 10 "$KTZ" play --device "no such device" "$long" </dev/null >/dev/null 2>"$dir/nodevice.err"
status=$?
[ "$status" -eq 1 ] && grep -q 'no output device named "no such device"' "$dir/nodevice.err" ||
    fail "an unknown device gave status $status: $(cat "$dir/nodevice.err")"

# The keys through a FIFO, each once what it waits for has happened: the
# right arrow once the song has played a second and is measured and wholly
# prepared, q once 2.5 s more have been heard. (Prepared, ktz play seeks at
# once, from where its output stands. While the lowest-priority thread that
# prepares the song lags behind, as it may on a loaded machine, a seek waits
# for it and lands 5 s from where the song was heard, which is no fixed
# distance from where the recording leaves the song.) The seek must come
# while 6.5 s of the 25 s song are still to come: by 15 s of it, as the
# recording counts them (a loaded machine slows the test's own look at the
# threads, so no count of looks stands for a time).
start_recording "$dir/play.raw" || fail "no recording"
mkfifo "$dir/keys"
exec 3<>"$dir/keys"
start_bytes=$(bytes_of "$dir/play.raw")
timeout 60 "$KTZ" play --device default "$long" <&3 >"$dir/play.out" 2>"$dir/play.err" &
player=$!
pids+=($player)
ktz_pid=""  # the child of `timeout`
for _ in $(seq 200); do
    for p in /proc/[0-9]*; do
        [ "$(sed -n 's/^PPid:[[:space:]]*//p' "$p/status" 2>/dev/null)" = "$player" ] && ktz_pid=${p#/proc/}
    done
    [ -n "$ktz_pid" ] && break
    sleep 0.05
done
[ -n "$ktz_pid" ] || fail "ktz play did not start"
give_up=$((SECONDS + 60))  # should the recording stall
until [ -s "$dir/play.out" ] && [ "$(lowest_priority_threads "$ktz_pid")" = 0 ] &&
    [ "$(bytes_of "$dir/play.raw")" -ge $((start_bytes + kBytesPerSecond)) ]; do
    [ "$(bytes_of "$dir/play.raw")" -lt $((start_bytes + 15 * kBytesPerSecond)) ] ||
        fail "ktz play did not measure and prepare the song in its first 15 s"
    kill -0 "$player" 2>/dev/null || fail "ktz play ended early: $(cat "$dir/play.err")"
    [ "$SECONDS" -lt "$give_up" ] || fail "the recording stalls at $(bytes_of "$dir/play.raw") bytes"
    sleep 0.05
done
printf '\033[C' >&3
wait_heard "$dir/play.raw" 2.5 || fail "the recording stopped"
printf q >&3
wait "$player"
status=$?
exec 3>&-
stop_recording "$dir/play.raw" || fail "the recording stopped"
[ "$status" -eq 0 ] || fail "ktz play exited with $status: $(cat "$dir/play.err")"
grep -q "^$long: 0:25.1 (last event 0:22.8), 2 channels, 120 bpm, 4/4\$" "$dir/play.out" ||
    fail "unexpected standard output of ktz play: $(cat "$dir/play.out")"
[ ! -s "$dir/play.err" ] || fail "unexpected standard error of ktz play: $(cat "$dir/play.err")"

timeout 60 "$KTZ" render "$long" -o "$dir/long.wav" --force >/dev/null 2>"$dir/render.log" ||
    fail "ktz render failed: $(cat "$dir/render.log")"
"$dir/align_pcm" "$dir/play.raw" "$dir/long.wav" 220500 ||
    fail "the recording of ktz play is not the render with a seek of 5 s"

# The server's sinks are listed by name, and --device plays on the one named.
pactl load-module module-null-sink sink_name=second rate=44100 channels=2 >/dev/null ||
    fail "cannot add a second sink"
"$KTZ" play --list-devices >"$dir/devices" 2>"$dir/devices.err" ||
    fail "--list-devices failed: $(cat "$dir/devices.err")"
grep -qx nullsink "$dir/devices" && grep -qx second "$dir/devices" ||
    fail "--list-devices does not list the sinks: $(cat "$dir/devices")"
timeout 60 "$KTZ" play --device second "$module" </dev/null >/dev/null 2>"$dir/sink.err" &
player=$!
pids+=($player)
second=$(pactl list short sinks | awk '$2 == "second" { print $1 }')
on=""
for _ in $(seq 50); do
    on=$(pactl list sink-inputs 2>/dev/null |
        awk '/^[[:space:]]*Sink: / { sink = $2 } /application.name = .*ktz/ { print sink; exit }')
    [ -n "$on" ] && break
    sleep 0.1
done
[ "$on" = "$second" ] || fail "--device second plays on sink '$on', not $second: $(cat "$dir/sink.err")"
wait "$player" || fail "ktz play --device second failed: $(cat "$dir/sink.err")"
