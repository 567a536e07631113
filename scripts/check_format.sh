#!/bin/sh
# Fails when a C++ file of the project does not follow .clang-format.
cd "$(dirname "$0")/.." || exit 1
status=0
for f in $(git ls-files '*.h' '*.cpp' 2>/dev/null || find . -name '*.h' -o -name '*.cpp'); do
    if ! clang-format --dry-run -Werror "$f" >/dev/null 2>&1; then
        echo "not formatted: $f (run: clang-format -i $f)"
        status=1
    fi
done
exit $status
