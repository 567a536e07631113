#!/bin/bash
# ktz.exe play under Wine with no sound server: DirectSound has no device,
# so the files play silently on the clock, with the one-line note; what it
# prints is what the Linux build prints (no CR LF). The device list and a
# device by name fail with one line. Keys come from standard input: at its
# end the files play out, q ends the run, and so does Ctrl-C, with 130.
set -u
: "${WINE:?}" "${KTZ:?}" "${SRC:?}" "${NATIVE:?}"
dir=$(mktemp -d "${TMPDIR:-/tmp}/viradaz-winplay-quiet.XXXXXX")
trap 'rm -rf "$dir"' EXIT
fail() { echo "windows ktz_play_no_server: $*" >&2; exit 1; }
play() { timeout 60 "$WINE" "$KTZ" play "$@"; }
ms_since() { echo $((($(date +%s%N) - $1) / 1000000)); }

# No sound server (and ALSA pointed at it too).
printf 'pcm.!default { type pulse }\nctl.!default { type pulse }\n' >"$dir/asound.conf"
export ALSA_CONFIG_PATH="$dir/asound.conf" PULSE_SERVER="unix:$dir/no-server.sock"
module="$dir/tones.ktz"
"$NATIVE/ktz" build "$SRC/tests/data/e2e_tones.song.json" -o "$module" >/dev/null 2>&1 ||
    fail "ktz build failed"
line="$module: 0:04.6 (last event 0:02.6), 2 channels, 120 bpm, 4/4"
long="$dir/long.ktz"  # for the keys: it plays far longer than any wait for them
"$NATIVE/ktz" build "$SRC/tests/data/e2e_long.song.json" -o "$long" >/dev/null 2>&1 ||
    fail "ktz build failed"
long_line="$long: 0:25.1 (last event 0:22.8), 2 channels, 120 bpm, 4/4"
note='^ktz play: warning: no audio output (.*); playing silently$'

play --list-devices >"$dir/out" 2>"$dir/err"; rc=$?
[ $rc -eq 1 ] && [ ! -s "$dir/out" ] && [ "$(wc -l <"$dir/err")" -eq 1 ] &&
    grep -q '^ktz play: no output devices can be listed: ' "$dir/err" ||
    fail "--list-devices: status $rc, stdout [$(cat "$dir/out")], stderr [$(cat "$dir/err")]"

play --device "Primary Sound Driver" "$module" </dev/null >"$dir/out" 2>"$dir/err"; rc=$?
[ $rc -eq 1 ] && [ "$(wc -l <"$dir/err")" -eq 1 ] &&
    grep -q '^ktz play: the audio output could not be started: ' "$dir/err" ||
    fail "--device: status $rc, stderr [$(cat "$dir/err")]"

# At the end of the input both files play out, each from 2 s on.
start=$(date +%s%N)
play --start 2 "$module" "$module" </dev/null >"$dir/out" 2>"$dir/err"; rc=$?
ms=$(ms_since "$start")
[ $rc -eq 0 ] || fail "no server: status $rc: $(cat "$dir/err")"
printf '%s\n%s\n' "$line" "$line" | cmp -s - "$dir/out" ||
    fail "no server: stdout [$(od -c "$dir/out" | head -n 5)]"
[ "$(wc -l <"$dir/err")" -eq 1 ] && grep -q "$note" "$dir/err" ||
    fail "no server: stderr [$(cat "$dir/err")]"
[ $ms -ge 1000 ] && [ $ms -lt 20000 ] || fail "no server: the files played for $ms ms"

# The keys of a run, through a FIFO the test writes to once the file's line
# is out: the line comes when the song has been measured, which a loaded
# machine may take a while to do, and a key before it ends the run first.
# start_run ARGS...: starts `ktz.exe play ARGS` (its input fd 3, its process
# `player`) and waits up to 60 s for the line; `start` is when it came.
# The last run's output goes first: the check for the line may come before
# the new run has opened its own.
start_run() {
    local give_up=$((SECONDS + 60))
    rm -f "$dir/keys" "$dir/out" "$dir/err"
    mkfifo "$dir/keys"
    exec 3<>"$dir/keys"  # input that stays open and silent until written to
    "$@" <&3 >"$dir/out" 2>"$dir/err" &
    player=$!
    until [ -s "$dir/out" ]; do
        kill -0 "$player" 2>/dev/null || fail "$*: ended before its line: $(cat "$dir/err")"
        [ "$SECONDS" -lt "$give_up" ] || fail "$*: no line in 60 s: $(cat "$dir/err")"
        sleep 0.05
    done
    start=$(date +%s%N)
}

# q ends the run at once: long before the song would end (at 25 s), on a
# loaded machine too.
start_run play "$long"
printf q >&3
wait "$player"; rc=$?
ms=$(ms_since "$start")
exec 3>&-
[ $rc -eq 0 ] && [ "$(cat "$dir/out")" = "$long_line" ] && grep -q "$note" "$dir/err" ||
    fail "q: status $rc, stdout [$(cat "$dir/out")], stderr [$(cat "$dir/err")]"
[ $ms -lt 10000 ] || fail "q: the run went on for $ms ms after it"

# Ctrl-C (Wine turns SIGINT into the console's control event) ends the run
# with 130, as SIGINT does on Linux. `timeout` passes the signal it is sent
# on to the program.
start_run timeout --preserve-status -s INT 60 "$WINE" "$KTZ" play "$long"
kill -INT "$player"
wait "$player"; rc=$?
ms=$(ms_since "$start")
exec 3>&-
[ $rc -eq 130 ] || fail "Ctrl-C: status $rc: $(cat "$dir/err")"
[ "$(cat "$dir/out")" = "$long_line" ] || fail "Ctrl-C: stdout [$(cat "$dir/out")]"
[ $ms -lt 10000 ] || fail "Ctrl-C: the run ended $ms ms after it"
echo "windows ktz play without a sound server: ok"
