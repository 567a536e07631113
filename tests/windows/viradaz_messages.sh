#!/bin/bash
# viradaz.exe under Wine: the same messages and exit statuses as on Linux
# (line breaks included: no CR LF), and with no sound server the clock
# device with its one-line note; the song plays once at end of input, a
# byte read ends the run, and so does Ctrl-C, with 130.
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
echo "windows viradaz messages: ok"
