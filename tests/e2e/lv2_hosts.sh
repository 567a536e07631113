#!/bin/bash
# The instrument plugin in the hosts Debian ships: lv2info lists the built
# bundle cleanly (nothing on standard error, every port, the sixteen
# channels' patches labelled with their category, and the presets), and
# jalv runs it as a client of a JACK server of the test's own on the dummy
# backend (userspace, no sound card), with
# `-c patch_1=...` setting a port: a MIDI loop from jack_midiseq into its
# control port sounds on its outputs (captured with jack_rec).
set -u
: "${SRC:?}" "${BIN:?}"

fail() {
    echo "lv2_hosts: $*" >&2
    for log in "$dir"/*.log; do [ -s "$log" ] && { echo "--- $log" >&2; cat "$log" >&2; }; done
    exit 1
}

sh "$SRC/scripts/deps.sh" test >&2 || fail "missing packages (see above)"
dir=$(mktemp -d "${TMPDIR:-/tmp}/lv2-hosts.XXXXXX") || exit 1
pids=()
cleanup() {
    exec 3>&-
    # The clients first, the server last.
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[i]}" 2>/dev/null
        wait "${pids[i]}" 2>/dev/null
    done
    rm -rf "$dir"
}
trap cleanup EXIT
uri=urn:viradaz:lv2:synth
export LV2_PATH="$BIN/plugins"
[ -f "$LV2_PATH/viradaz.lv2/viradaz.so" ] || fail "no bundle in $LV2_PATH"

lv2info "$uri" >"$dir/info.out" 2>"$dir/info.log" || fail "lv2info failed"
[ -s "$dir/info.log" ] && fail "lv2info complained"
for want in 'Name: *viradaz' 'Has latency: *yes' 'Symbol: *control' 'Symbol: *out_right' \
    'Name: *Master volume' 'Name: *Channel 16 patch' 'drums: Drum Kit' \
    'Presets:' 'bass: Sub Bass'; do
    grep -q "$want" "$dir/info.out" || fail "lv2info does not show \"$want\""
done

export JACK_DEFAULT_SERVER="viradaz-lv2-$$"
export JACK_NO_AUDIO_RESERVATION=1
jackd -n "$JACK_DEFAULT_SERVER" -r -d dummy -r 44100 -p 512 >"$dir/jackd.log" 2>&1 &
pids+=($!)
jack_wait -w -t 10 >/dev/null 2>&1 || fail "the JACK server did not start"
# jalv reads commands from standard input: give it one that stays open
# until the test ends (the shell holds the FIFO's write end).
mkfifo "$dir/commands"
jalv -x -n vzlv2 -c patch_1=9 "$uri" <"$dir/commands" >"$dir/jalv.log" 2>&1 &
pids+=($!)
exec 3>"$dir/commands"
for _ in $(seq 200); do
    jack_lsp 2>/dev/null | grep -q '^vzlv2:out_left$' && break
    sleep 0.05
done
jack_lsp 2>/dev/null | grep -q '^vzlv2:out_left$' || fail "jalv has no output ports"
control=$(jack_lsp 2>/dev/null | grep '^vzlv2:control' | head -n1)
[ -n "$control" ] || fail "jalv has no MIDI port"
jack_midiseq loop 22050 0 60 11025 >"$dir/seq.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do jack_connect loop:out "$control" 2>/dev/null && break; sleep 0.05; done
jack_rec -f "$dir/capture.wav" -d 1 -b 16 vzlv2:out_left vzlv2:out_right >"$dir/rec.log" 2>&1 ||
    fail "jack_rec failed"
peak=$(sox "$dir/capture.wav" -n stat 2>&1 | sed -n 's/^Maximum amplitude: *//p')
awk -v p="$peak" 'BEGIN { exit !(p > 0.01) }' || fail "the plugin is silent under jalv (peak $peak)"
exit 0
