#!/bin/bash
# Writes a few small seed modules for the module fuzzer into DIR.
# Usage: scripts/fuzz_seeds.sh DIR
set -e
dir=${1:?usage: $0 DIR}
mkdir -p "$dir"
z() { head -c "$1" /dev/zero; }

# No events, one patch.
{
    printf '\x60\0\0\0\0\0\0\0\0\0\0\0'; z 64
    printf '\x15\0\0\0'; z 21
    printf '\x53\0\0\0\x04\0\0\0'; z 79
} > "$dir/empty.ktz"

# A tempo event, two notes, a program change to 1, a bend and a controller
# on channel 0; two patches, the second with one route.
{
    printf '\x60\0\0\0\0\0\0\0\x01\0\0\0'
    printf '\0\0\0\x20\xa1\x07\0\x04\x04\x08'
    printf '\x02\0\0\0\0\x60\0\0\0\0\x3c\0\x64\x9c'
    printf '\x01\0\0\0\0\0\0\x01'
    printf '\x01\0\0\0\x10\0\0\0\x40'
    printf '\x01\0\0\0\0\0\0\x05'; z 24
    z 60
    printf '\x15\0\0\0\x3f\x80\0\x40'; z 17
    printf '\xa9\0\0\0\x08\0\0\0\x57\0\0\0'; z 79; z 78
    printf '\x01\x08\x60\x10'
} > "$dir/notes.ktz"
