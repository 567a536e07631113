#!/bin/bash
# A sound server that goes away and comes back: the player says so in one
# line, goes on by the clock, opens the output again within a few seconds of
# the server's return, says so in a second line, and plays on from where the
# song stands by then, sample for sample what `ktz render` gives there.
# Each scenario on a private server of its own (tests/e2e/lib/pulse_server.sh),
# all at once:
#
# - viradaz, the server killed and started again;
# - ktz play, the same;
# - viradaz, its sink removed (the only one) and another one added: a device
#   switch follows the same path;
# - ktz synth on the sound card, the server killed and started again: the
#   same two lines, and a note played after the return is heard.
#
# Nothing else may reach standard error: no text of the sound libraries.
set -u
: "${VIRADAZ:?}" "${KTZ:?}" "${SRC:?}"

LOST="the audio output stopped answering; playing on silently"
BACK="the audio output answers again; playing on"
DRIFT_LIMIT_MS=600  # the song's time against the clock's, after the return

fail() {
    echo "pulse_restart: $*" >&2
    exit 1
}

sh "$SRC/scripts/deps.sh" test >&2 || fail "missing packages (see above)"
. "$SRC/tests/e2e/lib/pulse_server.sh"
recording_test_setup viradaz-restart || fail "cannot set up the test"
c++ -O2 -std=c++17 -o "$dir/locate_pcm" "$SRC/tests/e2e/locate_pcm.cpp" ||
    fail "cannot build locate_pcm"
scenarios=()
trap 'for p in "${scenarios[@]}"; do kill "$p" 2>/dev/null; done; stop_started; rm -rf "$dir"' EXIT

module="$dir/e2e_long.ktz"
"$KTZ" build "$SRC/tests/data/e2e_long.song.json" -o "$module" >/dev/null 2>"$dir/build.log" ||
    fail "ktz build failed: $(cat "$dir/build.log")"
"$KTZ" render "$module" -o "$dir/render.wav" --seconds 20 >/dev/null 2>"$dir/render.log" ||
    fail "ktz render failed: $(cat "$dir/render.log")"

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# wait_line FILE TEXT SECONDS: until FILE has a line ending in TEXT.
wait_line() {
    local file=$1 text=$2 end=$(($(now_ms) + $3 * 1000))
    until grep -q -- "$text\$" "$file" 2>/dev/null; do
        [ "$(now_ms)" -lt "$end" ] || fail "no \"$text\" after $3 s in $(basename "$file"): $(cat "$file")"
        sleep 0.05
    done
}

# record D NAME: records the server's sink monitor into D/NAME.raw; the
# recording's start time (ms) in D/NAME.start.
record() {
    local d=$1 name=$2 sink=${3:-nullsink}
    timeout 60 parec --latency-msec=20 -d "$sink.monitor" --raw --format=s16le --rate=44100 \
        --channels=2 >"$d/$name.raw" 2>"$d/$name.log" &
    pids+=($!)
    now_ms >"$d/$name.start"
}

# check_return D NAME [HEARD_MS]: the recording D/NAME.raw holds a stretch of
# the render of at least 1.5 s; with HEARD_MS, when the song's start was
# heard, where it lies in the song is where the clock says the song should be.
check_return() {
    local d=$1 name=$2 heard=${3:-} line rec ren frames drift
    "$dir/locate_pcm" "$d/$name.raw" "$dir/render.wav" >"$d/$name.stretches" ||
        fail "$(basename "$d"): nothing of the render in the recording after the return"
    line=$(awk '$4 >= 66150 { print; exit }' "$d/$name.stretches")
    [ -n "$line" ] || fail "$(basename "$d"): no stretch of 1.5 s after the return: $(cat "$d/$name.stretches")"
    read -r _ rec ren frames <<<"$line"
    if [ -z "$heard" ]; then
        echo "$(basename "$d"): after the return $((frames * 1000 / 44100)) ms match the render from $((ren * 1000 / 44100)) ms"
        return 0
    fi
    # Where the recording's frame was heard, against where the song is then.
    drift=$(($(cat "$d/$name.start") + rec * 1000 / 44100 - heard - ren * 1000 / 44100))
    echo "$(basename "$d"): after the return $((frames * 1000 / 44100)) ms match the render from $((ren * 1000 / 44100)) ms; the song is ${drift#-} ms $([ "$drift" -lt 0 ] && echo ahead || echo behind)"
    [ "${drift#-}" -le "$DRIFT_LIMIT_MS" ] || fail "$(basename "$d"): the song did not keep its time"
}

