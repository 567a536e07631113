#!/bin/bash
# The program's messages and exit statuses for a missing argument, --help and
# --version, a file that cannot be opened and files that open but are refused.
set -u
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

out=$("$VIRADAZ" 2>"$dir/err"; echo "rc=$?")
[ "$out" = "ViraDAZ 'file'rc=255" ] || fail "usage: got [$out]"
[ ! -s "$dir/err" ] || fail "usage wrote to stderr"

"$VIRADAZ" "$dir/missing.ktz" extra >"$dir/out" 2>"$dir/err"; rc=$?
[ $rc -eq 255 ] || fail "missing file: status $rc"
printf "Can't open %s\n" "$dir/missing.ktz" | cmp -s - "$dir/out" || fail "missing file: stdout [$(cat "$dir/out")]"
[ "$(wc -l <"$dir/err")" -eq 1 ] && grep -q '^viradaz: .*No such file or directory$' "$dir/err" ||
    fail "missing file: stderr does not give the reason: [$(cat "$dir/err")]"

version=$(sed -n 's/^project(viradaz VERSION \([0-9.]*\).*/\1/p' "$SRC/CMakeLists.txt")
[ -n "$version" ] || fail "no version in CMakeLists.txt"
"$VIRADAZ" --version >"$dir/out" 2>"$dir/err"; rc=$?
[ $rc -eq 0 ] || fail "--version: status $rc"
[ "$(cat "$dir/out")" = "viradaz $version" ] || fail "--version: [$(cat "$dir/out")]"
"$VIRADAZ" --help >"$dir/out" 2>"$dir/err"; rc=$?
[ $rc -eq 0 ] || fail "--help: status $rc"
grep -q '^Usage: viradaz FILE$' "$dir/out" || fail "--help: [$(cat "$dir/out")]"
[ ! -s "$dir/err" ] || fail "--help wrote to stderr"

: >"$dir/empty.ktz"
printf '\x60\x00\x00\x00\x00\x00\x00\x00\x05\x00\x00\x00' >"$dir/short.ktz"
for f in empty short; do
    "$VIRADAZ" "$dir/$f.ktz" >"$dir/out" 2>"$dir/err" </dev/null; rc=$?
    [ $rc -eq 255 ] || fail "$f: status $rc"
    [ ! -s "$dir/out" ] || fail "$f: wrote to stdout"
    [ "$(wc -l <"$dir/err")" -eq 1 ] || fail "$f: stderr is not one line: $(cat "$dir/err")"
    grep -q "^viradaz: $dir/$f.ktz: " "$dir/err" || fail "$f: stderr [$(cat "$dir/err")]"
done
echo "viradaz messages: ok"
