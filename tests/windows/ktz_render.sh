#!/bin/bash
# ktz.exe under Wine writes the same bytes as the native ktz: the example
# modules rendered to WAV files and to standard output, FLAC and Opus, a song
# built into a module; existing files are replaced only with --force; NUL
# takes a render as /dev/null does; the formats the Windows build does not
# write (Ogg Vorbis, MP3) are refused with one line and left out of the help.
set -u
: "${WINE:?}" "${KTZ:?}" "${SRC:?}" "${NATIVE:?}"
dir=$(mktemp -d "${TMPDIR:-/tmp}/viradaz-winktz.XXXXXX")
trap 'rm -rf "$dir"' EXIT
fail() { echo "windows ktz_render: $*" >&2; exit 1; }
ktz() { timeout 120 "$WINE" "$KTZ" "$@"; }

set -- "$NATIVE"/examples/*.ktz
[ -f "$1" ] || fail "no example modules in $NATIVE/examples"
for module in "$@"; do
    name=$(basename "$module" .ktz)
    "$NATIVE/ktz" render "$module" -o "$dir/$name.linux.wav" >/dev/null 2>&1 ||
        fail "$name: the native render failed"
    ktz render "$module" -o "$dir/$name.windows.wav" >/dev/null 2>"$dir/err" ||
        fail "$name: ktz.exe render failed: $(cat "$dir/err")"
    cmp "$dir/$name.linux.wav" "$dir/$name.windows.wav" || fail "$name: the renders differ"
done

# Standard output carries the stream's bytes untouched (no CR LF).
module=$1
"$NATIVE/ktz" render "$module" -o - --seconds 5 >"$dir/stdout.linux.wav" 2>/dev/null ||
    fail "the native render to standard output failed"
ktz render "$module" -o - --seconds 5 >"$dir/stdout.windows.wav" 2>"$dir/err" ||
    fail "ktz.exe render -o - failed: $(cat "$dir/err")"
cmp "$dir/stdout.linux.wav" "$dir/stdout.windows.wav" || fail "the renders to standard output differ"

song="$SRC/tests/data/e2e_tones.song.json"
"$NATIVE/ktz" build "$song" -o "$dir/tones.linux.ktz" >/dev/null 2>&1 || fail "the native build failed"
ktz build "$song" -o "$dir/tones.windows.ktz" >/dev/null 2>"$dir/err" ||
    fail "ktz.exe build failed: $(cat "$dir/err")"
cmp "$dir/tones.linux.ktz" "$dir/tones.windows.ktz" || fail "the built modules differ"

# An existing file: refused without --force and left as it was, replaced with it.
printf 'keep' >"$dir/taken.wav"
ktz render "$dir/tones.windows.ktz" -o "$dir/taken.wav" >/dev/null 2>"$dir/err"; rc=$?
[ $rc -ne 0 ] || fail "an existing file was overwritten without --force"
grep -q 'already exists (use --force to overwrite)' "$dir/err" || fail "refusal: [$(cat "$dir/err")]"
[ "$(cat "$dir/taken.wav")" = keep ] || fail "the refused file was changed"
ktz render "$dir/tones.windows.ktz" -o "$dir/taken.wav" --force >/dev/null 2>"$dir/err" ||
    fail "--force: $(cat "$dir/err")"
"$NATIVE/ktz" render "$dir/tones.windows.ktz" -o "$dir/tones.linux.wav" >/dev/null 2>&1
cmp "$dir/taken.wav" "$dir/tones.linux.wav" || fail "the file replaced with --force is not the render"
[ -z "$(find "$dir" -name '.*' -type f)" ] || fail "a temporary file was left behind"

for ext in flac opus; do
    "$NATIVE/ktz" render -q "$module" --seconds 6 -o "$dir/linux.$ext" || fail "native $ext"
    ktz render -q "$module" --seconds 6 -o "$dir/windows.$ext" 2>"$dir/err" ||
        fail "$ext: $(cat "$dir/err")"
    cmp "$dir/linux.$ext" "$dir/windows.$ext" || fail "the $ext renders differ"
done
for ext in ogg mp3; do
    ktz render "$dir/tones.windows.ktz" -o "$dir/tones.$ext" >/dev/null 2>"$dir/err"; rc=$?
    [ $rc -ne 0 ] || fail "$ext was written"
    [ "$(wc -l <"$dir/err")" -eq 1 ] && grep -q "${ext}: .* not available" "$dir/err" ||
        fail "$ext refusal: [$(cat "$dir/err")]"
    [ ! -e "$dir/tones.$ext" ] || fail "a refused output was created"
done
ktz help render >"$dir/help" 2>&1 || fail "help render"
grep -q -- '--format TEXT:{wav,flac,opus,raw}$' "$dir/help" &&
    grep -q -- '--quality FLOAT:0..10 *opus: ' "$dir/help" &&
    grep -q -- 'extension of -o: .wav, .flac, .opus$' "$dir/help" &&
    ! grep -qi -e 'ogg' -e 'mp3' -e 'vorbis' "$dir/help" ||
    fail "the help lists formats that are not written: [$(grep -i -e format -e quality -e ogg -e mp3 "$dir/help")]"

# NUL (in any case, with an extension too) is written into as /dev/null is:
# the summary, status 0, nothing left behind.
"$NATIVE/ktz" render "$dir/tones.windows.ktz" -o /dev/null >/dev/null 2>"$dir/linux.err" ||
    fail "native render to /dev/null"
for name in NUL nul nul.wav; do
    (cd "$dir" && ktz render "tones.windows.ktz" -o "$name" >/dev/null 2>"$dir/err") ||
        fail "-o $name: $(cat "$dir/err")"
    [ "$(sed 's/, [0-9.]*x real time$//; s/^[^:]*: //' "$dir/err")" = \
        "$(sed 's/, [0-9.]*x real time$//; s/^[^:]*: //' "$dir/linux.err")" ] ||
        fail "-o $name: [$(cat "$dir/err")], natively [$(cat "$dir/linux.err")]"
done
[ -z "$(find "$dir" -iname 'nul*')" ] || fail "a file named NUL was left: $(find "$dir" -iname 'nul*')"
echo "windows ktz render: ok"