# expect_stderr FILE LINE...: FILE holds exactly these lines.
expect_stderr() {
    local file=$1
    shift
    [ "$(cat "$file")" = "$(printf '%s\n' "$@")" ] ||
        fail "standard error is not just [$*]: $(cat "$file")"
}

# heard_at D NAME: when, by the clock (ms), the song's start was heard, from
# where the recording D/NAME.raw first matches the render.
heard_at() {
    local d=$1 name=$2 rec ren
    "$dir/locate_pcm" "$d/$name.raw" "$dir/render.wav" >"$d/$name.stretches" ||
        fail "$(basename "$d"): nothing of the render in the recording before the fault"
    read -r _ rec ren _ < <(awk '$4 >= 44100 { print; exit }' "$d/$name.stretches")
    [ -n "$rec" ] || fail "$(basename "$d"): no second of the render before the fault"
    echo $(($(cat "$d/$name.start") + rec * 1000 / 44100 - ren * 1000 / 44100))
}

# restarted PROGRAM: plays, the server is killed at 2 s and started again 1 s later.
restarted() {
    local program=$1 d=$dir/$1 heard prefix player
    start_pulse "$d" || fail "no sound server"
    keep_sink_fast "$d" || fail "no low-latency sink"
    record "$d" before
    mkfifo "$d/in"
    exec {INPUT}<>"$d/in"
    if [ "$program" = viradaz ]; then
        timeout 60 "$VIRADAZ" "$module" <&"$INPUT" >"$d/out" 2>"$d/err" &
        player=$!
        prefix="viradaz: "
        wait_line "$d/out" "now playing \[press any key to exit\]" 10
    else
        timeout 60 "$KTZ" play "$module" <&"$INPUT" >"$d/out" 2>"$d/err" &
        player=$!
        prefix="ktz play: warning: "
        wait_line "$d/out" "2 channels, 120 bpm, 4/4" 10
    fi
    pids+=($player)
    sleep 2
    kill -KILL "$PULSE_PID"
    wait_line "$d/err" "$LOST" 3
    sleep 1
    # The new server is made fast before the player can reach it: a null
    # sink's latency starts at seconds, which would hold the song that long.
    rm -f "$d/pulse.sock"
    start_pulse "$d" new.sock || fail "the sound server did not start again"
    keep_sink_fast "$d" || fail "no low-latency sink after the restart"
    mv "$d/new.sock" "$d/pulse.sock"
    export PULSE_SERVER="unix:$d/pulse.sock"
    record "$d" after
    wait_line "$d/err" "$BACK" 6
    echo "$program: back $(($(now_ms) - $(cat "$d/after.start"))) ms after the server"
    sleep 3
    printf q >&"$INPUT"
    wait "$player" || fail "$program exited with $?: $(cat "$d/err")"
    expect_stderr "$d/err" "$prefix$LOST" "$prefix$BACK"
    heard=$(heard_at "$d" before)
    check_return "$d" after "$heard"
}

