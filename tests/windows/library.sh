#!/bin/bash
# viradaz.dll as a Windows program uses it: it exports the functions the
# header declares and nothing else, as its .def file lists them; the C
# example, linked through the import library, imports it by that name; and
# under Wine its render with seeks is the native ktz render's samples.
set -u
: "${WINE:?}" "${LIBRARY:?}" "${RENDER_SEEKS:?}" "${SRC:?}" "${NATIVE:?}"
dir=$(mktemp -d "${TMPDIR:-/tmp}/viradaz-windll.XXXXXX")
trap 'rm -rf "$dir"' EXIT
fail() { echo "windows library: $*" >&2; exit 1; }
objdump=x86_64-w64-mingw32-objdump
command -v "$objdump" >/dev/null || fail "$objdump not found"

header="$SRC/capi/include/viradaz/viradaz.h"
declared=$(sed -n 's/^VZ_API .*[ *(]\(vz_[a-z0-9_]*\)[)]*(.*/\1/p' "$header" | sort)
[ -n "$declared" ] || fail "no VZ_API functions in $header"
# The export table's names: the lines after "[Ordinal/Name Pointer] Table".
exported=$("$objdump" -p "$LIBRARY" |
    sed -n '/Ordinal\/Name Pointer/,/^$/s/^[[:space:]]*\[ *[0-9]*\] \(.*\)$/\1/p' | sort)
[ "$declared" = "$exported" ] ||
    fail "the exports differ from the header's functions: $(diff <(echo "$declared") <(echo "$exported") | grep '^[<>]' | tr '\n' ' ')"
def="$(dirname "$LIBRARY")/viradaz.def"
[ "$(sed -n 's/^[[:space:]]*\(vz_[a-z0-9_]*\) @[0-9]*$/\1/p' "$def" | sort)" = "$declared" ] ||
    fail "viradaz.def does not list the exports"
"$objdump" -p "$RENDER_SEEKS" | grep -q '^[[:space:]]*DLL Name: viradaz\.dll$' ||
    fail "render_seeks.exe does not import viradaz.dll"

module="$NATIVE/examples/flagship.ktz"
[ -f "$module" ] || fail "no $module"
seed=7
seconds=3
"$NATIVE/ktz" render -q --seed $seed --seconds $seconds -o "$dir/linux.raw" "$module" ||
    fail "the native render failed"
# The example finds the DLL beside itself.
timeout 120 "$WINE" "$RENDER_SEEKS" "$module" $seed $seconds "$dir/windows.raw" 2>"$dir/err" ||
    fail "render_seeks.exe failed: $(cat "$dir/err")"
cmp "$dir/linux.raw" "$dir/windows.raw" || fail "render_seeks.exe differs from the native ktz render"
echo "windows library: ok"
