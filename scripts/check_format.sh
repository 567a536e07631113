#!/bin/sh
# Fails when a C++ file of the project does not follow .clang-format.
cd "$(dirname "$0")/.." || exit 1
list=$(mktemp) && out=$(mktemp) || exit 1
trap 'rm -f "$list" "$out"' EXIT
git ls-files '*.h' '*.cpp' >"$list" 2>/dev/null || find . -name '*.h' -o -name '*.cpp' >"$list"
# Many files to one clang-format (two at a time): each complaint names its file.
if xargs -n 64 -P 2 clang-format --dry-run -Werror <"$list" >"$out" 2>&1; then
    exit 0
fi
bad=$(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: .*/\1/p' "$out" | sort -u)
if [ -z "$bad" ]; then
    echo "clang-format failed:" && cat "$out"
    exit 1
fi
for f in $bad; do
    echo "not formatted: $f (run: clang-format -i $f)"
done
exit 1