# switched: the only sink goes away; a new one comes and is the default.
switched() {
    local d=$dir/switch
    start_pulse "$d" || fail "no sound server"
    keep_sink_fast "$d" || fail "no low-latency sink"
    mkfifo "$d/in"
    exec {INPUT}<>"$d/in"
    timeout 60 "$VIRADAZ" "$module" <&"$INPUT" >"$d/out" 2>"$d/err" &
    local player=$!
    pids+=($player)
    wait_line "$d/out" "now playing \[press any key to exit\]" 10
    sleep 2
    timeout 5 pactl unload-module module-null-sink || fail "cannot remove the sink"
    wait_line "$d/err" "$LOST" 12
    timeout 5 pactl load-module module-null-sink sink_name=othersink rate=44100 channels=2 \
        >/dev/null || fail "cannot add a sink"
    timeout 5 pactl set-default-sink othersink || fail "cannot make the new sink the default"
    record "$d" after othersink
    wait_line "$d/err" "$BACK" 6
    sleep 3
    printf q >&"$INPUT"
    wait "$player" || fail "viradaz exited with $?: $(cat "$d/err")"
    expect_stderr "$d/err" "viradaz: $LOST" "viradaz: $BACK"
    # A new null sink starts with a latency of seconds, in which its monitor
    # runs ahead of the clock: the song's place cannot be checked against it.
    check_return "$d" after
}

# synth: ktz synth on the sound card, playing from its MIDI input.
synth() {
    local d=$dir/synth player status
    start_pulse "$d" || fail "no sound server"
    keep_sink_fast "$d" || fail "no low-latency sink"
    mkfifo "$d/in" "$d/midi"
    exec {INPUT}<>"$d/in"
    exec {MIDI}<>"$d/midi"
    timeout 60 "$KTZ" synth --audio card --no-sequencer --midi-in "$d/midi" <&"$INPUT" \
        >"$d/out" 2>"$d/err" &
    player=$!
    pids+=($player)
    wait_line "$d/err" "; MIDI in: keyboard, $d/midi" 10
    sleep 1
    kill -KILL "$PULSE_PID"
    wait_line "$d/err" "$LOST" 3
    sleep 1
    rm -f "$d/pulse.sock"
    start_pulse "$d" new.sock || fail "the sound server did not start again"
    keep_sink_fast "$d" || fail "no low-latency sink after the restart"
    mv "$d/new.sock" "$d/pulse.sock"
    export PULSE_SERVER="unix:$d/pulse.sock"
    record "$d" after
    wait_line "$d/err" "$BACK" 6
    echo "synth: back $(($(now_ms) - $(cat "$d/after.start"))) ms after the server"
    printf '\220\074\144' >&"$MIDI"  # C4 held on the first channel
    sleep 1
    kill -INT "$player"
    wait "$player"
    status=$?
    [ "$status" = 130 ] || fail "ktz synth ended with status $status: $(cat "$d/err")"
    # (A restart may cost a block or two, which it counts at the end.)
    [ "$(sed '1d; /: warning: [0-9]* blocks missed (xruns)$/d' "$d/err")" = \
        "$(printf 'ktz synth: warning: %s\n' "$LOST" "$BACK")" ] ||
        fail "standard error is not just the start, the loss and the return: $(cat "$d/err")"
    local loudest
    loudest=$(od -An -v -td2 -w2 "$d/after.raw" | awk '{ v = $1 < 0 ? -$1 : $1; if (v > m) m = v } END { print m + 0 }')
    echo "synth: the note after the return peaks at $loudest"
    [ "$loudest" -ge 1000 ] || fail "synth: the note after the return is not heard (peak $loudest)"
}

names=(viradaz ktz switched synth)
for name in "${names[@]}"; do
    (
        pids=()
        trap stop_started EXIT
        trap 'exit 1' INT TERM HUP
        case $name in
            switched | synth) "$name" ;;
            *) restarted "$name" ;;
        esac
    ) >"$dir/$name.log" 2>&1 &
    scenarios+=($!)
done
failed=0
for i in "${!names[@]}"; do
    if ! wait "${scenarios[$i]}"; then
        echo "pulse_restart: ${names[$i]} failed:" >&2
        failed=1
    fi
    sed "s/^/  ${names[$i]}: /" "$dir/${names[$i]}.log" >&2
done
scenarios=()
exit "$failed"
