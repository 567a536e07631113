#!/bin/bash
# ktz check and ktz info on small modules made byte by byte.
set -u
fail() { echo "FAIL: $*"; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# timeDivision 96, no tempo events, sixteen channels without notes,
# 21 GlobalParams bytes, a one-patch map.
good="$dir/good.ktz"
{
    printf '\x60\0\0\0\0\0\0\0\0\0\0\0'
    head -c 64 /dev/zero
    printf '\x15\0\0\0'
    head -c 21 /dev/zero
    printf '\x53\0\0\0\x04\0\0\0'
    head -c 79 /dev/zero
} > "$good"
head -c 100 "$good" > "$dir/cut.ktz"
: > "$dir/empty.ktz"

"$KTZ" check "$good" > "$dir/out" 2> "$dir/err" || fail "check of a valid module failed: $(cat "$dir/err")"
[ ! -s "$dir/err" ] || fail "check of a valid module wrote to stderr"

"$KTZ" check "$good" "$dir/cut.ktz" "$dir/empty.ktz" "$dir/missing.ktz" > "$dir/out" 2> "$dir/err"
[ $? -eq 1 ] || fail "check with bad files did not exit 1"
[ "$(wc -l < "$dir/err")" -eq 3 ] || fail "expected three error lines, got: $(cat "$dir/err")"
grep -qx "$dir/cut.ktz: GlobalParams block: 21 bytes at offset 80 run past the end of the file (100 bytes)" "$dir/err" \
    || fail "cut file reason: $(cat "$dir/err")"
grep -qx "$dir/empty.ktz: the file is empty" "$dir/err" || fail "empty file reason"
grep -q "^$dir/missing.ktz: cannot open the file" "$dir/err" || fail "missing file reason"

"$KTZ" info --json "$good" > "$dir/json" || fail "info --json failed"
grep -q '"timeDivision": 96' "$dir/json" || fail "info --json: $(cat "$dir/json")"
grep -q '"lastEventSamples": 0' "$dir/json" || fail "info --json last event"
grep -q '"lengthSamples": 44100' "$dir/json" || fail "info --json length: one second of silence"
"$KTZ" info "$good" | grep -q "time division:  96" || fail "info text"
"$KTZ" info "$dir/cut.ktz" 2> "$dir/err" && fail "info of a bad file succeeded"
grep -q "^$dir/cut.ktz: " "$dir/err" || fail "info error line"
echo ok
