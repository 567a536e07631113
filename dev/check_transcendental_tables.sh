#!/bin/sh
# units/transcendental_tables.h holds exactly what its generator writes
# (dev/gen_transcendental_tables.py, formatted as the tree is formatted).
cd "$(dirname "$0")/.." || exit 1
tables=units/transcendental_tables.h
generated=$(python3 dev/gen_transcendental_tables.py 2>/dev/null) || {
    echo "dev/gen_transcendental_tables.py failed (it needs python3-mpmath)" >&2
    exit 1
}
if printf '%s\n' "$generated" | clang-format --assume-filename=$tables | cmp -s - $tables; then
    exit 0
fi
echo "$tables differs from what dev/gen_transcendental_tables.py writes" >&2
exit 1
