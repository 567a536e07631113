#!/bin/bash
# viradaz.exe under Wine: the same messages and exit statuses as on Linux
# (line breaks included: no CR LF), and with no sound server the clock
# device with its one-line note; the song plays once at end of input, a
# byte read ends the run, and so does Ctrl-C, with 130. A sound server that
# takes the connection and never answers: the note comes at once, and the
# song goes on by the clock.
set -u
: "${WINE:?}" "${VIRADAZ:?}" "${SRC:?}" "${NATIVE:?}"
dir=$(mktemp -d "${TMPDIR:-/tmp}/viradaz-winmsg.XXXXXX")
trap 'rm -rf "$dir"' EXIT
fail() { echo "windows viradaz_messages: $*" >&2; exit 1; }
run() { timeout 60 "$WINE" "$VIRADAZ" "$@"; }

out=$(run 2>"$dir/err"; echo "rc=$?")
[ "$out" = "ViraDAZ 'file'rc=255" ] || fail "usage: got [$out]"
[ ! -s "$dir/err" ] || fail "usage wrote to stderr: $(cat "$dir/err")"

run "$dir/missing.ktz" extra >"$dir/out" 2>"$dir/err"; rc=$?
[ $rc -eq 255 ] || fail "missing file: status $rc"
printf "Can't open %s\n" "$dir/missing.ktz" | cmp -s - "$dir/out" ||
    fail "missing file: stdout [$(od -c "$dir/out" | head -n 3)]"
[ "$(wc -l <"$dir/err")" -eq 1 ] && grep -q '^viradaz: .*No such file or directory$' "$dir/err" ||
    fail "missing file: stderr does not give the reason: [$(cat "$dir/err")]"

version=$(sed -n 's/^project(viradaz VERSION \([0-9.]*\).*/\1/p' "$SRC/CMakeLists.txt")
run --version >"$dir/out" 2>"$dir/err" || fail "--version: status $?"
printf 'viradaz %s\n' "$version" | cmp -s - "$dir/out" || fail "--version: [$(cat "$dir/out")]"

printf '\x60\x00\x00\x00\x00\x00\x00\x00\x05\x00\x00\x00' >"$dir/short.ktz"
run "$dir/short.ktz" >"$dir/out" 2>"$dir/err" </dev/null; rc=$?
[ $rc -eq 255 ] || fail "short module: status $rc"
[ "$(wc -l <"$dir/err")" -eq 1 ] && grep -q "^viradaz: $dir/short.ktz: " "$dir/err" ||
    fail "short module: stderr [$(cat "$dir/err")]"

# No sound server (and ALSA pointed at it too): DirectSound cannot be
# created, and the song goes on with the clock.
printf 'pcm.!default { type pulse }\nctl.!default { type pulse }\n' >"$dir/asound.conf"
export ALSA_CONFIG_PATH="$dir/asound.conf" PULSE_SERVER="unix:$dir/no-server.sock"
module="$dir/e2e_tones.ktz"
"$NATIVE/ktz" build "$SRC/tests/data/e2e_tones.song.json" -o "$module" >/dev/null 2>&1 ||
    fail "ktz build failed"

start=$(date +%s%N)
run "$module" >"$dir/out" 2>"$dir/err" </dev/null; rc=$?
ms=$((($(date +%s%N) - start) / 1000000))
[ $rc -eq 0 ] || fail "no server: status $rc: $(cat "$dir/err")"
printf 'now playing [press any key to exit]\n' | cmp -s - "$dir/out" ||
    fail "no server: stdout [$(od -c "$dir/out" | head -n 3)]"
[ "$(wc -l <"$dir/err")" -eq 1 ] &&
    grep -q '^viradaz: no audio output (.*); playing silently$' "$dir/err" ||
    fail "no server: stderr [$(cat "$dir/err")]"
# The song's sound lasts about 3 s, then a silent second; the clock keeps time.
[ $ms -ge 3500 ] && [ $ms -lt 20000 ] || fail "no server: the song played for $ms ms"

start=$(date +%s%N)
printf 'x' | run "$module" >"$dir/out" 2>"$dir/err"; rc=$?
ms=$((($(date +%s%N) - start) / 1000000))
[ $rc -eq 0 ] || fail "a byte read: status $rc: $(cat "$dir/err")"
[ $ms -lt 3000 ] || fail "a byte read: the run went on for $ms ms"
# Ctrl-C (Wine turns SIGINT into the console's control event) ends the run
# with 130, as SIGINT does on Linux, while it waits for a key.
mkfifo "$dir/keys"
exec 3<>"$dir/keys"  # input that stays open and silent
start=$(date +%s%N)
timeout --preserve-status -s INT 6 "$WINE" "$VIRADAZ" "$module" <&3 >"$dir/out" 2>"$dir/err"
rc=$?
exec 3>&-
ms=$((($(date +%s%N) - start) / 1000000))
[ $rc -eq 130 ] || fail "Ctrl-C: status $rc: $(cat "$dir/err")"
printf 'now playing [press any key to exit]\n' | cmp -s - "$dir/out" || fail "Ctrl-C: stdout [$(cat "$dir/out")]"
[ $ms -lt 9000 ] || fail "Ctrl-C: the run ended $((ms - 6000)) ms after it"
# A server that never answers: DirectSound waits on it, the player does not.
python3 -c 'import socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
s.listen(16)
time.sleep(60)' "$dir/silent.sock" &
server=$!
trap 'kill $server 2>/dev/null; rm -rf "$dir"' EXIT
for _ in $(seq 100); do [ -S "$dir/silent.sock" ] && break; sleep 0.05; done
export PULSE_SERVER="unix:$dir/silent.sock"
start=$(date +%s%N)
mkfifo "$dir/later"
exec 4<>"$dir/later"
run "$module" <&4 >"$dir/out" 2>"$dir/err" &
player=$!
for _ in $(seq 600); do [ -s "$dir/err" ] && break; sleep 0.025; done
ms=$((($(date +%s%N) - start) / 1000000))
grep -q '^viradaz: no audio output (the sound device has not answered yet, and is waited for); playing silently$' \
    "$dir/err" || fail "a silent server: stderr [$(cat "$dir/err")]"
# Wine's own start-up included; the wait for the device alone was 6 s.
[ $ms -lt 5000 ] || fail "a silent server: the note came after $ms ms"
printf x >&4
wait $player
rc=$?
exec 4>&-
[ $rc -eq 0 ] && [ "$(cat "$dir/out")" = "now playing [press any key to exit]" ] ||
    fail "a silent server: status $rc, stdout [$(cat "$dir/out")], stderr [$(cat "$dir/err")]"
echo "windows viradaz messages: ok"
