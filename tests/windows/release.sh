#!/bin/bash
# What ships, viradaz.exe, ktz.exe and viradaz.dll: version information with
# the project's version and the file's own name; in the programs a manifest
# with the UTF-8 code page and the Windows versions they were made for; no
# debug information, which is in NAME.debug beside the file, linked from it.
set -u
: "${VIRADAZ:?}" "${KTZ:?}" "${LIBRARY:?}" "${SRC:?}"
dir=$(mktemp -d "${TMPDIR:-/tmp}/viradaz-winrelease.XXXXXX")
trap 'rm -rf "$dir"' EXIT
fail() { echo "windows release: $*" >&2; exit 1; }
objdump=x86_64-w64-mingw32-objdump
objcopy=x86_64-w64-mingw32-objcopy
windres=x86_64-w64-mingw32-windres
for tool in "$objdump" "$objcopy" "$windres"; do
    command -v "$tool" >/dev/null || fail "$tool not found"
done
version=$(sed -n 's/^project(viradaz VERSION \([0-9.]*\).*/\1/p' "$SRC/CMakeLists.txt")
[ -n "$version" ] || fail "no version in CMakeLists.txt"
numbers=$(echo "$version" | sed 's/\./, /g')

for file in "$VIRADAZ" "$KTZ" "$LIBRARY"; do
    name=$(basename "$file")
    resources=$("$windres" -i "$file" -O rc 2>&1) || fail "$name: its resources cannot be read: $resources"
    for line in " FILEVERSION $numbers, 0" " PRODUCTVERSION $numbers, 0" \
        "VALUE \"FileVersion\", \"$version\"" "VALUE \"ProductVersion\", \"$version\"" \
        "VALUE \"OriginalFilename\", \"$name\"" "VALUE \"ProductName\", \"viradaz\""; do
        grep -qF -- "$line" <<<"$resources" || fail "$name: no [$line] in its version information"
    done
    case "$name" in
        *.exe)
            grep -q 'activeCodePage.*>UTF-8</activeCodePage>' <<<"$resources" ||
                fail "$name: no manifest with the UTF-8 code page"
            grep -q 'supportedOS Id=""{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}""' <<<"$resources" ||
                fail "$name: the manifest does not name Windows 10"
            ;;
    esac
    sections=$("$objdump" -h "$file" | awk '$1 ~ /^[0-9]+$/ { print $2 }')
    grep -q '^\.debug' <<<"$sections" && fail "$name ships with debug information"
    grep -qx '\.gnu_debuglink' <<<"$sections" || fail "$name has no link to its debug file"
    "$objcopy" --dump-section .gnu_debuglink="$dir/link" "$file" "$dir/copy" ||
        fail "$name: its debug link cannot be read"
    link=$(tr '\0' '\n' <"$dir/link" | head -n1)
    [ "$link" = "$name.debug" ] || fail "$name links to [$link], not $name.debug"
    [ -f "$file.debug" ] || fail "$name.debug is not beside $name"
    "$objdump" -h "$file.debug" | grep -q ' \.debug_line ' || fail "$name.debug holds no line tables"
done
echo "windows release: ok"
