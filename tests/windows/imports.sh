#!/bin/bash
# The Windows programs and viradaz.dll need nothing beyond Windows itself:
# they import only the system's own libraries (no compiler runtime, no sound
# library).
set -u
: "${VIRADAZ:?}" "${KTZ:?}" "${LIBRARY:?}"
fail() { echo "windows imports: $*" >&2; exit 1; }
objdump=x86_64-w64-mingw32-objdump
command -v "$objdump" >/dev/null || fail "$objdump not found"
for exe in "$VIRADAZ" "$KTZ" "$LIBRARY"; do
    dlls=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'a-z' 'A-Z' | sort -u)
    [ -n "$dlls" ] || fail "$exe: no imports found"
    for dll in $dlls; do
        case "$dll" in
            KERNEL32.DLL | USER32.DLL | ADVAPI32.DLL | MSVCRT.DLL | DSOUND.DLL) ;;
            *) fail "$(basename "$exe") imports $dll, which Windows does not have" ;;
        esac
    done
done
echo "windows imports: ok"
