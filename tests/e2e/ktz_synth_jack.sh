#!/bin/bash
# ktz synth under JACK's dummy backend (userspace, no sound card): a JACK
# server of the test's own at 44100 Hz, ktz synth as its client with
# --record, a MIDI loop from jack_midiseq into ktz synth's MIDI port and
# jack_rec capturing its two outputs. The capture equals `ktz render` of the
# recorded module, sample for sample, once the start of the capture is
# lined up with it (compare_capture). Then the server is killed and started
# again under ktz synth.
set -u
: "${KTZ:?}" "${SRC:?}"

fail() {
    echo "ktz_synth_jack: $*" >&2
    for log in "$dir"/*.log; do [ -s "$log" ] && { echo "--- $log" >&2; cat "$log" >&2; }; done
    exit 1
}

sh "$SRC/scripts/deps.sh" test >&2 || fail "missing packages (see above)"
for tool in jackd jack_midiseq jack_rec jack_connect jack_wait; do
    command -v "$tool" >/dev/null || fail "$tool not found"
done
dir=$(mktemp -d "${TMPDIR:-/tmp}/ktz-synth-jack.XXXXXX") || exit 1
pids=()
cleanup() {
    # The clients first, the server last.
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[i]}" 2>/dev/null
        wait "${pids[i]}" 2>/dev/null
    done
    rm -rf "$dir"
}
trap cleanup EXIT
export JACK_DEFAULT_SERVER="viradaz-test-$$"
export JACK_NO_AUDIO_RESERVATION=1

g++ -O2 -std=c++17 "$SRC/tests/e2e/compare_capture.cpp" -o "$dir/compare_capture" -lsndfile \
    2>"$dir/compile.log" || fail "compare_capture did not build"

# Synchronous mode: each cycle waits for every client to finish (up to 20 s),
# so a client that the machine's load holds up delays the cycle rather than
# missing it. The dummy backend has no sound card to keep up with.
# start_server: the server, first among `pids` (the last one stopped).
start_server() {
    jackd -n "$JACK_DEFAULT_SERVER" -r -S -t 20000 -d dummy -r 44100 -p 256 >>"$dir/jackd.log" 2>&1 &
    pids[0]=$!
    jack_wait -w -t 10 >/dev/null 2>&1 || fail "the JACK server did not start"
}
start_server

# One take: ktz synth recording, jack_rec capturing, the loop playing; false
# when the capture is not the render of the recording.
take() {
    rm -f "$dir/take.ktz" "$dir/capture.wav"
    "$KTZ" synth --audio jack --no-sequencer --name synth --record "$dir/take.ktz" </dev/null \
        >"$dir/synth.log" 2>&1 &
    local synth=$!
    pids+=($synth)
    for _ in $(seq 100); do
        jack_lsp 2>/dev/null | grep -q '^synth:midi_in$' && break
        sleep 0.05
    done
    jack_lsp 2>/dev/null | grep -q '^synth:midi_in$' || fail "ktz synth has no MIDI port"
    jack_rec -f "$dir/capture.wav" -d 3 -b 32 -B 262144 synth:out_left synth:out_right >"$dir/rec.log" 2>&1 &
    local recorder=$!
    pids+=($recorder)
    sleep 0.2
    # Half a second's loop: C4 for 8000 samples, then E4 and G4 a little apart.
    jack_midiseq loop 22050 0 60 8000 9000 64 6000 11025 67 9000 >"$dir/seq.log" 2>&1 &
    local loop=$!
    pids+=($loop)
    for _ in $(seq 100); do jack_connect loop:out synth:midi_in 2>/dev/null && break; sleep 0.05; done
    wait "$recorder" || fail "jack_rec failed"
    kill "$loop"
    wait "$loop"
    kill -INT "$synth"
    wait "$synth"
    local status=$?
    [ "$status" = 130 ] || fail "ktz synth ended with status $status"
    [ -s "$dir/take.ktz" ] || fail "no recording was written"
    "$KTZ" check "$dir/take.ktz" >/dev/null 2>&1 || fail "the recording does not validate"
    "$KTZ" render --float "$dir/take.ktz" -o "$dir/take.raw" --force >/dev/null 2>"$dir/render.log" ||
        fail "ktz render failed"
    "$dir/compare_capture" "$dir/capture.wav" "$dir/take.raw" >"$dir/compare.log" 2>&1
}
# No block is missed under load: the server waits for its clients, and
# jack_rec's ring holds the whole capture (-B, 6 s), so its disk thread
# cannot fall behind it.
take || fail "the capture is not the render of the recording"

# The server goes away and comes back: ktz synth says so in one line, plays
# on by the clock, and is a client of the new server within a few seconds,
# which it says in a second line; nothing else reaches standard error.
server_restarts() {
    local synth status
    "$KTZ" synth --audio jack --no-sequencer --name synth </dev/null >"$dir/restart.out" \
        2>"$dir/restart.log" &
    synth=$!
    pids+=($synth)
    wait_port || fail "ktz synth has no MIDI port"
    kill -KILL "${pids[0]}"
    wait "${pids[0]}" 2>/dev/null
    wait_text "the audio output stopped answering; playing on silently" ||
        fail "no loss noted after the server went away"
    start_server
    wait_text "the audio output answers again; playing on" || fail "not back with the new server"
    wait_port || fail "ktz synth has no MIDI port on the new server"
    kill -INT "$synth"
    wait "$synth"
    status=$?
    [ "$status" = 130 ] || fail "ktz synth ended with status $status"
    [ "$(sed '1d; /: warning: [0-9]* blocks missed (xruns)$/d' "$dir/restart.log")" = \
        "$(printf 'ktz synth: warning: %s\n' \
        "the audio output stopped answering; playing on silently" \
        "the audio output answers again; playing on")" ] ||
        fail "standard error is not just the start, the loss and the return"
}
wait_port() {
    for _ in $(seq 200); do
        jack_lsp 2>/dev/null | grep -q '^synth:midi_in$' && return 0
        sleep 0.05
    done
    return 1
}
wait_text() {
    for _ in $(seq 200); do
        grep -qF -- "$1" "$dir/restart.log" && return 0
        sleep 0.05
    done
    return 1
}
server_restarts
exit 0
