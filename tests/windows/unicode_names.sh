#!/bin/bash
# File names outside ASCII under Wine: ktz.exe and viradaz.exe take their
# arguments, open their files, name their outputs and print the names as the
# native programs do, byte for byte, whatever the system's ANSI code page.
# The names: Latin letters (in the usual ANSI code page), Greek and CJK
# (in no single one), a character beyond 16 bits with a space; and a folder
# with such a name, whose song finds its bank beside it.
set -u
: "${WINE:?}" "${KTZ:?}" "${VIRADAZ:?}" "${SRC:?}" "${NATIVE:?}"
dir=$(mktemp -d "${TMPDIR:-/tmp}/viradaz-winnames.XXXXXX")
trap 'rm -rf "$dir"' EXIT
fail() { echo "windows unicode_names: $*" >&2; exit 1; }
win() { timeout 120 "$WINE" "$@"; }
cd "$dir" || fail "no temporary directory"

"$NATIVE/ktz" build "$SRC/tests/data/e2e_tones.song.json" -o tones.ktz >/dev/null 2>&1 ||
    fail "ktz build failed"

# Both programs' output, standard output and error, must be the native one's.
same() {  # same WHAT NATIVE-COMMAND... -- WINDOWS-COMMAND...
    local what=$1 n=() w=()
    shift
    while [ "$1" != -- ]; do n+=("$1"); shift; done
    shift
    w=("$@")
    "${n[@]}" >native.out 2>native.err </dev/null
    local ns=$?
    win "${w[@]}" >windows.out 2>windows.err </dev/null
    local ws=$?
    [ $ns -eq $ws ] || fail "$what: status $ws, natively $ns: $(cat windows.err)"
    cmp -s native.out windows.out ||
        fail "$what: standard output [$(od -c windows.out | head -n 3)], natively [$(od -c native.out | head -n 3)]"
    cmp -s native.err windows.err ||
        fail "$what: standard error [$(cat windows.err)], natively [$(cat native.err)]"
}

for name in "é-ü" "αβ-曲" "🎵 tune"; do
    cp tones.ktz "$name.ktz"
    same "check $name" "$NATIVE/ktz" check "$name.ktz" missing-ø.ktz -- "$KTZ" check "$name.ktz" missing-ø.ktz
    same "info $name" "$NATIVE/ktz" info "$name.ktz" tones.ktz -- "$KTZ" info "$name.ktz" tones.ktz
    # The output is named after the input.
    "$NATIVE/ktz" render -q --force "$name.ktz" -o native.wav || fail "native render of $name"
    win "$KTZ" render -q "$name.ktz" 2>windows.err || fail "render $name: $(cat windows.err)"
    [ -f "$name.wav" ] || fail "render $name wrote [$(ls | grep -v -e '\.ktz$' -e '^native' -e '^windows' | tr '\n' ' ')]"
    cmp -s native.wav "$name.wav" || fail "render $name: the output is not the native render"
    rm "$name.wav"
done

# A song in a folder of such a name, with its bank beside it.
mkdir "ñ-café"
cp "$SRC/examples/small-hours.song.json" "$SRC/examples/bank.json" "ñ-café/"
"$NATIVE/ktz" build -q "ñ-café/small-hours.song.json" -o native.ktz || fail "native build"
win "$KTZ" build -q "ñ-café/small-hours.song.json" -o "ñ-café/ŝ.ktz" 2>windows.err ||
    fail "build in ñ-café: $(cat windows.err)"
cmp -s native.ktz "ñ-café/ŝ.ktz" || fail "build in ñ-café: the module is not the native one"

# viradaz.exe: the missing file's message, and a file that plays (no sound
# server: on the clock; a byte read ends the run).
same "viradaz, missing file" "$NATIVE/viradaz" "αβ-ø.ktz" -- "$VIRADAZ" "αβ-ø.ktz"
printf 'pcm.!default { type pulse }\nctl.!default { type pulse }\n' >asound.conf
export ALSA_CONFIG_PATH="$dir/asound.conf" PULSE_SERVER="unix:$dir/no-server.sock"
printf x | win "$VIRADAZ" "αβ-曲.ktz" >windows.out 2>windows.err ||
    fail "viradaz αβ-曲.ktz: status $?: $(cat windows.err)"
[ "$(cat windows.out)" = "now playing [press any key to exit]" ] ||
    fail "viradaz αβ-曲.ktz: [$(cat windows.out)] [$(cat windows.err)]"
echo "windows unicode names: ok"
