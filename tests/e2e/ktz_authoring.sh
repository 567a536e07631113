#!/bin/bash
# ktz build, export and import-midi from the command line: the example songs
# survive export and rebuild sample for sample, bad input gets one-line
# errors and writes nothing, outputs are only replaced with --force.
set -u
fail() { echo "FAIL: $*"; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

for song in "$SRC"/examples/*.song.json; do
    name=$(basename "$song" .song.json)
    "$KTZ" build "$song" -o "$dir/$name.ktz" > /dev/null || fail "build $name"
    "$KTZ" export "$dir/$name.ktz" -o "$dir/$name.export.json" --bank "$SRC/examples/bank.json" \
        || fail "export $name"
    "$KTZ" build "$dir/$name.export.json" -o "$dir/$name.again.ktz" > /dev/null || fail "rebuild $name"
    "$KTZ" render "$dir/$name.ktz" "$dir/$name.again.ktz" --seconds 3 --seed 11 --float > /dev/null \
        || fail "render $name"
    cmp -s "$dir/$name.wav" "$dir/$name.again.wav" || fail "$name renders differently after export"
done

# Outputs are not replaced without --force, and a failed build writes nothing.
song="$SRC/examples/small-hours.song.json"
"$KTZ" build "$song" -o "$dir/small-hours.ktz" 2> "$dir/err" && fail "build replaced an existing file"
grep -q "already exists (use --force to overwrite)" "$dir/err" || fail "overwrite message: $(cat "$dir/err")"
"$KTZ" build "$song" -o "$dir/small-hours.ktz" --force > /dev/null || fail "build --force"

printf '{"patches": [{"name": "A", "filter1.cutoff": 300}],\n "channels": [{"channel": 1, "patch": "B", "notes": [[0, "C4", 1]]}]}' > "$dir/bad.song.json"
"$KTZ" build "$dir/bad.song.json" 2> "$dir/err"
[ $? -ne 0 ] || fail "a bad song built"
[ ! -e "$dir/bad.ktz" ] || fail "a bad song wrote a module"
grep -qx "$dir/bad.song.json: patches\[0\].filter1.cutoff: value 300 is out of range 0..128" "$dir/err" \
    || fail "range error: $(cat "$dir/err")"
grep -qx "$dir/bad.song.json: channels\[0\].patch: unknown patch \"B\"" "$dir/err" \
    || fail "patch error: $(cat "$dir/err")"
printf '{"tempo": 120,\n' > "$dir/broken.song.json"
"$KTZ" build "$dir/broken.song.json" 2> "$dir/err" && fail "broken JSON built"
grep -q "^$dir/broken.song.json: line 2: invalid JSON" "$dir/err" || fail "JSON error: $(cat "$dir/err")"

# A format 1 MIDI file: tempo track plus one note on channel 1 and one drum hit.
mid="$dir/tune.mid"
{
    printf 'MThd\0\0\0\x06\0\x01\0\x02\x01\xe0'
    printf 'MTrk\0\0\0\x0b\0\xff\x51\x03\x07\xa1\x20\0\xff\x2f\0'
    printf 'MTrk\0\0\0\x18\0\xc0\x18\0\x90\x3c\x64\0\x99\x24\x7f\x83\x60\x80\x3c\0\0\x89\x24\0\0\xff\x2f\0'
} > "$mid"
"$KTZ" import-midi "$mid" --song "$dir/tune.song.json" > "$dir/out" || fail "import-midi: $(cat "$dir/out")"
[ -s "$dir/tune.ktz" ] || fail "import-midi wrote no module"
"$KTZ" check "$dir/tune.ktz" > /dev/null || fail "imported module does not check"
grep -q '"ticksPerQuarter": 480' "$dir/tune.song.json" || fail "ticks per quarter not kept"
grep -q '"Nylon Pluck"' "$dir/tune.song.json" || fail "program 24 not mapped through the bank"
grep -q '"Kick"' "$dir/tune.song.json" || fail "the kick on channel 10 not given the kick patch"
head -c 20 "$mid" > "$dir/cut.mid"
"$KTZ" import-midi "$dir/cut.mid" 2> "$dir/err" && fail "a cut MIDI file imported"
grep -q "^$dir/cut.mid: " "$dir/err" || fail "cut MIDI error: $(cat "$dir/err")"
[ "$(wc -l < "$dir/err")" -eq 1 ] || fail "cut MIDI: more than one line"
echo ok
