#!/bin/sh
# Writes a few small seed modules for the module fuzzer into DIR.
# Usage: scripts/fuzz_seeds.sh DIR   (POSIX sh: bytes are written as octal
# escapes, which every printf understands)
set -e
dir=${1:?usage: $0 DIR}
mkdir -p "$dir"
z() { dd if=/dev/zero bs="$1" count=1 2>/dev/null; }

# No events, one patch.
{
    printf '\140\000\000\000\000\000\000\000\000\000\000\000'; z 64
    printf '\025\000\000\000'; z 21
    printf '\123\000\000\000\004\000\000\000'; z 79
} > "$dir/empty.ktz"

# A tempo event, two notes, a program change to 1, a bend and a controller
# on channel 0; two patches, the second with one route.
{
    printf '\140\000\000\000\000\000\000\000\001\000\000\000'
    printf '\000\000\000\040\241\007\000\004\004\010'
    printf '\002\000\000\000\000\140\000\000\000\000\074\000\144\234'
    printf '\001\000\000\000\000\000\000\001'
    printf '\001\000\000\000\020\000\000\000\100'
    printf '\001\000\000\000\000\000\000\005'; z 24
    z 60
    printf '\025\000\000\000\077\200\000\100'; z 17
    printf '\251\000\000\000\010\000\000\000\127\000\000\000'; z 79; z 78
    printf '\001\010\140\020'
} > "$dir/notes.ktz"
