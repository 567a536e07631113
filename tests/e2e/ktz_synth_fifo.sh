#!/bin/bash
# ktz synth reading raw MIDI bytes, with running status, real-time bytes
# between the bytes of a message and a system exclusive message, from a
# FIFO (two writers one after the other) and from standard input; --record
# writes what it heard as a module on the way out (Ctrl-C), and as a song.
# With --watch, a bank saved again while a note sounds gives the channel its
# new patch; the recording takes it from where the channel fell silent, and
# says so.
set -u
: "${KTZ:?}" "${SRC:?}"

fail() {
    echo "ktz_synth_fifo: $*" >&2
    [ -f "$dir/synth.log" ] && cat "$dir/synth.log" >&2
    exit 1
}

dir=$(mktemp -d "${TMPDIR:-/tmp}/ktz-synth-fifo.XXXXXX") || exit 1
synth=""
trap '[ -n "$synth" ] && kill "$synth" 2>/dev/null; rm -rf "$dir"' EXIT

mkfifo "$dir/midi"
"$KTZ" synth --audio none --no-sequencer --midi-in "$dir/midi" --record "$dir/take.ktz" \
    </dev/null >"$dir/synth.log" 2>&1 &
synth=$!
sleep 0.3
# Note on C4; a clock byte inside the next message; E4 under running status;
# a system exclusive message; a program change on channel 2 and a note there.
printf '\x90\x3c\x64\xf8\x40\x50\xf0\x7e\x01\x02\xf7\xc1\x18\x91\x30\x60' >"$dir/midi"
sleep 0.3
printf '\x80\x3c\x00\x40\x00\x81\x30\x00' >"$dir/midi"
sleep 0.3
kill -INT "$synth"
wait "$synth"
status=$?
synth=""
[ "$status" = 130 ] || fail "ktz synth ended with status $status"
dump=$("$KTZ" dump "$dir/take.ktz") || fail "the recording does not read"
for want in ' 1 note       60 100' ' 1 note       64 80' ' 1 note-off   60 0' ' 1 note-off   64 0' \
    ' 2 note       48 96' ' 2 note-off   48 0' ' 2 program'; do
    grep -q -- "$want" <<<"$dump" || fail "the recording lacks \"$want\":
$dump"
done

# Standard input, written as a song.
{
    sleep 0.3
    printf '\x92\x45\x70'
    sleep 0.3
    printf '\x82\x45\x00'
} | "$KTZ" synth --audio none --no-sequencer --midi-in - --record "$dir/take.song.json" \
    >"$dir/synth.log" 2>&1 &
synth=$!
sleep 1
kill -INT "$synth"
wait "$synth"
synth=""
"$KTZ" build "$dir/take.song.json" -o "$dir/song.ktz" >/dev/null 2>&1 || fail "the song does not build"
"$KTZ" dump "$dir/song.ktz" | grep -q ' 3 note       69 112' || fail "the song lacks the note"

# --watch.
printf '{"patches": [{"name": "Tone", "osc1.mode": "sine", "env1.release": 0}], "gm": {"0-127": "Tone"}}' >"$dir/bank.json"
rm -f "$dir/midi" && mkfifo "$dir/midi"
"$KTZ" synth --audio none --no-sequencer --bank "$dir/bank.json" --watch --midi-in "$dir/midi" \
    --record "$dir/watched.ktz" </dev/null >"$dir/synth.log" 2>&1 &
synth=$!
sleep 0.3
printf '\x90\x3c\x64' >"$dir/midi"
sleep 0.3
printf '{"patches": [{"name": "Tone", "osc1.mode": "pulse", "env1.release": 0}], "gm": {"0-127": "Tone"}}' \
    >"$dir/bank.json.new" && mv "$dir/bank.json.new" "$dir/bank.json"
sleep 0.6
printf '\x80\x3c\x00' >"$dir/midi"
sleep 1
kill -INT "$synth"
wait "$synth"
synth=""
programs=$("$KTZ" dump "$dir/watched.ktz" | grep -c ' 1 program')
[ "$programs" = 2 ] || fail "the recording has $programs program changes on channel 1, not 2"
grep -q "edited while its notes sounded" "$dir/synth.log" || fail "the late edit is not mentioned"
exit 0
